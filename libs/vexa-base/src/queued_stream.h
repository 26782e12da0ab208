#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace vexa::log {

// A stream (standard error) written by a thread of its own, "vexa-registro", so that a reader who
// is slow or reads nothing holds no thread that logs: what waits for the stream is bounded, and
// what does not fit is dropped at once and counted. The count goes to the stream as a line of its
// own before the next lines it takes. The owner's end writes what is queued while the stream
// takes it, for at most kFlushWait, then stops the thread and joins it.
// Thread: any (internally locked); the owner destroys it.
class QueuedStream {
 public:
  static constexpr std::chrono::milliseconds kFlushWait{1000};

  // The line that tells how many lines the stream missed.
  using DroppedLine = std::function<std::string(std::uint64_t count)>;

  // `fd` is borrowed and stays open until the end. Nothing is written when the thread cannot be
  // started: every push is then refused.
  QueuedStream(int fd, std::size_t max_queued_bytes, DroppedLine dropped_line);
  ~QueuedStream();
  QueuedStream(const QueuedStream&) = delete;
  QueuedStream& operator=(const QueuedStream&) = delete;

  // Queues `bytes` whole, or drops them when they do not fit beside what waits.
  void push(std::string_view bytes);

 private:
  void run();
  // False once the stream has taken nothing for kFlushWait after the end began.
  bool write_out(std::string_view bytes);

  const int fd_;
  const std::size_t max_queued_bytes_;
  const DroppedLine dropped_line_;
  int wake_fd_ = -1;  // an eventfd: the end has begun
  std::atomic<bool> ending_{false};

  std::mutex mutex_;
  std::condition_variable queued_;
  std::string queue_;
  std::uint64_t dropped_ = 0;  // since the last count went to the stream
  bool stopping_ = false;

  std::thread writer_;
};

}  // namespace vexa::log
