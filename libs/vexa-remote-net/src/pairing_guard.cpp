#include "vexa_remote_net/pairing_guard.h"

#include <algorithm>
#include <cstring>

#include <netinet/in.h>

namespace vexa_remote_net {

PairingGuard::PeerKey PairingGuard::key_of(const SocketAddress& peer) {
  PeerKey key{};
  if (peer.family() == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(peer.get());
    key[0] = 4;
    std::memcpy(key.data() + 1, &v4->sin_addr, 4);
  } else if (peer.family() == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(peer.get());
    const std::uint8_t* bytes = v6->sin6_addr.s6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      // The same IPv4 peer, whichever socket family it reached.
      key[0] = 4;
      std::memcpy(key.data() + 1, bytes + 12, 4);
    } else {
      key[0] = 6;
      std::memcpy(key.data() + 1, bytes, 8);
    }
  }
  return key;
}

void PairingGuard::Slot::release() {
  if (guard_ != nullptr) std::exchange(guard_, nullptr)->close_attempt(key_);
}

PairingGuard::Entry& PairingGuard::entry(const PeerKey& key, vexa::Instant now) {
  Entry& found = peers_[key];
  while (!found.wrong.empty() && now - found.wrong.front() >= kWindow) found.wrong.pop_front();
  return found;
}

void PairingGuard::forget_if_idle(const PeerKey& key) {
  const auto found = peers_.find(key);
  if (found != peers_.end() && found->second.wrong.empty() && found->second.open == 0) peers_.erase(found);
}

std::optional<PairingGuard::Slot> PairingGuard::open_attempt(const SocketAddress& peer) {
  const PeerKey key = key_of(peer);
  const std::lock_guard lock(mutex_);
  Entry& found = entry(key, clock_.now());
  if (found.open >= kOpenAttempts) return std::nullopt;
  ++found.open;
  return Slot(*this, key);
}

void PairingGuard::close_attempt(const PeerKey& key) {
  const std::lock_guard lock(mutex_);
  const auto found = peers_.find(key);
  if (found == peers_.end()) return;
  if (found->second.open > 0) --found->second.open;
  forget_if_idle(key);
}

bool PairingGuard::has_budget(const SocketAddress& peer) {
  const PeerKey key = key_of(peer);
  const std::lock_guard lock(mutex_);
  const bool left = entry(key, clock_.now()).wrong.size() < kProofBudget;
  forget_if_idle(key);
  return left;
}

bool PairingGuard::admit_proof(const SocketAddress& peer) {
  const PeerKey key = key_of(peer);
  const std::lock_guard lock(mutex_);
  const vexa::Instant now = clock_.now();
  Entry& found = entry(key, now);
  if (found.wrong.size() >= kProofBudget) return false;
  found.wrong.push_back(now);
  return true;
}

void PairingGuard::proof_matched(const SocketAddress& peer) {
  const PeerKey key = key_of(peer);
  const std::lock_guard lock(mutex_);
  const auto found = peers_.find(key);
  if (found == peers_.end() || found->second.wrong.empty()) return;
  // Un-count the proof admitted last; the times stay in order.
  found->second.wrong.pop_back();
  forget_if_idle(key);
}

}  // namespace vexa_remote_net
