#pragma once

#include <algorithm>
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
  // With receive offload, several packets of one sender arrive joined: each `segment` bytes long
  // (the last may be shorter). 0: one packet.
  std::size_t segment = 0;
  SocketAddress remote;
  // The address the datagram came to, in the socket's family like `remote` (an IPv4 one mapped
  // into IPv6 on a dual-stack socket); empty when the system gave no packet information.
  SocketAddress local;
};

enum class SendOutcome { Sent, WouldBlock, Failed };

// What a batch send did: `bytes` from the front of the batch are gone (sent, or lost on a failure);
// the rest wait when the outcome is WouldBlock.
struct BatchSent {
  SendOutcome outcome = SendOutcome::Sent;
  std::size_t bytes = 0;
};

// What a listening socket asks the kernel to keep of datagrams not read yet, in bytes: a burst of
// many phones' handshakes while the loop is busy. The system may allow less (net.core.rmem_max);
// the socket then keeps what it allows.
inline constexpr int kListeningReceiveBuffer = 4 << 20;

class UdpSocket {
 public:
  UdpSocket() = default;
  UdpSocket(UniqueFd fd, int family);

  // Dual-stack IPv6 on [::]:port, else IPv4 on 0.0.0.0:port; port 0 takes a free port. When both
  // fail, the IPv4 error text (the IPv6 one is not reported). For listening: its receive buffer
  // is kListeningReceiveBuffer, or what the system allows.
  [[nodiscard]] static vexa::Result<UdpSocket> bind(std::uint16_t port);
  // A socket of the family of `remote` on a free local port, connected to it, for a client.
  // `local`, when not empty, is the address to send from (its port 0: a free one).
  [[nodiscard]] static vexa::Result<UdpSocket> for_peer(const SocketAddress& remote,
                                                       const SocketAddress& local = {});

  // Lets the kernel join packets of one sender into one received datagram (see
  // `ReceivedDatagram::segment`); for readers that split them again with `for_each_packet`.
  void enable_receive_offload();

  [[nodiscard]] int fd() const { return fd_.get(); }
  [[nodiscard]] int family() const { return family_; }
  [[nodiscard]] SocketAddress local_address() const;

  // One datagram into `buffer`; none when nothing is waiting. A datagram longer than the buffer
  // is cut (and should be dropped by the caller: size == buffer.size()).
  [[nodiscard]] vexa::Result<std::optional<ReceivedDatagram>> receive(std::span<std::uint8_t> buffer);
  // Up to out.size() datagrams in one call, the i-th into bytes [i × slot, (i + 1) × slot) of
  // `buffer`; answers how many (0 when nothing is waiting). A peer's ICMP error reads as one empty
  // datagram.
  [[nodiscard]] vexa::Result<std::size_t> receive_batch(std::span<std::uint8_t> buffer,
                                                        std::size_t slot,
                                                        std::span<ReceivedDatagram> out);
  // Sends from `local` when given (the address the peer used; an IPv4 one plain or mapped), else
  // from the address the system picks.
  [[nodiscard]] SendOutcome send(const SocketAddress& remote, const SocketAddress& local,
                                 std::span<const std::uint8_t> bytes);
  // Sends packets of `segment` bytes laid end to end (the last may be shorter) in one call: one
  // segmentation-offload send where the kernel offers it, else sendmmsg.
  [[nodiscard]] BatchSent send_batch(const SocketAddress& remote, const SocketAddress& local,
                                     std::span<const std::uint8_t> bytes, std::size_t segment);

 private:
  UniqueFd fd_;
  int family_ = 0;
  std::uint16_t local_port_ = 0;
  bool gso_ = true;  // until the kernel refuses segmentation offload
};

// Calls `handle(packet)` for each packet that `datagram`, received into `bytes`, holds.
template <typename Handle>
void for_each_packet(const ReceivedDatagram& datagram, std::span<const std::uint8_t> bytes,
                     Handle&& handle) {
  const std::size_t step = datagram.segment == 0 ? bytes.size() : datagram.segment;
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    handle(bytes.subspan(at, std::min(step, bytes.size() - at)));
  }
}

// `UdpSocket::bind` by its other name.
[[nodiscard]] vexa::Result<UdpSocket> bind_udp_socket(std::uint16_t port);

}  // namespace vexa_remote_net
