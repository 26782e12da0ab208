#include "vexa_remote_net/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

namespace vexa_remote_net {
namespace {

std::unexpected<std::string> os_error(int code) {
  return std::unexpected(std::string(std::strerror(code)));
}

vexa::Result<UniqueFd> open_socket(int family) {
  UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP));
  if (!fd) return os_error(errno);
  // Packet information names the local address of each datagram; without it replies still work
  // from the socket's own address, so a refusal here is not an error.
  int on = 1;
  if (family == AF_INET6) {
    (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
  }
  (void)::setsockopt(fd.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  return fd;
}

vexa::Result<UniqueFd> bind_v6_dual_stack(std::uint16_t port) {
  auto fd = open_socket(AF_INET6);
  if (!fd) return fd;
  int off = 0;
  if (::setsockopt(fd->get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
    return os_error(errno);
  }
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  address.sin6_addr = in6addr_any;
  if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return os_error(errno);
  }
  return fd;
}

vexa::Result<UniqueFd> bind_v4(std::uint16_t port) {
  auto fd = open_socket(AF_INET);
  if (!fd) return fd;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return os_error(errno);
  }
  return fd;
}

// Many phones' handshakes arrive at once while the loop is busy with the keys of each; the
// default buffer of some hundred KiB then overflows and the kernel drops datagrams, a paired
// phone's with the rest. The kernel keeps the size within what the system allows, and a smaller
// buffer still works, so a refusal is no error.
void keep_listening_backlog(int fd) {
  const int bytes = kListeningReceiveBuffer;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

}  // namespace

UdpSocket::UdpSocket(UniqueFd fd, int family)
    : fd_(std::move(fd)), family_(family), local_port_(local_address().port()) {}

vexa::Result<UdpSocket> UdpSocket::bind(std::uint16_t port) {
  if (auto v6 = bind_v6_dual_stack(port)) {
    keep_listening_backlog(v6->get());
    return UdpSocket(std::move(*v6), AF_INET6);
  }
  auto v4 = bind_v4(port);
  if (!v4) return std::unexpected(v4.error());
  keep_listening_backlog(v4->get());
  return UdpSocket(std::move(*v4), AF_INET);
}

vexa::Result<UdpSocket> bind_udp_socket(std::uint16_t port) { return UdpSocket::bind(port); }

vexa::Result<UdpSocket> UdpSocket::for_peer(const SocketAddress& remote, const SocketAddress& local) {
  if (remote.empty()) return vexa::fail("dirección vacía");
  auto fd = open_socket(remote.family());
  if (!fd) return std::unexpected(fd.error());
  if (!local.empty() && ::bind(fd->get(), local.get(), local.length()) != 0) return os_error(errno);
  // Connected, so the local address is fixed from the start and stays the path's own.
  if (::connect(fd->get(), remote.get(), remote.length()) != 0) return os_error(errno);
  return UdpSocket(std::move(*fd), remote.family());
}

void UdpSocket::enable_receive_offload() {
  // Without it every packet is read on its own, which is only slower.
  int on = 1;
  (void)::setsockopt(fd_.get(), SOL_UDP, UDP_GRO, &on, sizeof on);
}

SocketAddress UdpSocket::local_address() const {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&storage), &length) != 0) return {};
  return SocketAddress(reinterpret_cast<const sockaddr*>(&storage), length);
}

namespace {

using ReceiveControl =
    std::array<std::uint8_t, CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo)) +
                                 CMSG_SPACE(sizeof(int))>;

// The size of the packets the kernel joined into one datagram; 0 when it joined none.
std::size_t joined_segment(msghdr& message) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int segment = 0;
      std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
      return segment > 0 ? static_cast<std::size_t>(segment) : 0;
    }
  }
  return 0;
}

// The local address a received datagram arrived on, from its packet information, in the socket's
// family like the sender's address beside it. On a dual-stack socket an IPv4 datagram carries both
// kinds: the IPv6 one names the address mapped into IPv6.
SocketAddress arrival_address(msghdr& message, int family, std::uint16_t local_port) {
  std::optional<in6_addr> v6;
  std::optional<in_addr> v4;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      v6 = info.ipi6_addr;
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      v4 = info.ipi_addr;
    }
  }
  if (family == AF_INET6) {
    if (!v6 && v4) {
      v6.emplace();
      v6->s6_addr[10] = 0xff;
      v6->s6_addr[11] = 0xff;
      std::memcpy(&v6->s6_addr[12], &v4->s_addr, sizeof v4->s_addr);
    }
    if (!v6) return {};
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_addr = *v6;
    local.sin6_port = htons(local_port);
    return SocketAddress(reinterpret_cast<const sockaddr*>(&local), sizeof local);
  }
  if (!v4) return {};
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr = *v4;
  local.sin_port = htons(local_port);
  return SocketAddress(reinterpret_cast<const sockaddr*>(&local), sizeof local);
}

// ICMP errors (a closed port of a peer) surface on receive; they say nothing about this socket.
bool is_peer_error(int error) {
  return error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH;
}

}  // namespace

vexa::Result<std::size_t> UdpSocket::receive_batch(std::span<std::uint8_t> buffer,
                                                   std::size_t slot,
                                                   std::span<ReceivedDatagram> out) {
  constexpr std::size_t kMaxBatch = 64;
  const std::size_t count = std::min({out.size(), buffer.size() / slot, kMaxBatch});
  std::array<mmsghdr, kMaxBatch> messages{};
  std::array<iovec, kMaxBatch> iovs{};
  std::array<sockaddr_storage, kMaxBatch> remotes{};
  alignas(cmsghdr) std::array<ReceiveControl, kMaxBatch> controls{};
  for (std::size_t i = 0; i < count; ++i) {
    iovs[i] = {buffer.data() + i * slot, slot};
    msghdr& m = messages[i].msg_hdr;
    m.msg_name = &remotes[i];
    m.msg_namelen = sizeof remotes[i];
    m.msg_iov = &iovs[i];
    m.msg_iovlen = 1;
    m.msg_control = controls[i].data();
    m.msg_controllen = controls[i].size();
  }
  int n;
  do {
    n = ::recvmmsg(fd_.get(), messages.data(), static_cast<unsigned>(count), 0, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    if (is_peer_error(errno) && !out.empty()) {
      out[0] = ReceivedDatagram{};
      return 1;
    }
    return os_error(errno);
  }
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
    msghdr& m = messages[i].msg_hdr;
    // A datagram cut to the slot reads as filling it, so that the caller drops it.
    out[i].size = (m.msg_flags & MSG_TRUNC) != 0 ? slot : messages[i].msg_len;
    out[i].remote = SocketAddress(reinterpret_cast<const sockaddr*>(&remotes[i]), m.msg_namelen);
    out[i].local = arrival_address(m, family_, local_port_);
    out[i].segment = joined_segment(m);
  }
  return static_cast<std::size_t>(n);
}

vexa::Result<std::optional<ReceivedDatagram>> UdpSocket::receive(std::span<std::uint8_t> buffer) {
  ReceivedDatagram datagram;
  auto received = receive_batch(buffer, buffer.size(), {&datagram, 1});
  if (!received) return std::unexpected(received.error());
  if (*received == 0) return std::nullopt;
  return std::optional<ReceivedDatagram>(std::move(datagram));
}

namespace {

// Room for the source address and a GSO segment size.
struct SendControl {
  alignas(cmsghdr) std::uint8_t bytes[CMSG_SPACE(sizeof(in6_pktinfo)) +
                                      CMSG_SPACE(sizeof(std::uint16_t))] = {};
};

// The IPv4 address that `address` holds, plainly or mapped into IPv6.
std::optional<in_addr> ipv4_of(const SocketAddress& address) {
  if (address.family() == AF_INET) return reinterpret_cast<const sockaddr_in*>(address.get())->sin_addr;
  if (address.family() != AF_INET6) return std::nullopt;
  const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address.get())->sin6_addr;
  if (!IN6_IS_ADDR_V4MAPPED(&v6)) return std::nullopt;
  in_addr v4;
  std::memcpy(&v4.s_addr, &v6.s6_addr[12], sizeof v4.s_addr);
  return v4;
}

// Points `message` at `remote` and, when given, has it leave from `local`; adds the GSO segment
// size when `segment` is not zero. The source goes in the packet information of the family the
// packet really travels in: an IPv4 peer on a dual-stack socket is reached over IPv4, whichever
// form (plain or mapped) either address is written in. An unspecified `local` leaves the choice to
// the system, and so does one of the other family (the system would refuse the send).
void address_message(msghdr& message, SendControl& control, const SocketAddress& remote,
                     const SocketAddress& local, std::uint16_t segment) {
  message.msg_name = const_cast<sockaddr*>(remote.get());
  message.msg_namelen = remote.length();
  message.msg_control = control.bytes;
  message.msg_controllen = sizeof control.bytes;
  std::size_t used = 0;
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  const std::optional<in_addr> local_v4 = ipv4_of(local);
  if (ipv4_of(remote)) {
    if (local_v4 && local_v4->s_addr != htonl(INADDR_ANY)) {
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo info{};
      info.ipi_spec_dst = *local_v4;
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
      used += CMSG_SPACE(sizeof(in_pktinfo));
      c = CMSG_NXTHDR(&message, c);
    }
  } else if (local.family() == AF_INET6 && !local_v4) {
    const in6_addr& from = reinterpret_cast<const sockaddr_in6*>(local.get())->sin6_addr;
    if (!IN6_IS_ADDR_UNSPECIFIED(&from)) {
      c->cmsg_level = IPPROTO_IPV6;
      c->cmsg_type = IPV6_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
      in6_pktinfo info{};
      info.ipi6_addr = from;
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
      used += CMSG_SPACE(sizeof(in6_pktinfo));
      c = CMSG_NXTHDR(&message, c);
    }
  }
  if (segment != 0) {
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof segment);
    std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    used += CMSG_SPACE(sizeof segment);
  }
  message.msg_controllen = used;
  if (used == 0) message.msg_control = nullptr;
}

SendOutcome outcome_of(int error) {
  if (error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS) return SendOutcome::WouldBlock;
  return SendOutcome::Failed;
}

}  // namespace

SendOutcome UdpSocket::send(const SocketAddress& remote, const SocketAddress& local,
                            std::span<const std::uint8_t> bytes) {
  iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  msghdr message{};
  SendControl control;
  address_message(message, control, remote, local, 0);
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  ssize_t n;
  do {
    n = ::sendmsg(fd_.get(), &message, 0);
  } while (n < 0 && errno == EINTR);
  return n >= 0 ? SendOutcome::Sent : outcome_of(errno);
}

BatchSent UdpSocket::send_batch(const SocketAddress& remote, const SocketAddress& local,
                                std::span<const std::uint8_t> bytes, std::size_t segment) {
  if (bytes.size() <= segment) {
    const SendOutcome outcome = send(remote, local, bytes);
    return {outcome, outcome == SendOutcome::WouldBlock ? 0 : bytes.size()};
  }
  if (gso_) {
    iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    msghdr message{};
    SendControl control;
    address_message(message, control, remote, local, static_cast<std::uint16_t>(segment));
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    ssize_t n;
    do {
      n = ::sendmsg(fd_.get(), &message, 0);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return {SendOutcome::Sent, bytes.size()};
    // A kernel or device without segmentation offload refuses the option: send them one by one
    // from now on.
    if (errno != EIO && errno != EINVAL && errno != ENOPROTOOPT && errno != EOPNOTSUPP) {
      const SendOutcome outcome = outcome_of(errno);
      return {outcome, outcome == SendOutcome::WouldBlock ? 0 : bytes.size()};
    }
    gso_ = false;
  }
  constexpr std::size_t kMaxMessages = 64;
  std::array<mmsghdr, kMaxMessages> messages{};
  std::array<iovec, kMaxMessages> iovs{};
  std::array<SendControl, kMaxMessages> controls;
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::size_t count = 0;
    for (std::size_t at = done; at < bytes.size() && count < kMaxMessages; at += segment, ++count) {
      iovs[count] = {const_cast<std::uint8_t*>(bytes.data() + at),
                     std::min(segment, bytes.size() - at)};
      messages[count] = {};
      address_message(messages[count].msg_hdr, controls[count], remote, local, 0);
      messages[count].msg_hdr.msg_iov = &iovs[count];
      messages[count].msg_hdr.msg_iovlen = 1;
    }
    int n;
    do {
      n = ::sendmmsg(fd_.get(), messages.data(), static_cast<unsigned>(count), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      const SendOutcome outcome = outcome_of(errno);
      if (outcome == SendOutcome::WouldBlock) return {outcome, done};
      // This packet is lost like any other; the rest still go.
      n = 1;
    }
    for (int i = 0; i < n; ++i) done += iovs[static_cast<std::size_t>(i)].iov_len;
  }
  return {SendOutcome::Sent, done};
}

}  // namespace vexa_remote_net
