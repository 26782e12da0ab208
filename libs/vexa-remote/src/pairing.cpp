/*
 * Generates six-digit pairing codes, formats them for display, and runs the host side of a SPAKE2
 * exchange followed by HMAC key confirmation. pairing_exchange must succeed before
 * pairing_confirm. It stores the derived key and the transcript in the PairingAttempt, and
 * pairing_confirm takes both out again. Failed steps raise attempt.failures, and once that count
 * exceeds kAllowedFailures the exchange refuses to start.
 */
#include "vexa_remote/pairing.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "sha256.h"

namespace vexa_remote::pairing {
namespace {

// The largest multiple of 1000000 that fits in 32 bits, minus one: values above it are drawn again
// so that the remainder is uniform.
constexpr std::uint32_t kLastUsable = 4293999999U;

// Borrows the characters of text as bytes without copying, so the span must not outlive text's
// storage.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// A fixed code is returned unchanged and no randomness is drawn. Otherwise four bytes are read
// little-endian and redrawn while above kLastUsable. The result is then reduced modulo 1000000:
// 1234567 gives "234567", and the zero padding turns 42 into "000042".
std::string new_code(RandomSource& random, const std::optional<std::string>& fixed) {
  if (fixed) return *fixed;
  std::uint32_t value = 0;
  do {
    std::array<std::uint8_t, 4> bytes{};
    random.fill(bytes);
    value = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
            static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  } while (value > kLastUsable);
  return fmt::format("{:06}", value % 1000000U);
}

std::string shown_code(std::string_view code) {
  // Splits after at most three characters: "123456" shows as "123 456", and "12" as "12 " with an
  // empty second half.
  const std::size_t split = std::min<std::size_t>(3, code.size());
  return fmt::format("{} {}", code.substr(0, split), code.substr(split));
}

std::expected<spake2::Message, PairFailReason> pairing_exchange(PairingAttempt& attempt,
                                                                std::span<const std::uint8_t> phone_message,
                                                                const Transcript& transcript, RandomSource& random) {
  if (attempt.failures > kAllowedFailures) return std::unexpected(PairFailReason::TooMany);
  // The host plays side B with the code as the password. A failed finish counts one failure and
  // leaves any stored key as it was.
  const auto host = spake2::Spake2::start(spake2::Side::B, bytes_of(attempt.code), kPhoneIdentity, kHostIdentity, random);
  const auto key = host.finish(phone_message);
  if (!key) {
    ++attempt.failures;
    return std::unexpected(PairFailReason::Counted);
  }
  attempt.key = *key;
  attempt.transcript = transcript;
  return host.message();
}

std::expected<Mac, PairFailReason> pairing_confirm(PairingAttempt& attempt, const Mac& phone_mac) {
  // The key is copied out, wiped and cleared at once, so each successful exchange allows one
  // confirmation; a repeated call returns OutOfOrder.
  if (!attempt.key) return std::unexpected(PairFailReason::OutOfOrder);
  spake2::Key key = *attempt.key;
  sodium_memzero(attempt.key->data(), attempt.key->size());
  attempt.key.reset();
  const Mac expected = confirmation_mac(key, kPhoneRole, attempt.transcript);
  // crypto_verify_32 compares the 32 bytes in constant time.
  const bool equal = crypto_verify_32(expected.data(), phone_mac.data()) == 0;
  Mac answer{};
  if (equal) answer = confirmation_mac(key, kHostRole, attempt.transcript);
  sodium_memzero(key.data(), key.size());
  if (equal) return answer;
  ++attempt.failures;
  // A mismatch that pushes failures past kAllowedFailures reports TooMany; otherwise it reports
  // Counted.
  return std::unexpected(attempt.failures > kAllowedFailures ? PairFailReason::TooMany : PairFailReason::Counted);
}

// HMAC-SHA256 under key over label, role and transcript, joined with no separators or lengths. The
// role keeps the phone's MAC distinct from the host's.
Mac confirmation_mac(std::span<const std::uint8_t> key, std::string_view role, const Transcript& transcript) {
  std::vector<std::uint8_t> data;
  data.reserve(kMacLabel.size() + role.size() + transcript.size());
  const auto label = bytes_of(kMacLabel);
  const auto role_bytes = bytes_of(role);
  data.insert(data.end(), label.begin(), label.end());
  data.insert(data.end(), role_bytes.begin(), role_bytes.end());
  data.insert(data.end(), transcript.begin(), transcript.end());
  return sha256::hmac(key, data);
}

}  // namespace vexa_remote::pairing
