/*
 * Runs one side of a SPAKE2 exchange over Ed25519 with libsodium. The constructor hashes the
 * password and both identities and derives the password scalar w. start or start_with_scalar then
 * picks a secret scalar and builds the outgoing message: one side byte followed by the element
 * scalar·G + w·M for side A, or scalar·G + w·N for side B. finish checks the peer's message,
 * removes the peer's blinding, multiplies by the secret scalar and hashes the transcript into the
 * shared key. Secrets are wiped with sodium_memzero after use and on destruction.
 */
#include "vexa_remote/spake2.h"

#include <algorithm>

#include <sodium.h>

#include "sha256.h"
#include "sodium_init.h"

namespace vexa_remote::spake2 {
namespace {

// python-spake2's "M" and "N": the elements its hash-to-point makes of the seeds "M" and "N".
constexpr Element kM = {0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f,
                        0x8c, 0x78, 0x54, 0x96, 0x3b, 0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6,
                        0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
constexpr Element kN = {0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72,
                        0xea, 0xf9, 0xc3, 0xc6, 0x32, 0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65,
                        0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Hashes 6 × 32 = 192 bytes in a fixed layout: password hash, identity A hash, identity B hash, X,
// Y, K. Both sides must pass X and Y in the same A-then-B order, or their keys differ.
Key hash_of_hashes(const Key& pw_hash, const Key& id_a_hash, const Key& id_b_hash, const Element& x,
                   const Element& y, const Element& k) {
  std::array<std::uint8_t, 6 * 32> input{};
  auto out = input.begin();
  for (const auto* part : {&pw_hash, &id_a_hash, &id_b_hash, &x, &y, &k}) out = std::copy(part->begin(), part->end(), out);
  const Key key = sha256::hash(input);
  sodium_memzero(input.data(), input.size());
  return key;
}

// scalar·point + w·blinding, or nothing when a step gives no usable element.
std::optional<Element> blinded(const Scalar& scalar, const Scalar& w, const Element& blinding) {
  Element base{};
  Element mask{};
  Element sum{};
  // Any step that libsodium reports as failing, such as a zero scalar or a result at the identity,
  // yields no element.
  if (crypto_scalarmult_ed25519_base_noclamp(base.data(), scalar.data()) != 0) return std::nullopt;
  if (crypto_scalarmult_ed25519_noclamp(mask.data(), w.data(), blinding.data()) != 0) return std::nullopt;
  if (crypto_core_ed25519_add(sum.data(), base.data(), mask.data()) != 0) return std::nullopt;
  return sum;
}

}  // namespace

const Element& element_m() { return kM; }
const Element& element_n() { return kN; }

Scalar password_scalar(std::span<const std::uint8_t> password) {
  std::array<std::uint8_t, 48> oversized{};
  // HKDF with an empty salt and info "SPAKE2 pw" stretches the password to 48 bytes, more than the
  // 32 of a scalar, before reduction.
  sha256::hkdf({}, password, bytes_of("SPAKE2 pw"), oversized);
  // The reference reads the bytes as one big-endian number; libsodium reduces little-endian ones.
  std::array<std::uint8_t, 64> wide{};
  // Reversing puts the first, most significant HKDF byte at wide[47]. wide[48..63] stay zero, so
  // the 64-byte little-endian value equals the 48-byte big-endian one.
  std::reverse_copy(oversized.begin(), oversized.end(), wide.begin());
  Scalar w{};
  ensure_sodium();
  crypto_core_ed25519_scalar_reduce(w.data(), wide.data());
  sodium_memzero(oversized.data(), oversized.size());
  sodium_memzero(wide.data(), wide.size());
  return w;
}

Key transcript_hash(std::span<const std::uint8_t> password, std::span<const std::uint8_t> id_a,
                    std::span<const std::uint8_t> id_b, const Element& x, const Element& y, const Element& k) {
  // Gives the same key that finish computes, but from the raw password and identities instead of
  // the stored hashes.
  return hash_of_hashes(sha256::hash(password), sha256::hash(id_a), sha256::hash(id_b), x, y, k);
}

Spake2::Spake2(Side side, std::span<const std::uint8_t> password, std::string_view id_a, std::string_view id_b)
    : side_(side),
      password_hash_(sha256::hash(password)),
      id_a_hash_(sha256::hash(bytes_of(id_a))),
      id_b_hash_(sha256::hash(bytes_of(id_b))),
      w_(password_scalar(password)) {}

Spake2::~Spake2() {
  sodium_memzero(scalar_.data(), scalar_.size());
  sodium_memzero(w_.data(), w_.size());
  sodium_memzero(password_hash_.data(), password_hash_.size());
}

Spake2 Spake2::start(Side side, std::span<const std::uint8_t> password, std::string_view id_a,
                     std::string_view id_b, RandomSource& random) {
  ensure_sodium();
  Spake2 state(side, password, id_a, id_b);
  // Each pass reduces 64 fresh random bytes to a scalar and keeps drawing until compute_message
  // accepts one.
  for (;;) {
    std::array<std::uint8_t, 64> wide{};
    random.fill(wide);
    Scalar scalar{};
    crypto_core_ed25519_scalar_reduce(scalar.data(), wide.data());
    sodium_memzero(wide.data(), wide.size());
    // Zero, or a sum that lands on the identity, is as likely as guessing the scalar: draw again.
    if (state.compute_message(scalar)) return state;
  }
}

std::optional<Spake2> Spake2::start_with_scalar(Side side, std::span<const std::uint8_t> password,
                                                std::string_view id_a, std::string_view id_b,
                                                const Scalar& scalar) {
  ensure_sodium();
  Spake2 state(side, password, id_a, id_b);
  // Unlike start, this does not replace a scalar that gives no usable element; the caller gets
  // nothing.
  if (!state.compute_message(scalar)) return std::nullopt;
  return state;
}

bool Spake2::compute_message(const Scalar& scalar) {
  // Side A blinds with M and side B with N; finish removes the peer's blinding with the peer
  // side's constant.
  const auto element = blinded(scalar, w_, side_ == Side::A ? kM : kN);
  if (!element) return false;
  scalar_ = scalar;
  message_[0] = static_cast<std::uint8_t>(side_);
  std::copy(element->begin(), element->end(), message_.begin() + 1);
  return true;
}

std::optional<Key> Spake2::finish(std::span<const std::uint8_t> peer_message) const {
  const Side peer_side = side_ == Side::A ? Side::B : Side::A;
  // The peer's message must be exactly as long as ours (side byte plus element) and must carry the
  // other side's byte, so a message from our own side is refused.
  if (peer_message.size() != message_.size() || peer_message[0] != static_cast<std::uint8_t>(peer_side))
    return std::nullopt;
  Element peer{};
  std::copy(peer_message.begin() + 1, peer_message.end(), peer.begin());
  Element mine{};
  std::copy(message_.begin() + 1, message_.end(), mine.begin());
  // Our own element sent back to us would make both keys the same without the password.
  if (peer == mine || crypto_core_ed25519_is_valid_point(peer.data()) != 1) return std::nullopt;

  Element mask{};
  Element unblinded{};
  Element shared{};
  // For us as B: the peer sent x·G + w·M. Subtracting w·M leaves x·G, and multiplying by our y
  // gives x·y·G, the same K that side A gets from y·G times x.
  if (crypto_scalarmult_ed25519_noclamp(mask.data(), w_.data(), (peer_side == Side::A ? kM : kN).data()) != 0)
    return std::nullopt;
  if (crypto_core_ed25519_sub(unblinded.data(), peer.data(), mask.data()) != 0) return std::nullopt;
  if (crypto_scalarmult_ed25519_noclamp(shared.data(), scalar_.data(), unblinded.data()) != 0) return std::nullopt;

  // X is always A's element and Y is B's, whichever side we are, so both ends hash the same
  // transcript.
  const Element& x = side_ == Side::A ? mine : peer;
  const Element& y = side_ == Side::A ? peer : mine;
  const Key key = hash_of_hashes(password_hash_, id_a_hash_, id_b_hash_, x, y, shared);
  sodium_memzero(shared.data(), shared.size());
  return key;
}

}  // namespace vexa_remote::spake2
