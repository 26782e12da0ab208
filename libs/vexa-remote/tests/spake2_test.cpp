/*
 * Checks the SPAKE2 exchange against fixed vectors and against an outside implementation.
 * Fixed-scalar starts give messages and keys that can be compared byte for byte. Random starts
 * check what must hold for any scalar: wrong passwords disagree, and malformed peer messages are
 * refused. The last test pipes our message to a Python process playing the other role and compares
 * its key with ours. All bytes move through the hex helpers below.
 */
#include "vexa_remote/spake2.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vexa_remote/pairing.h"
#include "vexa_remote/random_source.h"

namespace vexa_remote::spake2 {
namespace {

// Reads two hex digits per step and ignores an odd trailing digit. std::stoi throws if a pair is
// not hex, which fails the test.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Copies the decoded bytes into a zeroed array, so a shorter string leaves zeros at the end.
template <std::size_t N>
std::array<std::uint8_t, N> array_from_hex(std::string_view hex) {
  const auto bytes = from_hex(hex);
  std::array<std::uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// The span points into the string's own storage. It stays valid only as long as the text does; the
// literals used here last for the whole run.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// python-spake2's compatibility vectors: its deterministic generators give these scalars.
constexpr std::string_view kScalarA = "25184061a70b1142f1a9f043a52cf7033dc308b5a0a32e42b003ecd59c2ac605";
constexpr std::string_view kScalarB = "9fb5e845084e0cbe27ac8b4d3af139b33f3f8a047d4234e2d45d33c5cd367b0f";
constexpr std::string_view kMessageA = "416fc960df73c9cf8ed7198b0c9534e2e96a5984bfc5edc023fd24dacf371f2af9";
constexpr std::string_view kMessageB = "42354e97b88406922b1df4bea1d7870f17aed3dba7c720b313edae315b00959309";

TEST(Spake2Test, PasswordScalarMatchesPublishedVectors) {
  struct Case {
    std::string_view password_hex;
    std::string_view scalar_hex;
  };
  for (const Case& c : {Case{"7077", "cf090b60384cb818b12c8d972dfbaf910c0c7295c5cfe560e508f5f062f3960f"},
                        Case{"0001feff", "e86622bb57ea0f6f9f963354f2973a43a9e981901a478e6478682374441b0c04"},
                        Case{"70617373776f7264", "471b4e67302ba4f03b095c8acdfadf9f32977a1baac193085aa11b161b97c507"}}) {
    // Streaming the password hex names the failing case, since the loop runs all three cases in
    // one test.
    EXPECT_EQ(to_hex(password_scalar(from_hex(c.password_hex))), c.scalar_hex) << c.password_hex;
  }
}

// Fixed scalars replace the random draw, so each side's message is known in advance. Each side
// finishes with the other's message, and both must reach the same known key.
TEST(Spake2Test, KnownAnswerExchangeWithIdentities) {
  const auto a = Spake2::start_with_scalar(Side::A, bytes_of("password"), "idA", "idB", array_from_hex<32>(kScalarA));
  const auto b = Spake2::start_with_scalar(Side::B, bytes_of("password"), "idA", "idB", array_from_hex<32>(kScalarB));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(to_hex(a->message()), kMessageA);
  EXPECT_EQ(to_hex(b->message()), kMessageB);
  const auto key_a = a->finish(b->message());
  const auto key_b = b->finish(a->message());
  ASSERT_TRUE(key_a && key_b);
  EXPECT_EQ(to_hex(*key_a), "712295de7219c675ddd31942184aa26e0a957cf216bc230d165b215047b520c1");
  EXPECT_EQ(*key_a, *key_b);
}

// Empty identities change the transcript, so the key differs from the one in the test above. Only
// A's key is checked here.
TEST(Spake2Test, KnownAnswerExchangeWithEmptyIdentities) {
  const auto a = Spake2::start_with_scalar(Side::A, bytes_of("password"), "", "", array_from_hex<32>(kScalarA));
  const auto b = Spake2::start_with_scalar(Side::B, bytes_of("password"), "", "", array_from_hex<32>(kScalarB));
  ASSERT_TRUE(a && b);
  const auto key = a->finish(b->message());
  ASSERT_TRUE(key);
  EXPECT_EQ(to_hex(*key), "a480bca13fa04464bb644f10e340125e96c9494f7399fef7c2bda67eb0fdf06d");
}

// Filling each element with one repeated character gives fixed, readable inputs, so only the hash
// layout decides the result.
TEST(Spake2Test, TranscriptHashMatchesReference) {
  Element x{}, y{}, k{};
  x.fill('X');
  y.fill('Y');
  k.fill('K');
  EXPECT_EQ(to_hex(transcript_hash(bytes_of("pw"), bytes_of("idA"), bytes_of("idB"), x, y, k)),
            "d59d9ba920f7092565cec747b08d5b2e981d553ac32fde0f25e5b4a4cfca3efd");
}

// With random scalars no key is known in advance. One digit of password difference must still give
// different keys on the two sides.
TEST(Spake2Test, DifferentPasswordsGiveDifferentKeys) {
  const auto a = Spake2::start(Side::A, bytes_of("123456"), "a", "b", SystemRandom::get());
  const auto b = Spake2::start(Side::B, bytes_of("123457"), "a", "b", SystemRandom::get());
  const auto key_a = a.finish(b.message());
  const auto key_b = b.finish(a.message());
  ASSERT_TRUE(key_a && key_b);
  EXPECT_NE(*key_a, *key_b);
}

// The untouched message must be accepted first, so each refusal below can only come from its
// mutation.
TEST(Spake2Test, RefusesUnusableMessages) {
  const auto b = Spake2::start(Side::B, bytes_of("123456"), "a", "b", SystemRandom::get());
  const auto a = Spake2::start(Side::A, bytes_of("123456"), "a", "b", SystemRandom::get());
  std::vector<std::uint8_t> good(a.message().begin(), a.message().end());
  ASSERT_TRUE(b.finish(good));

  auto short_one = good;
  short_one.pop_back();
  auto long_one = good;
  long_one.push_back(0);
  auto wrong_side = good;
  // The first byte tags the sender's side: kMessageA starts with 0x41 and kMessageB with 0x42. A
  // message from A that claims B's tag must be refused.
  wrong_side[0] = 0x42;
  // B's own message, retagged as if it came from A, must not be accepted back by B.
  auto reflected = std::vector<std::uint8_t>(b.message().begin(), b.message().end());
  reflected[0] = 0x41;
  auto not_a_point = good;
  std::fill(not_a_point.begin() + 1, not_a_point.end(), 0xff);  // y above the field prime
  auto small_order = good;  // the identity element
  std::fill(small_order.begin() + 1, small_order.end(), 0);
  small_order[1] = 1;
  for (const auto& message : {short_one, long_one, wrong_side, reflected, not_a_point, small_order}) {
    EXPECT_FALSE(b.finish(message)) << to_hex(message);
  }
}

// Runs the Debian-packaged reference implementation for one side against our message and returns
// its message and key as hex: "<message> <key>".
std::string reference_side(char side, std::string_view password, const Message& ours) {
  // The identities are formatted into the script as byte literals, so the reference side uses the
  // same idA and idB as our side.
  const std::string script = fmt::format(
      "import sys\n"
      "from spake2 import SPAKE2_A, SPAKE2_B\n"
      "cls = SPAKE2_A if sys.argv[1] == 'A' else SPAKE2_B\n"
      "s = cls(sys.argv[2].encode(), idA=b'{}', idB=b'{}')\n"
      "m = s.start()\n"
      "k = s.finish(bytes.fromhex(sys.argv[3]))\n"
      "print(m.hex(), k.hex())\n",
      pairing::kPhoneIdentity, pairing::kHostIdentity);
  const std::string command =
      fmt::format("/usr/bin/python3 -c \"{}\" {} {} {}", script, side, password, to_hex(ours));
  // pclose runs when the pointer is destroyed. If popen fails, the empty result fails the size
  // check in the caller.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return {};
  std::string out;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe.get()) != nullptr) out += buffer;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(Spake2Test, ReferenceImplementationAgreesInBothRoles) {
  for (const Side our_side : {Side::A, Side::B}) {
    const char their_side = our_side == Side::A ? 'B' : 'A';
    const auto ours = Spake2::start(our_side, bytes_of("042917"), pairing::kPhoneIdentity, pairing::kHostIdentity,
                                    SystemRandom::get());
    const std::string answer = reference_side(their_side, "042917", ours.message());
    // The expected size is 33 message bytes as 66 hex digits, one space, then 32 key bytes as 64
    // hex digits.
    ASSERT_EQ(answer.size(), 66U + 1 + 64U) << "reference said: " << answer;
    // The first 66 characters hold the reference side's message. Its key starts at 67, after the
    // space.
    const auto key = ours.finish(from_hex(answer.substr(0, 66)));
    ASSERT_TRUE(key);
    EXPECT_EQ(to_hex(*key), answer.substr(67)) << "our side " << static_cast<char>(our_side);
  }
}

}  // namespace
}  // namespace vexa_remote::spake2
