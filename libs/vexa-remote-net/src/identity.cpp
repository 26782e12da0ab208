#include "vexa_remote_net/identity.h"

#include <ctime>
#include <optional>
#include <string>
#include <system_error>

#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include "vexa/base/atomic_file.h"
#include "vexa_remote_net/handles.h"
#include "vexa_remote_net/phones.h"
#include "vexa_remote_net/server_config.h"

namespace vexa_remote_net {
namespace {

constexpr std::string_view kLogTarget = "vexa_remote_net::identity";
// An identity file is a few hundred bytes; anything much larger is not one.
constexpr std::size_t kMaxIdentityFileBytes = 64 * 1024;

std::unexpected<std::string> tls_error(int code) {
  return std::unexpected(std::string(gnutls_strerror(code)));
}

// Takes over a datum that GnuTLS allocated.
Bytes export_datum(const gnutls_datum_t& datum) {
  GnutlsBytes owned(datum.data);
  return Bytes(datum.data, datum.data + datum.size);
}

Bytes to_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string_view as_text(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Which file of a pair that was read does not load, and the TLS library's reason.
struct Damage {
  bool certificate = false;
  bool key = false;
  std::string why;
};

std::optional<Damage> damaged_part(const HostIdentity& identity) {
  if (build_server_config(identity)) return std::nullopt;
  gnutls_x509_crt_t raw_crt = nullptr;
  if (int rc = gnutls_x509_crt_init(&raw_crt); rc < 0) return Damage{true, true, gnutls_strerror(rc)};
  const X509Certificate crt(raw_crt);
  const gnutls_datum_t cert_der{const_cast<unsigned char*>(identity.cert.data()),
                                static_cast<unsigned>(identity.cert.size())};
  if (int rc = gnutls_x509_crt_import(crt.get(), &cert_der, GNUTLS_X509_FMT_DER); rc < 0)
    return Damage{true, false, gnutls_strerror(rc)};
  gnutls_x509_privkey_t raw_key = nullptr;
  if (int rc = gnutls_x509_privkey_init(&raw_key); rc < 0) return Damage{true, true, gnutls_strerror(rc)};
  const X509PrivateKey key(raw_key);
  const gnutls_datum_t key_der{const_cast<unsigned char*>(identity.key.data()),
                               static_cast<unsigned>(identity.key.size())};
  if (int rc = gnutls_x509_privkey_import_pkcs8(key.get(), &key_der, GNUTLS_X509_FMT_DER, nullptr,
                                                GNUTLS_PKCS_PLAIN);
      rc < 0)
    return Damage{false, true, gnutls_strerror(rc)};
  return Damage{true, true, "la clave no corresponde al certificado"};
}

}  // namespace

vexa::Result<HostIdentity> generate_self_signed(std::string_view dns_name) {
  gnutls_x509_privkey_t raw_key = nullptr;
  if (int rc = gnutls_x509_privkey_init(&raw_key); rc < 0) return tls_error(rc);
  X509PrivateKey key(raw_key);
  if (int rc = gnutls_x509_privkey_generate(
          key.get(), GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
      rc < 0) {
    return tls_error(rc);
  }

  gnutls_x509_crt_t raw_crt = nullptr;
  if (int rc = gnutls_x509_crt_init(&raw_crt); rc < 0) return tls_error(rc);
  X509Certificate crt(raw_crt);

  std::uint8_t serial[16];
  if (int rc = gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial); rc < 0) return tls_error(rc);
  serial[0] &= 0x7F;  // a positive INTEGER

  const std::string name(dns_name);
  // Validity from 1975 to "no well-defined expiration": the phone judges the fingerprint only.
  constexpr std::time_t kNotBefore = 157766400;  // 1975-01-01T00:00:00Z
  int rc = gnutls_x509_crt_set_version(crt.get(), 3);
  if (rc >= 0) rc = gnutls_x509_crt_set_key(crt.get(), key.get());
  if (rc >= 0) rc = gnutls_x509_crt_set_serial(crt.get(), serial, sizeof serial);
  if (rc >= 0) rc = gnutls_x509_crt_set_activation_time(crt.get(), kNotBefore);
  if (rc >= 0) rc = gnutls_x509_crt_set_expiration_time(crt.get(), static_cast<std::time_t>(-1));
  if (rc >= 0) {
    rc = gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, name.data(),
                                       static_cast<unsigned>(name.size()));
  }
  if (rc >= 0) {
    rc = gnutls_x509_crt_set_subject_alt_name(crt.get(), GNUTLS_SAN_DNSNAME, name.data(),
                                              static_cast<unsigned>(name.size()),
                                              GNUTLS_FSAN_SET);
  }
  if (rc >= 0) rc = gnutls_x509_crt_sign2(crt.get(), crt.get(), key.get(), GNUTLS_DIG_SHA256, 0);
  if (rc < 0) return tls_error(rc);

  gnutls_datum_t cert_der{};
  if (rc = gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_DER, &cert_der); rc < 0) {
    return tls_error(rc);
  }
  auto cert = export_datum(cert_der);
  gnutls_datum_t key_der{};
  if (rc = gnutls_x509_privkey_export2_pkcs8(key.get(), GNUTLS_X509_FMT_DER, nullptr,
                                             GNUTLS_PKCS_PLAIN, &key_der);
      rc < 0) {
    return tls_error(rc);
  }
  auto pkcs8 = export_datum(key_der);
  return HostIdentity{.key = std::move(pkcs8), .cert = std::move(cert)};
}

vexa::Result<HostIdentity> generate_identity() { return generate_self_signed(kHostDnsName); }

vexa::Result<HostIdentity> load_or_create_identity(const std::filesystem::path& folder) {
  const auto cert_path = folder / kCertificateFile;
  const auto key_path = folder / kKeyFile;
  auto cert = vexa::read_file(cert_path, kMaxIdentityFileBytes);
  auto key = vexa::read_file(key_path, kMaxIdentityFileBytes);
  // Why a half that is there cannot serve; none for a half that is fine or simply missing.
  std::optional<std::string> cert_bad;
  std::optional<std::string> key_bad;
  if (cert && key) {
    HostIdentity stored{.key = to_bytes(*key), .cert = to_bytes(*cert)};
    const auto bad = damaged_part(stored);
    if (!bad) return stored;
    if (bad->certificate) cert_bad = bad->why;
    if (bad->key) key_bad = bad->why;
  }
  const auto present = [](const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
  };
  if (!cert && present(cert_path)) cert_bad = cert.error();
  if (!key && present(key_path)) key_bad = key.error();
  if (cert_bad || key_bad) {
    // The phones pair again with a new identity. What was there stays beside it for the user, the
    // good half of the pair too, as the new pair replaces both.
    constexpr std::string_view kOtherHalf = "la otra mitad del par está dañada";
    if (present(cert_path)) vexa::keep_damaged(cert_path, cert_bad.value_or(std::string(kOtherHalf)), kLogTarget);
    if (present(key_path)) vexa::keep_damaged(key_path, key_bad.value_or(std::string(kOtherHalf)), kLogTarget);
  }

  auto identity = generate_identity();
  if (!identity) return identity;
  // The phones paired before know the identity that goes: they pair again. Set aside before the
  // new pair is written, so that a start cut short in between never serves them under it; a list
  // that cannot be moved keeps the host from starting rather than trusting them under it.
  if (auto kept = phones::set_aside_phones(
          folder, "la identidad del equipo es nueva: los teléfonos se emparejan otra vez");
      !kept) {
    return std::unexpected(kept.error());
  }
  // The certificate goes first out of the way and comes back last, so that a present certificate
  // always has its own key beside it: a write cut short anywhere leads to a new pair at the next
  // start rather than to a pair that never loads.
  std::error_code removed;
  std::filesystem::remove(cert_path, removed);
  if (removed) return std::unexpected(removed.message());
  if (auto written = vexa::write_file_atomic(key_path, as_text(identity->key),
                                             vexa::FileMode::Secret);
      !written) {
    return std::unexpected(written.error());
  }
  if (auto written = vexa::write_file_atomic(cert_path, as_text(identity->cert)); !written) {
    return std::unexpected(written.error());
  }
  return identity;
}

}  // namespace vexa_remote_net
