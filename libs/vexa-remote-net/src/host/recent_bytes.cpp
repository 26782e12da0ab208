/*
 * Keeps (time, bytes) pairs oldest first, and drops from the front every entry whose age has
 * reached window_us, so within() sums only the window.
 */
#include "host/recent_bytes.h"

namespace vexa_remote_net::host {

void RecentBytes::add(std::uint64_t at, std::uint64_t bytes) {
  forget_before(at);
  sent_.emplace_back(at, bytes);
}

std::uint64_t RecentBytes::within(std::uint64_t now) {
  forget_before(now);
  std::uint64_t total = 0;
  for (const auto& [time, bytes] : sent_) total += bytes;
  return total;
}

void RecentBytes::forget_before(std::uint64_t now) {
  // A time earlier than the front counts as age 0; e.g. window 1000, front at 500: now 1400 keeps
  // it, now 1500 drops it.
  while (!sent_.empty() && (now > sent_.front().first ? now - sent_.front().first : 0) >= window_us_) {
    sent_.pop_front();
  }
}

}  // namespace vexa_remote_net::host
