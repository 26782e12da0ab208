// A device that spends its pairing guesses never locks out another device of its IPv6 /64.
//
// The test runs itself again inside a private network namespace whose `lo` carries two addresses
// of one /64. A phone that connects to one of them comes from it, so the two phones are two devices
// of one home network.
#include <gtest/gtest.h>

#include <string>

#include "host_fixture.h"
#include "netns_child.h"
#include "vexa_remote_net/pairing_guard.h"

namespace vexa_remote_net::testing {
namespace {

class Ipv6PrefixTest : public HostFixture {};

TEST_F(Ipv6PrefixTest, ADeviceThatSpentItsGuessesLeavesTheRestOfItsSlash64Alone) {
  if (!in_private_namespace(with_ipv6_addresses({"fd00:0:0:7::1", "fd00:0:0:7::2"}))) return;

  auto config = HostFixture::config();
  config.pairing_code = "123456";
  start(config);
  // fd00:0:0:7::1 guesses until its proofs are no longer checked.
  auto& guesser = connect("adivino", true, "fd00:0:0:7::1");
  auto control = open_control(guesser, "Adivino");
  ASSERT_TRUE(control);
  const wire::PhoneMessage spake = spake_message();
  std::size_t checked = 0;
  for (int request = 0; request < 10; ++request) {
    ASSERT_TRUE(ask(*control, pm::PairRequest{}));
    for (int i = 0; i < 3; ++i) {
      const auto exchanged = ask(*control, spake);
      ASSERT_TRUE(exchanged);
      if (!std::holds_alternative<hm::PairSpake>(*exchanged)) break;
      const auto proof = ask(*control, pm::PairConfirm{});
      ASSERT_TRUE(proof);
      ASSERT_TRUE(std::holds_alternative<hm::PairFailed>(*proof));
      ++checked;
    }
  }
  EXPECT_EQ(checked, PairingGuard::kProofBudget);
  EXPECT_EQ(std::get<hm::PairFailed>(ask(*control, spake).value()).reason, wire::PairFailReason::TooMany);

  // fd00:0:0:7::2, a device of the same /64, pairs with the code it is shown.
  auto& phone = connect("telefono", true, "fd00:0:0:7::2");
  ASSERT_EQ(phone.transport->local_address().ip_text(), "fd00:0:0:7::2");
  enter_session(phone, "Vecino");
  EXPECT_TRUE(next_displays(phone).has_value());
}

}  // namespace
}  // namespace vexa_remote_net::testing
