#include "vexa_remote_net/address_quota.h"

#include <cstring>

#include <netinet/in.h>

namespace vexa_remote_net {

AddressQuota::Key AddressQuota::key_of(const SocketAddress& peer) {
  Key key{};
  if (peer.family() == AF_INET) {
    key[0] = 4;
    std::memcpy(key.data() + 1, &reinterpret_cast<const sockaddr_in*>(peer.get())->sin_addr, 4);
  } else if (peer.family() == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(peer.get())->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      key[0] = 4;
      std::memcpy(key.data() + 1, v6.s6_addr + 12, 4);
    } else {
      key[0] = 6;
      std::memcpy(key.data() + 1, v6.s6_addr, 16);
    }
  }
  return key;
}

std::optional<AddressQuota::Ticket> AddressQuota::take(const SocketAddress& peer) {
  const Key key = key_of(peer);
  if (total_ >= total_limit_) return std::nullopt;
  const auto [entry, added] = held_.try_emplace(key, 0);
  if (entry->second >= per_address_) {
    if (added) held_.erase(entry);
    return std::nullopt;
  }
  ++entry->second;
  ++total_;
  return Ticket(*this, key);
}

std::size_t AddressQuota::held(const SocketAddress& peer) const {
  const auto found = held_.find(key_of(peer));
  return found == held_.end() ? 0 : found->second;
}

void AddressQuota::Ticket::release() {
  AddressQuota* quota = std::exchange(quota_, nullptr);
  if (quota == nullptr) return;
  const auto found = quota->held_.find(key_);
  if (found == quota->held_.end()) return;
  --quota->total_;
  if (--found->second == 0) quota->held_.erase(found);
}

}  // namespace vexa_remote_net
