/*
 * Makes and checks the host's TLS identity, a DER certificate plus an unencrypted PKCS#8 key, with
 * GnuTLS. generate_self_signed creates a fresh ECDSA P-256 key and a certificate signed by that
 * same key, and returns both as byte vectors; generate_identity does this for the host's fixed DNS
 * name. damaged_identity_part first asks build_server_config whether the pair serves at all. Only
 * when it does not are the halves parsed one at a time to find which one is to blame. Each GnuTLS
 * handle is held in a wrapper from right after its init onward.
 */
#include "vexa_remote_net/identity.h"

#include <ctime>
#include <optional>
#include <string>
#include <system_error>

#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include "vexa_remote_net/handles.h"
#include "vexa_remote_net/server_config.h"
#include "identity_damage.h"

namespace vexa_remote_net {
namespace {


// Turns a negative GnuTLS return code into an error result that carries the library's text for
// that code.
std::unexpected<std::string> tls_error(int code) {
  return std::unexpected(std::string(gnutls_strerror(code)));
}

// Takes over a datum that GnuTLS allocated.
Bytes export_datum(const gnutls_datum_t& datum) {
  // owned holds the pointer until this function returns, so the copy on the next line is made
  // while the data is still there.
  GnutlsBytes owned(datum.data);
  return Bytes(datum.data, datum.data + datum.size);
}



}  // namespace

std::optional<IdentityDamage> damaged_identity_part(const HostIdentity& identity) {
  if (build_server_config(identity)) return std::nullopt;
  gnutls_x509_crt_t raw_crt = nullptr;
  // A handle that cannot be made says nothing about either file, so both halves are marked.
  if (int rc = gnutls_x509_crt_init(&raw_crt); rc < 0) return IdentityDamage{true, true, gnutls_strerror(rc)};
  const X509Certificate crt(raw_crt);
  const gnutls_datum_t cert_der{const_cast<unsigned char*>(identity.cert.data()),
                                static_cast<unsigned>(identity.cert.size())};
  // A certificate that does not parse on its own is blamed alone, and the key stays unmarked.
  if (int rc = gnutls_x509_crt_import(crt.get(), &cert_der, GNUTLS_X509_FMT_DER); rc < 0)
    return IdentityDamage{true, false, gnutls_strerror(rc)};
  gnutls_x509_privkey_t raw_key = nullptr;
  if (int rc = gnutls_x509_privkey_init(&raw_key); rc < 0) return IdentityDamage{true, true, gnutls_strerror(rc)};
  const X509PrivateKey key(raw_key);
  const gnutls_datum_t key_der{const_cast<unsigned char*>(identity.key.data()),
                               static_cast<unsigned>(identity.key.size())};
  // The key is read as unencrypted PKCS#8, the form that generate_self_signed writes.
  if (int rc = gnutls_x509_privkey_import_pkcs8(key.get(), &key_der, GNUTLS_X509_FMT_DER, nullptr,
                                                GNUTLS_PKCS_PLAIN);
      rc < 0)
    return IdentityDamage{false, true, gnutls_strerror(rc)};
  // Reached when both halves parse on their own but build_server_config still rejected them
  // together. The failure is then put down to a mismatch, and both halves are marked.
  return IdentityDamage{true, true, "la clave no corresponde al certificado"};
}


vexa::Result<HostIdentity> generate_self_signed(std::string_view dns_name) {
  gnutls_x509_privkey_t raw_key = nullptr;
  if (int rc = gnutls_x509_privkey_init(&raw_key); rc < 0) return tls_error(rc);
  X509PrivateKey key(raw_key);
  // ECDSA on the P-256 curve; the bit count comes from the curve, and no flags are passed.
  if (int rc = gnutls_x509_privkey_generate(
          key.get(), GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
      rc < 0) {
    return tls_error(rc);
  }

  gnutls_x509_crt_t raw_crt = nullptr;
  if (int rc = gnutls_x509_crt_init(&raw_crt); rc < 0) return tls_error(rc);
  X509Certificate crt(raw_crt);

  std::uint8_t serial[16];
  // Sixteen random bytes from the nonce generator form the serial number. DER integers are two's
  // complement, so the high bit is cleared below.
  if (int rc = gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial); rc < 0) return tls_error(rc);
  serial[0] &= 0x7F;  // a positive INTEGER

  const std::string name(dns_name);
  // Validity from 1975 to "no well-defined expiration": the phone judges the fingerprint only.
  constexpr std::time_t kNotBefore = 157766400;  // 1975-01-01T00:00:00Z
  // Each setter runs only while every earlier one has succeeded, so the code reported after the
  // chain is the first failure.
  int rc = gnutls_x509_crt_set_version(crt.get(), 3);
  if (rc >= 0) rc = gnutls_x509_crt_set_key(crt.get(), key.get());
  if (rc >= 0) rc = gnutls_x509_crt_set_serial(crt.get(), serial, sizeof serial);
  if (rc >= 0) rc = gnutls_x509_crt_set_activation_time(crt.get(), kNotBefore);
  if (rc >= 0) rc = gnutls_x509_crt_set_expiration_time(crt.get(), static_cast<std::time_t>(-1));
  if (rc >= 0) {
    // The DNS name goes both into the subject common name and into the single DNS subject
    // alternative name. GNUTLS_FSAN_SET replaces any earlier alternative names instead of
    // appending to them.
    rc = gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, name.data(),
                                       static_cast<unsigned>(name.size()));
  }
  if (rc >= 0) {
    rc = gnutls_x509_crt_set_subject_alt_name(crt.get(), GNUTLS_SAN_DNSNAME, name.data(),
                                              static_cast<unsigned>(name.size()),
                                              GNUTLS_FSAN_SET);
  }
  // Self-signed: the certificate is its own issuer and is signed with SHA-256 by the key it
  // carries.
  if (rc >= 0) rc = gnutls_x509_crt_sign2(crt.get(), crt.get(), key.get(), GNUTLS_DIG_SHA256, 0);
  if (rc < 0) return tls_error(rc);

  gnutls_datum_t cert_der{};
  if (rc = gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_DER, &cert_der); rc < 0) {
    return tls_error(rc);
  }
  auto cert = export_datum(cert_der);
  gnutls_datum_t key_der{};
  // Exported without a password, which matches the plain PKCS#8 import in damaged_identity_part.
  if (rc = gnutls_x509_privkey_export2_pkcs8(key.get(), GNUTLS_X509_FMT_DER, nullptr,
                                             GNUTLS_PKCS_PLAIN, &key_der);
      rc < 0) {
    return tls_error(rc);
  }
  auto pkcs8 = export_datum(key_der);
  return HostIdentity{.key = std::move(pkcs8), .cert = std::move(cert)};
}

// Makes a new pair for the fixed kHostDnsName.
vexa::Result<HostIdentity> generate_identity() { return generate_self_signed(kHostDnsName); }


}  // namespace vexa_remote_net
