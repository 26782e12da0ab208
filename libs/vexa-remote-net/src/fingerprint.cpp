/*
 * Computes a certificate's SHA-256 digest with GnuTLS and formats bytes as hexadecimal text; a
 * hash failure or an out-of-range prefix ends the process through vexa::fatal.
 */
#include "vexa_remote_net/fingerprint.h"

#include <gnutls/crypto.h>

#include "vexa/base/fatal.h"

namespace vexa_remote_net {

Fingerprint certificate_fingerprint(std::span<const std::uint8_t> der) {
  Fingerprint digest{};
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data(), der.size(), digest.data()) < 0) {
    vexa::fatal("SHA-256 no disponible en la biblioteca TLS");
  }
  return digest;
}

// Shows only the first 16 bytes, as uppercase groups of four hex digits separated by spaces: 32
// digits plus 7 spaces make the 39 reserved characters.
std::string fingerprint_text(const Fingerprint& fingerprint) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(39);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i > 0 && i % 2 == 0) text.push_back(' ');
    text.push_back(kDigits[fingerprint[i] >> 4]);
    text.push_back(kDigits[fingerprint[i] & 0x0F]);
  }
  return text;
}

// Lowercase hex of the first n bytes, two characters each; an n larger than the span is fatal, and
// an n of zero gives an empty string.
std::string hex_prefix(std::span<const std::uint8_t> bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  if (n > bytes.size()) vexa::fatal("hex_prefix: n pasa el largo de los bytes");
  std::string text;
  text.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return text;
}

}  // namespace vexa_remote_net
