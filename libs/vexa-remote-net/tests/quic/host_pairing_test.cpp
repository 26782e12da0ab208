// Pairing limits and refusals as a phone on the network meets them: over QUIC on loopback, against
// a running host.

#include <gtest/gtest.h>

#include "host_fixture.h"
#include "vexa_phone/pairing_client.h"
#include "vexa_remote/spake2.h"
#include "vexa_remote_net/framed.h"
#include "vexa_remote_net/pairing_guard.h"
#include "vexa_remote_net/pairing_loop.h"
#include "vexa_remote_net/phones.h"

namespace vexa_remote_net::testing {
namespace {

namespace pairing = vexa_remote::pairing;
constexpr std::size_t kPairingHeld = 11;  // the host event's index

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
  // Waves of 40 parallel guesses from 127.0.0.1 until the address's guesses are spent, then more
  // until a request of the address has been refused; during the first wave a phone on ::1 pairs
  // with the right code. How many guesses of a wave get as far as a proof or a request depends on
  // how the handshakes interleave (9 in 6 waves were seen on a loaded machine; on 2 busy cores a
  // whole wave was let go before asking), so the bound on waves only guards a hang.
  std::map<Verdict, std::size_t> after_spent;  // the waves after the guesses were spent
  std::size_t waves_after_spent = 0;
  for (int wave = 0; wave < 40; ++wave) {
    const bool spent = verdicts[Verdict::Checked] >= PairingGuard::kProofBudget;
    std::vector<TestPhone*> intruders;
    for (int i = 0; i < 40; ++i) intruders.push_back(&connect("intruso-" + std::to_string(wave) + "-" + std::to_string(i)));
    std::size_t done = 0;
    std::map<Verdict, std::size_t> this_wave;
    for (auto* intruder : intruders) {
      asio::co_spawn(io_, [&, intruder]() -> asio::awaitable<void> {
        const Verdict verdict = co_await guess(*intruder);
        ++verdicts[verdict];
        ++this_wave[verdict];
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
    if (spent) {
      for (const auto& [verdict, count] : this_wave) after_spent[verdict] += count;
      ++waves_after_spent;
      if (after_spent[Verdict::RefusedAtRequest] > 0) break;
    }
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
  // Once the guesses were spent, no request of the address was shown a code.
  EXPECT_GT(after_spent[Verdict::RefusedAtRequest], 0U);
  EXPECT_EQ(after_spent[Verdict::RefusedAtRequest] + after_spent[Verdict::LetGo], 40U * waves_after_spent);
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

std::string repeat(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

TEST_F(HostPairingTest, APhonesNameAndClientNameAreBoundedBeforeTheyGoAnywhere) {
  start(config());
  const std::string name = "Pixel\n\x1b[31m" + repeat("\xc3\xa9", 100);
  const std::string shown = "Pixel[31m" + repeat("\xc3\xa9", 55);  // 64 characters
  auto& phone = connect("largo");
  enter_session(phone, name);
  ASSERT_TRUE(run_until([&] { return events_.count(4) == 1; }));
  EXPECT_EQ(events_.last<he::PairingCode>()->phone_name, shown);
  EXPECT_EQ(events_.last<he::Paired>()->phone_name, shown);
  EXPECT_EQ(events_.last<he::PhoneConnected>()->phone_name, shown);
  const auto stored = phones::list_phones(data_.path());
  ASSERT_EQ(stored.size(), 1U);
  EXPECT_EQ(stored[0].name, shown);
  EXPECT_EQ(phones::read_phones(data_.path() / phones::kFileName).peers, stored);

  // The same phone, known now, asks for PC VR with a long client name.
  auto& again = connect("largo");
  auto control = open_control(again, name);
  ASSERT_TRUE(control);
  ASSERT_TRUE(await(control->send(pm::PcvrStart{"cliente\x1b" + repeat("c", 100)})));
  ASSERT_TRUE(run_until([&] { return events_.count(5) == 1; }));
  EXPECT_EQ(events_.last<he::PcvrRequest>()->phone_name, shown);
  EXPECT_EQ(events_.last<he::PcvrRequest>()->client_name, "cliente" + repeat("c", 57));
}

TEST_F(HostPairingTest, CodesShownForOneAddressAreLimitedOverTime) {
  start(config());
  auto& phone = connect("insistente");
  auto control = open_control(phone, "Insistente");
  ASSERT_TRUE(control);
  std::size_t prompts = 0;
  std::vector<wire::PairFailReason> refusals;
  for (std::size_t i = 0; i < PairingGuard::kPromptBudget + 3; ++i) {
    const auto answer = ask(*control, pm::PairRequest{});
    ASSERT_TRUE(answer);
    if (std::holds_alternative<hm::PairPrompt>(*answer)) ++prompts;
    if (const auto* failed = std::get_if<hm::PairFailed>(&*answer)) refusals.push_back(failed->reason);
  }
  EXPECT_EQ(prompts, PairingGuard::kPromptBudget);
  EXPECT_EQ(refusals, std::vector<wire::PairFailReason>(3, wire::PairFailReason::TooMany));
  EXPECT_EQ(events_.count(1), PairingGuard::kPromptBudget);  // each one put a code before the user

  // Another address still gets its code; this one again once its codes have aged out.
  auto& other = connect("otro", true, "::1");
  auto other_control = open_control(other, "Otro");
  ASSERT_TRUE(other_control);
  EXPECT_TRUE(std::holds_alternative<hm::PairPrompt>(ask(*other_control, pm::PairRequest{}).value()));
  clock_.advance(PairingGuard::kWindow);
  EXPECT_TRUE(std::holds_alternative<hm::PairPrompt>(ask(*control, pm::PairRequest{}).value()));
}

TEST_F(HostPairingTest, ExchangesAreLimitedPerAttemptAndPerAddress) {
  start(config());
  auto& flooder = connect("inundador");
  auto control = open_control(flooder, "Inundador");
  ASSERT_TRUE(control);
  const wire::PhoneMessage spake = spake_message();
  // Rounds of a request (a new attempt once the last one is locked) and a burst of exchanges, none
  // of them confirmed.
  std::vector<std::size_t> exchanges_per_round;
  for (int round = 0; round < 8; ++round) {
    ASSERT_TRUE(ask(*control, pm::PairRequest{}));
    std::size_t exchanges = 0;
    for (int i = 0; i < 20; ++i) {
      const auto answer = ask(*control, spake);
      ASSERT_TRUE(answer);
      if (std::holds_alternative<hm::PairSpake>(*answer)) {
        ++exchanges;
      } else {
        ASSERT_EQ(std::get<hm::PairFailed>(*answer).reason, wire::PairFailReason::TooMany);
      }
    }
    exchanges_per_round.push_back(exchanges);
  }
  constexpr std::size_t kFull = kExchangesPerAttempt;
  constexpr std::size_t kRest = PairingGuard::kExchangeBudget % kExchangesPerAttempt;
  static_assert(PairingGuard::kExchangeBudget / kExchangesPerAttempt == 5);
  EXPECT_EQ(exchanges_per_round, (std::vector<std::size_t>{kFull, kFull, kFull, kFull, kFull, kRest, 0, 0}));

  // A phone on another address pairs meanwhile; once the window has passed this one may try again.
  auto& good = connect("bueno", true, "::1");
  enter_session(good, "Bueno");
  EXPECT_TRUE(next_displays(good).has_value());
  clock_.advance(PairingGuard::kWindow);
  ASSERT_TRUE(ask(*control, pm::PairRequest{}));
  EXPECT_TRUE(std::holds_alternative<hm::PairSpake>(ask(*control, spake).value()));
}

// An address that has used one of the budgets a pairing needs is shown no code: a code nobody can
// try never goes before the user. Its network (here an IPv4 address) is reported shut out until the
// budget refills, once; then it gets its code again.
TEST_F(HostPairingTest, AnAddressWithABudgetSpentGetsNoCodeAndIsReportedHeldUntilItRefills) {
  struct Case {
    const char* what;
    // Spends the whole budget from the phone's connection, each use answered as it should be.
    std::function<void(vexa_phone::PhoneControl&)> spend;
  };
  const wire::PhoneMessage spake = spake_message();
  const auto prompted = [&](vexa_phone::PhoneControl& control) {
    const auto answer = ask(control, pm::PairRequest{});
    return answer && std::holds_alternative<hm::PairPrompt>(*answer);
  };
  const auto exchanged = [&](vexa_phone::PhoneControl& control) {
    const auto answer = ask(control, spake);
    return answer && std::holds_alternative<hm::PairSpake>(*answer);
  };
  const auto wrong_codes = [&](vexa_phone::PhoneControl& control) {
    // Three wrong codes lock a code: a request brings the next one.
    for (std::size_t checked = 0; checked < PairingGuard::kProofBudget; ++checked) {
      if (checked % 3 == 0) {
        ASSERT_TRUE(prompted(control)) << checked;
      }
      ASSERT_TRUE(exchanged(control)) << checked;
      const auto proof = ask(control, pm::PairConfirm{});
      ASSERT_TRUE(proof && std::holds_alternative<hm::PairFailed>(*proof)) << checked;
    }
  };
  const auto exchanges = [&](vexa_phone::PhoneControl& control) {
    static_assert(PairingGuard::kExchangeBudget % kExchangesPerAttempt == 0);
    for (std::size_t run = 0; run < PairingGuard::kExchangeBudget; ++run) {
      if (run % kExchangesPerAttempt == 0) {
        ASSERT_TRUE(prompted(control)) << run;
      }
      ASSERT_TRUE(exchanged(control)) << run;
    }
  };
  const auto codes = [&](vexa_phone::PhoneControl& control) {
    for (std::size_t shown = 0; shown < PairingGuard::kPromptBudget; ++shown) ASSERT_TRUE(prompted(control)) << shown;
  };
  const Case cases[] = {{"wrong codes", wrong_codes}, {"exchanges", exchanges}, {"codes", codes}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stop_host();
    start(config());
    const vexa::WallTime spent_at = clock_.wall_now();
    auto& phone = connect(std::string("gastador-") + c.what);
    auto control = open_control(phone, "Gastador");
    ASSERT_TRUE(control);
    c.spend(*control);
    if (HasFatalFailure()) return;

    const std::size_t codes_shown = events_.count(1);
    const std::size_t held_before = events_.count(kPairingHeld);
    const auto refused = ask(*control, pm::PairRequest{});
    ASSERT_TRUE(refused);
    ASSERT_TRUE(std::holds_alternative<hm::PairFailed>(*refused)) << "answered " << refused->index();
    EXPECT_EQ(std::get<hm::PairFailed>(*refused).reason, wire::PairFailReason::TooMany);
    EXPECT_EQ(events_.count(1), codes_shown) << "a code went before the user";
    ASSERT_EQ(events_.count(kPairingHeld), held_before + 1);
    EXPECT_EQ(events_.last<he::PairingHeld>()->until, spent_at + PairingGuard::kWindow);

    // Refused again a moment before the refill, with nothing new to report; then its code.
    clock_.advance(PairingGuard::kWindow - 1s);
    EXPECT_FALSE(prompted(*control));
    EXPECT_EQ(events_.count(kPairingHeld), held_before + 1);
    clock_.advance(1s);
    EXPECT_TRUE(prompted(*control));
  }
}

// What a phone may say during pairing besides the pairing messages: a newer phone's message up to
// the Hello's bound is skipped; a pairing message longer than any pairing message can be, or a
// frame over the bound, ends the connection.
TEST_F(HostPairingTest, ANewerPhonesMessageDuringPairingIsSkippedAndOnlyAnOversizeOneEndsIt) {
  struct Case {
    std::string_view name;
    std::uint32_t length;              // as announced
    std::vector<std::uint8_t> body;    // what follows (its start, for an oversize frame)
    bool pairs;
  };
  std::vector<std::uint8_t> unknown{0xC8, 0x01};  // a variant this host does not know: 200
  unknown.resize(100, 0x07);
  std::vector<std::uint8_t> long_request = wire::encode_phone_message(pm::PairRequest{});
  long_request.resize(100, 0);
  const std::vector<Case> cases{
      {"unknown, 100 B", 100, unknown, true},
      {"unknown, at the bound", static_cast<std::uint32_t>(framed::kHelloFrameLimit), [&] {
         auto body = unknown;
         body.resize(framed::kHelloFrameLimit, 0x07);
         return body;
       }(), true},
      {"PairRequest of 100 B", 100, long_request, false},
      {"over the bound", static_cast<std::uint32_t>(framed::kHelloFrameLimit + 1), unknown, false},
  };
  start(config());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& phone = connect("nuevo-" + std::string(c.name));
    auto control = open_control(phone, "Nuevo");
    ASSERT_TRUE(control);
    std::vector<std::uint8_t> frame{static_cast<std::uint8_t>(c.length), static_cast<std::uint8_t>(c.length >> 8),
                                    static_cast<std::uint8_t>(c.length >> 16), static_cast<std::uint8_t>(c.length >> 24)};
    frame.insert(frame.end(), c.body.begin(), c.body.end());
    ASSERT_TRUE(phone.transport->connection().write(control->stream_id(), frame));
    const vexa_phone::CodeSource code = vexa_phone::given_code("123456");
    const auto paired = await(control->pair_if_needed(phone.identity, code, vexa_remote::SystemRandom::get()));
    EXPECT_EQ(paired.has_value(), c.pairs) << (paired ? "" : paired.error());
    if (!c.pairs) {
      EXPECT_EQ(closed_by_host(phone).kind, CloseInfo::Kind::Application);
    }
  }
}

}  // namespace
}  // namespace vexa_remote_net::testing
