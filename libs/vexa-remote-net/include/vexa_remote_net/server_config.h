#pragma once

#include <memory>
#include <string_view>

#include "vexa/base/result.h"
#include "vexa_remote_net/handles.h"
#include "vexa_remote_net/identity.h"
#include "vexa_remote_net/transport_settings.h"

// The host's TLS and QUIC server settings.
namespace vexa_remote_net {

// The one application protocol (ALPN) of the phone link.
inline constexpr std::string_view kAlpn = "vexaro-desk/1";

// TLS 1.3 only with the library's default suites and groups; no compatibility mode (QUIC).
inline constexpr const char* kTlsPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

// Thread: built on the thread that starts the host, then used on the host thread only.
// Immutable once built.
class ServerConfig {
 public:
  [[nodiscard]] const HostIdentity& identity() const { return identity_; }
  [[nodiscard]] const TransportSettings& transport() const { return transport_; }

  // A server session for one connection: TLS 1.3, the host certificate, a client certificate
  // required but not judged (any chain is accepted; its handshake signature is still checked),
  // and exactly the one ALPN, mandatory.
  [[nodiscard]] vexa::Result<GnutlsSession> new_session() const;

 private:
  friend vexa::Result<std::shared_ptr<const ServerConfig>> build_server_config(
      const HostIdentity& identity, const TransportSettings& transport);
  ServerConfig() = default;

  HostIdentity identity_;
  TransportSettings transport_;
  CertificateCredentials credentials_;
};

// Reads the key as PKCS#8 and checks that it fits the certificate; a damaged pair fails with the
// TLS library's text. Takes its own copy of the identity.
[[nodiscard]] vexa::Result<std::shared_ptr<const ServerConfig>> build_server_config(
    const HostIdentity& identity, const TransportSettings& transport = {});

}  // namespace vexa_remote_net
