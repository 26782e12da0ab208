#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// SHA-256, HMAC-SHA256 and HKDF-SHA256 from GnuTLS, for the pairing code.
namespace vexa_remote::sha256 {

using Digest = std::array<std::uint8_t, 32>;

[[nodiscard]] Digest hash(std::span<const std::uint8_t> data);
[[nodiscard]] Digest hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
// Extract with `salt`, then expand with `info` to out.size() bytes.
void hkdf(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> info,
          std::span<std::uint8_t> out);

}  // namespace vexa_remote::sha256
