#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vexa/base/result.h"

// Checks of minisign signatures (minisign 0.11's file formats), built on libsodium.
namespace vexaro::updater::minisign {

// Thread: thread-compatible value.
struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};  // as stored in the files
  std::array<std::uint8_t, 32> key{};    // Ed25519

  // The text of a public-key file: an "untrusted comment: " line, then the key line.
  [[nodiscard]] static vexa::Result<PublicKey> from_file_text(std::string_view text);
  // That text in base64, as the updater's settings hold it.
  [[nodiscard]] static vexa::Result<PublicKey> from_base64_file(std::string_view base64);
};

// Checks `message` against the text of a ".minisig" file made by `key`: the signature over the
// message (legacy "Ed": Ed25519 over the message; "ED": Ed25519 over its BLAKE2b-512 hash) and
// the signature over the trusted comment, as minisign itself checks them. Gives the trusted
// comment, which the checks have shown to be the signer's.
[[nodiscard]] vexa::Result<std::string> verify(const PublicKey& key, std::string_view signature_file,
                                               std::span<const std::uint8_t> message);

// The file name in a trusted comment as minisign writes it ("timestamp:<t>\tfile:<name>" and
// maybe "\thashed"): the field that starts with "file:"; none without one.
[[nodiscard]] std::optional<std::string_view> signed_file_name(std::string_view trusted_comment);

// Base64 with padding and no white space (the standard alphabet), or none.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

}  // namespace vexaro::updater::minisign
