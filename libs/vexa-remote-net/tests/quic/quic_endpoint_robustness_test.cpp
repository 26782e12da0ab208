// A peer that sends anything at all: random bytes, damaged and cut copies of a real Initial,
// short-header packets aimed at a live connection, unknown versions. The endpoint must neither
// crash nor stall, and the phone already connected must not notice.
#include <gtest/gtest.h>
#include <poll.h>

#include <random>

#include "quic_link.h"

namespace vexa_remote_net {
namespace {

using testing::span_of;

class QuicRobustnessTest : public testing::QuicLink {
 protected:
  // A real client Initial, caught on a socket of our own before it reaches any server.
  Bytes capture_initial() {
    auto sink = UdpSocket::bind(0);
    EXPECT_TRUE(sink);
    auto target = SocketAddress::parse("127.0.0.1", sink->local_address().port());
    auto client = vexa_phone::PhoneTransport::connect(io_, *target, phone_options());
    EXPECT_TRUE(client);
    Bytes packet(65536);
    std::optional<ReceivedDatagram> got;
    run_until([&] {
      pollfd waiting{sink->fd(), POLLIN, 0};
      if (::poll(&waiting, 1, 0) != 1) return false;
      auto received = sink->receive(packet);
      if (received && received->has_value()) got = **received;
      return got.has_value();
    });
    EXPECT_TRUE(got);
    packet.resize(got ? got->size : 0);
    return packet;
  }
};

TEST_F(QuicRobustnessTest, MalformedDatagramsNeverBreakTheEndpoint) {
  auto* phone = connect_pair();
  ASSERT_NE(phone, nullptr);
  const Bytes initial = capture_initial();
  ASSERT_GE(initial.size(), 1200u);
  const auto live_ids = endpoint_->connection_ids_for_tests();
  ASSERT_FALSE(live_ids.empty());
  const SocketAddress phone_address = host_->remote_address();

  std::mt19937 random(20261214);
  const auto below = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  const auto random_bytes = [&](std::size_t n) {
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(random());
    return out;
  };
  for (int i = 0; i < 20000; ++i) {
    Bytes packet;
    switch (below(6)) {
      case 0:
        packet = random_bytes(1 + below(1500));
        break;
      case 1:  // a damaged Initial
        packet = initial;
        for (std::size_t flips = 1 + below(8); flips > 0; --flips) {
          packet[below(packet.size())] ^= static_cast<std::uint8_t>(1u << below(8));
        }
        break;
      case 2:  // a cut Initial
        packet.assign(initial.begin(), initial.begin() + static_cast<long>(below(initial.size())));
        break;
      case 3: {  // garbage for a live connection
        const std::string& id = live_ids[below(live_ids.size())];
        packet.push_back(static_cast<std::uint8_t>(0x40 | below(0x40)));
        packet.insert(packet.end(), id.begin(), id.end());
        const Bytes rest = random_bytes(20 + below(1400));
        packet.insert(packet.end(), rest.begin(), rest.end());
        break;
      }
      case 4: {  // an unknown version, large enough to be answered
        packet = random_bytes(1200 + below(200));
        packet[0] = static_cast<std::uint8_t>(0xC0 | below(0x40));
        packet[1] = 0x1a;
        packet[5] = 8;
        packet[14] = 8;
        break;
      }
      default:  // a sound Initial from some other port: a handshake that will go nowhere
        packet = initial;
        break;
    }
    ReceivedDatagram datagram;
    datagram.size = packet.size();
    const bool from_phone = below(4) == 0;
    datagram.remote = from_phone ? phone_address
                                 : *SocketAddress::parse(below(2) == 0 ? "127.0.0.1" : "::1",
                                                         static_cast<std::uint16_t>(20000 + below(20000)));
    endpoint_->inject_for_tests(datagram, packet);
    if (i % 256 == 0) io_.poll();
  }
  EXPECT_GT(endpoint_->counters().dropped, 0u);
  EXPECT_GT(endpoint_->counters().version_negotiations, 0u);

  // The phone's connection goes on as if nothing happened.
  ASSERT_EQ(host_->state(), ConnectionState::Established);
  auto stream = phone->connection().open_bidi_stream();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(phone->connection().write(*stream, span_of("sigo aquí"), true));
  std::optional<std::int64_t> accepted;
  ASSERT_TRUE(run_until([&] { return (accepted = host_->accept_bidi_stream()).has_value(); }));
  const Bytes got = read_to_end(*host_, *accepted);
  EXPECT_EQ(std::string(got.begin(), got.end()), "sigo aquí");

  // And a new phone still gets in.
  auto* second = start_phone(phone_options(), "::1");
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(run_until([&] {
    return second->connection().state() == ConnectionState::Established;
  }));
}

}  // namespace
}  // namespace vexa_remote_net
