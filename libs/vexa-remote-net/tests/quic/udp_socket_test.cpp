#include "vexa_remote_net/udp_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <vector>

namespace vexa_remote_net {
namespace {

// How long a datagram sent on loopback may take to arrive; only guards a hang.
constexpr int kPatienceMs = 20000;

// Waits (bounded) for one datagram on `socket`.
std::optional<ReceivedDatagram> receive_one(UdpSocket& socket, std::span<std::uint8_t> buffer) {
  pollfd waiting{socket.fd(), POLLIN, 0};
  if (::poll(&waiting, 1, kPatienceMs) != 1) return std::nullopt;
  auto received = socket.receive(buffer);
  if (!received || !received->has_value()) return std::nullopt;
  return **received;
}

// What the kernel keeps of unread datagrams for `socket`, as it reports it: twice what was set,
// its own bookkeeping counted in.
int receive_buffer(const UdpSocket& socket) {
  int bytes = 0;
  socklen_t length = sizeof bytes;
  if (::getsockopt(socket.fd(), SOL_SOCKET, SO_RCVBUF, &bytes, &length) != 0) return -1;
  return bytes;
}

// The least a listening socket must keep: what it asks for, or all the system allows an
// unprivileged socket when that is less.
int least_listening_receive_buffer() {
  std::ifstream file("/proc/sys/net/core/rmem_max");
  long allowed = -1;
  file >> allowed;
  EXPECT_GT(allowed, 0) << "the system's cap is unreadable";
  return 2 * static_cast<int>(std::min<long>(allowed, kListeningReceiveBuffer));
}

TEST(UdpSocketTest, DualStackSocketHearsBothFamiliesAndKnowsTheLocalAddress) {
  auto server = UdpSocket::bind(0);
  ASSERT_TRUE(server) << server.error();
  ASSERT_EQ(server->family(), AF_INET6);
  const std::uint16_t port = server->local_address().port();
  ASSERT_NE(port, 0);
  for (const char* ip : {"127.0.0.1", "::1"}) {
    auto target = SocketAddress::parse(ip, port);
    ASSERT_TRUE(target);
    auto client = UdpSocket::for_peer(*target);
    ASSERT_TRUE(client) << client.error();
    const std::uint8_t hello[] = {1, 2, 3};
    ASSERT_EQ(client->send(*target, {}, hello), SendOutcome::Sent);
    std::array<std::uint8_t, 64> buffer{};
    auto got = receive_one(*server, buffer);
    ASSERT_TRUE(got) << ip;
    EXPECT_EQ(got->size, 3u);
    EXPECT_EQ(got->remote.ip_text(), ip) << "mapped IPv4 is shown as plain IPv4";
    EXPECT_EQ(got->local.ip_text(), ip);
    EXPECT_EQ(got->local.port(), port);
    // The answer leaves from the address the client used.
    const std::uint8_t answer[] = {9};
    ASSERT_EQ(server->send(got->remote, got->local, answer), SendOutcome::Sent);
    auto back = receive_one(*client, buffer);
    ASSERT_TRUE(back) << ip;
    EXPECT_EQ(back->remote.port(), port);
    // With no packet information the socket's own address, [::], is all a sender knows: the
    // system then picks the source.
    ASSERT_EQ(server->send(got->remote, server->local_address(), answer), SendOutcome::Sent) << ip;
    EXPECT_TRUE(receive_one(*client, buffer)) << ip;
  }
}

TEST(UdpSocketTest, FallsBackToIpv4WhenTheIpv6PortIsTaken) {
  // An IPv6-only socket holds the port for IPv6 and leaves IPv4 free.
  const int holder = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  UniqueFd hold(holder);
  int on = 1;
  ASSERT_EQ(::setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on), 0);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  socklen_t length = sizeof any;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&any), &length), 0);
  const std::uint16_t port = ntohs(any.sin6_port);

  auto socket = bind_udp_socket(port);
  ASSERT_TRUE(socket) << socket.error();
  EXPECT_EQ(socket->family(), AF_INET);
  EXPECT_EQ(socket->local_address().port(), port);
  EXPECT_GE(receive_buffer(*socket), least_listening_receive_buffer());
}

// Many phones' handshakes at once must not overflow the socket while the loop is busy: the
// listening socket keeps a few MiB, not the system's default of some hundred KiB.
TEST(UdpSocketTest, TheListeningSocketKeepsAsMuchAsTheSystemAllows) {
  auto socket = UdpSocket::bind(0);
  ASSERT_TRUE(socket) << socket.error();
  EXPECT_GE(receive_buffer(*socket), least_listening_receive_buffer());
}

TEST(UdpSocketTest, PortTakenOnBothStacksGivesTheSystemText) {
  auto first = UdpSocket::bind(0);
  ASSERT_TRUE(first);
  auto second = UdpSocket::bind(first->local_address().port());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), std::strerror(EADDRINUSE));
}

TEST(SocketAddressTest, TextForms) {
  struct Case {
    const char* ip;
    std::uint16_t port;
    const char* text;
  };
  const Case cases[] = {
      {"10.0.0.5", 47820, "10.0.0.5:47820"},
      {"fe80::1", 1, "[fe80::1]:1"},
      {"::ffff:192.168.1.9", 5, "192.168.1.9:5"},
  };
  for (const Case& c : cases) {
    auto address = SocketAddress::parse(c.ip, c.port);
    ASSERT_TRUE(address) << c.ip;
    EXPECT_EQ(address->to_string(), c.text);
  }
  EXPECT_FALSE(SocketAddress::parse("vexaro.local", 1));
}


// Packets sent as one batch arrive whole and in order, whether the receiver reads them one by one
// or lets the kernel join them and splits them again; the shorter last packet stays short.
TEST(UdpSocketTest, ABatchArrivesAsItsPacketsWithOrWithoutReceiveOffload) {
  for (const bool offload : {false, true}) {
    auto server = UdpSocket::bind(0);
    ASSERT_TRUE(server) << server.error();
    if (offload) server->enable_receive_offload();
    auto target = SocketAddress::parse("127.0.0.1", server->local_address().port());
    auto client = UdpSocket::for_peer(*target);
    ASSERT_TRUE(client) << client.error();
    constexpr std::size_t kSegment = 1200;
    std::vector<std::uint8_t> batch;
    for (std::size_t packet = 0; packet < 7; ++packet) {
      const std::size_t size = packet == 6 ? 300 : kSegment;
      for (std::size_t i = 0; i < size; ++i) {
        batch.push_back(static_cast<std::uint8_t>(packet * 31 + i));
      }
    }
    const BatchSent sent = client->send_batch(*target, {}, batch, kSegment);
    ASSERT_EQ(sent.outcome, SendOutcome::Sent);
    ASSERT_EQ(sent.bytes, batch.size());

    std::vector<std::vector<std::uint8_t>> packets;
    std::vector<std::uint8_t> buffer(65536 * 4);
    std::array<ReceivedDatagram, 4> datagrams;
    while (packets.size() < 7) {
      pollfd waiting{server->fd(), POLLIN, 0};
      ASSERT_EQ(::poll(&waiting, 1, kPatienceMs), 1) << "offload " << offload << ", " << packets.size();
      auto received = server->receive_batch(buffer, 65536, datagrams);
      ASSERT_TRUE(received) << received.error();
      for (std::size_t i = 0; i < *received; ++i) {
        EXPECT_EQ(datagrams[i].local.ip_text(), "127.0.0.1");
        for_each_packet(datagrams[i], {buffer.data() + i * 65536, datagrams[i].size},
                        [&](std::span<const std::uint8_t> p) {
                          packets.emplace_back(p.begin(), p.end());
                        });
      }
    }
    ASSERT_EQ(packets.size(), 7u);
    std::size_t at = 0;
    for (const auto& p : packets) {
      EXPECT_EQ(p.size(), &p == &packets.back() ? 300u : kSegment);
      EXPECT_TRUE(std::equal(p.begin(), p.end(), batch.begin() + static_cast<std::ptrdiff_t>(at)));
      at += p.size();
    }
  }
}

}  // namespace
}  // namespace vexa_remote_net
