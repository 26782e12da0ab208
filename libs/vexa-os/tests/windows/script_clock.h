#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>

#include "vexa/base/clock.h"

namespace vexa_os::testing {

// Virtual time that runs scripted actions when a sleep passes their moment, and requests a stop
// once the script's end is reached. Sleeps return at once, so a loop that sleeps between passes
// runs through a whole script instantly and in a fixed order.
class ScriptClock final : public vexa::Clock {
 public:
  explicit ScriptClock(std::chrono::nanoseconds end) : start_(base_.now()), end_(end) {}

  // Runs `action` on the first sleep that reaches start + `at`.
  void at(std::chrono::nanoseconds at, std::function<void()> action) {
    std::lock_guard lock(mutex_);
    actions_.emplace(at, std::move(action));
  }
  [[nodiscard]] std::stop_token stop_token() const { return stop_.get_token(); }
  void stop() { stop_.request_stop(); }
  [[nodiscard]] std::chrono::nanoseconds elapsed() const { return base_.now() - start_; }

  [[nodiscard]] vexa::Instant now() const override { return base_.now(); }
  [[nodiscard]] vexa::WallTime wall_now() const override { return base_.wall_now(); }
  void sleep_for(std::chrono::nanoseconds duration) override {
    base_.sleep_for(duration);
    run_due();
  }
  // Ends at the scripted action that requests `stop`, as a real wait would.
  bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) override {
    const auto end = elapsed() + duration;
    while (!stop.stop_requested() && elapsed() < end) {
      std::chrono::nanoseconds next = end;
      {
        std::lock_guard lock(mutex_);
        if (!actions_.empty()) next = std::min(next, actions_.begin()->first);
      }
      sleep_for(std::max(next - elapsed(), std::chrono::nanoseconds::zero()));
    }
    return !stop.stop_requested();
  }

 private:
  void run_due() {
    while (true) {
      std::function<void()> action;
      {
        std::lock_guard lock(mutex_);
        if (actions_.empty() || actions_.begin()->first > elapsed()) break;
        action = std::move(actions_.begin()->second);
        actions_.erase(actions_.begin());
      }
      action();
    }
    if (elapsed() >= end_) stop_.request_stop();
  }

  vexa::ManualClock base_;
  vexa::Instant start_;
  std::chrono::nanoseconds end_;
  std::mutex mutex_;
  std::multimap<std::chrono::nanoseconds, std::function<void()>> actions_;
  std::stop_source stop_;
};

}  // namespace vexa_os::testing
