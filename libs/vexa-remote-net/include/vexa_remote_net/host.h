#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "vexa/base/clock.h"
#include "vexa/base/result.h"
#include "vexa_os/host_platform.h"
#include "vexa_remote/wire_control.h"

// The remote desktop host: its start and stop, the reports it gives its owner, and the settings it
// runs with. Everything else of the host lives on its thread "vexa-host".
namespace vexa_remote_net::host {

struct HostConfig {
  std::filesystem::path data_dir;             // identity files and "phones.json"
  std::optional<std::string> host_name;       // none: the platform's name
  std::optional<std::string> pairing_code;    // none: a random code per attempt
  std::uint32_t initial_bitrate = 1000000;    // bit/s, the sessions' starting budget
  std::uint32_t floor_bitrate = 750000;       // a decrease never goes below it
  std::uint32_t max_bitrate = 40000000;
  std::uint8_t max_fps = 60;
  std::uint16_t port = 47820;                 // 0 picks a free port
  bool advertise = true;                      // announce the host on the local network
  // The page shows one code at a time (the shell): a phone's request waits its turn behind the
  // code on show. False (a host without a page): every code counts as shown when it is made.
  bool one_code_on_show = false;
};

// Connections of phones that are not paired: at most this many per address, per IPv6 /64 and in
// all. A full pool makes room for a newcomer by letting go the oldest of whoever holds the most
// (one that has not asked to pair before one that has; never the one whose code is on show), so
// that holding places keeps nobody out. A paired phone never counts.
inline constexpr std::size_t kUnpairedPerAddress = 4;
inline constexpr std::size_t kUnpairedPerPrefix = 16;
inline constexpr std::size_t kUnpairedTotal = 64;

// How long the host waits at its fixed points. The defaults are the product's; tests shorten them.
struct HostTimings {
  std::chrono::milliseconds control_stream_deadline{10000};  // a connection's first stream
  std::chrono::milliseconds hello_deadline{10000};           // its Hello, after the stream opened
  // An unknown phone's pairing: time to ask for a code after the host's Hello, and from its first
  // request, time to wait for its turn on the page, read the code off the PC and type it, and a
  // few wrong tries.
  std::chrono::milliseconds pairing_deadline{120000};
  std::chrono::milliseconds display_check{2000};             // the session's display refresh
  std::chrono::milliseconds fast_refresh{100};               // after a mode or layout change
  std::chrono::milliseconds last_send_wait{300};             // a session's last message
  std::chrono::milliseconds stop_linger{600};                // connections ending at stop
  // The display streams' time: their pacing, acknowledged round trips and sharp-tile quiet. None:
  // the system's. Must outlive the host.
  const vexa::Clock* stream_clock = nullptr;
};

// What the host holds of a phone's motion-capture messages that the owner has not taken yet: at
// most this many messages and bytes. Messages beyond either are dropped.
inline constexpr std::size_t kMocapHeldMessages = 1024;
inline constexpr std::size_t kMocapHeldBytes = 1024 * 1024;

// The motion-capture link handed to the owner. Thread: any (internally locked).
class MocapLink {
 public:
  struct Item {
    std::uint8_t kind = 0;  // 0: MocapData on the control stream; 1: a datagram
    std::vector<std::uint8_t> bytes;
  };
  virtual ~MocapLink() = default;
  // The next message from the phone, waiting up to `timeout`; none on timeout or once the host
  // has let go of the link and every message was taken.
  [[nodiscard]] virtual std::optional<std::vector<std::uint8_t>> receive(
      std::chrono::milliseconds timeout) = 0;
  // Queues an item for the phone; false once the link has ended.
  virtual bool send(Item item) = 0;
  // The owner lets go of its sending end: the host answers the phone with Refuse {0}.
  virtual void close_sending() = 0;
  [[nodiscard]] virtual bool alive() const = 0;
};

namespace host_event {
struct PairingIdle {
  std::string fingerprint;  // the host certificate's fingerprint text
  std::uint16_t port = 0;   // the bound UDP port
};
// The pairing events name the connection whose pairing they report: ids count from 1 per host run.
struct PairingCode {
  std::string phone_name;
  std::string code;  // as shown
  std::uint64_t connection = 0;
};
struct PairingFailed {
  std::uint64_t connection = 0;
};
struct Paired {
  std::string phone_name;
  std::uint64_t connection = 0;
};
struct PhoneConnected {
  std::string phone_name;
  std::uint64_t monitor_limit = 0;
  std::string ip;
  vexa_remote::wire::PhoneOs platform = vexa_remote::wire::PhoneOs::None;
};
struct PcvrRequest {
  std::string phone_name;
  std::string client_name;
  std::string ip;
  vexa_remote::wire::PhoneOs platform = vexa_remote::wire::PhoneOs::None;
};
struct MocapStarted {
  std::string phone_name;
  std::shared_ptr<MocapLink> link;
  vexa_remote::wire::PhoneOs platform = vexa_remote::wire::PhoneOs::None;
};
struct PhoneDisconnected {
  std::string phone_name;
};
struct StreamStarted {
  std::uint32_t display = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  vexa_remote::wire::Codec codec = vexa_remote::wire::Codec::H264;
};
struct Error {
  std::string text;
};
// The host has checked as many wrong codes as it ever will: it pairs no new phone until the pause
// is ended (HostHandle::end_pairing_pause) or the host is started again (the phone link turned off
// and on).
struct PairingPaused {};
// Every new phone of one network (an IPv4 address, or an IPv6 /64) is refused a code until `until`:
// the network has used its share of codes, exchanges or wrong codes. Raised when such a request is
// refused, once for each later time.
struct PairingHeld {
  vexa::WallTime until;
};
// The pause ended in the running host: it checks codes again, counting from none. Raised on
// "vexa-host" after any PairingPaused, so the owner sees the two in the order they happened.
struct PairingResumed {};
}  // namespace host_event

// The alternative index is the event's number; the owner switches on it.
using HostEvent = std::variant<host_event::PairingIdle, host_event::PairingCode,
                               host_event::PairingFailed, host_event::Paired,
                               host_event::PhoneConnected, host_event::PcvrRequest,
                               host_event::MocapStarted, host_event::PhoneDisconnected,
                               host_event::StreamStarted, host_event::Error,
                               host_event::PairingPaused, host_event::PairingHeld,
                               host_event::PairingResumed>;

// Called on the thread that starts the host (the first report), then on the host's threads,
// possibly on several at once.
using HostEvents = std::function<void(HostEvent)>;

struct HostState;

// A running host. Dropping it stops the host as stop_host does. Thread: the owner's.
class HostHandle {
 public:
  HostHandle(HostHandle&&) noexcept;
  HostHandle& operator=(HostHandle&&) noexcept;
  ~HostHandle();

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // Signals the stop and waits until "vexa-host" has ended; later calls do nothing.
  void stop();
  // A person ended the wrong-code pause: "vexa-host" starts the host-wide count of wrong codes
  // afresh and, when pairing was paused, reports PairingResumed. Sessions and connections go on.
  // Returns at once; does nothing once the host has stopped.
  void end_pairing_pause();
  // Lets go of the running session's end signal without writing a reason into it, as no path of
  // the host does; returns at once.
  void drop_session_end_for_tests();

 private:
  friend vexa::Result<HostHandle> start_host(HostConfig, std::shared_ptr<vexa_os::HostPlatform>,
                                             HostEvents, const vexa::Clock&, HostTimings);
  HostHandle(std::shared_ptr<HostState> state, std::thread thread, std::uint16_t port);

  std::shared_ptr<HostState> state_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

// Opens the identity, the endpoint and the paired phones, reports PairingIdle on this thread and
// starts "vexa-host". `clock` (pairing limits, phone records) must outlive the host.
[[nodiscard]] vexa::Result<HostHandle> start_host(HostConfig config,
                                                  std::shared_ptr<vexa_os::HostPlatform> platform,
                                                  HostEvents events,
                                                  const vexa::Clock& clock = vexa::SystemClock::get(),
                                                  HostTimings timings = {});

void stop_host(HostHandle handle);

}  // namespace vexa_remote_net::host
