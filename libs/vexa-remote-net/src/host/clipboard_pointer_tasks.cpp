/*
 * Runs two coroutines per phone session on the host's thread. One, every 50 ms, turns
 * pointer-shape changes and clipboard text into control messages. The other polls the pointer
 * position about 120 times a second and sends it as datagrams. Both pace themselves with a Ticker
 * whose deadlines are fixed multiples of the period from its start, so a slow pass does not push
 * later ticks back. ClipboardPointerWatch and PointerPoll hold the state that decides what each
 * tick sends; the tasks only feed them and forward what they return.
 */
#include "host/clipboard_pointer_tasks.h"

#include <algorithm>
#include <utility>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "host/session.h"

namespace vexa_remote_net::host {
namespace {

namespace wire = vexa_remote::wire;
namespace hm = wire::host_message;

// Fires at once, then at fixed multiples of `period` from the start; a tick that fell due while
// the caller was busy comes at the next wait. Aborting the task ends the wait with an exception.
class Ticker {
 public:
  Ticker(const asio::any_io_executor& executor, std::chrono::nanoseconds period)
      : timer_(executor), period_(period), next_(std::chrono::steady_clock::now()) {}

  // The deadline is set before `next_` advances, so the first wait ends at once. A deadline
  // already past also ends at once: after a busy stretch, the missed ticks come back to back, one
  // per call, until `next_` is ahead of the clock again.
  asio::awaitable<void> tick() {
    timer_.expires_at(next_);
    next_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period_);
    co_await timer_.async_wait(asio::use_awaitable);
  }

 private:
  asio::steady_timer timer_;
  std::chrono::nanoseconds period_;
  std::chrono::steady_clock::time_point next_;
};

// `values` must hold at least six entries: the first four fill `before_pixels` and the next two
// fill `after_pixels`.
hm::PointerShape shape_message(const vexa_os::PointerImage& image) {
  hm::PointerShape shape;
  shape.id = image.id;
  std::copy_n(image.values, 4, shape.before_pixels.begin());
  shape.pixels = image.bytes;
  std::copy_n(image.values + 4, 2, shape.after_pixels.begin());
  return shape;
}

}  // namespace

ClipboardPointerWatch::ClipboardPointerWatch(std::unique_ptr<vexa_os::ClipboardAccess> clipboard,
                                             std::unique_ptr<vexa_os::PointerSource> pointer)
    : clipboard_(std::move(clipboard)), pointer_(std::move(pointer)) {}

std::vector<wire::HostMessage> ClipboardPointerWatch::tick() {
  std::vector<wire::HostMessage> out;
  ++ticks_;
  if (pointer_) {
    // Only a change of id counts, so a shape that stays the same sends nothing on later ticks.
    if (auto shape = pointer_->shape(); shape && shape->id != last_shape_) {
      last_shape_ = shape->id;
      // The insert succeeds only the first time an id is seen. For shapes A, B, A, the first two
      // carry pixels and the third sends only A's id.
      if (shapes_sent_.insert(shape->id).second) {
        out.emplace_back(shape_message(*shape));
      } else {
        out.emplace_back(hm::PointerShapeId{shape->id});
      }
    }
  }
  // `ticks_` is incremented before this test, so the clipboard is first read on tick 6, then on
  // ticks 12, 18 and so on.
  if (ticks_ % kClipboardEveryTicks == 0 && clipboard_) {
    // Text over the limit is dropped; the next change is sent again when it fits.
    if (auto text = clipboard_->take_text(); text && text->size() <= kClipboardMaxBytes) {
      out.emplace_back(hm::Clipboard{std::move(*text)});
    }
  }
  return out;
}

std::optional<wire::host_datagram::Pointer> PointerPoll::tick(std::optional<vexa_os::PointerPosition> position,
                                                              std::uint32_t ack) {
  const vexa_os::PointerPosition at = position.value_or(vexa_os::PointerPosition{});
  const Report now{at.display, at.x, at.y, ack};
  // Floats compare as floats: a NaN never equals, so it is always reported.
  const bool unchanged = previous_ && previous_->display == now.display && previous_->x == now.x &&
                         previous_->y == now.y && previous_->ack == now.ack;
  // Trace: a move reports and sets `repeat_`; the next unchanged tick reports again and clears it;
  // further unchanged ticks report nothing. A change of `ack` alone also counts as a change.
  if (unchanged) {
    if (!repeat_) return std::nullopt;
    repeat_ = false;
  } else {
    repeat_ = true;
  }
  previous_ = now;
  // `seq_` is pre-incremented, so the first report carries 1. A repeat gets a new sequence of its
  // own.
  return wire::host_datagram::Pointer{++seq_, now.display, now.x, now.y, now.ack};
}

asio::awaitable<void> clipboard_pointer_task(std::shared_ptr<PhoneSession> session) {
  const auto platform = session->host->platform;
  // Without the pointer source, the watch reads only the clipboard.
  ClipboardPointerWatch watch(platform->clipboard(),
                              session->capabilities.local_pointer ? platform->pointer_source() : nullptr);
  Ticker ticker(session->executor, kClipboardPointerTick);
  for (;;) {
    co_await ticker.tick();
    for (auto& message : watch.tick()) session->control->push(std::move(message));
  }
}

asio::awaitable<void> pointer_poll_task(std::shared_ptr<PhoneSession> session,
                                        std::function<void(std::uint32_t)> pointer_display) {
  if (!session->capabilities.local_pointer) co_return;
  auto source = session->host->platform->pointer_source();
  if (!source) co_return;
  PointerPoll poll;
  Ticker ticker(session->executor, kPointerPollTick);
  for (;;) {
    co_await ticker.tick();
    // `ack` is read from the session's atomic on every tick, so an acknowledgement from the phone
    // alone produces a report.
    const auto report = poll.tick(source->position(), session->last_pointer_sequence.load());
    if (!report) continue;
    // Runs before the datagram is sent, and for repeats too.
    pointer_display(report->display);
    // The send's result is discarded. The loop goes on whether or not the connection took the
    // datagram.
    const wire::HostDatagram datagram = *report;
    (void)session->connection->send_datagram(wire::encode_datagram(datagram));
  }
}

}  // namespace vexa_remote_net::host
