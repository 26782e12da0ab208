/*
 * Gives the program two clocks behind the same calls. SystemClock reads and sleeps on real time.
 * ManualClock keeps one elapsed duration under a mutex, and both its sleeps and advance() move
 * that duration forward, so tests run without waiting. Sleeps are also added to a separate total
 * that slept() reports, while advance() leaves that total alone.
 */
#include "vexa/base/clock.h"

#include <thread>

namespace vexa {

void SystemClock::sleep_for(std::chrono::nanoseconds duration) {
  std::this_thread::sleep_for(duration);
}

bool SystemClock::sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // The predicate never holds, so the wait ends only by timeout or by a stop request; true means
  // the full duration passed with no stop.
  return !wake.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested();
}

SystemClock& SystemClock::get() {
  static SystemClock clock;
  return clock;
}

ManualClock::ManualClock(WallTime wall_start) : wall_start_(wall_start) {}

Instant ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return Instant{} + std::chrono::hours(1) + elapsed_;
}

WallTime ManualClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_start_ + std::chrono::duration_cast<WallTime::duration>(elapsed_);
}

void ManualClock::sleep_for(std::chrono::nanoseconds duration) {
  std::lock_guard lock(mutex_);
  elapsed_ += duration;
  slept_ += duration;
}

bool ManualClock::sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  sleep_for(duration);
  return !stop.stop_requested();
}

void ManualClock::advance(std::chrono::nanoseconds duration) {
  std::lock_guard lock(mutex_);
  elapsed_ += duration;
}

std::chrono::nanoseconds ManualClock::slept() const {
  std::lock_guard lock(mutex_);
  return slept_;
}

}  // namespace vexa
