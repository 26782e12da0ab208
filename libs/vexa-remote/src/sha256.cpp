/*
 * Wraps the one-shot SHA-256, HMAC-SHA256 and HKDF-SHA256 calls of GnuTLS, which return or fill
 * 32-byte buffers. Any negative GnuTLS return ends the process through vexa::fatal, so callers
 * never get an error value. hkdf chains extract into a PRK on the stack, expands from that PRK,
 * and then wipes it.
 */
#include "sha256.h"

#include <gnutls/crypto.h>

#include "vexa/base/fatal.h"

namespace vexa_remote::sha256 {
namespace {

// GnuTLS reads datums through a pointer even when they are empty; give it a valid one.
gnutls_datum_t datum(std::span<const std::uint8_t> bytes) {
  static std::uint8_t empty = 0;
  auto* data = bytes.empty() ? &empty : const_cast<std::uint8_t*>(bytes.data());
  // The size is narrowed to unsigned int, the type of the datum's length field.
  return gnutls_datum_t{data, static_cast<unsigned int>(bytes.size())};
}

}  // namespace

Digest hash(std::span<const std::uint8_t> data) {
  Digest out{};
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, data.data(), data.size(), out.data()) < 0)
    vexa::fatal("SHA-256 no disponible en la biblioteca TLS");
  return out;
}

Digest hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Digest out{};
  if (gnutls_hmac_fast(GNUTLS_MAC_SHA256, key.data(), key.size(), data.data(), data.size(), out.data()) < 0)
    vexa::fatal("HMAC-SHA256 no disponible en la biblioteca TLS");
  return out;
}

void hkdf(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> info,
          std::span<std::uint8_t> out) {
  Digest prk{};
  const gnutls_datum_t ikm_datum = datum(ikm);
  const gnutls_datum_t salt_datum = datum(salt);
  // Extract takes the input key material before the salt, and the 32-byte PRK lands in prk.
  if (gnutls_hkdf_extract(GNUTLS_MAC_SHA256, &ikm_datum, &salt_datum, prk.data()) < 0)
    vexa::fatal("HKDF no disponible en la biblioteca TLS");
  const gnutls_datum_t prk_datum = datum(prk);
  const gnutls_datum_t info_datum = datum(info);
  if (gnutls_hkdf_expand(GNUTLS_MAC_SHA256, &prk_datum, &info_datum, out.data(), out.size()) < 0)
    vexa::fatal("HKDF no disponible en la biblioteca TLS");
  gnutls_memset(prk.data(), 0, prk.size());
}

}  // namespace vexa_remote::sha256
