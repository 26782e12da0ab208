/*
 * Runs one phone's session as a loop on the host's thread, fed by three detached tasks that share
 * a LoopState and wake the loop through its Wake: a reader that hands over one message at a time,
 * a watcher that flags the connection's end, and the sender that writes the ControlQueue. The loop
 * polls five sources, one action per pass, and sleeps until the next tick when none acts. Leaving
 * it queues a Refuse, stops media, removes the session's own monitors on the worker, and waits a
 * bounded time for the sender before closing the connection.
 */
#include "host/session.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "vexa/base/log.h"
#include "vexa_remote_net/framed.h"

namespace vexa_remote_net::host {
namespace {

namespace wire = vexa_remote::wire;
using Clock = std::chrono::steady_clock;

// What the session loop waits on, shared with the tasks that feed it.
struct LoopState {
  explicit LoopState(const asio::any_io_executor& executor) : wake(executor), reader_wake(executor) {}

  Wake wake;                 // the loop's
  Wake reader_wake;          // the reader's, once the loop took its message
  bool message_ready = false;
  std::optional<wire::PhoneMessage> message;  // none with message_ready: the stream ended
  bool reader_stop = false;
  bool connection_closed = false;
  bool sender_done = false;
};

// Reads one message at a time and hands it to the loop, so a read is never cancelled halfway
// through a frame and nothing piles up while a request runs.
asio::awaitable<void> message_reader(std::unique_ptr<QuicRecvStream> in, std::shared_ptr<LoopState> loop) {
  for (;;) {
    auto message = co_await framed::next_phone_message(*in, {.keep = kPhoneFrameKeepBytes});
    // No value means the stream ended or failed to read; that is still handed to the loop, which
    // then ends the session.
    const bool ended = !message.has_value();
    loop->message = std::move(message);
    loop->message_ready = true;
    loop->wake.notify();
    if (ended) co_return;
    while (loop->message_ready && !loop->reader_stop) co_await loop->reader_wake.wait();
    if (loop->reader_stop) co_return;
  }
}

asio::awaitable<void> connection_watch(std::shared_ptr<Connection> connection, std::shared_ptr<LoopState> loop) {
  while (usable(*connection)) co_await connection->changed();
  loop->connection_closed = true;
  loop->wake.notify();
}

asio::awaitable<void> control_send_task(std::shared_ptr<ControlQueue> queue, std::unique_ptr<QuicSendStream> out,
                                        std::shared_ptr<LoopState> loop) {
  bool done = false;
  while (!done) {
    // Drains every queued message before waiting on the queue's Wake again.
    while (auto message = queue->pop()) {
      if (!co_await framed::send_host_message(*out, *message)) {
        done = true;
        break;
      }
      // A Refuse is the last message: the stream is finished, and the task waits for the phone's
      // acknowledgment before it reports done.
      if (std::holds_alternative<wire::host_message::Refuse>(*message)) {
        if (out->finish()) co_await out->acknowledged();
        done = true;
        break;
      }
    }
    if (!done) co_await queue->wake().wait();
  }
  // Drops whatever is still queued and makes every later push return false.
  queue->close();
  loop->sender_done = true;
  loop->wake.notify();
}

// Delivers a due tick, one per pass, catching up on ticks that fell due while nobody waited.
struct Ticker {
  Clock::time_point next;
  Clock::duration period;
  // E.g. period 1s, next 10s, now 12.5s: three passes take ticks (next becomes 11, 12, 13), then a
  // pass returns false.
  bool take(Clock::time_point now) {
    if (now < next) return false;
    next += period;
    return true;
  }
};

}  // namespace

bool ControlQueue::push(wire::HostMessage message) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    // The new message and every waiting one are dropped, and the queue closes; the loop sees
    // overflowed() and ends the session.
    if (messages_.size() >= kMaxWaiting) {
      closed_ = true;
      overflowed_ = true;
      messages_.clear();
      return false;
    }
    messages_.push_back(std::move(message));
  }
  // Posted because the Wake belongs to the host's thread; the weak pointer skips a queue that is
  // already gone.
  asio::post(executor_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->wake_.notify();
  });
  return true;
}

std::optional<wire::HostMessage> ControlQueue::pop() {
  std::lock_guard lock(mutex_);
  if (messages_.empty()) return std::nullopt;
  auto message = std::move(messages_.front());
  messages_.pop_front();
  return message;
}

bool ControlQueue::overflowed() {
  std::lock_guard lock(mutex_);
  return overflowed_;
}

void ControlQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  messages_.clear();
}

asio::awaitable<void> run_session(std::unique_ptr<QuicRecvStream> in, PhoneCapabilities capabilities,
                                  std::unique_ptr<QuicSendStream> out, std::shared_ptr<HostState> host,
                                  std::shared_ptr<Connection> connection, std::shared_ptr<EndSignal> end,
                                  std::uint64_t monitor_limit) {
  const auto executor = co_await asio::this_coro::executor;
  auto session = std::make_shared<PhoneSession>(executor, std::move(capabilities), host, connection, monitor_limit);
  if (host->media_factory) session->media = host->media_factory(session);
  auto loop = std::make_shared<LoopState>(executor);

  asio::co_spawn(executor, control_send_task(session->control, std::move(out), loop), asio::detached);
  DisplayList last = current_display_list(*session);
  send_display_list(*session, last);

  // One cancellation signal per serving task; each is emitted as terminal during teardown, after
  // media stop_all.
  std::vector<std::shared_ptr<asio::cancellation_signal>> serving;
  if (session->media) {
    for (auto& task : session->media->serving_tasks()) {
      auto signal = std::make_shared<asio::cancellation_signal>();
      asio::co_spawn(executor, [task = std::move(task), signal]() -> asio::awaitable<void> { co_await task(); },
                     asio::bind_cancellation_slot(signal->slot(), asio::detached));
      serving.push_back(std::move(signal));
    }
  }
  asio::co_spawn(executor, message_reader(std::move(in), loop), asio::detached);
  asio::co_spawn(executor, connection_watch(connection, loop), asio::detached);

  const auto start = Clock::now();
  Ticker slow{start, host->timings.display_check};
  Ticker fast{start, host->timings.fast_refresh};
  std::uint8_t reason = 0;
  // Hands the EndSignal this loop's Wake while the loop runs; it is set back to null before
  // teardown.
  end->reader = &loop->wake;
  std::size_t first_branch = 0;

  for (bool running = true; running;) {
    const auto now = Clock::now();
    const bool fast_on = session->fast_refresh.load() > 0;
    // Polled from a rotating start so that no branch is favoured.
    bool acted = false;
    // At most one branch acts per pass. E.g. with first_branch 2, the order is 2, 3, 4, 0, 1, and
    // the next pass starts at 3.
    for (std::size_t i = 0; i < 5 && !acted && running; ++i) {
      switch ((first_branch + i) % 5) {
        case 0:
          if (!loop->message_ready) break;
          acted = true;
          if (!loop->message) {
            running = false;
            break;
          }
          {
            auto message = std::move(*loop->message);
            loop->message.reset();
            loop->message_ready = false;
            // Frees the reader to read the next message; it then holds that message until the loop
            // takes it.
            loop->reader_wake.notify();
            if (!co_await handle_phone_message(session, message)) running = false;
          }
          break;
        case 1:
          if (!slow.take(now)) break;
          acted = true;
          update_displays(*session, last);
          break;
        case 2:
          if (!fast_on || !fast.take(now)) break;
          acted = true;
          // Each fast tick uses one of the fast_refresh passes; at zero the fast ticker is no
          // longer polled.
          if (session->fast_refresh.load() > 0) session->fast_refresh.fetch_sub(1);
          update_displays(*session, last);
          break;
        case 3:
          if (end->changed) {
            // kNoReason goes out as reason 0 in the Refuse sent at teardown.
            reason = end->value == kNoReason ? 0 : end->value;
            running = false;
            acted = true;
          } else if (end->sender_gone) {
            running = false;
            acted = true;
          }
          break;
        case 4:
          if (loop->connection_closed) {
            running = false;
            acted = true;
          } else if (session->control->overflowed()) {
            vexa::log::warn(kTarget, "el teléfono no lee lo que se le envía; se cierra la sesión");
            running = false;
            acted = true;
          }
          break;
      }
    }
    first_branch = (first_branch + 1) % 5;
    if (!running || acted) continue;
    // Sleeps until the next slow tick, or until the fast one if fast refresh is on and it comes
    // earlier, unless the Wake fires first.
    auto deadline = slow.next;
    if (session->fast_refresh.load() > 0) deadline = std::min(deadline, fast.next);
    co_await loop->wake.wait_until(deadline);
  }
  end->reader = nullptr;

  // Teardown.
  session->alive = false;
  // Goes out after every message queued before it; the sender then finishes the stream.
  session->control->push(wire::host_message::Refuse{static_cast<wire::EndReason>(reason)});
  if (session->media) co_await session->media->stop_all();
  for (auto& signal : serving) signal->emit(asio::cancellation_type::terminal);
  session->input->close_and_release();
  const auto own = session->own_monitors_copy();
  if (!own.empty()) {
    const auto platform = host->platform;
    // Runs on the worker because removing monitors may take seconds; `own` is captured by
    // reference and outlives the call, since the coroutine awaits it.
    const auto remove_all = [platform, &own] {
      if (auto displays = platform->virtual_displays()) {
        for (const auto id : own) displays->remove_virtual_monitor(id);
      }
    };
    co_await host->worker->run(remove_all);
  }
  const auto send_deadline = Clock::now() + host->timings.last_send_wait;
  // Re-checks sender_done after each wake; a wait that ends unsignalled at or past the deadline
  // gives up on the sender.
  while (!loop->sender_done) {
    if (!co_await loop->wake.wait_until(send_deadline) && Clock::now() >= send_deadline) break;
  }
  connection->close(0, "bye");
  // Ends the reader at its next wait for the loop.
  loop->reader_stop = true;
  loop->reader_wake.notify();
  // Released last, once stop_all has returned and the serving tasks were cancelled.
  session->media.reset();
}

}  // namespace vexa_remote_net::host
