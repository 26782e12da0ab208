#include "vexa_remote_net/pairing_guard.h"

namespace vexa_remote_net {

bool PairingGuard::exchanges_allowed() {
  const std::lock_guard lock(mutex_);
  forget_old(clock_.now());
  return failures_.size() < kFailureBudget;
}

void PairingGuard::record_failure() {
  const std::lock_guard lock(mutex_);
  const vexa::Instant now = clock_.now();
  forget_old(now);
  failures_.push_back(now);
}

void PairingGuard::forget_old(vexa::Instant now) {
  while (!failures_.empty() && now - failures_.front() >= kWindow) failures_.pop_front();
}

}  // namespace vexa_remote_net
