#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace vexa {

using Instant = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// The time source of everything with periods, timeouts, retries or pacing.
// Thread: any.
class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual Instant now() const = 0;
  [[nodiscard]] virtual WallTime wall_now() const = 0;
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
  // Sleeps, waking early when `stop` is requested. Returns false when it was stopped.
  virtual bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) = 0;
};

// The machine's clocks.
class SystemClock final : public Clock {
 public:
  [[nodiscard]] Instant now() const override { return std::chrono::steady_clock::now(); }
  [[nodiscard]] WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  void sleep_for(std::chrono::nanoseconds duration) override;
  bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) override;
  // Stateless, so one instance serves the whole process.
  static SystemClock& get();
};

// Virtual time for tests: a sleep advances the clock at once and returns.
// Thread: any (internally locked).
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime wall_start = WallTime{} + std::chrono::hours(24 * 365 * 56));
  [[nodiscard]] Instant now() const override;
  [[nodiscard]] WallTime wall_now() const override;
  void sleep_for(std::chrono::nanoseconds duration) override;
  bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) override;
  void advance(std::chrono::nanoseconds duration);
  // Total time that sleeps have asked for; lets a test see the pacing a loop chose.
  [[nodiscard]] std::chrono::nanoseconds slept() const;

 private:
  mutable std::mutex mutex_;
  std::chrono::nanoseconds elapsed_{0};
  std::chrono::nanoseconds slept_{0};
  WallTime wall_start_;
};

}  // namespace vexa
