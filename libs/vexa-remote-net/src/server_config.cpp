/*
 * Builds the host's TLS setup once and stamps out one GnuTLS server session per incoming QUIC
 * connection. build_server_config checks the shared priority string, imports the DER certificate
 * and unencrypted PKCS#8 key, and binds them into certificate credentials held by an immutable
 * ServerConfig. new_session then applies that priority, the QUIC hooks from ngtcp2, those
 * credentials, a required client certificate and a mandatory application protocol to each fresh
 * session. Each failing GnuTLS call returns its library message as the error text.
 */
#include "vexa_remote_net/server_config.h"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace vexa_remote_net {
namespace {

std::unexpected<std::string> tls_error(int code) {
  return std::unexpected(std::string(gnutls_strerror(code)));
}

// A non-owning view: bytes must outlive every use of the returned datum.
gnutls_datum_t datum_of(const Bytes& bytes) {
  return {const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

// After the client's hello: a client that offered no application protocol at all is refused too
// (the library itself only refuses an offer without a match).
int require_alpn(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  gnutls_datum_t selected{};
  // A negative result means no protocol was negotiated; returning an error from this hook ends the
  // handshake.
  if (gnutls_alpn_get_selected_protocol(session, &selected) < 0) {
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  }
  return 0;
}

}  // namespace

vexa::Result<std::shared_ptr<const ServerConfig>> build_server_config(
    const HostIdentity& identity, const TransportSettings& transport) {
  // A priority string the library cannot use (no suite or group left) fails here, once.
  gnutls_priority_t priority = nullptr;
  if (int rc = gnutls_priority_init(&priority, kTlsPriority, nullptr); rc < 0) {
    return tls_error(rc);
  }
  // The parsed priority is only a test and is dropped; each session parses the string again in
  // new_session.
  gnutls_priority_deinit(priority);

  gnutls_x509_crt_t raw_crt = nullptr;
  if (int rc = gnutls_x509_crt_init(&raw_crt); rc < 0) return tls_error(rc);
  // Each raw handle is wrapped right after its init succeeds, so every early return below frees
  // it.
  X509Certificate crt(raw_crt);
  const gnutls_datum_t cert_der = datum_of(identity.cert);
  if (int rc = gnutls_x509_crt_import(crt.get(), &cert_der, GNUTLS_X509_FMT_DER); rc < 0) {
    return tls_error(rc);
  }

  gnutls_x509_privkey_t raw_key = nullptr;
  if (int rc = gnutls_x509_privkey_init(&raw_key); rc < 0) return tls_error(rc);
  X509PrivateKey key(raw_key);
  const gnutls_datum_t key_der = datum_of(identity.key);
  // No password and the plain flag: only an unencrypted key is accepted.
  if (int rc = gnutls_x509_privkey_import_pkcs8(key.get(), &key_der, GNUTLS_X509_FMT_DER,
                                                nullptr, GNUTLS_PKCS_PLAIN);
      rc < 0) {
    return tls_error(rc);
  }

  gnutls_certificate_credentials_t raw_cred = nullptr;
  if (int rc = gnutls_certificate_allocate_credentials(&raw_cred); rc < 0) return tls_error(rc);
  CertificateCredentials credentials(raw_cred);
  gnutls_x509_crt_t chain[] = {crt.get()};
  // A chain of one: the host's certificate alone, with no intermediates.
  if (int rc = gnutls_certificate_set_x509_key(credentials.get(), chain, 1, key.get()); rc < 0) {
    return tls_error(rc);
  }

  std::shared_ptr<ServerConfig> config(new ServerConfig());
  config->identity_ = identity;
  config->transport_ = transport;
  config->credentials_ = std::move(credentials);
  return config;
}

vexa::Result<GnutlsSession> ServerConfig::new_session() const {
  gnutls_session_t raw = nullptr;
  if (int rc = gnutls_init(&raw, GNUTLS_SERVER); rc < 0) return tls_error(rc);
  GnutlsSession session(raw);
  // The same string that build_server_config already checked, so this normally succeeds.
  if (int rc = gnutls_priority_set_direct(session.get(), kTlsPriority, nullptr); rc < 0) {
    return tls_error(rc);
  }
  // Installs ngtcp2's crypto callbacks on the session so QUIC, not TLS records, carries the
  // handshake.
  if (int rc = ngtcp2_crypto_gnutls_configure_server_session(session.get()); rc != 0) {
    return vexa::fail("no se pudo preparar la sesión TLS para QUIC");
  }
  if (int rc = gnutls_credentials_set(session.get(), GNUTLS_CRD_CERTIFICATE, credentials_.get());
      rc < 0) {
    return tls_error(rc);
  }
  // Requested and required; never verified against an authority: the phone is known by the
  // fingerprint of whatever certificate it proves it holds.
  gnutls_certificate_server_set_request(session.get(), GNUTLS_CERT_REQUIRE);
  const gnutls_datum_t alpn{
      reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
      static_cast<unsigned>(kAlpn.size())};
  // One offered protocol, kAlpn, with the mandatory flag.
  if (int rc = gnutls_alpn_set_protocols(session.get(), &alpn, 1, GNUTLS_ALPN_MANDATORY);
      rc < 0) {
    return tls_error(rc);
  }
  gnutls_handshake_set_hook_function(session.get(), GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                     require_alpn);
  return session;
}

}  // namespace vexa_remote_net
