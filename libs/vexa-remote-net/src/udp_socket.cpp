#include "vexa_remote_net/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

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

}  // namespace

UdpSocket::UdpSocket(UniqueFd fd, int family)
    : fd_(std::move(fd)), family_(family), local_port_(local_address().port()) {}

vexa::Result<UdpSocket> UdpSocket::bind(std::uint16_t port) {
  if (auto v6 = bind_v6_dual_stack(port)) return UdpSocket(std::move(*v6), AF_INET6);
  auto v4 = bind_v4(port);
  if (!v4) return std::unexpected(v4.error());
  return UdpSocket(std::move(*v4), AF_INET);
}

vexa::Result<UdpSocket> bind_udp_socket(std::uint16_t port) { return UdpSocket::bind(port); }

vexa::Result<UdpSocket> UdpSocket::for_peer(const SocketAddress& remote) {
  if (remote.empty()) return vexa::fail("dirección vacía");
  auto fd = open_socket(remote.family());
  if (!fd) return std::unexpected(fd.error());
  // Connected, so the local address is fixed from the start and stays the path's own.
  if (::connect(fd->get(), remote.get(), remote.length()) != 0) return os_error(errno);
  return UdpSocket(std::move(*fd), remote.family());
}

SocketAddress UdpSocket::local_address() const {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&storage), &length) != 0) return {};
  return SocketAddress(reinterpret_cast<const sockaddr*>(&storage), length);
}

vexa::Result<std::optional<ReceivedDatagram>> UdpSocket::receive(std::span<std::uint8_t> buffer) {
  sockaddr_storage remote{};
  alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(in6_pktinfo)) +
                                        CMSG_SPACE(sizeof(in_pktinfo))];
  iovec iov{buffer.data(), buffer.size()};
  msghdr message{};
  message.msg_name = &remote;
  message.msg_namelen = sizeof remote;
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(fd_.get(), &message, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // ICMP errors (a closed port of a peer) surface here; they say nothing about this socket.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) {
      return std::optional<ReceivedDatagram>(ReceivedDatagram{});
    }
    return os_error(errno);
  }
  ReceivedDatagram out;
  out.size = static_cast<std::size_t>(n);
  out.remote = SocketAddress(reinterpret_cast<const sockaddr*>(&remote), message.msg_namelen);
  const std::uint16_t local_port = local_port_;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      sockaddr_in6 local{};
      local.sin6_family = AF_INET6;
      local.sin6_addr = info.ipi6_addr;
      local.sin6_port = htons(local_port);
      out.local = SocketAddress(reinterpret_cast<const sockaddr*>(&local), sizeof local);
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr = info.ipi_addr;
      local.sin_port = htons(local_port);
      out.local = SocketAddress(reinterpret_cast<const sockaddr*>(&local), sizeof local);
    }
  }
  return std::optional<ReceivedDatagram>(out);
}

SendOutcome UdpSocket::send(const SocketAddress& remote, const SocketAddress& local,
                            std::span<const std::uint8_t> bytes) {
  iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  msghdr message{};
  message.msg_name = const_cast<sockaddr*>(remote.get());
  message.msg_namelen = remote.length();
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
  if (!local.empty() && local.family() == AF_INET6 && family_ == AF_INET6) {
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
    in6_pktinfo info{};
    info.ipi6_addr = reinterpret_cast<const sockaddr_in6*>(local.get())->sin6_addr;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
  } else if (!local.empty() && local.family() == AF_INET && family_ == AF_INET) {
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(local.get())->sin_addr;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
  }
  ssize_t n;
  do {
    n = ::sendmsg(fd_.get(), &message, 0);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return SendOutcome::Sent;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return SendOutcome::WouldBlock;
  return SendOutcome::Failed;
}

}  // namespace vexa_remote_net
