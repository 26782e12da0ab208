#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "vexa_remote_net/socket_address.h"

// What a peer's address counts under in the host's limits before pairing: the address itself and,
// for IPv6, its /64, which a home network usually shares whole.
namespace vexa_remote_net {

// A counted address: a family byte, then 4 (IPv4) or 16 (IPv6) bytes; or an IPv6 /64: the family
// byte kPrefixKey, then 8 bytes.
using PeerKey = std::array<std::uint8_t, 17>;
inline constexpr std::uint8_t kPrefixKey = 64;

struct PeerKeys {
  PeerKey address{};
  std::optional<PeerKey> prefix;
};

// An IPv4 address counts the same whether it reached an IPv4 socket or an IPv6 one mapped.
[[nodiscard]] PeerKeys peer_keys_of(const SocketAddress& peer);

}  // namespace vexa_remote_net
