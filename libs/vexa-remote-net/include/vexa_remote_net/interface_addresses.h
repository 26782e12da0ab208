#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vexa/base/result.h"

// The machine's interface addresses, as the system lists them. Thread: any.
namespace vexa_remote_net {

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // an IPv4 address in the first four
  bool operator==(const IpAddress&) const = default;
};

struct InterfaceAddress {
  std::string interface;  // "eth0"
  unsigned index = 0;     // the interface index
  unsigned flags = 0;     // IFF_UP, IFF_MULTICAST, ... of the interface
  IpAddress address;
};

[[nodiscard]] IpAddress ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
// A numeric IPv4 or IPv6 text; nothing for anything else.
[[nodiscard]] std::optional<IpAddress> parse_ip(const std::string& text);
// Dotted decimal, or the standard compressed IPv6 form without a zone.
[[nodiscard]] std::string ip_text(const IpAddress& address);

// IPv4 and IPv6 addresses of every interface, in the system's order. Failure: the system's text.
[[nodiscard]] vexa::Result<std::vector<InterfaceAddress>> interface_addresses();

}  // namespace vexa_remote_net
