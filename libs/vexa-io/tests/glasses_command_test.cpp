#include "vexa/io/glasses_command.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <stop_token>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vexa/base/clock.h"
#include "vexa/io/fake_glasses_service.h"

namespace vexa::io {
namespace {

using namespace std::chrono_literals;
using testing::FakeGlassesService;
using Bytes = std::vector<std::uint8_t>;

// A query for message 10011 with request word 0x80000007 and payload 18 00.
const Bytes kQuery = {0x27, 0x1B, 0, 0, 0, 6, 0x80, 0, 0, 7, 0x18, 0x00};

// The time-out of an exchange that must finish: it only guards a hang.
constexpr auto kPatience = 20s;

TEST(GlassesCommand, SendsTheFrameAndGivesThePayloadAfterTheWord) {
  FakeGlassesService service;
  service.script(10011, testing::Answer{{0x22, 0x02, 0x10, 0x05}});
  const auto payload = exchange_glasses_command("127.0.0.1", service.port(), kQuery, kPatience);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(*payload, (Bytes{0x22, 0x02, 0x10, 0x05}));
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].frame, kQuery);
  EXPECT_EQ(service.connections(), 1);
}

// Header bytes: message id, then the big-endian length.
Bytes header(std::uint32_t length) {
  return {0x27, 0x1B, static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

Bytes with(Bytes head, std::size_t zeros) {
  head.resize(head.size() + zeros, 0);
  return head;
}

TEST(GlassesCommand, RepliesOutsideTheFramingGiveNothing) {
  struct Case {
    const char* what;
    testing::Behaviour behaviour;
    std::optional<Bytes> payload;
  };
  const Case cases[] = {
      {"length 3", testing::RawBytes{with(header(3), 3)}, std::nullopt},
      {"length 65537", testing::RawBytes{with(header(65537), 65537)}, std::nullopt},
      {"length 4: an empty payload", testing::RawBytes{with(header(4), 4)}, Bytes{}},
      {"length 65536", testing::RawBytes{with(header(65536), 65536)}, Bytes(65532, 0)},
      {"closed after the header", testing::RawBytes{header(8)}, std::nullopt},
      {"closed inside the body", testing::RawBytes{with(header(8), 5)}, std::nullopt},
      {"closed inside the header", testing::RawBytes{{0x27, 0x1B, 0}}, std::nullopt},
      {"closed without a reply", testing::Hangup{}, std::nullopt},
      {"no reply within the timeout", testing::Silence{}, std::nullopt},
  };
  for (const Case& c : cases) {
    FakeGlassesService service;
    service.script(10011, c.behaviour);
    // Only the silent peer waits out the time-out. On a clock that stands still the time runs
    // out only in the wait for a reply that never comes, however late the request goes out.
    const bool silent = std::holds_alternative<testing::Silence>(c.behaviour);
    vexa::ManualClock still;
    const auto payload =
        silent ? exchange_glasses_command("127.0.0.1", service.port(), kQuery, 50ms, {}, still)
               : exchange_glasses_command("127.0.0.1", service.port(), kQuery, kPatience);
    EXPECT_EQ(payload, c.payload) << c.what;
    // The silent peer may take its request in after the client has given up.
    EXPECT_TRUE(service.wait_for_requests(1)) << c.what;
    EXPECT_EQ(service.requests().size(), 1u) << c.what;
  }
}

// A peer on loopback that reads the request, then answers `reply` one byte at a time, letting
// `gap` of the client's time pass before each byte. It stops when the client has gone.
class TricklingPeer {
 public:
  TricklingPeer(Bytes reply, vexa::ManualClock& clock, std::chrono::milliseconds gap)
      : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, reply = std::move(reply), &clock, gap] {
      const int conn = ::accept(listener_, nullptr, nullptr);
      std::uint8_t request[12];
      for (std::size_t got = 0; got < sizeof request;) {
        const ssize_t n = ::recv(conn, request + got, sizeof request - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      for (const std::uint8_t byte : reply) {
        clock.advance(gap);
        if (::send(conn, &byte, 1, MSG_NOSIGNAL) != 1) break;
      }
      ::close(conn);
    });
  }
  ~TricklingPeer() {
    thread_.join();
    ::close(listener_);
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// The time-out bounds the whole exchange, not each receive: a peer that keeps sending a byte now
// and then cannot hold a query past it.
TEST(GlassesCommand, TheTimeoutBoundsTheWholeExchange) {
  struct Case {
    const char* what;
    std::chrono::milliseconds gap;
    std::optional<Bytes> payload;
  };
  // 6 header bytes and 40 after them: 46 gaps in all, well within 30 s at 100 ms and past it at
  // 1 s. The client waits for each byte as long as the time left on the clock, so a peer slow to
  // be scheduled has seconds to spare.
  Bytes reply = with(header(40), 40);
  reply[10] = 0x2A;
  Bytes payload(36, 0);
  payload[0] = 0x2A;
  const Case cases[] = {
      {"a slow reply in time", 100ms, payload},
      {"a trickle past the time-out", 1000ms, std::nullopt},
  };
  for (const Case& c : cases) {
    vexa::ManualClock clock;
    TricklingPeer peer(reply, clock, c.gap);
    EXPECT_EQ(exchange_glasses_command("127.0.0.1", peer.port(), kQuery, 30s, {}, clock), c.payload)
        << c.what;
  }
}

// A stop ends a query at once, however long its time-out.
TEST(GlassesCommand, AStopEndsTheExchangeAtOnce) {
  FakeGlassesService service;
  service.script(10011, testing::Silence{});
  vexa::ManualClock clock;
  std::stop_source stop;
  auto exchange = std::async(std::launch::async, [&] {
    return exchange_glasses_command("127.0.0.1", service.port(), kQuery, 1h, stop.get_token(), clock);
  });
  ASSERT_TRUE(service.wait_for_requests(1));
  stop.request_stop();
  const bool ended = exchange.wait_for(20s) == std::future_status::ready;
  service.release_silent();  // lets a query that did not stop end, so the test does too
  EXPECT_TRUE(ended);
  EXPECT_EQ(exchange.get(), std::nullopt);
}

TEST(GlassesCommand, ARefusedConnectionGivesNothing) {
  // A bound socket that does not listen refuses connections, and keeps its port from others.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  EXPECT_EQ(exchange_glasses_command("127.0.0.1", ntohs(address.sin_port), kQuery, 3s),
            std::nullopt);
  ::close(fd);
}

TEST(GlassesCommand, AddressesAreNumericAndTimeoutsAtLeastAMillisecond) {
  FakeGlassesService service;
  service.script(10011, testing::Answer{{0x01}});
  for (const char* host : {"localhost", "127.0.0.1:1", "::1", "[127.0.0.1]", "[::1%]", "", " 127.0.0.1"})
    EXPECT_EQ(exchange_glasses_command(host, service.port(), kQuery, 3s), std::nullopt) << host;
  EXPECT_EQ(exchange_glasses_command("127.0.0.1", service.port(), kQuery, 0ns), std::nullopt);
  EXPECT_EQ(exchange_glasses_command("127.0.0.1", service.port(), kQuery, -1ms), std::nullopt);
  EXPECT_EQ(service.connections(), 0);
  // The service was there all along: the numeric address reaches it.
  EXPECT_EQ(exchange_glasses_command("127.0.0.1", service.port(), kQuery, kPatience), Bytes{0x01});
  EXPECT_EQ(service.connections(), 1);
}

TEST(GlassesCommand, TheTimeLimitIsTheTimeoutRoundedUpToWholeMilliseconds) {
  struct Case {
    std::chrono::nanoseconds timeout;
    std::optional<std::chrono::milliseconds> limit;
  };
  const Case cases[] = {
      {std::chrono::nanoseconds::min(), std::nullopt},
      {-1ms, std::nullopt},
      {-1ns, std::nullopt},
      {0ns, std::nullopt},
      {1ns, 1ms},
      {999'999ns, 1ms},
      {1ms, 1ms},
      {1ms + 1ns, 2ms},
      {3s, 3000ms},
  };
  for (const Case& c : cases)
    EXPECT_EQ(exchange_time_limit(c.timeout), c.limit) << c.timeout.count() << " ns";
}

TEST(GlassesCommand, ReachesABracketedIpv6Address) {
  // Listens on ::1 when the machine has IPv6 loopback.
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    GTEST_SKIP() << "no IPv6 loopback";
  }
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::thread peer([fd] {
    const int conn = ::accept(fd, nullptr, nullptr);
    std::uint8_t in[12];
    std::size_t got = 0;
    while (got < sizeof in) {
      const ssize_t n = ::recv(conn, in + got, sizeof in - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    const std::uint8_t out[] = {0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0x2A};
    (void)!::send(conn, out, sizeof out, MSG_NOSIGNAL);
    ::close(conn);
  });
  EXPECT_EQ(exchange_glasses_command("[::1]", ntohs(address.sin6_port), kQuery, kPatience),
            Bytes{0x2A});
  peer.join();
  ::close(fd);
}

}  // namespace
}  // namespace vexa::io
