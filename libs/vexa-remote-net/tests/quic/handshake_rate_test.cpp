// Clients that loop full handshakes from one address, as a hostile device on the network can, against
// the host's endpoint over loopback: past a burst that no phone reaches, that address's new
// handshakes are refused before the endpoint makes any state for them, and another address's are not.
#include <chrono>

#include <gtest/gtest.h>

#include "quic_link.h"

namespace vexa_remote_net {
namespace {

// Far more than any burst a phone makes.
constexpr int kChurn = 300;

using HandshakeRateTest = testing::QuicLink;

TEST_F(HandshakeRateTest, AChurningAddressIsRefusedButNotAnother) {
  // Time stands still for the rates, so however slowly the handshakes run, nothing refills.
  const auto frozen = std::chrono::steady_clock::now();
  endpoint_->set_rate_clock_for_tests([frozen] { return frozen; });
  int established = 0;
  bool refused = false;
  for (int i = 0; i < kChurn && !refused; ++i) {
    auto options = phone_options();
    options.local = *SocketAddress::parse("127.0.0.7", 0);
    auto* phone = start_phone(options);
    ASSERT_NE(phone, nullptr);
    std::vector<std::shared_ptr<Connection>> accepted;  // let go once the outcome is known
    ASSERT_TRUE(run_until([&] {
      while (auto connection = endpoint_->accept()) accepted.push_back(std::move(connection));
      return phone->connection().state() != ConnectionState::Handshaking;
    }));
    if (phone->connection().state() == ConnectionState::Established) {
      ++established;
      phone->connection().close(0, "");
    } else {
      refused = true;
    }
    phones_.clear();
  }
  EXPECT_TRUE(refused) << established << " handshakes from one address, none refused";
  // Refused before any state: no connection was made for the refused one.
  EXPECT_EQ(endpoint_->counters().connections_created, static_cast<std::uint64_t>(established));

  auto options = phone_options();
  options.local = *SocketAddress::parse("127.0.0.8", 0);
  auto* other = start_phone(options);
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(run_until([&] { return other->connection().state() != ConnectionState::Handshaking; }));
  EXPECT_EQ(other->connection().state(), ConnectionState::Established) << other->connection().error_text();
}

}  // namespace
}  // namespace vexa_remote_net
