// A listening socket answers from the address each datagram came to, not from the system's first
// choice: a client that sent to the machine's second address drops, or never matches, an answer
// from another one.
//
// The test runs itself again inside a private network namespace whose `lo` owns 127/8, ::1 and
// fd00::2. Each client sends from the first address of its family and dials the other, so an
// answer with no source set would leave from the wrong one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "netns_child.h"
#include "vexa_remote_net/udp_socket.h"

namespace vexa_remote_net {
namespace {

// Only guards a hang.
constexpr int kPatienceMs = 20000;

// The dual-stack socket of a host, or the IPv4 one it falls back to when IPv6 cannot have the
// port (here an IPv6-only socket holds it).
struct Listener {
  UniqueFd holder;
  UdpSocket socket;
};

Listener dual_stack() {
  auto socket = UdpSocket::bind(0);
  EXPECT_TRUE(socket) << socket.error();
  EXPECT_EQ(socket->family(), AF_INET6);
  return {{}, std::move(*socket)};
}

Listener ipv4_only() {
  UniqueFd holder(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(holder);
  int on = 1;
  EXPECT_EQ(::setsockopt(holder.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on), 0);
  const auto any = SocketAddress::parse("::", 0);
  EXPECT_EQ(::bind(holder.get(), any->get(), any->length()), 0);
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  EXPECT_EQ(::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
  auto socket = UdpSocket::bind(SocketAddress(reinterpret_cast<sockaddr*>(&bound), length).port());
  EXPECT_TRUE(socket) << socket.error();
  EXPECT_EQ(socket->family(), AF_INET);
  return {std::move(holder), std::move(*socket)};
}

// A plain unconnected socket on `ip`, so that it hears an answer from any source and tells which.
UniqueFd client_on(const SocketAddress& ip) {
  UniqueFd fd(::socket(ip.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(fd);
  // Room for every packet of the largest answer before the test reads the first.
  const int room = 4 << 20;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0) {
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  }
  EXPECT_EQ(::bind(fd.get(), ip.get(), ip.length()), 0);
  return fd;
}

// The source of each datagram `fd` receives, `count` of them; fewer when one does not come.
std::vector<std::string> sources_of_answers(int fd, std::size_t count) {
  std::vector<std::string> sources;
  std::vector<std::uint8_t> buffer(65536);
  while (sources.size() < count) {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, kPatienceMs) != 1) break;
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    if (::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length) < 0) break;
    sources.push_back(SocketAddress(reinterpret_cast<sockaddr*>(&from), length).to_string());
  }
  return sources;
}

struct Answer {
  const char* name;
  std::size_t packets;
  // Sends the answer of `packets` packets to `to` from `from`.
  std::function<void(UdpSocket&, const SocketAddress& to, const SocketAddress& from)> send;
};

std::vector<Answer> answers() {
  const auto batch = [](std::size_t packets, std::size_t segment, std::size_t last) {
    return [=](UdpSocket& socket, const SocketAddress& to, const SocketAddress& from) {
      const std::vector<std::uint8_t> bytes((packets - 1) * segment + last, 7);
      const BatchSent sent = socket.send_batch(to, from, bytes, segment);
      EXPECT_EQ(sent.outcome, SendOutcome::Sent);
      EXPECT_EQ(sent.bytes, bytes.size());
    };
  };
  return {
      {"one packet", 1,
       [](UdpSocket& socket, const SocketAddress& to, const SocketAddress& from) {
         const std::uint8_t answer[] = {9};
         EXPECT_EQ(socket.send(to, from, answer), SendOutcome::Sent);
       }},
      // One segmentation-offload send.
      {"a batch", 6, batch(6, 1200, 300)},
      // More packets than one offload send may carry: the kernel refuses it, and they go one by one.
      {"a long batch", 200, batch(200, 100, 100)},
  };
}

TEST(ReplySourceTest, AnAnswerLeavesFromTheAddressTheDatagramCameTo) {
  if (!testing::in_private_namespace("ip -6 addr add fd00::2/128 dev lo nodad")) return;

  struct Case {
    const char* listener;
    std::function<Listener()> make;
    const char* client;
    const char* dialled;
  };
  const Case cases[] = {
      {"dual-stack", dual_stack, "127.0.0.1", "127.0.0.2"},  // IPv4, mapped into IPv6
      {"dual-stack", dual_stack, "::1", "fd00::2"},
      {"IPv4 only", ipv4_only, "127.0.0.1", "127.0.0.2"},
  };
  for (const Case& c : cases) {
    for (const Answer& answer : answers()) {
      SCOPED_TRACE(std::string(c.listener) + ", " + c.client + " dials " + c.dialled + ", " + answer.name);
      Listener listener = c.make();
      const std::uint16_t port = listener.socket.local_address().port();
      const auto dialled = SocketAddress::parse(c.dialled, port);
      const UniqueFd client = client_on(*SocketAddress::parse(c.client, 0));
      const std::uint8_t hello[] = {1, 2, 3};
      ASSERT_EQ(::sendto(client.get(), hello, sizeof hello, 0, dialled->get(), dialled->length()),
                static_cast<ssize_t>(sizeof hello));

      std::array<std::uint8_t, 64> buffer{};
      pollfd waiting{listener.socket.fd(), POLLIN, 0};
      ASSERT_EQ(::poll(&waiting, 1, kPatienceMs), 1);
      auto received = listener.socket.receive(buffer);
      ASSERT_TRUE(received && received->has_value());
      const ReceivedDatagram& got = **received;
      EXPECT_EQ(got.remote.ip_text(), c.client);
      EXPECT_EQ(got.local.ip_text(), c.dialled);

      answer.send(listener.socket, got.remote, got.local);
      const auto sources = sources_of_answers(client.get(), answer.packets);
      EXPECT_EQ(sources.size(), answer.packets);
      EXPECT_THAT(sources, ::testing::Each(dialled->to_string()));
    }
  }
}

}  // namespace
}  // namespace vexa_remote_net
