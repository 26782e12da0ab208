#include "vexa_remote_net/pairing_loop.h"

#include <variant>

#include <gtest/gtest.h>

#include "memory_pipe.h"
#include "memory_stream.h"
#include "vexa/base/temp_dir.h"
#include "vexa_phone/pairing_client.h"
#include "vexa_remote/wire_control.h"

namespace vexa_remote_net {
namespace {

namespace wire = vexa_remote::wire;
namespace pairing = vexa_remote::pairing;
namespace pm = wire::phone_message;
namespace hm = wire::host_message;
using wire::PairFailReason;

// The events as the host's owner would see them, in order.
class RecordingEvents final : public PairingEvents {
 public:
  void pairing_code(std::uint64_t pairing, const std::string& phone_name, const std::string& shown_code) override {
    log.push_back("code " + phone_name + " " + shown_code);
    codes.push_back(shown_code.substr(0, 3) + shown_code.substr(4));
    pairings.push_back(pairing);
  }
  void paired(std::uint64_t pairing, const std::string& phone_name) override {
    log.push_back("paired " + phone_name);
    pairings.push_back(pairing);
  }
  void pairing_failed(std::uint64_t pairing) override {
    log.push_back("failed");
    pairings.push_back(pairing);
  }
  void error(const std::string& text) override { log.push_back("error " + text); }

  std::vector<std::string> log;
  std::vector<std::string> codes;  // as typed on the phone
  std::vector<std::uint64_t> pairings;  // which pairing each report came from
};

Fingerprint bytes_from(std::uint8_t seed) {
  Fingerprint fp{};
  for (std::size_t i = 0; i < fp.size(); ++i) fp[i] = static_cast<std::uint8_t>(seed * 3 + i);
  return fp;
}

class PairingLoopTest : public ::testing::Test {
 protected:
  PairingLoopTest()
      : peers_(HostPeers::open(folder_.path(), clock_)),
        context_{*peers_, events_, guard_, vexa_remote::SystemRandom::get(), std::nullopt},
        transcript_(pairing_transcript(std::vector<std::uint8_t>(32, 0xEE), bytes_from(1), bytes_from(2))) {}

  // Runs the host loop over scripted phone messages (then the end of the stream); the host's
  // answers in order.
  std::vector<wire::HostMessage> script(const std::vector<wire::PhoneMessage>& phone,
                                        PairingOutcome expected = PairingOutcome::Ended) {
    return script_from(peer_, phone, expected);
  }
  std::vector<wire::HostMessage> script_from(const SocketAddress& peer, const std::vector<wire::PhoneMessage>& phone,
                                             PairingOutcome expected = PairingOutcome::Ended) {
    std::vector<std::uint8_t> bytes;
    for (const auto& message : phone) {
      const auto frame = wire::frame_phone_message(message);
      bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    testing::MemoryRecvStream in(bytes);
    testing::MemorySendStream out;
    const PairingOutcome outcome = testing::run(run_pairing(in, out, "Pixel", transcript_, context_, peer));
    EXPECT_EQ(outcome, expected);
    std::vector<wire::HostMessage> answers;
    for (const auto& write : out.writes()) {
      auto message = wire::decode_host_message(std::span(write).subspan(4));
      EXPECT_TRUE(message);
      answers.push_back(*message);
    }
    return answers;
  }

  // Host loop and test phone over in-memory pipes. The phone binds its proof to `phone_transcript`
  // (the host's when none) and types what `codes` gives.
  std::pair<PairingOutcome, vexa::Result<vexa_phone::PairingReport>> pair(
      const vexa_phone::CodeSource& codes, std::optional<pairing::Transcript> phone_transcript = std::nullopt,
      const vexa_phone::PairingOptions& options = {}) {
    asio::io_context io;
    testing::MemoryPipe to_host(io);
    testing::MemoryPipe to_phone(io);
    auto host_in = to_host.reader();
    auto host_out = to_phone.writer();
    auto phone_in = to_phone.reader();
    auto phone_out = to_host.writer();
    std::optional<PairingOutcome> outcome;
    std::optional<vexa::Result<vexa_phone::PairingReport>> report;
    const auto rethrow = [](const std::exception_ptr& error) {
      if (error) std::rethrow_exception(error);
    };
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      outcome = co_await run_pairing(host_in, host_out, "Pixel", transcript_, context_, peer_);
      to_phone.finish();
    }, rethrow);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      report = co_await vexa_phone::pair_with_host(phone_in, phone_out, phone_transcript.value_or(transcript_), codes,
                                                   vexa_remote::SystemRandom::get(), options);
      to_host.finish();
    }, rethrow);
    io.run();
    return {outcome.value(), report.value()};
  }

  // Types `typed` first, then the code the PC shows.
  vexa_phone::CodeSource typing(std::vector<std::string> typed = {}) {
    return [this, typed, next = std::size_t{0}]() mutable -> asio::awaitable<std::optional<std::string>> {
      if (next < typed.size()) co_return typed[next++];
      if (events_.codes.empty()) co_return std::nullopt;
      co_return events_.codes.back();
    };
  }

  vexa::testing::TempDir folder_{"vexa-remote-net"};
  vexa::ManualClock clock_{vexa::WallTime{} + std::chrono::seconds(1700000000)};
  std::shared_ptr<HostPeers> peers_;
  RecordingEvents events_;
  PairingGuard guard_{clock_};
  PairingContext context_;
  pairing::Transcript transcript_;
  // An address value only; nothing is sent to it.
  SocketAddress peer_ = *SocketAddress::parse("192.0.2.7", 50000);
};

template <class T>
bool is(const wire::HostMessage& message) {
  return std::holds_alternative<T>(message);
}

PairFailReason reason(const wire::HostMessage& message) { return std::get<hm::PairFailed>(message).reason; }

TEST_F(PairingLoopTest, PhonePairsWithTheCodeThePcShowsAndIsStored) {
  const auto [outcome, report] = pair(typing());
  EXPECT_EQ(outcome, PairingOutcome::Paired);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->wrong_codes, 0);
  ASSERT_EQ(events_.log.size(), 3U);
  EXPECT_EQ(events_.log[0], "code Pixel " + events_.codes[0].substr(0, 3) + " " + events_.codes[0].substr(3));
  EXPECT_EQ(events_.log[1], "paired Pixel");
  EXPECT_EQ(events_.log[2], "failed");
  EXPECT_TRUE(peers_->is_paired(bytes_from(1)));
  // Every report names the one pairing it came from; the next pairing has its own number.
  EXPECT_EQ(events_.pairings, std::vector<std::uint64_t>(3, events_.pairings[0]));
  (void)script({pm::End{}});
  EXPECT_GT(events_.pairings.back(), events_.pairings[0]);
  const auto stored = phones::read_phones(folder_.path() / "phones.json").peers;
  ASSERT_EQ(stored.size(), 1U);
  // With the address it paired from, whose handshakes are then never charged to its /64.
  EXPECT_EQ(stored[0], (phones::Peer{.fp = hex_prefix(bytes_from(1), 32), .name = "Pixel", .addrs = {"192.0.2.7"},
                                     .os = "", .last_seen = 1700000000}));
  EXPECT_TRUE(peers_->knows_address(*SocketAddress::parse("::ffff:192.0.2.7", 1)));
  EXPECT_FALSE(peers_->knows_address(*SocketAddress::parse("192.0.2.8", 50000)));
}

TEST_F(PairingLoopTest, WrongCodeFailsConfirmationAndTheRightOneThenPairs) {
  const auto [outcome, report] = pair(typing({"000000"}));
  EXPECT_EQ(outcome, PairingOutcome::Paired);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->wrong_codes, 1);
}

TEST_F(PairingLoopTest, ProofsBoundToAnotherTranscriptNeverPair) {
  // The phone saw another host certificate (a machine in the middle, say): the right code is not
  // enough, and the third refused proof locks the attempt.
  pairing::Transcript other = transcript_;
  other[70] ^= 1;
  int asked = 0;
  const auto [outcome, report] = pair(
      [&]() -> asio::awaitable<std::optional<std::string>> {
        ++asked;
        co_return events_.codes.back();
      },
      other);
  EXPECT_EQ(outcome, PairingOutcome::Ended);
  ASSERT_FALSE(report);
  EXPECT_EQ(asked, 3);
  EXPECT_FALSE(peers_->is_paired(bytes_from(1)));
}

// A wrong code one of the shown code's digits off: never the right one.
std::string off_by_one(const std::string& code) {
  std::string wrong = code;
  wrong.back() = static_cast<char>('0' + (wrong.back() - '0' + 1) % 10);
  return wrong;
}

using Kind = vexa_phone::PairingNote::Kind;

// The phone hears what the host made of each wrong code; the third locks the code, and a phone that
// asks for a new one is shown one and pairs with it.
TEST_F(PairingLoopTest, TheTriesLeftComeFromTheHostsAnswersAndALockedCodeGivesWayToANewOne) {
  std::vector<std::pair<Kind, int>> notes;
  std::vector<std::string> typed;
  const vexa_phone::PairingOptions options{
      .new_code_when_locked = true,
      .notes = [&](const vexa_phone::PairingNote& note) { notes.emplace_back(note.kind, note.tries_left); }};
  const auto [outcome, report] = pair(
      [&]() -> asio::awaitable<std::optional<std::string>> {
        const std::string shown = events_.codes.back();
        typed.push_back(typed.size() < 3 ? off_by_one(shown) : shown);
        co_return typed.back();
      },
      std::nullopt, options);
  EXPECT_EQ(outcome, PairingOutcome::Paired);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->wrong_codes, 3);
  EXPECT_EQ(notes, (std::vector<std::pair<Kind, int>>{
                       {Kind::WrongCode, 2}, {Kind::WrongCode, 1}, {Kind::CodeLocked, 0}, {Kind::NewCode, 0}}));
  // The code that paired is the second one the host showed.
  ASSERT_EQ(events_.codes.size(), 2U);
  EXPECT_EQ(typed.back(), events_.codes[1]);
}

// A refusal while the code still has tries is the address's limit: a new code would not lift it,
// so the phone says so and asks for none.
TEST_F(PairingLoopTest, ARefusalWhileTheCodeHasTriesLeftEndsThePairingWithoutANewCode) {
  // Another connection from this address has had nine wrong proofs checked.
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(guard_.admit_proof(peer_));
  std::vector<std::pair<Kind, int>> notes;
  int asked = 0;
  const vexa_phone::PairingOptions options{
      .new_code_when_locked = true,
      .notes = [&](const vexa_phone::PairingNote& note) { notes.emplace_back(note.kind, note.tries_left); }};
  const auto [outcome, report] = pair(
      [&]() -> asio::awaitable<std::optional<std::string>> {
        ++asked;
        co_return off_by_one(events_.codes.back());
      },
      std::nullopt, options);
  EXPECT_EQ(outcome, PairingOutcome::Ended);
  ASSERT_FALSE(report);
  EXPECT_NE(report.error().find("the PC takes no more codes from this address for now"), std::string::npos)
      << report.error();
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(notes, (std::vector<std::pair<Kind, int>>{{Kind::WrongCode, 2}}));
  EXPECT_EQ(events_.codes.size(), 1U);
}

TEST_F(PairingLoopTest, OutOfOrderMessagesKeepTheConnection) {
  const auto answers = script({pm::PairSpake{std::vector<std::uint8_t>(33, 0x41)}, pm::PairConfirm{}, pm::End{}});
  ASSERT_EQ(answers.size(), 2U);
  EXPECT_EQ(reason(answers[0]), PairFailReason::OutOfOrder);
  EXPECT_EQ(reason(answers[1]), PairFailReason::OutOfOrder);
  EXPECT_EQ(events_.log, (std::vector<std::string>{"failed"}));
}

TEST_F(PairingLoopTest, ThreeWrongConfirmationsLockUntilANewRequest) {
  context_.fixed_code = std::nullopt;
  const vexa_remote::spake2::Spake2 phone = vexa_remote::spake2::Spake2::start(
      vexa_remote::spake2::Side::A, std::vector<std::uint8_t>{'1'}, pairing::kPhoneIdentity, pairing::kHostIdentity,
      vexa_remote::SystemRandom::get());
  const pm::PairSpake spake{std::vector<std::uint8_t>(phone.message().begin(), phone.message().end())};
  const auto answers = script({pm::PairRequest{}, spake, pm::PairConfirm{}, pm::PairConfirm{}, spake, pm::PairConfirm{},
                               spake, pm::PairConfirm{}, spake, pm::PairRequest{}, pm::PairRequest{}});
  ASSERT_EQ(answers.size(), 11U);
  EXPECT_TRUE(is<hm::PairPrompt>(answers[0]));
  EXPECT_TRUE(is<hm::PairSpake>(answers[1]));
  EXPECT_EQ(std::get<hm::PairSpake>(answers[1]).message.size(), 33U);
  EXPECT_EQ(reason(answers[2]), PairFailReason::Counted);
  EXPECT_EQ(reason(answers[3]), PairFailReason::OutOfOrder);  // the key was used up
  EXPECT_EQ(reason(answers[5]), PairFailReason::Counted);
  EXPECT_EQ(reason(answers[7]), PairFailReason::TooMany);
  EXPECT_EQ(reason(answers[8]), PairFailReason::TooMany);  // locked against exchanges
  EXPECT_TRUE(is<hm::PairPrompt>(answers[9]));
  EXPECT_TRUE(is<hm::PairPrompt>(answers[10]));
  // The locked attempt gave way to a new code, which a repeated request shows again.
  ASSERT_EQ(events_.codes.size(), 3U);
  EXPECT_EQ(events_.codes[1], events_.codes[2]);
  EXPECT_EQ(events_.log.back(), "failed");
}

TEST_F(PairingLoopTest, MalformedSpakeMessagesCount) {
  context_.fixed_code = "123456";
  std::vector<std::uint8_t> side_b(33, 0x42);
  const auto answers = script({pm::PairRequest{}, pm::PairSpake{std::vector<std::uint8_t>(32, 0x41)},
                               pm::PairSpake{std::vector<std::uint8_t>(34, 0x41)}, pm::PairSpake{side_b},
                               pm::PairSpake{side_b}});
  ASSERT_EQ(answers.size(), 5U);
  EXPECT_EQ(reason(answers[1]), PairFailReason::Counted);
  EXPECT_EQ(reason(answers[2]), PairFailReason::Counted);
  EXPECT_EQ(reason(answers[3]), PairFailReason::Counted);
  EXPECT_EQ(reason(answers[4]), PairFailReason::TooMany);
  EXPECT_EQ(events_.log, (std::vector<std::string>{"code Pixel 123 456", "failed"}));
}

TEST_F(PairingLoopTest, AnyOtherMessageIsRefusedAndEndsThePairing) {
  // The loop answers nothing itself: the caller sends Refuse {1} and waits until it arrived.
  for (const wire::PhoneMessage& other : {wire::PhoneMessage{pm::Ping{7}}, wire::PhoneMessage{pm::Hello{}},
                                          wire::PhoneMessage{pm::Start{}}}) {
    events_.log.clear();
    const auto answers = script({pm::PairRequest{}, other, pm::PairRequest{}}, PairingOutcome::Refused);
    ASSERT_EQ(answers.size(), 1U);
    EXPECT_TRUE(is<hm::PairPrompt>(answers[0]));
    EXPECT_EQ(events_.log.back(), "failed");
    EXPECT_EQ(events_.log.size(), 2U);
  }
}

TEST_F(PairingLoopTest, FailedSendEndsThePairing) {
  const auto frame = wire::frame_phone_message(pm::PairRequest{});
  testing::MemoryRecvStream in(std::vector<std::uint8_t>(frame.begin(), frame.end()));
  testing::MemorySendStream out("flujo detenido");
  EXPECT_EQ(testing::run(run_pairing(in, out, "Pixel", transcript_, context_, peer_)), PairingOutcome::Ended);
  ASSERT_EQ(events_.log.size(), 2U);
  EXPECT_EQ(events_.log[1], "failed");
}

TEST_F(PairingLoopTest, SaveFailureIsReportedButThePairingSucceeds) {
  std::filesystem::create_directories(folder_.path() / "phones.json" / "inside");
  const auto [outcome, report] = pair(typing());
  EXPECT_EQ(outcome, PairingOutcome::Paired);
  ASSERT_TRUE(report) << report.error();
  ASSERT_EQ(events_.log.size(), 4U);
  EXPECT_TRUE(events_.log[1].starts_with("error no se pudo guardar el emparejado: ")) << events_.log[1];
  EXPECT_EQ(events_.log[2], "paired Pixel");
  EXPECT_EQ(events_.log[3], "failed");
  EXPECT_TRUE(peers_->is_paired(bytes_from(1)));
}

TEST_F(PairingLoopTest, WrongProofsAreLimitedPerAddressWhenChecked) {
  context_.fixed_code = "123456";
  const auto wrong = [] {
    const auto phone = vexa_remote::spake2::Spake2::start(vexa_remote::spake2::Side::A,
                                                          std::vector<std::uint8_t>{'9'}, pairing::kPhoneIdentity,
                                                          pairing::kHostIdentity, vexa_remote::SystemRandom::get());
    return pm::PairSpake{std::vector<std::uint8_t>(phone.message().begin(), phone.message().end())};
  };
  // Twelve wrong proofs from one address, over new requests (each attempt locks after three).
  std::vector<wire::PhoneMessage> messages;
  for (int i = 0; i < 12; ++i) {
    if (i % 3 == 0) messages.push_back(pm::PairRequest{});
    messages.push_back(wrong());
    messages.push_back(pm::PairConfirm{});
  }
  auto answers = script(messages);
  ASSERT_EQ(answers.size(), messages.size());
  std::vector<PairFailReason> exchanges, proofs;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (!is<hm::PairFailed>(answers[i])) continue;
    (std::holds_alternative<pm::PairConfirm>(messages[i]) ? proofs : exchanges).push_back(reason(answers[i]));
  }
  // Ten proofs checked (0, 0, 1 per attempt); then the exchanges are refused, so no key is left to
  // confirm.
  using enum PairFailReason;
  EXPECT_EQ(proofs, (std::vector{Counted, Counted, TooMany, Counted, Counted, TooMany, Counted, Counted, TooMany,
                                 Counted, OutOfOrder, OutOfOrder}));
  EXPECT_EQ(exchanges, (std::vector{TooMany, TooMany}));

  // A fresh connection from the same address is shown no code until the proofs age out, so it has
  // nothing to exchange with.
  clock_.advance(std::chrono::seconds(100));
  const std::size_t codes = events_.codes.size();
  answers = script({pm::PairRequest{}, wrong()});
  EXPECT_EQ(reason(answers[0]), PairFailReason::TooMany);
  EXPECT_EQ(reason(answers[1]), PairFailReason::OutOfOrder);
  EXPECT_EQ(events_.codes.size(), codes);
  // Another address is not touched by the first one's guesses.
  const auto other = *SocketAddress::parse("2001:db8:1:2::9", 50000);
  answers = script_from(other, {pm::PairRequest{}, wrong(), pm::PairConfirm{}});
  EXPECT_TRUE(is<hm::PairSpake>(answers[1]));
  EXPECT_EQ(reason(answers[2]), PairFailReason::Counted);
  // Within the pairing deadline of the last guess, the budget is whole again.
  clock_.advance(PairingGuard::kWindow - std::chrono::seconds(100));
  answers = script({pm::PairRequest{}, wrong(), pm::PairConfirm{}});
  EXPECT_TRUE(is<hm::PairSpake>(answers[1]));
  EXPECT_EQ(reason(answers[2]), PairFailReason::Counted);
}

TEST(PairingGuardTest, AddressesCountByThemselvesAndIpv6OnesAlsoByTheirSlash64) {
  const auto keys = [](const char* ip) { return PairingGuard::keys_of(*SocketAddress::parse(ip, 1)); };
  EXPECT_EQ(keys("192.0.2.7").address, keys("::ffff:192.0.2.7").address);  // one peer on a dual-stack socket
  EXPECT_FALSE(keys("192.0.2.7").prefix);
  EXPECT_NE(keys("192.0.2.7").address, keys("192.0.2.8").address);
  EXPECT_NE(keys("2001:db8:1:2::9").address, keys("2001:db8:1:2:ffff::1").address);
  EXPECT_EQ(keys("2001:db8:1:2::9").prefix, keys("2001:db8:1:2:ffff::1").prefix);  // one /64
  EXPECT_NE(keys("2001:db8:1:2::9").prefix, keys("2001:db8:1:3::9").prefix);
  EXPECT_NE(keys("::1").address, keys("127.0.0.1").address);
}

TEST(PairingGuardTest, EachIpv6DeviceSpendsItsOwnBudgetAndOnlyAShareOfItsSlash64) {
  struct Case {
    const char* what;
    std::size_t budget;
    bool (PairingGuard::*use)(const SocketAddress&);
  };
  const Case cases[] = {
      {"wrong proofs", PairingGuard::kProofBudget, &PairingGuard::admit_proof},
      {"exchanges", PairingGuard::kExchangeBudget, &PairingGuard::admit_exchange},
      {"codes shown", PairingGuard::kPromptBudget, &PairingGuard::admit_prompt},
  };
  const auto address = [](const std::string& ip) { return *SocketAddress::parse(ip, 1); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vexa::ManualClock clock;
    PairingGuard guard(clock);
    const auto spend = [&](const std::string& ip) {
      std::size_t used = 0;
      while (used <= c.budget && (guard.*c.use)(address(ip))) ++used;
      return used;
    };
    // Devices of one /64 each have their whole budget, until the /64's shared part is spent; its
    // reserve then goes one use each to addresses that have used none.
    constexpr std::size_t kShared = PairingGuard::kPrefixShare - PairingGuard::kPrefixReserve;
    for (std::size_t device = 1; device <= kShared; ++device)
      EXPECT_EQ(spend("2001:db8:1:2::" + std::to_string(device)), c.budget) << device;
    EXPECT_EQ(spend("2001:db8:1:2::1"), 0U);
    for (std::size_t fresh = 0; fresh < PairingGuard::kPrefixReserve * c.budget; ++fresh)
      EXPECT_EQ(spend("2001:db8:1:2::a" + std::to_string(fresh)), 1U) << fresh;
    EXPECT_EQ(spend("2001:db8:1:2::ff"), 0U);
    EXPECT_EQ(spend("2001:db8:1:3::1"), c.budget);  // another /64
    EXPECT_EQ(spend("192.0.2.7"), c.budget);
    clock.advance(PairingGuard::kWindow);
    EXPECT_EQ(spend("2001:db8:1:2::ff"), c.budget);
  }
}

TEST(PairingGuardTest, TheHostWideBoundIsReportedOnceWhenItsLastWrongProofFails) {
  vexa::ManualClock clock;
  int reports = 0;
  int held = 0;
  PairingGuard guard(clock, [&] { ++reports; }, [&](vexa::WallTime) { ++held; });
  const auto address = [](std::size_t n) { return *SocketAddress::parse("192.0.2." + std::to_string(n), 1); };
  constexpr std::size_t kAddresses = PairingGuard::kHostWrongCodes / PairingGuard::kProofBudget;
  for (std::size_t n = 1; n <= kAddresses; ++n) {
    for (std::size_t i = 0; i < PairingGuard::kProofBudget; ++i) {
      ASSERT_EQ(reports, 0);
      ASSERT_TRUE(guard.admit_proof(address(n)));
      guard.proof_failed();
    }
  }
  EXPECT_EQ(reports, 1);
  guard.proof_failed();
  EXPECT_EQ(reports, 1) << "once";
  // The pause says it all: an address whose own wrong codes are spent is not reported beside it.
  EXPECT_FALSE(guard.may_prompt(address(1)));
  EXPECT_EQ(held, 0);
  // Nothing more for anyone, whatever time passes, until a person acts.
  clock.advance(PairingGuard::kWindow * 10);
  const auto fresh = address(200);
  EXPECT_FALSE(guard.may_prompt(fresh));
  EXPECT_FALSE(guard.admit_prompt(fresh));
  EXPECT_FALSE(guard.admit_exchange(fresh));
  EXPECT_FALSE(guard.admit_proof(fresh));
}

// The person ends the pause: the host-wide count starts afresh and a later pause is reported
// again, while an address that spent its own wrong codes stays refused for its window.
TEST(PairingGuardTest, EndingThePauseStartsTheHostWideCountAfreshAndLeavesTheAddressesTheirBudgets) {
  vexa::ManualClock clock;
  int reports = 0;
  PairingGuard guard(clock, [&] { ++reports; });
  const auto address = [](std::size_t n) { return *SocketAddress::parse("192.0.2." + std::to_string(n), 1); };
  constexpr std::size_t kAddresses = PairingGuard::kHostWrongCodes / PairingGuard::kProofBudget;
  const auto spend_bound = [&](std::size_t first) {
    for (std::size_t n = first; n < first + kAddresses; ++n) {
      for (std::size_t i = 0; i < PairingGuard::kProofBudget; ++i) {
        ASSERT_TRUE(guard.admit_proof(address(n)));
        guard.proof_failed();
      }
    }
  };
  spend_bound(1);
  ASSERT_TRUE(guard.paused());
  EXPECT_TRUE(guard.end_pause());
  EXPECT_FALSE(guard.paused());
  EXPECT_TRUE(guard.may_prompt(address(200)));
  EXPECT_FALSE(guard.admit_proof(address(1))) << "its own budget is not given back";

  spend_bound(1 + kAddresses);
  EXPECT_EQ(reports, 2);
  EXPECT_TRUE(guard.end_pause());
  EXPECT_FALSE(guard.end_pause()) << "no pause left to end";
}

TEST(PairingGuardTest, ARefusedRequestReportsItsNetworkHeldOnlyWhileEveryNewPhoneThereIsRefused) {
  using namespace std::chrono_literals;
  constexpr auto kWindow = PairingGuard::kWindow;
  vexa::ManualClock clock;
  std::vector<vexa::WallTime> held;
  PairingGuard guard(clock, {}, [&](vexa::WallTime until) { held.push_back(until); });
  const auto at = [](const std::string& ip) { return *SocketAddress::parse(ip, 1); };
  const auto spend = [&](const std::string& ip) {
    while (guard.admit_proof(at(ip))) {}
  };
  const vexa::WallTime start = clock.wall_now();

  // An IPv4 address is its own network: with its wrong codes spent it gets no code, and that is
  // reported once.
  spend("192.0.2.7");
  EXPECT_FALSE(guard.may_prompt(at("192.0.2.7")));
  EXPECT_FALSE(guard.admit_prompt(at("192.0.2.7")));
  EXPECT_EQ(held, std::vector{start + kWindow});

  // IPv6 devices that spent their own leave their /64 open to a new device: nothing to report.
  clock.advance(1s);
  constexpr std::size_t kShared = PairingGuard::kPrefixShare - PairingGuard::kPrefixReserve;
  for (std::size_t device = 1; device <= kShared; ++device) spend("2001:db8:1:2::" + std::to_string(device));
  EXPECT_FALSE(guard.may_prompt(at("2001:db8:1:2::1")));
  EXPECT_TRUE(guard.may_prompt(at("2001:db8:1:2::ff")));
  EXPECT_EQ(held.size(), 1U);
  // With its reserve spent too, one use by each fresh address, the /64 refuses every new device.
  for (std::size_t fresh = 0; fresh < PairingGuard::kPrefixReserve * PairingGuard::kProofBudget; ++fresh)
    ASSERT_TRUE(guard.admit_proof(at("2001:db8:1:2::a" + std::to_string(fresh))));
  EXPECT_FALSE(guard.may_prompt(at("2001:db8:1:2::ff")));
  EXPECT_EQ(held, (std::vector{start + kWindow, start + 1s + kWindow}));
  // Until that time the same refusal has nothing new to report; then the /64 has room again.
  clock.advance(kWindow - 1ms);
  EXPECT_FALSE(guard.may_prompt(at("2001:db8:1:2::ff")));
  EXPECT_EQ(held.size(), 2U);
  clock.advance(1ms);
  EXPECT_TRUE(guard.may_prompt(at("2001:db8:1:2::ff")));
}

TEST(PairingGuardTest, ARequestThatOnlyWaitsSpendsNoCode) {
  vexa::ManualClock clock;
  PairingGuard guard(clock);
  const auto here = *SocketAddress::parse("2001:db8:1:2::1", 1);
  for (std::size_t i = 0; i < 10 * PairingGuard::kPromptBudget; ++i) ASSERT_TRUE(guard.may_prompt(here));
  std::size_t shown = 0;
  while (shown <= PairingGuard::kPromptBudget && guard.admit_prompt(here)) ++shown;
  EXPECT_EQ(shown, PairingGuard::kPromptBudget);
  EXPECT_FALSE(guard.may_prompt(here));
}

TEST(PairingGuardTest, OpenAttemptsPerAddressAreBoundedAndGivenBack) {
  vexa::ManualClock clock;
  PairingGuard guard(clock);
  const auto here = *SocketAddress::parse("192.0.2.7", 1);
  const auto there = *SocketAddress::parse("192.0.2.8", 1);
  std::vector<PairingGuard::Slot> held;
  for (std::size_t i = 0; i < PairingGuard::kOpenAttempts; ++i) {
    auto slot = guard.open_attempt(here);
    ASSERT_TRUE(slot);
    held.push_back(std::move(*slot));
  }
  EXPECT_FALSE(guard.open_attempt(here));
  EXPECT_TRUE(guard.open_attempt(there));
  held.pop_back();
  EXPECT_TRUE(guard.open_attempt(here));

  // An IPv6 /64 holds its devices' open attempts up to its own share.
  held.clear();
  for (std::size_t device = 1; device <= PairingGuard::kPrefixShare; ++device) {
    const auto ip = *SocketAddress::parse("2001:db8:1:2::" + std::to_string(device), 1);
    for (std::size_t i = 0; i < PairingGuard::kOpenAttempts; ++i) {
      auto slot = guard.open_attempt(ip);
      ASSERT_TRUE(slot) << device;
      held.push_back(std::move(*slot));
    }
  }
  EXPECT_FALSE(guard.open_attempt(*SocketAddress::parse("2001:db8:1:2::ff", 1)));
  EXPECT_TRUE(guard.open_attempt(*SocketAddress::parse("2001:db8:1:3::1", 1)));
  held.pop_back();
  EXPECT_TRUE(guard.open_attempt(*SocketAddress::parse("2001:db8:1:2::ff", 1)));
}

}  // namespace
}  // namespace vexa_remote_net
