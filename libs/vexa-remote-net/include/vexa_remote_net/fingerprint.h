#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

// Certificate fingerprints and their two text forms. Pure functions; thread-compatible.
namespace vexa_remote_net {

using Fingerprint = std::array<std::uint8_t, 32>;

// SHA-256 of the whole DER encoding.
[[nodiscard]] Fingerprint certificate_fingerprint(std::span<const std::uint8_t> der);

// The first 16 bytes as eight blank-separated groups of four upper-case hex digits (39 chars).
[[nodiscard]] std::string fingerprint_text(const Fingerprint& fingerprint);

// The first `n` bytes as lower-case hex, no separators. `n` must not exceed bytes.size().
[[nodiscard]] std::string hex_prefix(std::span<const std::uint8_t> bytes, std::size_t n);

}  // namespace vexa_remote_net
