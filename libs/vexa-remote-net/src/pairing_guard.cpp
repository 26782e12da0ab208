/*
 * Rate-limits pairing per peer key, meaning the address key and, for IPv6, its /64 prefix key.
 * Each key keeps a count of open attempts and, for each use, a time-ordered deque of timestamps
 * that slides over kWindow, all guarded by mutex_. open_attempt hands out a Slot whose release
 * gives the open count back through close_attempt. admit and prompt record a use only after left()
 * finds room both for the address and within the prefix's shared bound, while peek, has_budget and
 * may_prompt check without recording. Every budget check first requires host_left(); admitted
 * proofs raise wrong_proofs_, and end_pause and proof_matched clear it.
 */
#include "vexa_remote_net/pairing_guard.h"

#include <algorithm>
#include <cstring>

#include <netinet/in.h>

#include "vexa/base/log.h"

namespace vexa_remote_net {

// The exchange with nullptr makes release run close_attempt once, so a second call does nothing.
void PairingGuard::Slot::release() {
  if (guard_ != nullptr) std::exchange(guard_, nullptr)->close_attempt(keys_);
}

// operator[] creates an empty entry for an unknown key. The front is the oldest time because times
// are appended in order, so a time pushed at t drops once now - t >= kWindow. Callers pair this
// with forget_if_idle so no empty entries are left behind.
PairingGuard::Entry& PairingGuard::entry(const PeerKey& key, vexa::Instant now) {
  Entry& found = peers_[key];
  for (auto& times : found.used) {
    while (!times.empty() && now - times.front() >= kWindow) times.pop_front();
  }
  return found;
}

// This does not prune by itself; it relies on an earlier entry() call having dropped expired
// times.
void PairingGuard::forget_if_idle(const PeerKey& key) {
  const auto found = peers_.find(key);
  if (found == peers_.end() || found->second.open > 0) return;
  if (std::all_of(found->second.used.begin(), found->second.used.end(), [](const auto& t) { return t.empty(); }))
    peers_.erase(found);
}

void PairingGuard::sweep(vexa::Instant now) {
  // Runs at most once a minute.
  if (now < next_sweep_) return;
  next_sweep_ = now + std::chrono::minutes(1);
  for (auto it = peers_.begin(); it != peers_.end();) {
    const PeerKey key = it->first;
    // The iterator moves on before forget_if_idle can erase the current element; entry() inserts
    // nothing because the key already exists.
    ++it;
    entry(key, now);
    forget_if_idle(key);
  }
}

// Example: if share gave bound 20, with budget 5 and kPrefixReserve 2, then shared is 10. With 12
// prefix uses, an address with 0 own uses is admitted, and one with 1 use is refused.
bool PairingGuard::left(const Keys& keys, Use use, vexa::Instant now) {
  if (!host_left()) return false;
  const std::size_t own = entry(keys.address, now).used[use].size();
  if (own >= kBudgets[use]) return false;
  if (!keys.prefix) return true;
  // The /64's reserve goes only to an address that has not used this budget yet.
  const std::size_t bound = share(*keys.prefix, kBudgets[use]);
  const std::size_t shared = bound - kPrefixReserve * kBudgets[use];
  const std::size_t used = entry(*keys.prefix, now).used[use].size();
  return used < shared || (used < bound && own == 0);
}

std::optional<PairingGuard::Slot> PairingGuard::open_attempt(const SocketAddress& peer) {
  const Keys keys = keys_of(peer);
  const std::lock_guard lock(mutex_);
  const vexa::Instant now = clock_.now();
  sweep(now);
  // has_room goes through entry(), which may create entries; the refusal path below erases them
  // again if they are idle.
  const auto has_room = [&](const PeerKey& key) { return entry(key, now).open < share(key, kOpenAttempts); };
  const bool room = has_room(keys.address) && (!keys.prefix || has_room(*keys.prefix));
  if (!room) {
    forget_if_idle(keys.address);
    if (keys.prefix) forget_if_idle(*keys.prefix);
    return std::nullopt;
  }
  // Both keys count the attempt, and close_attempt undoes both.
  ++peers_[keys.address].open;
  if (keys.prefix) ++peers_[*keys.prefix].open;
  return Slot(*this, keys);
}

void PairingGuard::close_attempt(const Keys& keys) {
  const std::lock_guard lock(mutex_);
  for (const PeerKey* key : {&keys.address, keys.prefix ? &*keys.prefix : nullptr}) {
    if (key == nullptr) continue;
    const auto found = peers_.find(*key);
    if (found == peers_.end()) continue;
    // The guard keeps the count from wrapping below zero.
    if (found->second.open > 0) --found->second.open;
    forget_if_idle(*key);
  }
}

bool PairingGuard::peek(const SocketAddress& peer, Use use) {
  const Keys keys = keys_of(peer);
  const std::lock_guard lock(mutex_);
  const bool room = left(keys, use, clock_.now());
  forget_if_idle(keys.address);
  if (keys.prefix) forget_if_idle(*keys.prefix);
  return room;
}

bool PairingGuard::has_budget(const SocketAddress& peer) { return peek(peer, kProofs); }
bool PairingGuard::may_prompt(const SocketAddress& peer) { return prompt(peer, false); }

// A prompt is refused once any of the prompt, exchange or proof budgets is spent.
bool PairingGuard::may_pair(const Keys& keys, vexa::Instant now) {
  return left(keys, kPrompts, now) && left(keys, kExchanges, now) && left(keys, kProofs, now);
}

// Returns when the latest full budget of the network key refills.
std::optional<vexa::WallTime> PairingGuard::newly_held(const Keys& keys, vexa::Instant now) {
  // The pause has its own report.
  if (!host_left()) return std::nullopt;
  // A new phone of an IPv6 /64 comes from an address that has used nothing: only the /64's whole
  // bound refuses it.
  const PeerKey& network = keys.prefix ? *keys.prefix : keys.address;
  std::optional<vexa::Instant> refill;
  for (std::size_t use = 0; use < kUses; ++use) {
    const auto& times = entry(network, now).used[use];
    const std::size_t bound = share(network, kBudgets[use]);
    if (times.size() < bound) continue;
    // The bound-th newest time leaves the window last among those that must go. Example: with
    // bound 3 and times t1..t5, this is t3, and at t3+kWindow only t4 and t5 remain, which is
    // below 3.
    const vexa::Instant at = times[times.size() - bound] + kWindow;
    refill = std::max(refill.value_or(at), at);
  }
  // Only a refill later than the last one reported is reported, so repeated refusals during one
  // hold give a single report.
  if (!refill || *refill <= held_reported_) return std::nullopt;
  held_reported_ = *refill;
  return clock_.wall_now() + std::chrono::duration_cast<vexa::WallTime::duration>(*refill - now);
}

// With count false this only checks; with count true a granted prompt is recorded on both keys.
bool PairingGuard::prompt(const SocketAddress& peer, bool count) {
  const Keys keys = keys_of(peer);
  std::optional<vexa::WallTime> held;
  bool room = false;
  {
    const std::lock_guard lock(mutex_);
    const vexa::Instant now = clock_.now();
    if (count) sweep(now);
    room = may_pair(keys, now);
    if (room && count) {
      peers_[keys.address].used[kPrompts].push_back(now);
      if (keys.prefix) peers_[*keys.prefix].used[kPrompts].push_back(now);
    } else {
      if (!room) held = newly_held(keys, now);
      forget_if_idle(keys.address);
      if (keys.prefix) forget_if_idle(*keys.prefix);
    }
  }
  // held_ runs after the lock is released.
  if (held && held_) held_(*held);
  return room;
}

bool PairingGuard::admit(const SocketAddress& peer, Use use) {
  const Keys keys = keys_of(peer);
  const std::lock_guard lock(mutex_);
  const vexa::Instant now = clock_.now();
  sweep(now);
  if (!left(keys, use, now)) {
    forget_if_idle(keys.address);
    if (keys.prefix) forget_if_idle(*keys.prefix);
    return false;
  }
  peers_[keys.address].used[use].push_back(now);
  if (keys.prefix) peers_[*keys.prefix].used[use].push_back(now);
  // Every admitted proof counts as wrong until proof_matched clears the count.
  if (use == kProofs) ++wrong_proofs_;
  return true;
}

bool PairingGuard::admit_proof(const SocketAddress& peer) { return admit(peer, kProofs); }
bool PairingGuard::admit_exchange(const SocketAddress& peer) { return admit(peer, kExchanges); }
bool PairingGuard::admit_prompt(const SocketAddress& peer) { return prompt(peer, true); }

bool PairingGuard::paused() {
  const std::lock_guard lock(mutex_);
  return !host_left();
}

bool PairingGuard::end_pause() {
  const std::lock_guard lock(mutex_);
  const bool was_paused = !host_left();
  wrong_proofs_ = 0;
  pause_reported_ = false;
  return was_paused;
}

void PairingGuard::proof_failed() {
  {
    const std::lock_guard lock(mutex_);
    // pause_reported_ makes the warning and paused_ happen once per pause; both run outside the
    // lock.
    if (host_left() || pause_reported_) return;
    pause_reported_ = true;
  }
  vexa::log::warn("vexa_remote_net::host",
                  "se comprobaron {} códigos de emparejamiento equivocados: ningún teléfono nuevo se "
                  "empareja hasta que se apague y se prenda el enlace con el teléfono",
                  kHostWrongCodes);
  if (paused_) paused_();
}

void PairingGuard::proof_matched(const SocketAddress& peer) {
  const Keys keys = keys_of(peer);
  const std::lock_guard lock(mutex_);
  // A phone paired: a person was there.
  wrong_proofs_ = 0;
  pause_reported_ = false;
  for (const PeerKey* key : {&keys.address, keys.prefix ? &*keys.prefix : nullptr}) {
    if (key == nullptr) continue;
    const auto found = peers_.find(*key);
    if (found == peers_.end() || found->second.used[kProofs].empty()) continue;
    // Un-count the proof admitted last; the times stay in order.
    found->second.used[kProofs].pop_back();
    forget_if_idle(*key);
  }
}

}  // namespace vexa_remote_net
