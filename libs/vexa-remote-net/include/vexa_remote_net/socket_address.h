#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

// An IPv4 or IPv6 socket address held by value. Thread-compatible.
namespace vexa_remote_net {

class SocketAddress {
 public:
  SocketAddress() = default;
  // From a sockaddr of `length` bytes (IPv4 or IPv6); other families give the empty address.
  SocketAddress(const sockaddr* address, socklen_t length);

  // A numeric IPv4 or IPv6 address text ("127.0.0.1", "::1") and a port.
  [[nodiscard]] static std::optional<SocketAddress> parse(std::string_view ip, std::uint16_t port);

  [[nodiscard]] bool empty() const { return length_ == 0; }
  [[nodiscard]] int family() const { return storage_.ss_family; }
  [[nodiscard]] std::uint16_t port() const;
  // The address without the port; an IPv4 address mapped into IPv6 is given as plain IPv4.
  [[nodiscard]] std::string ip_text() const;
  // "ip:port" or "[v6]:port".
  [[nodiscard]] std::string to_string() const;

  [[nodiscard]] const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  [[nodiscard]] sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage_); }
  [[nodiscard]] socklen_t length() const { return length_; }
  void set_length(socklen_t length) { length_ = length; }
  // A view for ngtcp2, valid while this object lives and is not moved.
  [[nodiscard]] ngtcp2_addr ngtcp2() const {
    return {const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(&storage_)),
            length_};
  }

  friend bool operator==(const SocketAddress& a, const SocketAddress& b);

 private:
  sockaddr_storage storage_{};
  socklen_t length_ = 0;
};

}  // namespace vexa_remote_net
