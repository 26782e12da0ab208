#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "vexa/base/result.h"
#include "vexa_remote_net/connection.h"
#include "vexa_remote_net/fingerprint.h"
#include "vexa_remote_net/handles.h"
#include "vexa_remote_net/identity.h"
#include "vexa_remote_net/server_config.h"
#include "vexa_remote_net/transport_settings.h"
#include "vexa_remote_net/udp_socket.h"

// The phone's side of the QUIC link: a client connection with its own certificate (or none, to
// test refusals) and a chosen ALPN.
namespace vexa_phone {

using vexa_remote_net::Bytes;
using vexa_remote_net::Connection;
using vexa_remote_net::HostIdentity;
using vexa_remote_net::SocketAddress;

// The phone's transport settings: room for many host-opened media streams and large windows.
[[nodiscard]] vexa_remote_net::TransportSettings phone_transport_settings();

struct ClientOptions {
  std::optional<HostIdentity> certificate;  // none: present no client certificate
  std::vector<std::string> alpn{std::string(vexa_remote_net::kAlpn)};
  vexa_remote_net::TransportSettings transport = phone_transport_settings();
  SocketAddress local;  // the address to send from; empty: the system's choice
};

// A client TLS session for QUIC with `options`' certificate (if any) and ALPN list; it takes
// whatever certificate the host shows, since the phone judges the host by its fingerprint.
// `credentials` receives what the session uses and must outlive it.
[[nodiscard]] vexa::Result<vexa_remote_net::GnutlsSession> client_session(
    const ClientOptions& options, vexa_remote_net::CertificateCredentials& credentials);

// Thread: the io_context's, like the connection it owns.
class PhoneTransport final : private vexa_remote_net::ConnectionOwner {
 public:
  // Starts the handshake with `host`; watch connection().state() for its outcome.
  [[nodiscard]] static vexa::Result<std::unique_ptr<PhoneTransport>> connect(
      asio::io_context& io, const SocketAddress& host, ClientOptions options);
  ~PhoneTransport();
  PhoneTransport(const PhoneTransport&) = delete;
  PhoneTransport& operator=(const PhoneTransport&) = delete;

  [[nodiscard]] Connection& connection() { return *connection_; }
  [[nodiscard]] std::shared_ptr<Connection> shared_connection() { return connection_; }
  // The host certificate's fingerprint, once the handshake has received it.
  [[nodiscard]] std::optional<vexa_remote_net::Fingerprint> host_fingerprint() const;
  [[nodiscard]] SocketAddress local_address() const { return socket_.local_address(); }

 private:
  PhoneTransport(asio::io_context& io, vexa_remote_net::UdpSocket socket);
  void start_reading();

  void cid_added(const ngtcp2_cid&, Connection&) override {}
  void cid_removed(const ngtcp2_cid&) override {}
  void connection_finished(Connection&) override {}
  void wait_writable(Connection& connection) override;

  asio::io_context& io_;
  vexa_remote_net::UdpSocket socket_;
  SocketAddress local_;  // the connected socket's own address: the path's local end
  asio::posix::stream_descriptor watcher_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::shared_ptr<vexa_remote_net::CertificateCredentials> credentials_;  // the session uses them
  std::shared_ptr<Connection> connection_;
  std::vector<std::uint8_t> buffer_;  // slots for one batch of received datagrams
  std::vector<vexa_remote_net::ReceivedDatagram> received_;  // and what each slot holds
  bool waiting_writable_ = false;
};

// Runs `io` until `done()` holds or `timeout` of real time has passed; true when it held.
// For tests and the command line, which drive host and phone from one thread.
bool run_until(asio::io_context& io, const std::function<bool()>& done,
               std::chrono::milliseconds timeout);

}  // namespace vexa_phone
