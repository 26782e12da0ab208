// Guesses and prompts as many peers of one network meet them: the host-wide bound on wrong codes,
// a fair share inside an IPv6 /64, and the one code the page shows at a time.
//
// Each test runs itself again inside a private network namespace whose `lo` carries the addresses
// it needs; a phone that connects to one of them comes from it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "vexa_phone/pairing_client.h"
#include "vexa_remote/spake2.h"
#include "vexa_remote_net/pairing_guard.h"

namespace vexa_remote_net::testing {
namespace {

namespace pairing = vexa_remote::pairing;
constexpr const char* kChildFlag = "VEXA_NETNS_CHILD";

// Runs the current test again in a namespace with `addresses` (IPv6, /64) on lo; true in the child.
bool in_namespace(const std::vector<std::string>& addresses) {
  if (std::getenv(kChildFlag) != nullptr) return true;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string setup = "ip link set lo up";
  for (const auto& address : addresses) setup += " && ip -6 addr add " + address + "/64 dev lo nodad";
  const std::string command = "unshare --net sh -c '" + setup + " && exec env " + kChildFlag + "=1 \"$0\" --gtest_filter=" +
                              info->test_suite_name() + "." + info->name() + "' " + self;
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return false;
}

std::string v4(int n) { return "127.0.0." + std::to_string(n); }

class PairingBoundsTest : public HostFixture {
 protected:
  host::HostConfig fixed_config(bool one_on_show = false) const {
    auto config = HostFixture::config();
    config.pairing_code = "123456";
    config.one_code_on_show = one_on_show;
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

  // Guessers on `addresses`, in turns, until the host refuses every one of them; the wrong proofs
  // it checked.
  std::size_t guess_until_refused(const std::vector<std::string>& addresses) {
    struct Guesser {
      TestPhone* phone;
      std::unique_ptr<vexa_phone::PhoneControl> control;
      bool has_code = false;
      bool refused = false;
    };
    std::vector<Guesser> guessers;
    for (const auto& address : addresses) {
      auto& phone = connect("adivino-" + address, true, address.find(':') == std::string::npos ? v4(1) : "fd00:1::1",
                            vexa_phone::phone_transport_settings(), address);
      guessers.push_back(Guesser{&phone, open_control(phone, "Adivino")});
      EXPECT_TRUE(guessers.back().control);
    }
    std::size_t checked = 0;
    for (bool any = true; any;) {
      any = false;
      for (auto& guesser : guessers) {
        if (guesser.refused) continue;
        guesser.refused = !guess_step(*guesser.phone, *guesser.control, guesser.has_code, checked);
        any = any || !guesser.refused;
      }
    }
    return checked;
  }
};

TEST_F(PairingBoundsTest, WrongCodesFromManyAddressesStopAtTheHostWideBoundUntilTheLinkIsTurnedOffAndOn) {
  if (!in_namespace({})) return;
  start(fixed_config());
  auto& known = connect("conocido", true, v4(1), vexa_phone::phone_transport_settings(), v4(30));
  enter_session(known, "Conocido");
  ASSERT_TRUE(next_displays(known).has_value());

  std::vector<std::string> addresses;
  for (int n = 2; n < 17; ++n) addresses.push_back(v4(n));
  static_assert(15 * PairingGuard::kProofBudget > PairingGuard::kHostWrongCodes);
  EXPECT_EQ(guess_until_refused(addresses), PairingGuard::kHostWrongCodes);

  // Nobody pairs now, not even with the right code from an address that never guessed...
  auto& late = connect("tarde", true, v4(1), vexa_phone::phone_transport_settings(), v4(20));
  auto late_control = open_control(late, "Tarde");
  ASSERT_TRUE(late_control);
  const auto refused = ask(*late_control, pm::PairRequest{});
  ASSERT_TRUE(refused);
  ASSERT_TRUE(std::holds_alternative<hm::PairFailed>(*refused));
  EXPECT_EQ(std::get<hm::PairFailed>(*refused).reason, wire::PairFailReason::TooMany);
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

TEST_F(PairingBoundsTest, APhonePairingStartsTheHostWideCountAfresh) {
  if (!in_namespace({})) return;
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

TEST_F(PairingBoundsTest, ADeviceOnFourAddressesOfASlash64LeavesAnotherDeviceThereItsCheck) {
  const std::vector<std::string> device{"fd00:1::11", "fd00:1::12", "fd00:1::13", "fd00:1::14"};
  std::vector<std::string> all = device;
  all.insert(all.end(), {"fd00:1::1", "fd00:1::2"});
  if (!in_namespace(all)) return;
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

// The code the page shows: whose it is, what that phone may do meanwhile, what the others may.
TEST_F(PairingBoundsTest, OnlyThePhoneWhoseCodeIsOnShowIsPromptedAndChecked) {
  if (!in_namespace({})) return;
  host::HostTimings timings;
  // The second phone's steps below must come before the first phone's deadline, and its own pairing
  // within its time: long beside what they take on a loaded machine. The test waits it out once.
  timings.pairing_deadline = std::chrono::seconds(10);
  auto config = HostFixture::config();  // random codes: each phone has its own
  config.one_code_on_show = true;
  start(config, timings);
  auto& first = connect("primero", true, v4(1), vexa_phone::phone_transport_settings(), v4(2));
  auto first_control = open_control(first, "Primero");
  ASSERT_TRUE(first_control);
  ASSERT_TRUE(std::holds_alternative<hm::PairPrompt>(ask(*first_control, pm::PairRequest{}).value()));

  auto& second = connect("segundo", true, v4(1), vexa_phone::phone_transport_settings(), v4(3));
  auto second_control = open_control(second, "Segundo");
  ASSERT_TRUE(second_control);
  ASSERT_TRUE(await(second_control->send(pm::PairRequest{})));
  // Its proof before its code is on show is refused unchecked, and no prompt came before that.
  const auto early = ask(*second_control, spake_message());
  ASSERT_TRUE(early);
  ASSERT_TRUE(std::holds_alternative<hm::PairFailed>(*early)) << early->index();
  EXPECT_EQ(std::get<hm::PairFailed>(*early).reason, wire::PairFailReason::OutOfOrder);
  EXPECT_EQ(events_.count(1), 1U);  // only the first phone's code went before the user

  // The first phone's deadline ends its turn; the second is shown then, and has its own full time.
  closed_by_host(first);
  const auto prompt = await(second_control->next());
  ASSERT_TRUE(prompt);
  EXPECT_TRUE(std::holds_alternative<hm::PairPrompt>(*prompt)) << prompt->index();
  const auto shown = events_.last<he::PairingCode>();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->phone_name, "Segundo");
  std::string typed = shown->code;
  std::erase(typed, ' ');
  const vexa_phone::CodeSource code = vexa_phone::given_code(typed);
  const auto paired = await(second_control->pair_if_needed(second.identity, code, vexa_remote::SystemRandom::get()));
  EXPECT_TRUE(paired) << (paired ? "" : paired.error());
}

TEST_F(PairingBoundsTest, ARequestThePageCannotKeepIsAnsweredTooManyAtOnce) {
  if (!in_namespace({})) return;
  auto config = fixed_config(true);
  start(config);
  // One code on show and 32 waiting, from 9 addresses (4 connections each at most).
  std::vector<std::unique_ptr<vexa_phone::PhoneControl>> waiting;
  for (int i = 0; i < 33; ++i) {
    auto& phone = connect("espera-" + std::to_string(i), true, v4(1), vexa_phone::phone_transport_settings(),
                          v4(2 + i / 4));
    waiting.push_back(open_control(phone, "Espera"));
    ASSERT_TRUE(waiting.back());
    ASSERT_TRUE(await(waiting.back()->send(pm::PairRequest{})));
  }
  ASSERT_TRUE(std::holds_alternative<hm::PairPrompt>(await(waiting.front()->next()).value()));
  auto& extra = connect("sobra", true, v4(1), vexa_phone::phone_transport_settings(), v4(20));
  auto extra_control = open_control(extra, "Sobra");
  ASSERT_TRUE(extra_control);
  const auto answer = ask(*extra_control, pm::PairRequest{});
  ASSERT_TRUE(answer);
  ASSERT_TRUE(std::holds_alternative<hm::PairFailed>(*answer)) << answer->index();
  EXPECT_EQ(std::get<hm::PairFailed>(*answer).reason, wire::PairFailReason::TooMany);
}

}  // namespace
}  // namespace vexa_remote_net::testing
