#include <gtest/gtest.h>

#include <string>

#include "quic/remote_session_fixture.h"
#include "vexa_remote_net/pairing_guard.h"

// What the page is told of pairing while phones come and go, over loopback with the program's
// remote host.
namespace vexaro::remote {
namespace {

using namespace testing;

class PairingPage : public RemoteSession {
 protected:
  std::uint16_t start() {
    remote().start_remote_host(app_);
    return app_.state<Remote>().host->port();
  }

  // Waits until the host has let go of the phone's connection.
  bool let_go(Phone& phone) {
    auto& connection = phone.transport->connection();
    return run_until([&] {
      return connection.state() == vexa_remote_net::ConnectionState::Draining ||
             connection.state() == vexa_remote_net::ConnectionState::Closed;
    });
  }
};

// Connections that say Hello and leave without a code on show change nothing the page shows, so
// it is told nothing however many come.
TEST_F(PairingPage, AFloodOfUnknownConnectionsThatEndTellsThePageNothing) {
  const std::uint16_t port = start();
  const std::size_t told = remote_events().size();
  // As many as one address may start handshakes at once.
  for (int n = 0; n < 16; ++n) {
    Phone phone = connect(port, "de-paso-" + std::to_string(n));
    ASSERT_TRUE(phone.control);
    ASSERT_TRUE(await(phone.control->send(pm::End{})));
    // The host reports the end of the pairing before it lets the connection go.
    ASSERT_TRUE(let_go(phone));
  }
  EXPECT_EQ(remote_events().size(), told);
}

// A phone that has asked for its address's share of codes is shown no more: the page is told that
// its network is shut out, and until when.
TEST_F(PairingPage, ANetworkShutOutReachesThePageWithItsRefillTime) {
  const std::uint16_t port = start();
  const vexa::WallTime asked_at = clock_.wall_now();
  Phone phone = connect(port, "insistente");
  ASSERT_TRUE(phone.control);
  for (std::size_t n = 0; n < vexa_remote_net::PairingGuard::kPromptBudget; ++n) {
    ASSERT_TRUE(await(phone.control->send(pm::PairRequest{})));
    const auto answer = await(phone.control->next());
    ASSERT_TRUE(answer && std::holds_alternative<hm::PairPrompt>(*answer)) << n;
  }
  EXPECT_EQ(pairing().error, std::nullopt);
  ASSERT_TRUE(await(phone.control->send(pm::PairRequest{})));
  const auto refused = await(phone.control->next());
  ASSERT_TRUE(refused && std::holds_alternative<hm::PairFailed>(*refused));

  const std::string held = pairing_held_text(asked_at + vexa_remote_net::PairingGuard::kWindow);
  EXPECT_EQ(pairing().error, held);
  ASSERT_FALSE(remote_events().empty());
  EXPECT_EQ(remote_events().back(), events::serialize_pairing_state(pairing()));
}

}  // namespace
}  // namespace vexaro::remote
