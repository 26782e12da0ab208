#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vexa_remote/random_source.h"
#include "vexa_remote/spake2.h"
#include "vexa_remote/wire_control.h"

// Pairing a new phone: the code the PC shows, the SPAKE2 exchange with that code as the password
// (the PC is side B), and the key confirmation that binds the key to this TLS session and both
// certificates. Pure code; the messages travel over the control stream elsewhere.
namespace vexa_remote::pairing {

// Shared with the phone; changing any of them breaks pairing with every phone.
inline constexpr std::string_view kExporterLabel = "EXPORTER-vexaro-desk-pairing";
inline constexpr std::string_view kPhoneIdentity = "vexaro-desk mobile";
inline constexpr std::string_view kHostIdentity = "vexaro-desk host";
inline constexpr std::string_view kMacLabel{"vexaro-desk confirm\0", 20};
inline constexpr std::string_view kPhoneRole = "client";
inline constexpr std::string_view kHostRole = "host";

// Exported keying material (32), the phone certificate's fingerprint (32), the host's (32).
using Transcript = std::array<std::uint8_t, 96>;
using Mac = std::array<std::uint8_t, 32>;
using wire::PairFailReason;

// Failures that lock an attempt: an exchange after more than this many is refused.
inline constexpr std::uint8_t kAllowedFailures = 2;

// One phone's pairing on one connection. Thread-compatible.
struct PairingAttempt {
  std::string code;                 // also the SPAKE2 password (its UTF-8 bytes)
  std::optional<spake2::Key> key;   // from the last good exchange, until a confirmation takes it
  Transcript transcript{};          // copied with each good exchange
  std::uint8_t failures = 0;        // failed exchanges and confirmations so far
};

// `fixed` when given, else six random decimal digits, every code equally likely.
[[nodiscard]] std::string new_code(RandomSource& random, const std::optional<std::string>& fixed = std::nullopt);
// The code as the PC shows it: its first three characters, a blank, the rest.
[[nodiscard]] std::string shown_code(std::string_view code);

// A fresh side-B exchange with the phone's message: the host's 33-byte message, or reason 1 when
// the attempt is locked, or reason 0 (counted) when the phone's message is unusable.
[[nodiscard]] std::expected<spake2::Message, PairFailReason> pairing_exchange(PairingAttempt& attempt,
                                                                              std::span<const std::uint8_t> phone_message,
                                                                              const Transcript& transcript,
                                                                              RandomSource& random);

// Checks the phone's MAC with the key of the last exchange (which it uses up): the host's MAC, or
// reason 2 with no key, or reason 0 / 1 (locked now) for a wrong MAC.
[[nodiscard]] std::expected<Mac, PairFailReason> pairing_confirm(PairingAttempt& attempt, const Mac& phone_mac);

// HMAC-SHA256 under `key` of the MAC label, the role text and the transcript.
[[nodiscard]] Mac confirmation_mac(std::span<const std::uint8_t> key, std::string_view role,
                                   const Transcript& transcript);

}  // namespace vexa_remote::pairing
