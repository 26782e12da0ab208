#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "vexa/base/result.h"
#include "vexa_remote_net/handles.h"
#include "vexa_remote_net/socket_address.h"

// A non-blocking UDP socket that reports, for every datagram, the local address it arrived on,
// so replies leave from the address the peer used.
// Thread: the owner's loop; the socket itself keeps no state besides the descriptor.
namespace vexa_remote_net {

struct ReceivedDatagram {
  std::size_t size = 0;
  SocketAddress remote;
  SocketAddress local;  // empty when the system gave no packet information
};

enum class SendOutcome { Sent, WouldBlock, Failed };

class UdpSocket {
 public:
  UdpSocket() = default;
  UdpSocket(UniqueFd fd, int family);

  // Dual-stack IPv6 on [::]:port, else IPv4 on 0.0.0.0:port; port 0 takes a free port. When both
  // fail, the IPv4 error text (the IPv6 one is not reported).
  [[nodiscard]] static vexa::Result<UdpSocket> bind(std::uint16_t port);
  // A socket of the family of `remote` on a free local port, connected to it, for a client.
  [[nodiscard]] static vexa::Result<UdpSocket> for_peer(const SocketAddress& remote);

  [[nodiscard]] int fd() const { return fd_.get(); }
  [[nodiscard]] int family() const { return family_; }
  [[nodiscard]] SocketAddress local_address() const;

  // One datagram into `buffer`; none when nothing is waiting. A datagram longer than the buffer
  // is cut (and should be dropped by the caller: size == buffer.size()).
  [[nodiscard]] vexa::Result<std::optional<ReceivedDatagram>> receive(std::span<std::uint8_t> buffer);
  // Sends from `local` when given (the address the peer used), else from the socket's own.
  [[nodiscard]] SendOutcome send(const SocketAddress& remote, const SocketAddress& local,
                                 std::span<const std::uint8_t> bytes);

 private:
  UniqueFd fd_;
  int family_ = 0;
  std::uint16_t local_port_ = 0;
};

// `UdpSocket::bind` by its other name.
[[nodiscard]] vexa::Result<UdpSocket> bind_udp_socket(std::uint16_t port);

}  // namespace vexa_remote_net
