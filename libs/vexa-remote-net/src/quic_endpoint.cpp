#include "vexa_remote_net/quic_endpoint.h"

#include <array>

#include <algorithm>
#include <chrono>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "vexa/base/log.h"

namespace vexa_remote_net {
namespace {

constexpr std::string_view kLog = "vexa_remote_net::quic";
constexpr std::size_t kCidLength = 18;
constexpr std::size_t kReceiveBuffer = 65536;
constexpr std::size_t kDatagramsPerTurn = 64;   // then other work gets the loop
constexpr std::size_t kDatagramsPerCall = 16;   // each in a slot of kReceiveBuffer bytes
constexpr std::size_t kMinInitialSize = 1200;   // no answer to anything smaller (amplification)
// Handshakes from addresses not validated yet: a few per address, per /64 and in all. Beyond them
// an Initial gets a Retry, which costs no state.
constexpr AddressQuota::Limits kUnvalidated{.per_address = 2, .per_prefix = 8, .total = 16};
// Handshakes of validated addresses; with the above, at most 128 handshakes at once.
constexpr AddressQuota::Limits kValidated{.per_address = 4, .per_prefix = 16, .total = 112};
// New handshakes per address and per /64: a phone makes one per connection, a few in a row at
// most (a reconnection, a pairing then its session), while each costs the host a signature and a
// key exchange. 16 at once and 4 a second after that per address, 4 times that per /64 (a home
// network's devices share it), keep a looping client to a few milliseconds of CPU a second.
constexpr AddressRate::Bucket kAddressRate{.burst = 16, .per_second = 4};
constexpr AddressRate::Bucket kPrefixRate{.burst = 64, .per_second = 16};
// A client answers a Retry within a round trip; a late or replayed token is worth nothing.
constexpr std::chrono::nanoseconds kRetryTokenLife = std::chrono::seconds(10);

ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::string cid_key(const std::uint8_t* data, std::size_t length) {
  return std::string(reinterpret_cast<const char*>(data), length);
}

// Keeps a connection alive for the application; the last copy dropped lets the connection go.
class LetGo {
 public:
  explicit LetGo(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
  LetGo(const LetGo&) = delete;
  LetGo& operator=(const LetGo&) = delete;
  ~LetGo() { connection_->close(0, ""); }

 private:
  std::shared_ptr<Connection> connection_;
};

}  // namespace

QuicEndpoint::QuicEndpoint(asio::io_context& io, std::shared_ptr<const ServerConfig> config,
                           UdpSocket socket, RandomFill source)
    : io_(io),
      config_(std::move(config)),
      socket_(std::move(socket)),
      watcher_(io, socket_.fd()),
      random_(std::move(source)),
      unvalidated_(kUnvalidated),
      validated_(kValidated),
      unvalidated_rate_(kAddressRate, kPrefixRate),
      validated_rate_(kAddressRate, kPrefixRate),
      change_timer_(io, std::chrono::steady_clock::time_point::max()),
      buffer_(kReceiveBuffer * kDatagramsPerCall),
      received_(kDatagramsPerCall) {}

vexa::Result<std::unique_ptr<QuicEndpoint>> QuicEndpoint::open(
    asio::io_context& io, std::shared_ptr<const ServerConfig> config, std::uint16_t port, RandomFill source) {
  if (!source) source = system_random;
  // Without the secret, Retry tokens could be forged by anyone: no start rather than a weak one.
  std::array<std::uint8_t, 32> secret{};
  if (!source(secret)) return vexa::fail("la fuente aleatoria del sistema falló: sin secreto para los Retry");
  auto socket = UdpSocket::bind(port);
  if (!socket) return std::unexpected(socket.error());
  socket->enable_receive_offload();
  std::unique_ptr<QuicEndpoint> endpoint(
      new QuicEndpoint(io, std::move(config), std::move(*socket), std::move(source)));
  endpoint->retry_secret_ = secret;
  endpoint->start_reading();
  return endpoint;
}

QuicEndpoint::~QuicEndpoint() {
  *alive_ = false;
  change_timer_.cancel();
  for (auto& [raw, connection] : connections_) connection->abandon();
  std::error_code ignored;
  watcher_.cancel(ignored);
  (void)watcher_.release();  // the socket closes its own descriptor
}

void QuicEndpoint::start_reading() {
  watcher_.async_wait(asio::posix::stream_descriptor::wait_read,
                      [this, alive = std::weak_ptr<bool>(alive_)](const std::error_code& error) {
                        const auto token = alive.lock();
                        if (!token || !*token || error) return;
                        read_ready();
                      });
}

void QuicEndpoint::read_ready() {
  for (std::size_t turn = 0; turn < kDatagramsPerTurn; turn += kDatagramsPerCall) {
    auto received = socket_.receive_batch(buffer_, kReceiveBuffer, received_);
    if (!received) {
      vexa::log::debug(kLog, "lectura UDP fallida: {}", received.error());
      break;
    }
    for (std::size_t i = 0; i < *received; ++i) {
      const ReceivedDatagram& datagram = received_[i];
      if (datagram.size == 0) continue;
      for_each_packet(datagram, {buffer_.data() + i * kReceiveBuffer, datagram.size},
                      [&](std::span<const std::uint8_t> packet) {
                        handle_datagram(datagram, packet);
                      });
    }
    if (*received < kDatagramsPerCall) break;
  }
  start_reading();
  notify();
}

void QuicEndpoint::inject_for_tests(const ReceivedDatagram& datagram,
                                    std::span<const std::uint8_t> bytes) {
  handle_datagram(datagram, bytes);
  notify();
}

void QuicEndpoint::handle_datagram(const ReceivedDatagram& datagram,
                                   std::span<const std::uint8_t> bytes) {
  ++counters_.datagrams;
  // An empty datagram is legal UDP, and the packet decoder asserts on one (the socket path skips
  // them already; injected datagrams come here directly).
  if (bytes.empty() || bytes.size() >= kReceiveBuffer || datagram.remote.empty()) {
    ++counters_.dropped;
    return;
  }
  ngtcp2_version_cid ids;
  const int rc = ngtcp2_pkt_decode_version_cid(&ids, bytes.data(), bytes.size(), kCidLength);
  if (rc == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (bytes.size() >= kMinInitialSize && accepting_) {
      send_version_negotiation(ids, datagram.remote, datagram.local);
    } else {
      ++counters_.dropped;
    }
    return;
  }
  if (rc != 0) {
    ++counters_.dropped;
    return;
  }
  if (const auto found = by_cid_.find(cid_key(ids.dcid, ids.dcidlen)); found != by_cid_.end()) {
    found->second->on_packet(datagram, bytes);
    return;
  }
  if (!accepting_) {
    ++counters_.dropped;
    return;
  }
  admit_initial(datagram, bytes);
}

void QuicEndpoint::admit_initial(const ReceivedDatagram& datagram, std::span<const std::uint8_t> bytes) {
  ngtcp2_pkt_hd header;
  if (ngtcp2_accept(&header, bytes.data(), bytes.size()) != 0 || header.type != NGTCP2_PKT_INITIAL) {
    ++counters_.dropped;
    return;
  }
  const SocketAddress local = datagram.local.empty() ? socket_.local_address() : datagram.local;
  const SocketAddress& remote = datagram.remote;
  forget_finished_handshakes();
  std::optional<RetryProof> proof;
  if (header.token.len > 0 && header.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    RetryProof checked;
    if (ngtcp2_crypto_verify_retry_token(&checked.original_dcid, header.token.base, header.token.len,
                                         retry_secret_.data(), retry_secret_.size(), header.version, remote.get(),
                                         remote.length(), &header.dcid,
                                         static_cast<ngtcp2_duration>(kRetryTokenLife.count()), now_ns()) != 0) {
      refuse(header, remote, local, NGTCP2_INVALID_TOKEN);
      return;
    }
    checked.token.assign(header.token.base, header.token.base + header.token.len);
    proof = std::move(checked);
  }
  // Any other token is not ours to judge: such an Initial counts as unvalidated.
  const auto now = rate_now_();
  std::optional<AddressQuota::Ticket> share;
  if (proof) {
    PeerKeys keys = peer_keys_of(remote);
    if (trusted_ && trusted_(remote)) keys.prefix.reset();
    if (!validated_rate_.admit(keys, now)) {
      ++counters_.refused;
      refuse(header, remote, local, NGTCP2_CONNECTION_REFUSED);
      return;
    }
    auto taken = validated_.take(keys, nullptr);
    share = std::move(taken.ticket);
    let_go_handshake(taken.evicted);
  } else {
    // A token is spent only on a handshake that is made; without one, a Retry first.
    share = std::move(unvalidated_.take(remote, nullptr, false).ticket);
    if (share && !unvalidated_rate_.admit(remote, now)) share.reset();
  }
  if (!share) {
    if (proof) {
      ++counters_.dropped;  // every place is on show: cannot happen with handshakes
    } else {
      send_retry(header, remote, local);
    }
    return;
  }
  auto session = config_->new_session();
  if (!session) {
    vexa::log::warn(kLog, "sesión TLS no creada: {}", session.error());
    ++counters_.dropped;
    return;
  }
  auto connection = Connection::accept(io_, *this, socket_, std::move(*session), config_->transport(), header,
                                       local, remote, proof ? &*proof : nullptr);
  if (!connection) {
    vexa::log::debug(kLog, "conexión no creada: {}", connection.error());
    ++counters_.dropped;
    return;
  }
  ++counters_.connections_created;
  Connection* raw = connection->get();
  // Before its first packet: nothing the peer sends is taken beyond what the restriction allows.
  if (restriction_) raw->restrict_peer(restriction_);
  connections_.emplace(raw, *connection);
  incoming_.push_back(*connection);
  share->set_holder(raw);
  handshakes_.push_back({raw, std::move(*share)});
  raw->on_packet(datagram, bytes);
}

void QuicEndpoint::let_go_handshake(const void* holder) {
  const auto found =
      std::find_if(handshakes_.begin(), handshakes_.end(), [&](const Handshake& h) { return h.connection == holder; });
  if (holder == nullptr || found == handshakes_.end()) return;
  Connection* gone = found->connection;
  handshakes_.erase(found);
  ++counters_.evicted;
  gone->close(0, "");
}

void QuicEndpoint::forget_finished_handshakes() {
  std::erase_if(handshakes_, [](const Handshake& h) { return h.connection->state() != ConnectionState::Handshaking; });
}

void QuicEndpoint::send_retry(const ngtcp2_pkt_hd& header, const SocketAddress& remote, const SocketAddress& local) {
  ngtcp2_cid scid;
  scid.datalen = kCidLength;
  if (!random_({scid.data, scid.datalen})) {
    ++counters_.dropped;
    return;
  }
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
  const ngtcp2_ssize token_length =
      ngtcp2_crypto_generate_retry_token(token.data(), retry_secret_.data(), retry_secret_.size(), header.version,
                                         remote.get(), remote.length(), &scid, &header.dcid, now_ns());
  if (token_length < 0) {
    ++counters_.dropped;
    return;
  }
  // Smaller than the Initial it answers, so a forged source gains nothing by it.
  std::array<std::uint8_t, 256> packet;
  const ngtcp2_ssize n =
      ngtcp2_crypto_write_retry(packet.data(), packet.size(), header.version, &header.scid, &scid, &header.dcid,
                                token.data(), static_cast<std::size_t>(token_length));
  if (n <= 0) {
    ++counters_.dropped;
    return;
  }
  ++counters_.retries;
  (void)socket_.send(remote, local, {packet.data(), static_cast<std::size_t>(n)});
}

void QuicEndpoint::refuse(const ngtcp2_pkt_hd& header, const SocketAddress& remote, const SocketAddress& local,
                          std::uint64_t code) {
  ++counters_.dropped;
  std::array<std::uint8_t, 256> packet;
  const ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(packet.data(), packet.size(), header.version,
                                                              &header.scid, &header.dcid, code, nullptr, 0);
  if (n > 0) (void)socket_.send(remote, local, {packet.data(), static_cast<std::size_t>(n)});
}

void QuicEndpoint::send_version_negotiation(const ngtcp2_version_cid& ids,
                                            const SocketAddress& remote,
                                            const SocketAddress& local) {
  std::array<std::uint8_t, 256> packet;
  std::uint8_t unused = 0;
  (void)gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
  const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  // The answer swaps the ids: the client's source id becomes our destination.
  const ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(
      packet.data(), packet.size(), unused, ids.scid, ids.scidlen, ids.dcid, ids.dcidlen, versions,
      1);
  if (n <= 0) return;
  ++counters_.version_negotiations;
  (void)socket_.send(remote, local, {packet.data(), static_cast<std::size_t>(n)});
}

std::vector<std::string> QuicEndpoint::connection_ids_for_tests() const {
  std::vector<std::string> ids;
  for (const auto& [id, connection] : by_cid_) ids.push_back(id);
  return ids;
}

std::shared_ptr<Connection> QuicEndpoint::accept() {
  while (!incoming_.empty()) {
    auto connection = incoming_.front().lock();
    incoming_.pop_front();
    if (!connection || connection->state() == ConnectionState::Closed) continue;
    auto holder = std::make_shared<LetGo>(connection);
    return std::shared_ptr<Connection>(holder, connection.get());
  }
  return nullptr;
}

std::size_t QuicEndpoint::open_connections() const {
  std::size_t count = 0;
  for (const auto& [raw, connection] : connections_) {
    const auto state = connection->state();
    if (state == ConnectionState::Handshaking || state == ConnectionState::Established) ++count;
  }
  return count;
}

void QuicEndpoint::close(std::uint64_t code, std::string_view reason) {
  accepting_ = false;
  for (auto& [raw, connection] : connections_) connection->close(code, reason);
  notify();
}

asio::awaitable<void> QuicEndpoint::changed() {
  std::error_code ignored;
  co_await change_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<std::shared_ptr<Connection>> QuicEndpoint::next_connection() {
  for (;;) {
    if (auto connection = accept()) co_return connection;
    if (!accepting_) co_return nullptr;
    co_await changed();
  }
}

asio::awaitable<void> QuicEndpoint::wait_idle() {
  while (!idle()) co_await changed();
}

void QuicEndpoint::notify() {
  change_timer_.cancel();
  if (wake_) {
    auto wake = wake_;
    wake();
  }
}

void QuicEndpoint::cid_added(const ngtcp2_cid& cid, Connection& connection) {
  by_cid_[cid_key(cid.data, cid.datalen)] = &connection;
}

void QuicEndpoint::cid_removed(const ngtcp2_cid& cid) {
  by_cid_.erase(cid_key(cid.data, cid.datalen));
}

void QuicEndpoint::connection_finished(Connection& connection) {
  std::erase_if(by_cid_, [&](const auto& entry) { return entry.second == &connection; });
  std::erase_if(handshakes_, [&](const Handshake& h) { return h.connection == &connection; });
  // The connection may be running one of its own members: let the loop release it later.
  if (auto found = connections_.find(&connection); found != connections_.end()) {
    asio::post(io_, [keep = std::move(found->second)] {});
    connections_.erase(found);
  }
  asio::post(io_, [this, alive = std::weak_ptr<bool>(alive_)] {
    if (const auto token = alive.lock(); token && *token) notify();
  });
}

void QuicEndpoint::wait_writable(Connection& connection) {
  blocked_.push_back(connection.weak_from_this());
  if (waiting_writable_) return;
  waiting_writable_ = true;
  watcher_.async_wait(asio::posix::stream_descriptor::wait_write,
                      [this, alive = std::weak_ptr<bool>(alive_)](const std::error_code& error) {
                        const auto token = alive.lock();
                        if (!token || !*token) return;
                        waiting_writable_ = false;
                        if (error) return;
                        auto blocked = std::move(blocked_);
                        blocked_.clear();
                        for (auto& weak : blocked) {
                          if (auto waiting = weak.lock()) waiting->on_writable();
                        }
                      });
}

}  // namespace vexa_remote_net
