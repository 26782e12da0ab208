#include "vexa_phone/phone_transport.h"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "vexa_remote_net/handles.h"

namespace vexa_phone {
namespace {

constexpr std::size_t kReceiveBuffer = 65536;
constexpr std::size_t kDatagramsPerTurn = 64;
constexpr std::size_t kDatagramsPerCall = 16;  // each in a slot of kReceiveBuffer bytes
constexpr std::string_view kServerName = "vexaro-desk";

std::unexpected<std::string> tls_error(int code) {
  return std::unexpected(std::string(gnutls_strerror(code)));
}

gnutls_datum_t datum_of(const Bytes& bytes) {
  return {const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

}  // namespace

vexa::Result<vexa_remote_net::GnutlsSession> client_session(
    const ClientOptions& options, vexa_remote_net::CertificateCredentials& credentials) {
  gnutls_certificate_credentials_t raw_cred = nullptr;
  if (int rc = gnutls_certificate_allocate_credentials(&raw_cred); rc < 0) return tls_error(rc);
  credentials.reset(raw_cred);
  if (options.certificate) {
    const gnutls_datum_t cert = datum_of(options.certificate->cert);
    const gnutls_datum_t key = datum_of(options.certificate->key);
    if (int rc = gnutls_certificate_set_x509_key_mem(credentials.get(), &cert, &key,
                                                     GNUTLS_X509_FMT_DER);
        rc < 0) {
      return tls_error(rc);
    }
  }
  gnutls_session_t raw = nullptr;
  if (int rc = gnutls_init(&raw, GNUTLS_CLIENT); rc < 0) return tls_error(rc);
  vexa_remote_net::GnutlsSession session(raw);
  if (int rc = gnutls_priority_set_direct(session.get(), vexa_remote_net::kTlsPriority, nullptr);
      rc < 0) {
    return tls_error(rc);
  }
  if (ngtcp2_crypto_gnutls_configure_client_session(session.get()) != 0) {
    return vexa::fail("cannot set the TLS session up for QUIC");
  }
  if (int rc = gnutls_credentials_set(session.get(), GNUTLS_CRD_CERTIFICATE, credentials.get());
      rc < 0) {
    return tls_error(rc);
  }
  std::vector<gnutls_datum_t> protocols;
  for (const std::string& p : options.alpn) {
    protocols.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                         static_cast<unsigned>(p.size())});
  }
  if (!protocols.empty()) {
    if (int rc = gnutls_alpn_set_protocols(session.get(), protocols.data(),
                                           static_cast<unsigned>(protocols.size()), 0);
        rc < 0) {
      return tls_error(rc);
    }
  }
  (void)gnutls_server_name_set(session.get(), GNUTLS_NAME_DNS, kServerName.data(),
                               kServerName.size());
  return session;
}

vexa_remote_net::TransportSettings phone_transport_settings() {
  vexa_remote_net::TransportSettings settings;
  settings.max_streams_bidi = 16;
  settings.max_streams_uni = 100;
  settings.stream_window = 0x1000000;
  settings.connection_window = 0x4000000;
  settings.datagram_receive_buffer = 0x40000;
  settings.datagram_send_buffer = 0x10000;
  return settings;
}

PhoneTransport::PhoneTransport(asio::io_context& io, vexa_remote_net::UdpSocket socket)
    : io_(io),
      socket_(std::move(socket)),
      watcher_(io, socket_.fd()),
      buffer_(kReceiveBuffer * kDatagramsPerCall),
      received_(kDatagramsPerCall) {}

PhoneTransport::~PhoneTransport() {
  *alive_ = false;
  if (connection_) connection_->abandon();
  std::error_code ignored;
  watcher_.cancel(ignored);
  (void)watcher_.release();
}

vexa::Result<std::unique_ptr<PhoneTransport>> PhoneTransport::connect(asio::io_context& io,
                                                                      const SocketAddress& host,
                                                                      ClientOptions options) {
  auto socket = vexa_remote_net::UdpSocket::for_peer(host, options.local);
  if (!socket) return std::unexpected(socket.error());
  std::unique_ptr<PhoneTransport> transport(new PhoneTransport(io, std::move(*socket)));
  // The credentials must outlive the session; the session keeps a pointer to them.
  auto credentials = std::make_shared<vexa_remote_net::CertificateCredentials>();
  auto session = client_session(options, *credentials);
  if (!session) return std::unexpected(session.error());
  transport->local_ = transport->socket_.local_address();
  auto connection = Connection::connect(io, *transport, transport->socket_, std::move(*session),
                                        options.transport, transport->local_, host);
  if (!connection) return std::unexpected(connection.error());
  transport->credentials_ = std::move(credentials);
  transport->connection_ = std::move(*connection);
  transport->socket_.enable_receive_offload();
  transport->start_reading();
  return transport;
}

std::optional<vexa_remote_net::Fingerprint> PhoneTransport::host_fingerprint() const {
  auto cert = connection_->peer_certificate();
  if (!cert) return std::nullopt;
  return vexa_remote_net::certificate_fingerprint(*cert);
}

void PhoneTransport::start_reading() {
  watcher_.async_wait(asio::posix::stream_descriptor::wait_read,
                      [this, alive = std::weak_ptr<bool>(alive_)](const std::error_code& error) {
                        const auto token = alive.lock();
                        if (!token || !*token || error) return;
                        for (std::size_t turn = 0; turn < kDatagramsPerTurn;
                             turn += kDatagramsPerCall) {
                          auto received =
                              socket_.receive_batch(buffer_, kReceiveBuffer, received_);
                          if (!received) break;
                          for (std::size_t i = 0; i < *received; ++i) {
                            auto& datagram = received_[i];
                            if (datagram.size == 0 || datagram.size >= kReceiveBuffer) continue;
                            datagram.local = local_;
                            vexa_remote_net::for_each_packet(
                                datagram, {buffer_.data() + i * kReceiveBuffer, datagram.size},
                                [&](std::span<const std::uint8_t> packet) {
                                  connection_->on_packet(datagram, packet);
                                });
                          }
                          if (*received < kDatagramsPerCall) break;
                        }
                        start_reading();
                      });
}

void PhoneTransport::wait_writable(Connection&) {
  if (waiting_writable_) return;
  waiting_writable_ = true;
  watcher_.async_wait(asio::posix::stream_descriptor::wait_write,
                      [this, alive = std::weak_ptr<bool>(alive_)](const std::error_code& error) {
                        const auto token = alive.lock();
                        if (!token || !*token) return;
                        waiting_writable_ = false;
                        if (!error) connection_->on_writable();
                      });
}

bool run_until(asio::io_context& io, const std::function<bool()>& done,
               std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    if (io.stopped()) io.restart();
    // Ready work runs without a timed wait, which would re-arm the loop's timer every time.
    if (io.poll_one() > 0) continue;
    io.run_one_for(std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                 std::chrono::milliseconds(50)));
  }
  return true;
}

}  // namespace vexa_phone
