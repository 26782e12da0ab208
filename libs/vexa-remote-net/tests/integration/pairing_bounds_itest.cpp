// Guesses and prompts as many peers of one network meet them: the host-wide bound on wrong codes,
// a fair share inside an IPv6 /64, the one code the page shows at a time and the requests that
// wait for it. Each test runs with one code on show, as the app runs the host, and most also
// without (a host without a page).
//
// Each test runs itself again inside a private network namespace whose `lo` carries the addresses
// it needs; a phone that connects to one of them comes from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "host_fixture.h"
#include "netns_child.h"
#include "vexa_phone/pairing_client.h"
#include "vexa_remote/spake2.h"
#include "vexa_remote_net/pairing_guard.h"
#include "vexa_remote_net/pairing_turns.h"

namespace vexa_remote_net::testing {
namespace {

namespace pairing = vexa_remote::pairing;

std::string v4(int n) { return "127.0.0." + std::to_string(n); }
// The host events' indexes.
constexpr std::size_t kPhoneConnected = 4;
constexpr std::size_t kPhoneDisconnected = 7;
constexpr std::size_t kPairingPaused = 10;
constexpr std::size_t kPairingHeld = 11;
constexpr std::size_t kPairingResumed = 12;

class PairingBoundsTest : public HostFixture, public ::testing::WithParamInterface<bool> {
 protected:
  // The page's one code at a time, as the app runs the host, or none.
  bool page() const { return GetParam(); }

  host::HostConfig fixed_config() const {
    auto config = HostFixture::config();
    config.pairing_code = "123456";
    config.one_code_on_show = page();
    return config;
  }

  // One step of a guesser that asks for a code and then tries wrong ones: a request when it has no
  // open code, else an exchange and a wrong proof. False once the host refuses its requests.
  // `checked` counts the wrong proofs the host checked: a proof that follows an exchange the host
  // ran (the steps of all guessers run one after another, so nothing spends a budget in between).
  bool guess_step(TestPhone& phone, vexa_phone::PhoneControl& control, bool& has_code, std::size_t& checked) {
    if (!has_code) {
      const auto answer = ask(control, pm::PairRequest{});
      if (!answer || std::holds_alternative<hm::PairFailed>(*answer)) return false;
      has_code = std::holds_alternative<hm::PairPrompt>(*answer);
      return has_code;
    }
    const auto exchanged = ask(control, spake_message());
    if (!exchanged) return false;
    const auto* host_side = std::get_if<hm::PairSpake>(&*exchanged);
    if (host_side == nullptr) {
      has_code = false;  // locked or out of budget: ask again
      return true;
    }
    const auto own = vexa_phone::phone_transcript(phone.transport->connection(), phone.identity.cert);
    EXPECT_TRUE(own);
    const auto proof = ask(control, pm::PairConfirm{});
    EXPECT_TRUE(proof && std::holds_alternative<hm::PairFailed>(*proof));
    ++checked;
    return true;
  }

  // A guesser on `address` that said Hello.
  struct Guesser {
    TestPhone* phone;
    std::unique_ptr<vexa_phone::PhoneControl> control;
    bool has_code = false;
    bool refused = false;
  };
  Guesser guesser(const std::string& address) {
    auto& phone = connect("adivino-" + address, true, address.find(':') == std::string::npos ? v4(1) : "fd00:1::1",
                          vexa_phone::phone_transport_settings(), address);
    Guesser out{&phone, open_control(phone, "Adivino")};
    EXPECT_TRUE(out.control);
    return out;
  }

  // Guessers on `addresses` until the host refuses every one of them; the wrong proofs it checked.
  // With the page, each guesser comes once the one before has gone, so that its code is the one on
  // show; without, all of them guess at once, in turns.
  std::size_t guess_until_refused(const std::vector<std::string>& addresses) {
    if (page()) return guess_one_after_another(addresses);
    std::size_t checked = 0;
    std::vector<Guesser> guessers;
    for (const auto& address : addresses) guessers.push_back(guesser(address));
    for (bool any = true; any;) {
      any = false;
      for (auto& one : guessers) {
        if (one.refused) continue;
        one.refused = !guess_step(*one.phone, *one.control, one.has_code, checked);
        any = any || !one.refused;
      }
    }
    return checked;
  }

  // Each guesser on `addresses` guesses until the host refuses it, and goes before the next comes.
  std::size_t guess_one_after_another(const std::vector<std::string>& addresses) {
    std::size_t checked = 0;
    for (const auto& address : addresses) {
      Guesser one = guesser(address);
      while (guess_step(*one.phone, *one.control, one.has_code, checked)) {}
      hang_up(*one.phone);
    }
    return checked;
  }

  // A phone on `address` that says Hello and asks for a code; its answer is not read.
  TestPhone& asking(const std::string& name, const std::string& address, const std::string& host_ip = v4(1)) {
    auto& phone = connect(name, true, host_ip, vexa_phone::phone_transport_settings(), address);
    phone.control = open_control(phone, name);
    if (!phone.control || !await(phone.control->send(pm::PairRequest{}))) throw std::runtime_error("no request sent");
    return phone;
  }
  static void hang_up(TestPhone& phone) { phone.transport->connection().close(0, ""); }
  std::optional<wire::HostMessage> next(TestPhone& phone) { return await(phone.control->next()); }

  // Pairs with the fixed code; true when the phone paired.
  bool pairs(TestPhone& phone) {
    const auto report = await(phone.control->pair_if_needed(phone.identity, vexa_phone::given_code("123456"),
                                                            vexa_remote::SystemRandom::get()));
    return report.has_value();
  }

  static bool too_many(const std::optional<wire::HostMessage>& answer) {
    return answer && std::holds_alternative<hm::PairFailed>(*answer) &&
           std::get<hm::PairFailed>(*answer).reason == wire::PairFailReason::TooMany;
  }
};

INSTANTIATE_TEST_SUITE_P(Modes, PairingBoundsTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& mode) { return mode.param ? "Page" : "NoPage"; });

// The requests that wait for the code on show: the page's alone.
class PageTurnsTest : public PairingBoundsTest {};
INSTANTIATE_TEST_SUITE_P(Page, PageTurnsTest, ::testing::Values(true),
                         [](const ::testing::TestParamInfo<bool>&) { return "Page"; });

TEST_P(PairingBoundsTest, WrongCodesFromManyAddressesStopAtTheHostWideBoundUntilTheLinkIsTurnedOffAndOn) {
  if (!in_private_namespace()) return;
  start(fixed_config());
  auto& known = connect("conocido", true, v4(1), vexa_phone::phone_transport_settings(), v4(30));
  enter_session(known, "Conocido");
  ASSERT_TRUE(next_displays(known).has_value());

  std::vector<std::string> addresses;
  for (int n = 2; n < 17; ++n) addresses.push_back(v4(n));
  static_assert(15 * PairingGuard::kProofBudget > PairingGuard::kHostWrongCodes);
  EXPECT_EQ(guess_until_refused(addresses), PairingGuard::kHostWrongCodes);
  // The owner heard of the pause once, so that the page can say so.
  EXPECT_EQ(events_.count(kPairingPaused), 1U);

  // Nobody pairs now, not even with the right code from an address that never guessed...
  auto& late = connect("tarde", true, v4(1), vexa_phone::phone_transport_settings(), v4(20));
  auto late_control = open_control(late, "Tarde");
  ASSERT_TRUE(late_control);
  EXPECT_TRUE(too_many(ask(*late_control, pm::PairRequest{})));
  // ...but a paired phone still starts its session.
  auto& again = connect("conocido", true, v4(1), vexa_phone::phone_transport_settings(), v4(30));
  enter_session(again, "Conocido");
  EXPECT_TRUE(next_displays(again).has_value());

  // Turning the link off and on lets pairing start afresh.
  stop_host();
  start(fixed_config());
  auto& fresh = connect("nuevo", true, v4(1), vexa_phone::phone_transport_settings(), v4(20));
  enter_session(fresh, "Nuevo");
  EXPECT_TRUE(next_displays(fresh).has_value());
}

// The person ends the pause in the running host: the phone in its session keeps the very same
// session (its connection stays open and is answered, no other session began), and a new phone
// pairs with the code.
TEST_P(PairingBoundsTest, EndingThePauseKeepsAPhonesSessionAndLetsANewPhonePair) {
  if (!in_private_namespace()) return;
  start(fixed_config());
  auto& known = connect("conocido", true, v4(1), vexa_phone::phone_transport_settings(), v4(30));
  enter_session(known, "Conocido");
  ASSERT_TRUE(next_displays(known).has_value());
  ASSERT_EQ(events_.count(kPhoneConnected), 1U);

  std::vector<std::string> guessers;
  for (int n = 2; n < 12; ++n) guessers.push_back(v4(n));
  ASSERT_EQ(guess_until_refused(guessers), PairingGuard::kHostWrongCodes);
  ASSERT_EQ(events_.count(kPairingPaused), 1U);

  host_->end_pairing_pause();
  ASSERT_TRUE(run_until([&] { return events_.count(kPairingResumed) > 0; }));
  const auto answered = [&](std::uint64_t value) {
    if (!await(known.control->send(pm::Ping{value}))) return false;
    const auto pong = await(known.control->next_of<hm::Pong>());
    return pong && pong->value == value;
  };
  EXPECT_TRUE(answered(1));

  auto& fresh = connect("nuevo", true, v4(1), vexa_phone::phone_transport_settings(), v4(20));
  fresh.control = open_control(fresh, "Nuevo");
  ASSERT_TRUE(fresh.control);
  EXPECT_TRUE(pairs(fresh));

  EXPECT_EQ(known.transport->connection().state(), ConnectionState::Established);
  EXPECT_TRUE(answered(2));
  EXPECT_EQ(events_.count(kPhoneConnected), 1U);
  EXPECT_EQ(events_.count(kPhoneDisconnected), 0U);
  EXPECT_EQ(events_.count(kPairingResumed), 1U);
}

// A /64 whose wrong codes are all spent, its reserve for new devices included, shows a new device
// there no code: the code could not be tried. The owner hears that the /64 is shut out until the
// codes refill, and then the device pairs.
TEST_P(PairingBoundsTest, ASlash64WithItsWrongCodesSpentShowsANewDeviceThereNoCodeUntilTheyRefill) {
  constexpr std::size_t kShared = PairingGuard::kPrefixShare - PairingGuard::kPrefixReserve;
  constexpr std::size_t kFresh = PairingGuard::kPrefixReserve * PairingGuard::kProofBudget;
  std::vector<std::string> spenders;
  for (std::size_t device = 1; device <= kShared; ++device) spenders.push_back(fmt::format("fd00:1::1{}", device));
  for (std::size_t fresh = 0; fresh < kFresh; ++fresh) spenders.push_back(fmt::format("fd00:1::a{}", fresh));
  std::vector<std::string> all = spenders;
  all.insert(all.end(), {"fd00:1::1", "fd00:1::ff"});
  if (!in_private_namespace(with_ipv6_addresses(all))) return;
  start(fixed_config());
  const vexa::WallTime spent_at = clock_.wall_now();
  // The devices spend their own, then each fresh address one of the reserve.
  EXPECT_EQ(guess_one_after_another(spenders), PairingGuard::kPrefixShare * PairingGuard::kProofBudget);

  auto& newcomer = asking("Nuevo", "fd00:1::ff", "fd00:1::1");
  EXPECT_TRUE(too_many(next(newcomer)));
  for (const auto& event : events_.all()) {
    const auto* shown = std::get_if<he::PairingCode>(&event);
    EXPECT_TRUE(shown == nullptr || shown->phone_name != "Nuevo") << "its code went before the user";
  }
  ASSERT_EQ(events_.count(kPairingHeld), 1U);
  EXPECT_EQ(events_.last<he::PairingHeld>()->until, spent_at + PairingGuard::kWindow);

  clock_.advance(PairingGuard::kWindow);
  EXPECT_TRUE(pairs(newcomer));
}

TEST_P(PairingBoundsTest, APhonePairingStartsTheHostWideCountAfresh) {
  if (!in_private_namespace()) return;
  start(fixed_config());
  // 8 addresses spend 80 wrong codes, a phone pairs, then 15 others may spend a full bound again.
  std::vector<std::string> first;
  for (int n = 2; n < 10; ++n) first.push_back(v4(n));
  EXPECT_EQ(guess_until_refused(first), 8 * PairingGuard::kProofBudget);
  auto& phone = connect("nuevo", true, v4(1), vexa_phone::phone_transport_settings(), v4(40));
  enter_session(phone, "Nuevo");
  EXPECT_TRUE(next_displays(phone).has_value());
  std::vector<std::string> second;
  for (int n = 10; n < 25; ++n) second.push_back(v4(n));
  EXPECT_EQ(guess_until_refused(second), PairingGuard::kHostWrongCodes);
}

TEST_P(PairingBoundsTest, ADeviceOnFourAddressesOfASlash64LeavesAnotherDeviceThereItsCheck) {
  const std::vector<std::string> device{"fd00:1::11", "fd00:1::12", "fd00:1::13", "fd00:1::14"};
  std::vector<std::string> all = device;
  all.insert(all.end(), {"fd00:1::1", "fd00:1::2"});
  if (!in_private_namespace(with_ipv6_addresses(all))) return;
  start(fixed_config());
  const std::size_t checked = guess_until_refused(device);
  // The /64 as a whole stays within its bound.
  EXPECT_LE(checked, PairingGuard::kProofBudget * PairingGuard::kPrefixShare);
  // Another device of the /64 has its right code checked, and pairs.
  auto& phone = connect("vecino", true, "fd00:1::1", vexa_phone::phone_transport_settings(), "fd00:1::2");
  auto control = open_control(phone, "Vecino");
  ASSERT_TRUE(control);
  // The right code once; a refusal makes the phone give up.
  const vexa_phone::CodeSource code = [tries = 0]() mutable -> asio::awaitable<std::optional<std::string>> {
    co_return tries++ == 0 ? std::optional<std::string>("123456") : std::nullopt;
  };
  const auto report = await(control->pair_if_needed(phone.identity, code, vexa_remote::SystemRandom::get()));
  EXPECT_TRUE(report) << (report ? "" : report.error());
}

// A request that waits is timed from itself, like any other: a request kept waiting holds its
// place no longer than the pairing deadline. Its end comes before that of a connection which said
// Hello after it and never asked. The order is the host's own (each pairing is numbered at its
// Hello), so that no stall of this test's thread can change it.
TEST_P(PairingBoundsTest, ARequestIsLetGoAtThePairingDeadlineOfTheRequestEvenWhileItWaits) {
  if (!in_private_namespace()) return;
  host::HostTimings timings;
  timings.pairing_deadline = std::chrono::milliseconds(3000);
  start(fixed_config(), timings);
  (void)asking("Primero", v4(2));
  (void)asking("Segundo", v4(3));
  auto& silent = connect("callado", true, v4(1), vexa_phone::phone_transport_settings(), v4(4));
  ASSERT_TRUE(open_control(silent, "Callado"));
  std::vector<std::uint64_t> ended;  // the pairings in the order they ended
  ASSERT_TRUE(run_until([&] {
    ended.clear();
    for (const auto& event : events_.all()) {
      if (const auto* failed = std::get_if<he::PairingFailed>(&event)) ended.push_back(failed->connection);
    }
    return ended.size() == 3;
  }));
  EXPECT_TRUE(std::is_sorted(ended.begin(), ended.end()))
      << "the request's deadline came after that of a later Hello: " << fmt::format("{}", fmt::join(ended, ", "));
}

// The code the page shows: whose it is, what that phone may do meanwhile, what the others may.
TEST_P(PageTurnsTest, OnlyThePhoneWhoseCodeIsOnShowIsPromptedAndChecked) {
  if (!in_private_namespace()) return;
  auto config = HostFixture::config();  // random codes: each phone has its own
  config.one_code_on_show = true;
  start(config);
  auto& first = asking("Primero", v4(2));
  ASSERT_TRUE(std::holds_alternative<hm::PairPrompt>(next(first).value()));

  auto& second = asking("Segundo", v4(3));
  // Its proof before its code is on show is refused unchecked, and no prompt came before that.
  const auto early = ask(*second.control, spake_message());
  ASSERT_TRUE(early);
  ASSERT_TRUE(std::holds_alternative<hm::PairFailed>(*early)) << early->index();
  EXPECT_EQ(std::get<hm::PairFailed>(*early).reason, wire::PairFailReason::OutOfOrder);
  EXPECT_EQ(events_.count(1), 1U);  // only the first phone's code went before the user

  // The first phone goes; the second is shown then, and pairs with its own code.
  hang_up(first);
  const auto prompt = next(second);
  ASSERT_TRUE(prompt);
  EXPECT_TRUE(std::holds_alternative<hm::PairPrompt>(*prompt)) << prompt->index();
  const auto shown = events_.last<he::PairingCode>();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->phone_name, "Segundo");
  std::string typed = shown->code;
  std::erase(typed, ' ');
  const auto paired = await(second.control->pair_if_needed(second.identity, vexa_phone::given_code(typed),
                                                          vexa_remote::SystemRandom::get()));
  EXPECT_TRUE(paired) << (paired ? "" : paired.error());
}

// The page's list of waiting requests: past its bounds a newcomer takes the place of the oldest
// waiting request, which is told so; the newcomer's turn comes.
TEST_P(PageTurnsTest, AFullWaitingListMakesRoomForANewcomerWhoseTurnThenComes) {
  if (!in_private_namespace()) return;
  start(fixed_config());
  // One code on show and 32 waiting, from 33 addresses.
  std::vector<TestPhone*> held;
  for (int i = 0; i <= static_cast<int>(PairingTurns::kMaxWaiting); ++i) {
    held.push_back(&asking("espera-" + std::to_string(i), v4(2 + i)));
  }
  ASSERT_TRUE(std::holds_alternative<hm::PairPrompt>(next(*held.front()).value()));
  auto& newcomer = asking("nuevo", v4(100));
  EXPECT_TRUE(too_many(next(*held[1]))) << "the oldest waiting request gave its place";
  // Everyone before it leaves: its turn comes, and it pairs.
  for (auto* phone : held) hang_up(*phone);
  const auto prompt = next(newcomer);
  ASSERT_TRUE(prompt && std::holds_alternative<hm::PairPrompt>(*prompt)) << (prompt ? prompt->index() : 99);
  EXPECT_TRUE(pairs(newcomer));
}

// A request that waited while wrong codes spent the host's bound gets no code at its turn.
TEST_P(PageTurnsTest, ARequestThatWaitedThroughTheWrongCodePauseIsRefusedAtItsTurn) {
  if (!in_private_namespace()) return;
  start(fixed_config());
  constexpr std::size_t kGuessers = PairingGuard::kHostWrongCodes / PairingGuard::kProofBudget;
  std::vector<Guesser> guessers;
  for (std::size_t n = 0; n < kGuessers; ++n) {
    guessers.push_back(guesser(v4(2 + static_cast<int>(n))));
    ASSERT_TRUE(await(guessers.back().control->send(pm::PairRequest{})));
  }
  auto& waiting = asking("Paciente", v4(50));
  std::size_t checked = 0;
  for (auto& one : guessers) {
    // Its turn: its prompt, then wrong codes until its address is refused.
    ASSERT_TRUE(std::holds_alternative<hm::PairPrompt>(await(one.control->next()).value()));
    one.has_code = true;
    while (guess_step(*one.phone, *one.control, one.has_code, checked)) {}
    hang_up(*one.phone);
  }
  EXPECT_EQ(checked, PairingGuard::kHostWrongCodes);
  EXPECT_TRUE(too_many(next(waiting)));
  EXPECT_EQ(events_.count(kPairingPaused), 1U);
  for (const auto& event : events_.all()) {
    const auto* shown = std::get_if<he::PairingCode>(&event);
    EXPECT_TRUE(shown == nullptr || shown->phone_name != "Paciente") << "its code never went before the user";
  }
}

// Requests from many addresses of one /64 that only wait, or are given up, spend nothing of its
// codes; codes shown are forgotten within the pairing deadline.
TEST_P(PairingBoundsTest, OneShotRequestsFromManyAddressesOfASlash64LeaveItsNewPhonesTheirCodes) {
  if (!in_private_namespace(with_ipv6_addresses({"fd00:9::1", "fd00:9::2"}) + " && " +
                            with_any_address_of("fd00:1::/64"))) {
    return;
  }
  start(fixed_config());
  const std::string host_ip = "fd00:9::1";
  auto& first = asking("Primero", "fd00:9::2", host_ip);
  if (page()) {
    ASSERT_TRUE(std::holds_alternative<hm::PairPrompt>(next(first).value()));
  }
  // 80 requests, one from each address, each given up once the host has taken it in.
  constexpr int kOneShots = 80;
  constexpr std::size_t kWaiting = PairingTurns::kWaitingPerPrefix;
  std::vector<TestPhone*> shots;
  for (int i = 0; i < kOneShots; ++i) {
    shots.push_back(&asking("Fugaz", fmt::format("fd00:1::{:x}", 0x100 + i), host_ip));
    if (!page()) {
      // Without the page each is shown at once.
      ASSERT_TRUE(next(*shots.back()));
      hang_up(*shots.back());
    } else if (shots.size() > kWaiting) {
      // The /64 waits four at a time: each newcomer takes the place of its oldest request.
      TestPhone& gone = *shots[shots.size() - 1 - kWaiting];
      EXPECT_TRUE(too_many(next(gone)));
      hang_up(gone);
    }
  }
  for (auto* shot : shots) hang_up(*shot);
  hang_up(first);

  auto& phone = connect("nuevo", true, host_ip, vexa_phone::phone_transport_settings(), "fd00:1::ffff");
  phone.control = open_control(phone, "Nuevo");
  ASSERT_TRUE(phone.control);
  if (!page()) {
    // Eighty codes were shown for the /64: its budget is spent, for the pairing deadline at most.
    EXPECT_TRUE(too_many(ask(*phone.control, pm::PairRequest{})));
    clock_.advance(host::HostTimings{}.pairing_deadline);
  }
  EXPECT_TRUE(pairs(phone));
}

}  // namespace
}  // namespace vexa_remote_net::testing
