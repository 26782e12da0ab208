/*
 * Reads minisign public-key and signature files and checks signatures with libsodium. split_lines
 * breaks either file into lines, and decode_base64 decodes each key or signature line, which is
 * then read as a two-byte algorithm tag, an eight-byte key id and the key or signature bytes.
 * verify compares key ids, then checks the message signature, then the signature over the trusted
 * comment, and returns the comment only after all three pass. signed_file_name then picks the
 * signed file's name out of that comment.
 */
#include "updater/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace vexaro::updater::minisign {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kLegacyAlgorithm = "Ed";
constexpr std::string_view kHashedAlgorithm = "ED";
constexpr size_t kAlgorithmBytes = 2;
constexpr size_t kKeyIdBytes = 8;
// With libsodium's Ed25519 sizes a key line is 2 + 8 + 32 = 42 bytes and a signature line is 2 + 8
// + 64 = 74 bytes.
constexpr size_t kPublicKeyLineBytes = kAlgorithmBytes + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES;
constexpr size_t kSignatureLineBytes = kAlgorithmBytes + kKeyIdBytes + crypto_sign_BYTES;

bool sodium_ready() {
  // The function-local static runs sodium_init once, even across threads, and keeps the outcome; a
  // failed start makes every later call fail too.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The lines of a minisign file: a final line break is optional, and "\r\n" counts as one.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // Example: "a\r\nb\n" gives "a" and "b" with no empty last line, while "a\n\nb" keeps the empty
  // middle line.
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string key_id_text(std::span<const std::uint8_t, kKeyIdBytes> id) {
  // minisign shows the id as the little-endian number it stores.
  std::string text;
  // Bytes are printed last to first, so stored bytes 01 02 … 08 show as "0807060504030201".
  for (auto byte = id.rbegin(); byte != id.rend(); ++byte) text += fmt::format("{:02X}", *byte);
  return text;
}

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() &&
         std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  if (!sodium_ready()) return std::nullopt;
  // Room for 3 bytes per 4 characters plus 3 spare; length then gives the real size.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  size_t length = 0;
  const char* end = nullptr;
  // The whole text must be consumed, so any character libsodium stops at, such as a line break,
  // makes the result none.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(length);
  return out;
}

vexa::Result<PublicKey> PublicKey::from_file_text(std::string_view text) {
  const auto lines = split_lines(text);
  // Exactly two lines are required; split_lines already drops a final line break, so only a
  // further line fails here.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix))
    return vexa::fail("the update public key is not a minisign public key");
  const auto decoded = decode_base64(lines[1]);
  if (!decoded || decoded->size() != kPublicKeyLineBytes)
    return vexa::fail("the update public key is not a minisign public key");
  // Keys must carry the "Ed" tag; a key line tagged "ED" is refused.
  if (!starts_with(*decoded, kLegacyAlgorithm))
    return vexa::fail("the update public key is not an Ed25519 key");
  PublicKey key;
  std::copy_n(decoded->begin() + kAlgorithmBytes, kKeyIdBytes, key.key_id.begin());
  std::copy_n(decoded->begin() + kAlgorithmBytes + kKeyIdBytes, key.key.size(), key.key.begin());
  return key;
}

vexa::Result<PublicKey> PublicKey::from_base64_file(std::string_view base64) {
  const auto decoded = decode_base64(base64);
  if (!decoded) return vexa::fail("the update public key is not valid base64");
  // The decoded bytes must themselves be the text of a public-key file.
  return from_file_text(std::string_view(reinterpret_cast<const char*>(decoded->data()),
                                         decoded->size()));
}

vexa::Result<std::string> verify(const PublicKey& key, std::string_view signature_file,
                                 std::span<const std::uint8_t> message) {
  if (!sodium_ready()) return vexa::fail("the signature library could not start");
  const auto lines = split_lines(signature_file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix))
    return vexa::fail("the signature is not a minisign signature");
  const auto signature = decode_base64(lines[1]);
  const auto comment_signature = decode_base64(lines[3]);
  if (!signature || signature->size() != kSignatureLineBytes || !comment_signature ||
      comment_signature->size() != crypto_sign_BYTES)
    return vexa::fail("the signature is not a minisign signature");

  // "ED" means the message is hashed before signing; a tag that is neither "ED" nor "Ed" fails.
  const bool hashed = starts_with(*signature, kHashedAlgorithm);
  if (!hashed && !starts_with(*signature, kLegacyAlgorithm))
    return vexa::fail("the signature uses an unknown algorithm");
  const std::span<const std::uint8_t, kKeyIdBytes> key_id(signature->data() + kAlgorithmBytes,
                                                          kKeyIdBytes);
  // The ids must match byte for byte before any signature is checked.
  if (!std::equal(key_id.begin(), key_id.end(), key.key_id.begin()))
    return vexa::fail("the signature was made with key {}, not with the update key {}",
                      key_id_text(key_id), key_id_text(key.key_id));
  const std::uint8_t* const signature_bytes = signature->data() + kAlgorithmBytes + kKeyIdBytes;

  bool valid = false;
  if (hashed) {
    // Unkeyed BLAKE2b with its 64-byte output; the Ed25519 signature covers this digest rather
    // than the message.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr, 0);
    valid = crypto_sign_verify_detached(signature_bytes, digest.data(), digest.size(),
                                        key.key.data()) == 0;
  } else {
    valid = crypto_sign_verify_detached(signature_bytes, message.data(), message.size(),
                                        key.key.data()) == 0;
  }
  if (!valid) return vexa::fail("the signature does not match the file");

  // The trusted comment is signed together with the signature, so neither can be swapped.
  const std::string_view comment = lines[2].substr(kTrustedPrefix.size());
  // The signed data is the 64 message-signature bytes followed by the comment text after its
  // prefix.
  std::vector<std::uint8_t> signed_comment(signature_bytes, signature_bytes + crypto_sign_BYTES);
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(comment_signature->data(), signed_comment.data(),
                                  signed_comment.size(), key.key.data()) != 0)
    return vexa::fail("the trusted comment's signature does not match");
  return std::string(comment);
}

std::optional<std::string_view> signed_file_name(std::string_view trusted_comment) {
  constexpr std::string_view kFileField = "file:";
  // Fields are split at tabs and the first one starting with "file:" wins;
  // "timestamp:1\tfile:app.msi\thashed" gives "app.msi", a view into trusted_comment's storage.
  while (true) {
    const size_t end = trusted_comment.find('\t');
    const std::string_view field = trusted_comment.substr(0, end);
    if (field.starts_with(kFileField)) return field.substr(kFileField.size());
    if (end == std::string_view::npos) return std::nullopt;
    trusted_comment.remove_prefix(end + 1);
  }
}

}  // namespace vexaro::updater::minisign
