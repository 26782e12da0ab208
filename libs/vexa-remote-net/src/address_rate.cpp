#include "vexa_remote_net/address_rate.h"

#include <algorithm>

namespace vexa_remote_net {

AddressRate::Level* AddressRate::level(const PeerKey& key, const Bucket& bucket, Time now) {
  auto found = levels_.find(key);
  if (found == levels_.end()) {
    if (levels_.size() >= kMaxKept) return nullptr;
    found = levels_.emplace(key, Level{bucket.burst, now}).first;
  }
  Level& level = found->second;
  const double elapsed = std::chrono::duration<double>(now - level.at).count();
  level.tokens = std::min(bucket.burst, level.tokens + std::max(0.0, elapsed) * bucket.per_second);
  level.at = now;
  return &level;
}

void AddressRate::sweep(Time now) {
  if (now < next_sweep_) return;
  next_sweep_ = now + std::chrono::seconds(1);
  // A full bucket is the same as none.
  std::erase_if(levels_, [&](const auto& entry) {
    const Bucket& bucket = entry.first[0] == kPrefixKey ? prefix_ : address_;
    const double elapsed = std::chrono::duration<double>(now - entry.second.at).count();
    return entry.second.tokens + elapsed * bucket.per_second >= bucket.burst;
  });
}

bool AddressRate::admit(const SocketAddress& peer, Time now) {
  sweep(now);
  const auto keys = peer_keys_of(peer);
  Level* address = level(keys.address, address_, now);
  Level* prefix = keys.prefix ? level(*keys.prefix, prefix_, now) : nullptr;
  if (address == nullptr || (keys.prefix && prefix == nullptr)) return false;
  if (address->tokens < 1 || (prefix != nullptr && prefix->tokens < 1)) return false;
  address->tokens -= 1;
  if (prefix != nullptr) prefix->tokens -= 1;
  return true;
}

}  // namespace vexa_remote_net
