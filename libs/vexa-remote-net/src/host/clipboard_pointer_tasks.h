#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <asio/awaitable.hpp>

#include "vexa_os/host_platform.h"
#include "vexa_remote/wire_control.h"
#include "vexa_remote/wire_media.h"

namespace vexa_remote_net::host {

struct PhoneSession;

inline constexpr std::chrono::milliseconds kClipboardPointerTick{50};
inline constexpr std::chrono::nanoseconds kPointerPollTick{8'333'000};
// The clipboard is read every sixth tick (300 ms).
inline constexpr std::uint32_t kClipboardEveryTicks = 6;
// The longest clipboard text that goes to the phone, in UTF-8 bytes.
inline constexpr std::size_t kClipboardMaxBytes = 1'048'576;

// What one tick of the clipboard and pointer-shape task sends: the PC clipboard when it changed
// (read every 300 ms) and, for a phone that draws the pointer, a new pointer shape (its pixels only
// the first time an id is seen). Thread-compatible.
class ClipboardPointerWatch {
 public:
  // Either may be none.
  ClipboardPointerWatch(std::unique_ptr<vexa_os::ClipboardAccess> clipboard,
                        std::unique_ptr<vexa_os::PointerSource> pointer);

  // The messages to queue for this tick, in order.
  [[nodiscard]] std::vector<vexa_remote::wire::HostMessage> tick();

 private:
  std::unique_ptr<vexa_os::ClipboardAccess> clipboard_;
  std::unique_ptr<vexa_os::PointerSource> pointer_;
  std::uint32_t ticks_ = 0;
  std::uint32_t last_shape_ = 0;  // so a first shape with id 0 is not sent
  std::set<std::uint32_t> shapes_sent_;
};

// The pointer position reports for a phone that draws the pointer: one datagram per change, and
// one repeat on the tick after it, so a lost report is made good once. Thread-compatible.
class PointerPoll {
 public:
  // The datagram for this tick, if any; `position` none stands for display 0 at (0, 0), `ack` is
  // the sequence of the phone's last applied pointer datagram.
  [[nodiscard]] std::optional<vexa_remote::wire::host_datagram::Pointer> tick(
      std::optional<vexa_os::PointerPosition> position, std::uint32_t ack);

 private:
  struct Report {
    std::uint32_t display = 0;
    float x = 0;
    float y = 0;
    std::uint32_t ack = 0;
  };
  std::optional<Report> previous_;
  bool repeat_ = false;
  std::uint32_t seq_ = 0;
};

// Each tick of 50 ms queues what ClipboardPointerWatch gives. Runs until aborted.
// Thread: the host's.
asio::awaitable<void> clipboard_pointer_task(std::shared_ptr<PhoneSession> session);

// Sends pointer positions as datagrams about 120 times a second; ends at once when the phone
// does not draw the pointer or the platform has no pointer source. `pointer_display` learns the
// display that holds the pointer (0: none) before each report. Thread: the host's.
asio::awaitable<void> pointer_poll_task(std::shared_ptr<PhoneSession> session,
                                        std::function<void(std::uint32_t)> pointer_display);

}  // namespace vexa_remote_net::host
