/*
 * Checks how a certificate fingerprint is computed and shown: the SHA-256 of the certificate
 * bytes, a grouped uppercase text of its first 16 bytes, and a lowercase hex prefix of any chosen
 * length.
 */
#include "vexa_remote_net/fingerprint.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>

namespace vexa_remote_net {
namespace {

Fingerprint counting_bytes() {
  Fingerprint bytes{};
  // Bytes 0, 1, 2 and on fill all 32 places, so each position's hex shows where it came from.
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
  return bytes;
}

TEST(FingerprintTest, TextShowsTheFirstSixteenBytesInGroupsOfTwo) {
  EXPECT_EQ(fingerprint_text(counting_bytes()), "0001 0203 0405 0607 0809 0A0B 0C0D 0E0F");
  Fingerprint lead{};
  lead[0] = 0xAB;
  lead[1] = 0x01;
  lead[2] = 0x02;
  lead[3] = 0x03;
  lead[15] = 0xFF;
  const std::string text = fingerprint_text(lead);
  EXPECT_EQ(text, "AB01 0203 0000 0000 0000 0000 0000 00FF");
  // 16 bytes as 8 groups of 4 hex digits, plus 7 spaces: 32 + 7 = 39.
  EXPECT_EQ(text.size(), 39u);
}

TEST(FingerprintTest, HexPrefixTable) {
  const Fingerprint bytes = counting_bytes();
  struct Case {
    std::size_t n;
    std::string expected;
  };
  const Case cases[] = {
      {0, ""},
      {1, "00"},
      {8, "0001020304050607"},
      {32, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"},
  };
  // n bytes give 2n lowercase digits, and 0 gives an empty string.
  for (const Case& c : cases) EXPECT_EQ(hex_prefix(bytes, c.n), c.expected) << c.n;
  const std::uint8_t upper[] = {0xAB, 0xCD, 0xEF};
  EXPECT_EQ(hex_prefix(upper, 3), "abcdef");
}

TEST(FingerprintTest, FingerprintIsTheSha256OfTheWholeEncoding) {
  const std::string abc = "abc";
  // The digest of "abc" is compared against its known SHA-256 value.
  const Fingerprint digest = certificate_fingerprint(
      {reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()});
  EXPECT_EQ(hex_prefix(digest, 32),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace vexa_remote_net
