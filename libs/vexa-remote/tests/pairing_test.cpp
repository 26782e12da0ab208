/*
 * Tests pairing by a short code: drawing a six-digit code without bias from a random source,
 * formatting it for display, the fixed sizes of the protocol constants, and a PairingAttempt that
 * runs a SPAKE2 exchange followed by a MAC confirmation. The Phone helper plays side A with the
 * same identities, so the host's reply can be finished into a key and the phone's MAC computed.
 * The attempt keeps its failure count and pending key across calls, so each test depends on the
 * order in which it calls exchange and confirm. The last test pins confirmation_mac to an
 * HMAC-SHA256 value computed elsewhere.
 */
#include "vexa_remote/pairing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "scripted_random.h"

namespace vexa_remote::pairing {
namespace {

using testing::ScriptedRandom;

// Scripts a 32-bit draw for ScriptedRandom with the lowest byte first.
std::vector<std::uint8_t> little_endian(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

// Views the code's characters as bytes for use as the SPAKE2 password, without copying.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(PairingCodeTest, SixDigitsWithLeadingZerosAndNoBias) {
  struct Case {
    std::vector<std::uint32_t> draws;
    std::string code;
    std::size_t bytes_used;
  };
  // 4294000000 is 4294 times 10^6, so draws at or above it are expected to be redrawn. In the last
  // case two draws are thrown away and 123456789 gives 456789, after 12 bytes. 4293999999 is the
  // largest draw kept.
  for (const Case& c : {Case{{99999}, "099999", 4}, Case{{0}, "000000", 4}, Case{{4293999999U}, "999999", 4},
                        Case{{4294000000U, 4294967295U, 123456789}, "456789", 12}}) {
    std::vector<std::uint8_t> script;
    for (auto draw : c.draws) {
      const auto bytes = little_endian(draw);
      script.insert(script.end(), bytes.begin(), bytes.end());
    }
    ScriptedRandom random(script);
    EXPECT_EQ(new_code(random), c.code);
    EXPECT_EQ(random.drawn(), c.bytes_used);
  }
}

TEST(PairingCodeTest, FixedCodeIsUsedAsItIs) {
  ScriptedRandom random;
  // The given code is expected back even though it is not all digits, and no random bytes are
  // used.
  EXPECT_EQ(new_code(random, std::string("12ab56")), "12ab56");
  EXPECT_EQ(random.drawn(), 0U);
}

TEST(PairingCodeTest, ShownCodeSplitsAfterThree) {
  EXPECT_EQ(shown_code("099999"), "099 999");
  EXPECT_EQ(shown_code("123456"), "123 456");
}

TEST(PairingConstantsTest, LengthsAreThoseThePhoneExpects) {
  EXPECT_EQ(kExporterLabel.size(), 28U);
  EXPECT_EQ(kPhoneIdentity.size(), 18U);
  EXPECT_EQ(kHostIdentity.size(), 16U);
  EXPECT_EQ(kMacLabel.size(), 20U);
  // The MAC label counts its trailing NUL byte in its size.
  EXPECT_EQ(kMacLabel.back(), '\0');
  EXPECT_EQ(kPhoneRole.size(), 6U);
  EXPECT_EQ(kHostRole.size(), 4U);
}

// The phone's side of one exchange, as the test phone runs it.
struct Phone {
  explicit Phone(std::string_view code)
      : state(spake2::Spake2::start(spake2::Side::A, bytes_of(code), kPhoneIdentity, kHostIdentity,
                                    SystemRandom::get())) {}
  std::vector<std::uint8_t> message() const { return {state.message().begin(), state.message().end()}; }
  spake2::Spake2 state;
};

Transcript sample_transcript() {
  Transcript t{};
  // Fills the transcript with i * 7, wrapping at 256, so that every position differs and one
  // changed byte changes the MAC.
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(i * 7);
  return t;
}

class PairingAttemptTest : public ::testing::Test {
 protected:
  // One exchange and one confirmation with `phone_code`; the result of the confirmation.
  std::expected<Mac, PairFailReason> round(std::string_view phone_code) {
    // A fresh Phone for each round, so each exchange starts from a new SPAKE2 message.
    Phone phone(phone_code);
    auto host_message = pairing_exchange(attempt_, phone.message(), transcript_, SystemRandom::get());
    // A refused exchange ends the round before confirmation, which is how a locked attempt reports
    // TooMany.
    if (!host_message) return std::unexpected(host_message.error());
    // Assumes the host reply finishes cleanly. The key is kept so the test can check the host's
    // MAC.
    phone_key_ = *phone.state.finish(*host_message);
    return pairing_confirm(attempt_, confirmation_mac(phone_key_, kPhoneRole, transcript_));
  }

  PairingAttempt attempt_{.code = "314159"};
  Transcript transcript_ = sample_transcript();
  spake2::Key phone_key_{};
};

TEST_F(PairingAttemptTest, RightCodeConfirmsBothWays) {
  const auto host_mac = round("314159");
  ASSERT_TRUE(host_mac);
  EXPECT_EQ(*host_mac, confirmation_mac(phone_key_, kHostRole, transcript_));
  // After a successful confirmation the attempt holds no key, so the key confirms only once.
  EXPECT_FALSE(attempt_.key);
  EXPECT_EQ(attempt_.failures, 0);
}

TEST_F(PairingAttemptTest, WrongCodeFailsConfirmationAndLocksOnTheThird) {
  EXPECT_EQ(round("314158").error(), PairFailReason::Counted);
  EXPECT_EQ(round("000000").error(), PairFailReason::Counted);
  // The third failure reports TooMany rather than Counted. A further refusal leaves the count at
  // 3.
  EXPECT_EQ(round("999999").error(), PairFailReason::TooMany);
  // Locked: even the right code gets no exchange now.
  EXPECT_EQ(round("314159").error(), PairFailReason::TooMany);
  EXPECT_EQ(attempt_.failures, 3);
}

TEST_F(PairingAttemptTest, ConfirmWithoutKeyIsOutOfOrder) {
  // Confirming before any exchange is refused but does not count as a failure.
  EXPECT_EQ(pairing_confirm(attempt_, Mac{}).error(), PairFailReason::OutOfOrder);
  Phone phone("314159");
  ASSERT_TRUE(pairing_exchange(attempt_, phone.message(), transcript_, SystemRandom::get()));
  // A wrong MAC counts and uses up the key, so the repeated confirm finds no key.
  EXPECT_EQ(pairing_confirm(attempt_, Mac{}).error(), PairFailReason::Counted);
  EXPECT_EQ(pairing_confirm(attempt_, Mac{}).error(), PairFailReason::OutOfOrder);
  EXPECT_EQ(attempt_.failures, 1);
}

TEST_F(PairingAttemptTest, MalformedPhoneMessagesCountAsFailures) {
  Phone phone("314159");
  auto short_one = phone.message();
  short_one.pop_back();
  auto long_one = phone.message();
  long_one.push_back(0);
  auto side_b = phone.message();
  // Only the first byte is changed, so length is not what makes this message fail.
  side_b[0] = 0x42;
  for (const auto& message : {short_one, long_one, side_b}) {
    EXPECT_EQ(pairing_exchange(attempt_, message, transcript_, SystemRandom::get()).error(), PairFailReason::Counted);
  }
  EXPECT_EQ(attempt_.failures, 3);
  EXPECT_EQ(pairing_exchange(attempt_, phone.message(), transcript_, SystemRandom::get()).error(),
            PairFailReason::TooMany);
}

TEST_F(PairingAttemptTest, RefusedExchangeKeepsEarlierKeyWhichStillConfirmsOnce) {
  Phone phone("314159");
  const auto host_message = pairing_exchange(attempt_, phone.message(), transcript_, SystemRandom::get());
  ASSERT_TRUE(host_message);
  const auto key = *phone.state.finish(*host_message);
  for (int i = 0; i < 3; ++i) {
    // Three refused exchanges lock the attempt but leave the key from the earlier good exchange in
    // place.
    EXPECT_FALSE(pairing_exchange(attempt_, std::vector<std::uint8_t>(33, 0x41), transcript_, SystemRandom::get()));
  }
  // Locked against exchanges, but the key made before the lock still confirms.
  EXPECT_TRUE(pairing_confirm(attempt_, confirmation_mac(key, kPhoneRole, transcript_)));
}

TEST_F(PairingAttemptTest, MacBindsTheTranscript) {
  Phone phone("314159");
  const auto host_message = pairing_exchange(attempt_, phone.message(), transcript_, SystemRandom::get());
  ASSERT_TRUE(host_message);
  const auto key = *phone.state.finish(*host_message);
  Transcript other = transcript_;
  // Flipping one bit makes the phone's MAC cover a different transcript, so confirmation fails and
  // counts.
  other[40] ^= 1;  // another phone certificate
  EXPECT_EQ(pairing_confirm(attempt_, confirmation_mac(key, kPhoneRole, other)).error(), PairFailReason::Counted);
}

TEST(ConfirmationMacTest, IsHmacOverLabelRoleAndTranscript) {
  // Computed independently: hmac.new(bytes(range(32)), b"vexaro-desk confirm\0" + b"host" + bytes(96), sha256)
  std::array<std::uint8_t, 32> key{};
  // The key bytes are 0 to 31, matching the independent computation above.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  const Mac mac = confirmation_mac(key, kHostRole, Transcript{});
  std::string hex;
  for (auto b : mac) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(hex, "265cecde2fbbea62e5e6a8cd2965b1b3fedf782dd962194b51beae9cfc11419f");
}

}  // namespace
}  // namespace vexa_remote::pairing
