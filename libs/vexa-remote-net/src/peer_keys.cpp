/*
 * Builds rate-limit keys: a family tag (4 or 6) followed by the raw address bytes. An IPv6 peer
 * also gets a prefix key made of kPrefixKey and its first 8 bytes, its /64. Other families keep
 * default keys.
 */
#include "vexa_remote_net/peer_keys.h"

#include <cstring>

#include <netinet/in.h>

namespace vexa_remote_net {

PeerKeys peer_keys_of(const SocketAddress& peer) {
  PeerKeys keys;
  if (peer.family() == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(peer.get());
    keys.address[0] = 4;
    std::memcpy(keys.address.data() + 1, &v4->sin_addr, 4);
  } else if (peer.family() == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(peer.get());
    const std::uint8_t* bytes = v6->sin6_addr.s6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      // The same IPv4 peer, whichever socket family it reached.
      keys.address[0] = 4;
      std::memcpy(keys.address.data() + 1, bytes + 12, 4);
    } else {
      keys.address[0] = 6;
      std::memcpy(keys.address.data() + 1, bytes, 16);
      PeerKey prefix{};
      prefix[0] = kPrefixKey;
      std::memcpy(prefix.data() + 1, bytes, 8);
      keys.prefix = prefix;
    }
  }
  return keys;
}

}  // namespace vexa_remote_net
