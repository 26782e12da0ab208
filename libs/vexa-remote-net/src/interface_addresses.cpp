/*
 * Small IP address helpers over the POSIX socket API. They build an IPv4 value, parse and print
 * addresses of either family, and list each IPv4 and IPv6 address of the machine's interfaces with
 * the interface's name, index and flags.
 */
#include "vexa_remote_net/interface_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace vexa_remote_net {
namespace {

struct IfaddrsDeleter {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};
using IfaddrsList = std::unique_ptr<ifaddrs, IfaddrsDeleter>;

}  // namespace

// Only the first four bytes are set, and v6 keeps its default.
IpAddress ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress address;
  address.bytes[0] = a;
  address.bytes[1] = b;
  address.bytes[2] = c;
  address.bytes[3] = d;
  return address;
}

std::optional<IpAddress> parse_ip(const std::string& text) {
  IpAddress address;
  if (inet_pton(AF_INET, text.c_str(), address.bytes.data()) == 1) return address;
  // A successful IPv4 parse returns before v6 is set. Text that fails both parses yields nullopt.
  address.v6 = true;
  if (inet_pton(AF_INET6, text.c_str(), address.bytes.data()) == 1) return address;
  return std::nullopt;
}

std::string ip_text(const IpAddress& address) {
  // INET6_ADDRSTRLEN fits the longest text of either family.
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.bytes.data(), text, sizeof text);
  return text;
}

vexa::Result<std::vector<InterfaceAddress>> interface_addresses() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return vexa::fail("getifaddrs: {}", std::strerror(errno));
  // The list is owned from here, so freeifaddrs runs on every return below.
  const IfaddrsList list(raw);
  std::vector<InterfaceAddress> out;
  for (const ifaddrs* entry = raw; entry != nullptr; entry = entry->ifa_next) {
    // Entries with no address are skipped before their family is read.
    if (entry->ifa_addr == nullptr) continue;
    InterfaceAddress item;
    item.interface = entry->ifa_name;
    // if_nametoindex yields 0 when the lookup fails; the mDNS responder skips such entries.
    item.index = if_nametoindex(entry->ifa_name);
    item.flags = entry->ifa_flags;
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      std::memcpy(item.address.bytes.data(), &v4->sin_addr, 4);
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      item.address.v6 = true;
      std::memcpy(item.address.bytes.data(), &v6->sin6_addr, 16);
    } else {
      continue;
    }
    // One item per address, so an interface with several addresses appears several times.
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace vexa_remote_net
