// Initial packets that open handshakes and never answer them, as a hostile device on the network
// sends them, against the host's endpoint over loopback: a phone must still get in, from another
// address and from the flood's own address, also when the flood comes from many addresses.
#include <gtest/gtest.h>

#include <chrono>

#include "quic_link.h"
#include "vexa_phone/initial_flood.h"

namespace vexa_remote_net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// More Initials than the endpoint ever keeps handshakes for.
constexpr int kFirstWave = 300;
constexpr auto kFloodPeriod = 5ms;  // 200 Initials a second while the phone connects

struct FloodCase {
  const char* name;
  std::size_t sources;      // 0: the phone's own address, 127.0.0.1
  const char* phone_local;  // where the phone sends from
};

void PrintTo(const FloodCase& c, std::ostream* out) { *out << c.name; }

class InitialFloodTest : public testing::QuicLink, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(InitialFloodTest, APhoneGetsInWhileInitialsFloodTheEndpoint) {
  const FloodCase& c = GetParam();
  const auto host = *SocketAddress::parse("127.0.0.1", port_);
  auto flood = vexa_phone::InitialFlood::open(
      host, c.sources == 0 ? std::vector{*SocketAddress::parse("127.0.0.1", 0)} : vexa_phone::loopback_sources(c.sources));
  ASSERT_TRUE(flood) << flood.error();
  for (int i = 0; i < kFirstWave; ++i) {
    ASSERT_TRUE((*flood)->send());
    io_.poll();
  }
  auto options = phone_options();
  options.local = *SocketAddress::parse(c.phone_local, 0);
  auto* phone = start_phone(options);
  ASSERT_NE(phone, nullptr);
  auto last = Clock::now();
  // The flood goes on until the phone's handshake has ended one way or the other.
  ASSERT_TRUE(run_until([&] {
    if (Clock::now() - last >= kFloodPeriod) {
      last = Clock::now();
      EXPECT_TRUE((*flood)->send());
    }
    return phone->connection().state() != ConnectionState::Handshaking;
  }));
  EXPECT_EQ(phone->connection().state(), ConnectionState::Established) << phone->connection().error_text();
  // The flood was answered with Retries, which it never takes up.
  EXPECT_GT(endpoint_->counters().retries, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, InitialFloodTest,
    ::testing::Values(FloodCase{"OneSocketPhoneElsewhere", 0, "127.0.0.2"},
                      FloodCase{"OneSocketPhoneOnTheSameAddress", 0, "127.0.0.1"},
                      FloodCase{"ManyAddresses", 256, "127.0.0.1"}),
    [](const ::testing::TestParamInfo<FloodCase>& row) { return std::string(row.param.name); });

using HandshakeTimeoutTest = testing::QuicLink;

// An endpoint gives a stalled handshake up after its own handshake time-out, not the transport's
// default of 10 s, which a stalled peer would otherwise hold. Told apart without a clock: of two
// endpoints that differ only in that time-out, the one of 300 ms lets its stalled handshake go while
// the one of an hour, stalled first, still holds its own (with one time-out for both, it would
// have let go first).
TEST_F(HandshakeTimeoutTest, AHandshakeThatStallsIsGivenUpAfterTheEndpointsTimeout) {
  struct Stalled {
    std::unique_ptr<QuicEndpoint> endpoint;
    std::unique_ptr<vexa_phone::InitialFlood> flood;
  };
  const auto stall = [&](std::chrono::milliseconds handshake_timeout) {
    TransportSettings settings;
    settings.handshake_timeout = handshake_timeout;
    settings.idle_timeout = 1h;  // so that only the handshake's time-out can end the handshake
    Stalled stalled;
    auto config = build_server_config(host_identity_, settings);
    EXPECT_TRUE(config) << config.error();
    if (!config) return stalled;
    auto endpoint = open_endpoint(io_, *config, 0);
    EXPECT_TRUE(endpoint) << endpoint.error();
    if (!endpoint) return stalled;
    auto flood = vexa_phone::InitialFlood::open(
        *SocketAddress::parse("127.0.0.1", (*endpoint)->local_address().port()), {*SocketAddress::parse("127.0.0.1", 0)});
    EXPECT_TRUE(flood) << flood.error();
    if (!flood) return stalled;
    EXPECT_TRUE((*flood)->send());
    stalled.endpoint = std::move(*endpoint);
    stalled.flood = std::move(*flood);
    return stalled;
  };
  const Stalled patient = stall(1h);
  ASSERT_TRUE(patient.flood);
  ASSERT_TRUE(run_until([&] { return patient.endpoint->counters().connections_created == 1; }));
  const Stalled quick = stall(300ms);
  ASSERT_TRUE(quick.flood);
  ASSERT_TRUE(run_until([&] { return quick.endpoint->counters().connections_created == 1; }));
  EXPECT_FALSE(quick.endpoint->idle());
  ASSERT_TRUE(run_until([&] { return quick.endpoint->idle(); }));
  EXPECT_FALSE(patient.endpoint->idle());
}

}  // namespace
}  // namespace vexa_remote_net
