#pragma once

// The phones the hostile bench measures with: the paired phone, which connects and starts a
// desktop session again and again, and new phones, which ask to pair and give the host's code.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "vexa_phone/phone_transport.h"
#include "vexa_remote_net/identity.h"
#include "vexa_remote_net/socket_address.h"

namespace hostile {

// The code every bench host shows (host_process.h).
inline constexpr std::string_view kPairingCode = "123456";

// The paired phone: a new connection per try, from Initial to the session's first display list.
// Thread: the driver's.
class PairedPhone {
 public:
  // Keeps its identity in `folder`; sends from `local` (empty: the system's choice).
  PairedPhone(const std::filesystem::path& folder, const vexa_remote_net::SocketAddress& host,
              const vexa_remote_net::SocketAddress& local = {});

  struct Try {
    std::optional<double> handshake_ms;
    std::optional<double> session_ms;
    std::string failure;
  };

  // Pairs with the fixed code when the host does not know this phone yet.
  Try attempt();

 private:
  asio::awaitable<void> session_steps(vexa_phone::PhoneTransport& transport,
                                      std::chrono::steady_clock::time_point start, Try& out, bool& done);

  vexa_remote_net::SocketAddress host_;
  vexa_remote_net::SocketAddress local_;
  vexa_remote_net::HostIdentity identity_;
};

// The paired phone's tries.
struct Series {
  std::vector<double> handshake, session;
  std::vector<std::string> failures;

  void add(const PairedPhone::Try& t);
  // "median M ms, worst W ms", or "none".
  static std::string summary(std::vector<double> v);
  void print(std::size_t tries) const;
};

// One try of a phone the host has never seen.
struct NewPhoneTry {
  bool paired = false;
  std::chrono::steady_clock::time_point began;
  std::optional<double> prompt_s;  // its code went on show, seconds after it began
  std::optional<double> paired_s;  // the host's proof matched
  std::chrono::steady_clock::time_point ended;
  std::string failure;
};

// A new identity, from `local`: connects, says Hello, asks to pair, waits up to `patience` (from
// its first packet) for its code to go on show and then gives the code, as a person who reads it
// off the PC would. Thread: the caller's.
[[nodiscard]] NewPhoneTry try_new_phone(const vexa_remote_net::SocketAddress& host,
                                        const vexa_remote_net::SocketAddress& local,
                                        std::chrono::milliseconds patience);

}  // namespace hostile
