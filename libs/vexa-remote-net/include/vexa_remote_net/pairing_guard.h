#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>

#include "vexa/base/clock.h"

// The host-wide limit on wrong pairing attempts. Each attempt locks after three failures, but a
// new request brings a new code and a new connection a new attempt; without a limit across them a
// peer on the network could guess codes for as long as it likes. Once kFailureBudget failures have
// happened within kWindow, every new exchange on any connection is refused as "too many" until the
// oldest of them leaves the window.
// Thread: any (internally locked).
namespace vexa_remote_net {

class PairingGuard {
 public:
  static constexpr std::size_t kFailureBudget = 10;
  static constexpr std::chrono::minutes kWindow{5};

  // `clock` must outlive the guard.
  explicit PairingGuard(const vexa::Clock& clock) : clock_(clock) {}

  [[nodiscard]] bool exchanges_allowed();
  void record_failure();

 private:
  void forget_old(vexa::Instant now);

  const vexa::Clock& clock_;
  std::mutex mutex_;
  std::deque<vexa::Instant> failures_;
};

}  // namespace vexa_remote_net
