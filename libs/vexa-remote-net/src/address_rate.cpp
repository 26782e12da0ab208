/*
 * Admits new peers with token buckets, one per address and one per /64 prefix. Each key's level
 * refills by elapsed time at its bucket's rate, up to the burst. A use-ordered list caps how many
 * keys are kept. A sweep, at most once a second, forgets keys whose bucket would be full again.
 * admit spends one token from the address and one from its prefix only when both have one.
 */
#include "vexa_remote_net/address_rate.h"

#include <algorithm>

namespace vexa_remote_net {

// A new key starts at a full burst. When kMaxKept keys are held, the least recently used key goes
// first. A clock that went backwards refills nothing. Every lookup moves the key to the back of
// by_use_.
AddressRate::Level& AddressRate::level(const PeerKey& key, const Bucket& bucket, Time now) {
  auto found = levels_.find(key);
  if (found == levels_.end()) {
    if (levels_.size() >= kMaxKept) {
      levels_.erase(by_use_.front());
      by_use_.pop_front();
    }
    by_use_.push_back(key);
    found = levels_.emplace(key, Level{bucket.burst, now, std::prev(by_use_.end())}).first;
  }
  Level& level = found->second;
  const double elapsed = std::chrono::duration<double>(now - level.at).count();
  level.tokens = std::min(bucket.burst, level.tokens + std::max(0.0, elapsed) * bucket.per_second);
  level.at = now;
  by_use_.splice(by_use_.end(), by_use_, level.in_use);
  return level;
}

void AddressRate::sweep(Time now) {
  if (now < next_sweep_) return;
  next_sweep_ = now + std::chrono::seconds(1);
  // A full bucket is the same as none.
  std::erase_if(levels_, [&](const auto& entry) {
    // The first byte of the key tells prefix keys apart, so fullness is judged with the right
    // bucket's rate and burst.
    const Bucket& bucket = entry.first[0] == kPrefixKey ? prefix_ : address_;
    const double elapsed = std::chrono::duration<double>(now - entry.second.at).count();
    const bool full = entry.second.tokens + elapsed * bucket.per_second >= bucket.burst;
    if (full) by_use_.erase(entry.second.in_use);
    return full;
  });
}

bool AddressRate::admit(const PeerKeys& keys, Time now) {
  sweep(now);
  // The /64 first: an address refused for it alone leaves no entry of its own.
  Level* prefix = keys.prefix ? &level(*keys.prefix, prefix_, now) : nullptr;
  if (prefix != nullptr && prefix->tokens < 1) return false;
  Level& address = level(keys.address, address_, now);
  if (address.tokens < 1) return false;
  // Tokens are spent only after both checks pass, so a refused peer costs neither bucket.
  address.tokens -= 1;
  if (prefix != nullptr) prefix->tokens -= 1;
  return true;
}

}  // namespace vexa_remote_net
