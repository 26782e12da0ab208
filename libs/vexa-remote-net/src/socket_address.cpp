/*
 * Holds one IPv4 or IPv6 socket address in fixed storage plus its length, where a length of zero
 * means empty. Raw addresses are accepted, or literal IP text is parsed. Formatting shows
 * IPv4-mapped IPv6 as plain IPv4, and equality compares the stored bytes.
 */
#include "vexa_remote_net/socket_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include <fmt/format.h>

namespace vexa_remote_net {

// Null input, another family or a too-short length leaves it empty; a longer length, such as a
// full sockaddr_storage, is cut to the family's exact struct size.
SocketAddress::SocketAddress(const sockaddr* address, socklen_t length) {
  if (address == nullptr) return;
  if ((address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) ||
      (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6))) {
    length_ = address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    std::memcpy(&storage_, address, length_);
  }
}

// Literal addresses only, IPv4 tried first; no name lookup.
std::optional<SocketAddress> SocketAddress::parse(std::string_view ip, std::uint16_t port) {
  const std::string text(ip);
  SocketAddress out;
  sockaddr_in v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    return SocketAddress(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
  }
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    return SocketAddress(reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
  }
  return std::nullopt;
}

std::uint16_t SocketAddress::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  if (family() == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  }
  // An empty address has port 0.
  return 0;
}

std::string SocketAddress::ip_text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, buffer,
              sizeof buffer);
  } else if (family() == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      inet_ntop(AF_INET, &v6.s6_addr[12], buffer, sizeof buffer);
    } else {
      inet_ntop(AF_INET6, &v6, buffer, sizeof buffer);
    }
  }
  return buffer;
}

std::string SocketAddress::to_string() const {
  if (family() == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr;
    if (!IN6_IS_ADDR_V4MAPPED(&v6)) return fmt::format("[{}]:{}", ip_text(), port());
  }
  return fmt::format("{}:{}", ip_text(), port());
}

bool operator==(const SocketAddress& a, const SocketAddress& b) {
  // Byte equality: a plain IPv4 address and its IPv6-mapped form differ, and two empty addresses
  // are equal.
  return a.length_ == b.length_ && std::memcmp(&a.storage_, &b.storage_, a.length_) == 0;
}

}  // namespace vexa_remote_net
