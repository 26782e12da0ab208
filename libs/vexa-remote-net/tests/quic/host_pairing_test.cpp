// Pairing limits and refusals as a phone on the network meets them: over QUIC on loopback, against
// a running host.

#include <gtest/gtest.h>

#include "host_fixture.h"
#include "vexa_phone/pairing_client.h"
#include "vexa_remote/spake2.h"
#include "vexa_remote_net/pairing_guard.h"

namespace vexa_remote_net::testing {
namespace {

namespace pairing = vexa_remote::pairing;

enum class Verdict {
  LetGo,              // too many connections from this address wait to pair: let go unanswered
  RefusedAtRequest,   // too many attempts open from this address
  RefusedAtExchange,  // the address has used its guesses: no exchange
  Checked,            // the wrong proof was checked and refused
  RefusedUnchecked,   // the proof came after the budget ran out: refused without a check
  Paired,             // must never happen with a wrong code
  Broken,             // the conversation went otherwise
};

class HostPairingTest : public HostFixture {
 protected:
  host::HostConfig config() const {
    auto config = HostFixture::config();
    config.pairing_code = "123456";
    return config;
  }

  // One guess with a wrong code on a connection of its own: request, exchange, proof; then End,
  // so the next guess of this address may take the place.
  asio::awaitable<Verdict> guess(TestPhone& phone) {
    auto control = co_await vexa_phone::PhoneControl::open(*phone.transport, vexa_phone::test_phone_hello("intruso"));
    if (!control) co_return Verdict::LetGo;
    const auto verdict = co_await guess_on(phone, **control);
    const wire::PhoneMessage end = pm::End{};
    (void)co_await (*control)->send(end);
    co_return verdict;
  }

  asio::awaitable<Verdict> guess_on(TestPhone& phone, vexa_phone::PhoneControl& control_ref) {
    auto* control = &control_ref;
    const wire::PhoneMessage request = pm::PairRequest{};
    if (!co_await control->send(request)) co_return Verdict::Broken;
    auto answer = co_await control->next();
    if (!answer) co_return Verdict::Broken;
    if (std::holds_alternative<hm::PairFailed>(*answer)) co_return Verdict::RefusedAtRequest;
    const auto own = vexa_phone::phone_transcript(phone.transport->connection(), phone.identity.cert);
    if (!own) co_return Verdict::Broken;
    const std::vector<std::uint8_t> code{'6', '5', '4', '3', '2', '1'};
    const auto side_a = vexa_remote::spake2::Spake2::start(vexa_remote::spake2::Side::A, code, pairing::kPhoneIdentity,
                                                           pairing::kHostIdentity, vexa_remote::SystemRandom::get());
    const wire::PhoneMessage spake = pm::PairSpake{std::vector<std::uint8_t>(side_a.message().begin(), side_a.message().end())};
    if (!co_await control->send(spake)) co_return Verdict::Broken;
    answer = co_await control->next();
    if (!answer) co_return Verdict::Broken;
    if (std::holds_alternative<hm::PairFailed>(*answer)) co_return Verdict::RefusedAtExchange;
    const auto* host_side = std::get_if<hm::PairSpake>(&*answer);
    if (host_side == nullptr) co_return Verdict::Broken;
    const auto key = side_a.finish(host_side->message);
    if (!key) co_return Verdict::Broken;
    const wire::PhoneMessage proof = pm::PairConfirm{pairing::confirmation_mac(*key, pairing::kPhoneRole, *own)};
    if (!co_await control->send(proof)) co_return Verdict::Broken;
    answer = co_await control->next();
    if (!answer) co_return Verdict::Broken;
    if (std::holds_alternative<hm::PairConfirm>(*answer)) co_return Verdict::Paired;
    const auto* failed = std::get_if<hm::PairFailed>(&*answer);
    if (failed == nullptr) co_return Verdict::Broken;
    co_return failed->reason == wire::PairFailReason::Counted ? Verdict::Checked : Verdict::RefusedUnchecked;
  }
};

TEST_F(HostPairingTest, ParallelGuessesFromOneAddressStayWithinItsLimitAndNeverLockOutAnother) {
  start(config());
  std::map<Verdict, std::size_t> verdicts;
  bool good_paired = false;
  // Waves of 40 parallel guesses from 127.0.0.1 until the address is refused outright; during the
  // first wave a phone on ::1 pairs with the right code.
  for (int wave = 0; wave < 6 && verdicts[Verdict::RefusedAtExchange] == 0; ++wave) {
    std::vector<TestPhone*> intruders;
    for (int i = 0; i < 40; ++i) intruders.push_back(&connect("intruso-" + std::to_string(wave) + "-" + std::to_string(i)));
    std::size_t done = 0;
    for (auto* intruder : intruders) {
      asio::co_spawn(io_, [&, intruder]() -> asio::awaitable<void> {
        ++verdicts[co_await guess(*intruder)];
        ++done;
      }, asio::detached);
    }
    if (wave == 0) {
      auto& good = connect("bueno", true, "::1");
      ASSERT_EQ(good.transport->connection().state(), ConnectionState::Established);
      enter_session(good, "Bueno");
      good_paired = next_displays(good).has_value();
    }
    ASSERT_TRUE(run_until([&] { return done == intruders.size(); }));
  }
  // With 127.0.0.1's budget spent, a new phone on another address still pairs.
  auto& later = connect("bueno-2", true, "::1");
  enter_session(later, "Bueno 2");
  EXPECT_TRUE(next_displays(later).has_value());
  EXPECT_TRUE(good_paired);
  EXPECT_EQ(verdicts[Verdict::Paired], 0U);
  EXPECT_EQ(verdicts[Verdict::Broken], 0U);
  EXPECT_EQ(verdicts[Verdict::Checked], PairingGuard::kProofBudget);
  // Parallel connections beyond the few an address may hold unpaired never get as far as a request.
  EXPECT_GT(verdicts[Verdict::LetGo], 0U);
  EXPECT_GT(verdicts[Verdict::RefusedAtExchange], 0U);
}

TEST_F(HostPairingTest, UnknownPhoneAskingForASessionGetsItsRefusalBeforeTheClose) {
  start(config());
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    auto& phone = connect("desconocido-" + std::to_string(i));
    auto control = await(vexa_phone::PhoneControl::open(*phone.transport, vexa_phone::test_phone_hello("Nuevo")));
    ASSERT_TRUE(control) << control.error();
    ASSERT_FALSE((*control)->host_hello().paired);
    ASSERT_TRUE(await((*control)->send(pm::Start{3})));
    const auto refusal = await((*control)->refusal());
    ASSERT_TRUE(refusal) << refusal.error();
    EXPECT_EQ(*refusal, wire::EndReason::NotPaired);
    EXPECT_EQ(closed_by_host(phone).kind, CloseInfo::Kind::Application);
  }
}

}  // namespace
}  // namespace vexa_remote_net::testing
