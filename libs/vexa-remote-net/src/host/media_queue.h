#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "host/wake.h"

namespace vexa_remote_net::host {

// The chunks of one display stream on their way to the phone: bounded, one producer (the stream
// thread, which blocks while it is full) and one consumer (the media send task on the host's
// thread). A stop cancels the producer's side, so a stream thread blocked behind a phone that
// stopped reading ends at once instead of holding up the host's thread that joins it.
// Thread: put/close/cancel/abort from the stream thread or any; take/receiver_gone on the host's.
// Construct on the host's thread.
class MediaQueue : public std::enable_shared_from_this<MediaQueue> {
 public:
  static constexpr std::size_t kCapacity = 16;

  explicit MediaQueue(const asio::any_io_executor& executor) : executor_(executor), wake_(executor) {}

  // Blocks while the queue is full; false (the chunk dropped) once the receiver is gone or the
  // queue was cancelled.
  bool put(std::vector<std::uint8_t> chunk);
  // The producer is done: the receiver writes what is queued, then finishes the stream.
  void close();
  // Wakes a blocked put and fails every later one; what is queued still goes out.
  void cancel();
  // The receiver ends at once without finishing its stream, whatever it waits for.
  void abort();
  // Called on the host's thread after an abort, to wake the receiver where the queue cannot (its
  // waits for the transport). Set and cleared by the receiver.
  void on_abort(std::function<void()> wake);

  // The next chunk; none once closed and empty, or aborted.
  asio::awaitable<std::optional<std::vector<std::uint8_t>>> take();
  [[nodiscard]] bool aborted();
  // The producer is done (closed or aborted).
  [[nodiscard]] bool closed();
  void receiver_gone();

 private:
  void notify_receiver();

  asio::any_io_executor executor_;
  std::mutex mutex_;
  std::condition_variable room_;
  std::deque<std::vector<std::uint8_t>> chunks_;
  bool closed_ = false;
  bool cancelled_ = false;
  bool aborted_ = false;
  bool gone_ = false;
  Wake wake_;  // the host's thread only
  std::function<void()> on_abort_;  // the host's thread only
};

}  // namespace vexa_remote_net::host
