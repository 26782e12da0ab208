#include "queued_stream.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include "vexa/base/thread.h"

namespace vexa::log {

QueuedStream::QueuedStream(int fd, std::size_t max_queued_bytes, DroppedLine dropped_line)
    : fd_(fd), max_queued_bytes_(max_queued_bytes), dropped_line_(std::move(dropped_line)) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  auto writer = wake_fd_ >= 0 ? spawn_named("vexa-registro", [this] { run(); })
                              : vexa::fail("no eventfd");
  if (writer) {
    writer_ = std::move(*writer);
  } else {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
}

QueuedStream::~QueuedStream() {
  if (writer_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ending_.store(true);
    queued_.notify_one();
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    writer_.join();
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void QueuedStream::push(std::string_view bytes) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() + bytes.size() > max_queued_bytes_) {
      ++dropped_;
      return;
    }
    queue_.append(bytes);
  }
  queued_.notify_one();
}

void QueuedStream::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    queued_.wait(lock, [this] { return !queue_.empty() || dropped_ > 0 || stopping_; });
    if (queue_.empty() && dropped_ == 0) return;  // the end, and all is written
    std::string batch;
    if (dropped_ > 0) batch = dropped_line_(std::exchange(dropped_, 0));
    batch += queue_;
    queue_.clear();
    lock.unlock();
    const bool taken = write_out(batch);
    lock.lock();
    if (!taken) return;
  }
}

bool QueuedStream::write_out(std::string_view bytes) {
  std::chrono::steady_clock::time_point give_up{};
  while (!bytes.empty()) {
    const bool ending = ending_.load();
    if (ending && give_up == std::chrono::steady_clock::time_point{})
      give_up = std::chrono::steady_clock::now() + kFlushWait;
    int timeout = -1;
    if (ending) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          give_up - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      timeout = static_cast<int>(left.count());
    }
    // While the program runs, the end may begin during the wait; once it has, only the stream.
    pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
    const int ready = ::poll(fds, ending ? 1 : 2, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (ready == 0) return false;  // the end's wait is over
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return true;  // no one reads: dropped
    if ((fds[0].revents & POLLOUT) == 0) continue;
    // Once the stream says it has room, a write of at most PIPE_BUF bytes does not wait on a pipe.
    const std::size_t chunk = std::min<std::size_t>(bytes.size(), PIPE_BUF);
    const ssize_t written = ::write(fd_, bytes.data(), chunk);
    if (written < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (written <= 0) return true;  // the stream fails: the batch is dropped
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace vexa::log
