/*
 * Lets a stream thread hand chunks to the media send task on the host's thread. The producer
 * blocks on the condition variable while kCapacity chunks wait. take() pops under the same mutex,
 * and when the queue is empty it waits on the Wake. The Wake is notified only by tasks posted to
 * the host's executor, and each such task holds a weak pointer, so a queue already destroyed is
 * never touched.
 */
#include "host/media_queue.h"

#include <asio/post.hpp>

namespace vexa_remote_net::host {

bool MediaQueue::put(std::vector<std::uint8_t> chunk) {
  {
    std::unique_lock lock(mutex_);
    // Woken by take() popping a chunk, by cancel() or by receiver_gone(); a spurious wake
    // re-checks the predicate.
    room_.wait(lock, [&] { return chunks_.size() < kCapacity || cancelled_ || gone_; });
    if (cancelled_ || gone_) return false;
    chunks_.push_back(std::move(chunk));
  }
  notify_receiver();
  return true;
}

void MediaQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  notify_receiver();
}

void MediaQueue::cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  room_.notify_all();
}

void MediaQueue::abort() {
  {
    std::lock_guard lock(mutex_);
    aborted_ = true;
    closed_ = true;
    chunks_.clear();
  }
  // on_abort_ runs from the posted task on the host's thread, because the receiver may be waiting
  // on the transport rather than on the Wake.
  asio::post(executor_, [weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self) return;
    self->wake_.notify();
    if (self->on_abort_) self->on_abort_();
  });
}

void MediaQueue::on_abort(std::function<void()> wake) { on_abort_ = std::move(wake); }

asio::awaitable<std::optional<std::vector<std::uint8_t>>> MediaQueue::take() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // Checked before the chunks, so an abort drops what is queued; closed_ is checked only after
      // them, so a close still lets every queued chunk go out first.
      if (aborted_) co_return std::nullopt;
      if (!chunks_.empty()) {
        auto chunk = std::move(chunks_.front());
        chunks_.pop_front();
        room_.notify_all();
        co_return chunk;
      }
      if (closed_) co_return std::nullopt;
    }
    co_await wake_.wait();
  }
}

bool MediaQueue::aborted() {
  std::lock_guard lock(mutex_);
  return aborted_;
}

bool MediaQueue::closed() {
  std::lock_guard lock(mutex_);
  return closed_;
}

void MediaQueue::receiver_gone() {
  {
    std::lock_guard lock(mutex_);
    gone_ = true;
    chunks_.clear();
  }
  room_.notify_all();
}

void MediaQueue::notify_receiver() {
  asio::post(executor_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->wake_.notify();
  });
}

}  // namespace vexa_remote_net::host
