#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "host/host_state.h"
#include "host/session_input.h"
#include "host/session_media.h"
#include "host/wake.h"
#include "vexa_os/host_platform.h"
#include "vexa_remote/wire_control.h"
#include "vexa_remote_net/connection.h"
#include "vexa_remote_net/quic_stream.h"

namespace vexa_remote_net::host {

// Every message to the phone, from any thread, in the order queued; one consumer on the host's
// thread writes them. Thread: push from any; the rest on the host's thread.
class ControlQueue : public std::enable_shared_from_this<ControlQueue> {
 public:
  explicit ControlQueue(const asio::any_io_executor& executor) : executor_(executor), wake_(executor) {}

  // A phone that sends requests but never reads would let the answers pile up without end: a
  // push past this many waiting messages closes the queue, and the session ends.
  static constexpr std::size_t kMaxWaiting = 512;

  // False once the sender has ended or the queue overflowed; the message is then dropped.
  bool push(vexa_remote::wire::HostMessage message);
  [[nodiscard]] std::optional<vexa_remote::wire::HostMessage> pop();
  void close();
  [[nodiscard]] bool overflowed();
  [[nodiscard]] Wake& wake() { return wake_; }

 private:
  asio::any_io_executor executor_;
  std::mutex mutex_;
  std::deque<vexa_remote::wire::HostMessage> messages_;
  bool closed_ = false;
  bool overflowed_ = false;
  Wake wake_;
};

// The phone's last OpenStream for a display.
struct StreamRequestValues {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint8_t fps = 0;
};

// What the phone is shown: its displays and whether one more monitor fits.
struct DisplayList {
  std::vector<vexa_os::DisplayInfo> displays;
  bool room = false;
  friend bool operator==(const DisplayList&, const DisplayList&) = default;
};

// Everything the Hello told about the phone that the session keeps.
struct PhoneCapabilities {
  std::vector<vexa_remote::wire::Codec> codecs;
  std::uint16_t hello_a = 0;
  std::uint16_t hello_b = 0;
  std::uint8_t hello_c = 0;
  bool local_pointer = false;
};

// One phone's desktop session, shared by the session loop, its tasks and (later) the display
// stream and audio threads. Each changeable part has its own lock, never held with another.
struct PhoneSession {
  PhoneSession(asio::any_io_executor executor_in, PhoneCapabilities capabilities_in,
               std::shared_ptr<HostState> host_in, std::shared_ptr<Connection> connection_in,
               std::uint64_t limit)
      : executor(executor_in),
        capabilities(std::move(capabilities_in)),
        host(std::move(host_in)),
        connection(std::move(connection_in)),
        control(std::make_shared<ControlQueue>(executor_in)),
        input(std::make_shared<SessionInput>(executor_in, host->platform->input(), *host->typist)),
        monitor_limit(limit) {}

  asio::any_io_executor executor;
  const PhoneCapabilities capabilities;
  const std::shared_ptr<HostState> host;
  const std::shared_ptr<Connection> connection;  // touched on the host's thread only
  const std::shared_ptr<ControlQueue> control;
  const std::shared_ptr<SessionInput> input;

  std::mutex own_monitors_mutex;
  std::vector<std::uint32_t> own_monitors;
  std::mutex stream_requests_mutex;
  std::map<std::uint32_t, StreamRequestValues> stream_requests;

  std::atomic<std::uint64_t> monitor_limit;
  std::atomic<std::uint32_t> fast_refresh{0};
  std::atomic<std::uint32_t> last_pointer_sequence{0};
  std::atomic<bool> alive{true};

  std::unique_ptr<SessionMedia> media;  // none until streams and audio exist

  [[nodiscard]] std::vector<std::uint32_t> own_monitors_copy() {
    std::lock_guard lock(own_monitors_mutex);
    return own_monitors;
  }
};

// Serves one phone from its Start until the session ends, then tears it down and closes the
// connection. Thread: the host's.
asio::awaitable<void> run_session(std::unique_ptr<QuicRecvStream> in, PhoneCapabilities capabilities,
                                  std::unique_ptr<QuicSendStream> out, std::shared_ptr<HostState> host,
                                  std::shared_ptr<Connection> connection, std::shared_ptr<EndSignal> end,
                                  std::uint64_t monitor_limit);

// Requests inside a session (session_requests.cpp). Thread: the host's.
// False only for End.
asio::awaitable<bool> handle_phone_message(const std::shared_ptr<PhoneSession>& session,
                                           const vexa_remote::wire::PhoneMessage& message);
[[nodiscard]] std::vector<vexa_os::DisplayInfo> list_phone_displays(PhoneSession& session);
// The phone's monitor limit as the host keeps it: at most the PC's physical displays and as many
// monitors as the program ever makes.
[[nodiscard]] std::uint64_t bounded_monitor_limit(vexa_os::HostPlatform& platform, std::uint8_t asked);
[[nodiscard]] DisplayList current_display_list(PhoneSession& session);
void send_display_list(PhoneSession& session, DisplayList list);
void update_displays(PhoneSession& session, DisplayList& last);

}  // namespace vexa_remote_net::host
