#pragma once

#include <cstdint>
#include <deque>
#include <utility>

namespace vexa_remote_net::host {

// The bytes of the video frames a stream sent within the last `window` microseconds, for the
// budget of its sharp tiles. Only what is still within the window is held: a desktop that changes
// everywhere in every frame never lets the sharp tiles ask, yet frames go on being added.
// Times are on the host's monotonic microsecond clock. Thread: thread-compatible.
class RecentBytes {
 public:
  explicit RecentBytes(std::uint64_t window_us) : window_us_(window_us) {}

  // A frame of `bytes` sent at `at`; times never go back.
  void add(std::uint64_t at, std::uint64_t bytes);
  // What was sent within the window before `now`.
  [[nodiscard]] std::uint64_t within(std::uint64_t now);
  // Frames held now.
  [[nodiscard]] std::size_t held() const { return sent_.size(); }

 private:
  void forget_before(std::uint64_t now);

  const std::uint64_t window_us_;
  std::deque<std::pair<std::uint64_t, std::uint64_t>> sent_;  // (time, bytes), oldest first
};

}  // namespace vexa_remote_net::host
