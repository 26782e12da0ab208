#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "vexa_remote/random_source.h"

// SPAKE2 over the prime-order subgroup of edwards25519 with SHA-256 and HKDF, the form the phone
// speaks (python-spake2's "Ed25519" parameters): a message is the side byte followed by the
// 32-byte compressed element, and the key hashes the password, both identities, both elements and
// the shared element. Built on libsodium's point and scalar operations.
namespace vexa_remote::spake2 {

using Scalar = std::array<std::uint8_t, 32>;   // little-endian, reduced mod the group order
using Element = std::array<std::uint8_t, 32>;  // compressed Edwards point
using Message = std::array<std::uint8_t, 33>;  // side byte, then the element
using Key = std::array<std::uint8_t, 32>;

enum class Side : std::uint8_t { A = 0x41, B = 0x42 };

// The blinding elements of side A (M) and side B (N).
[[nodiscard]] const Element& element_m();
[[nodiscard]] const Element& element_n();

// HKDF-SHA256 (empty salt, info "SPAKE2 pw") to 48 bytes, read big-endian, reduced mod the order.
[[nodiscard]] Scalar password_scalar(std::span<const std::uint8_t> password);

// SHA-256(SHA-256(pw) || SHA-256(idA) || SHA-256(idB) || X || Y || K): X is side A's element, Y
// side B's, K the shared one.
[[nodiscard]] Key transcript_hash(std::span<const std::uint8_t> password, std::span<const std::uint8_t> id_a,
                                  std::span<const std::uint8_t> id_b, const Element& x, const Element& y,
                                  const Element& k);

// One side of one exchange. Thread-compatible; holds the secret scalar, wiped when dropped.
class Spake2 {
 public:
  // A fresh scalar from 64 bytes of `random`.
  [[nodiscard]] static Spake2 start(Side side, std::span<const std::uint8_t> password, std::string_view id_a,
                                    std::string_view id_b, RandomSource& random);
  // A given scalar (known-answer tests). Nothing when it is zero.
  [[nodiscard]] static std::optional<Spake2> start_with_scalar(Side side, std::span<const std::uint8_t> password,
                                                               std::string_view id_a, std::string_view id_b,
                                                               const Scalar& scalar);
  ~Spake2();
  Spake2(const Spake2&) = default;
  Spake2& operator=(const Spake2&) = default;

  [[nodiscard]] const Message& message() const { return message_; }

  // The shared key from the other side's message. Nothing when the message is not 33 bytes, does
  // not carry the other side's byte, or its element is not a usable group element.
  [[nodiscard]] std::optional<Key> finish(std::span<const std::uint8_t> peer_message) const;

 private:
  Spake2(Side side, std::span<const std::uint8_t> password, std::string_view id_a, std::string_view id_b);
  [[nodiscard]] bool compute_message(const Scalar& scalar);

  Side side_;
  Key password_hash_{};  // SHA-256 of the password: all the key needs of it
  Key id_a_hash_{};
  Key id_b_hash_{};
  Scalar w_{};
  Scalar scalar_{};
  Message message_{};
};

}  // namespace vexa_remote::spake2
