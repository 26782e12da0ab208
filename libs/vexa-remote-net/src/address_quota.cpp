#include "vexa_remote_net/address_quota.h"

#include <algorithm>
#include <vector>

namespace vexa_remote_net {
namespace {

using Keys = PeerKeys;

// What one device holds under: its /64 for IPv6, else its address.
const PeerKey& device_of(const Keys& keys) { return keys.prefix ? *keys.prefix : keys.address; }

}  // namespace

std::size_t AddressQuota::count(const PeerKey& key) const {
  const auto found = counts_.find(key);
  return found == counts_.end() ? 0 : found->second;
}

void AddressQuota::add(const Keys& keys, int step) {
  for (const PeerKey* key : {&keys.address, keys.prefix ? &*keys.prefix : nullptr}) {
    if (key == nullptr) continue;
    auto& n = counts_[*key];
    n = step > 0 ? n + 1 : n - 1;
    if (n == 0) counts_.erase(*key);
  }
}

std::size_t AddressQuota::held(const SocketAddress& peer) const { return count(peer_keys_of(peer).address); }

std::size_t AddressQuota::held_in_prefix(const SocketAddress& peer) const {
  const Keys keys = peer_keys_of(peer);
  return keys.prefix ? count(*keys.prefix) : 0;
}

std::optional<std::uint64_t> AddressQuota::victim(const Keys& keys) const {
  const bool address_full = count(keys.address) >= limits_.per_address;
  const bool prefix_full = keys.prefix && count(*keys.prefix) >= limits_.per_prefix;
  // The entries that may go, oldest first: of the newcomer's address, of its /64, or of anyone.
  std::vector<std::pair<std::uint64_t, const Entry*>> candidates;
  for (const auto& [id, entry] : entries_) {
    if (entry.shown) continue;
    if (address_full ? entry.keys.address != keys.address
                     : prefix_full && entry.keys.prefix != keys.prefix) {
      continue;
    }
    candidates.emplace_back(id, &entry);
  }
  // Narrows to the holder with the most candidates (on a tie, the one holding the oldest).
  const auto narrow = [&](auto key_of) {
    std::map<PeerKey, std::pair<std::size_t, std::uint64_t>> holders;  // count, oldest id
    for (const auto& [id, entry] : candidates) {
      auto [it, added] = holders.try_emplace(key_of(entry->keys), 0, id);
      ++it->second.first;
    }
    const PeerKey* chosen = nullptr;
    std::pair<std::size_t, std::uint64_t> best{0, 0};
    for (const auto& [key, figures] : holders) {
      if (chosen == nullptr || figures.first > best.first ||
          (figures.first == best.first && figures.second < best.second)) {
        chosen = &key;
        best = figures;
      }
    }
    if (chosen == nullptr) return;
    const PeerKey key = *chosen;
    std::erase_if(candidates, [&](const auto& c) { return key_of(c.second->keys) != key; });
  };
  if (!address_full && !prefix_full) narrow([](const Keys& k) { return device_of(k); });
  narrow([](const Keys& k) { return k.address; });
  if (candidates.empty()) return std::nullopt;
  // The holder is chosen first, so that a newcomer which has not asked yet is never the one to
  // go merely because everyone else has; within the holder, one that did not ask goes first.
  const auto quiet = std::find_if(candidates.begin(), candidates.end(), [](const auto& c) { return !c.second->asked; });
  return quiet != candidates.end() ? quiet->first : candidates.front().first;
}

AddressQuota::Taken AddressQuota::take(const Keys& keys, void* holder, bool may_evict) {
  Taken taken;
  const bool full = count(keys.address) >= limits_.per_address ||
                    (keys.prefix && count(*keys.prefix) >= limits_.per_prefix) || entries_.size() >= limits_.total;
  if (full) {
    if (!may_evict) return taken;
    const auto gone = victim(keys);
    if (!gone) return taken;
    const auto found = entries_.find(*gone);
    taken.evicted = found->second.holder;
    add(found->second.keys, -1);
    entries_.erase(found);
  }
  const std::uint64_t id = next_id_++;
  entries_.emplace(id, Entry{keys, holder});
  add(keys, +1);
  taken.ticket.emplace(Ticket(*this, id));
  return taken;
}

void AddressQuota::Ticket::release() {
  AddressQuota* quota = std::exchange(quota_, nullptr);
  if (quota == nullptr) return;
  const auto found = quota->entries_.find(id_);
  if (found == quota->entries_.end()) return;  // its place was taken
  quota->add(found->second.keys, -1);
  quota->entries_.erase(found);
}

void AddressQuota::Ticket::note_pair_requested() {
  if (quota_ == nullptr) return;
  if (const auto found = quota_->entries_.find(id_); found != quota_->entries_.end()) found->second.asked = true;
}

void AddressQuota::Ticket::set_holder(void* holder) {
  if (quota_ == nullptr) return;
  if (const auto found = quota_->entries_.find(id_); found != quota_->entries_.end()) found->second.holder = holder;
}

void AddressQuota::Ticket::note_code_shown(bool shown) {
  if (quota_ == nullptr) return;
  // Each holder says when its own code leaves the page: a host without a page shows several at
  // once, and showing one takes nothing from another.
  if (const auto found = quota_->entries_.find(id_); found != quota_->entries_.end()) found->second.shown = shown;
}

}  // namespace vexa_remote_net
