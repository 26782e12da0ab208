#pragma once

// Virtual time for an emulated PC whose threads sleep on it, moved on by the test alone: a sleep
// ends only once the test has moved the time past its end. So a test learns exactly how much
// sound (or anything else paced by the clock) the PC has made, however busy the machine is.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stop_token>

#include "vexa/base/clock.h"

namespace vexa_remote_net::testing {

// Thread: any (internally locked).
class PacedClock final : public vexa::Clock {
 public:
  [[nodiscard]] vexa::Instant now() const override {
    std::lock_guard lock(mutex_);
    return vexa::Instant{} + elapsed_;
  }
  [[nodiscard]] vexa::WallTime wall_now() const override {
    std::lock_guard lock(mutex_);
    return vexa::WallTime{} + std::chrono::duration_cast<vexa::WallTime::duration>(elapsed_);
  }
  void sleep_for(std::chrono::nanoseconds duration) override { (void)sleep_for(duration, {}); }
  bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    if (free_) {
      elapsed_ += duration;
      return !stop.stop_requested();
    }
    const auto until = ends_.insert(elapsed_ + duration);
    changed_.notify_all();
    const bool ended = changed_.wait(lock, stop, [&] { return free_ || elapsed_ >= *until; });
    ends_.erase(until);
    ++woken_;
    changed_.notify_all();
    return ended;
  }

  // Waits until `count` threads sleep on the clock; false when `patience` (a hang's guard) ran out.
  bool wait_asleep(std::size_t count, std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [&] { return ends_.size() >= count; });
  }

  // Moves the time on by `step` and waits until every thread that slept sleeps again, so that all
  // that fell due has been done; false when `patience` ran out first.
  bool step(std::chrono::nanoseconds step, std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex_);
    const std::size_t sleepers = ends_.size();
    const std::size_t woken = woken_;
    elapsed_ += step;
    changed_.notify_all();
    return changed_.wait_for(lock, patience, [&] {
      return woken_ - woken >= sleepers && ends_.size() >= sleepers && (ends_.empty() || *ends_.begin() > elapsed_);
    });
  }

  // From now on a sleep passes at once, as on a ManualClock, so that threads that stop are not held.
  void run_free() {
    std::lock_guard lock(mutex_);
    free_ = true;
    changed_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::chrono::nanoseconds elapsed_{0};
  std::multiset<std::chrono::nanoseconds> ends_;  // of the sleeps under way
  std::size_t woken_ = 0;
  bool free_ = false;
};

}  // namespace vexa_remote_net::testing
