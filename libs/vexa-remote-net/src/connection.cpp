/*
 * Runs one QUIC connection over ngtcp2 and GnuTLS on its owner's loop. The owner passes received
 * packets to on_packet and calls on_writable once the socket drains. Each call runs the library,
 * then writes a pass of packets into a thread-wide batch that leaves as segmentation-offload
 * sends. after_io then re-arms the expiry timer and wakes waiters when state changed. Library
 * callbacks trampoline into members, and the library's allocations are counted. A close moves
 * through Closing or Draining for three PTOs before finish tells the owner.
 */
#include "vexa_remote_net/connection.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "vexa/base/log.h"

namespace vexa_remote_net {
namespace {

constexpr std::string_view kLog = "vexa_remote_net::quic";
// Every connection id this side issues is 18 bytes long, including the first server id and the
// client's initial ids.
constexpr std::size_t kCidLength = 18;
// The CONNECTION_CLOSE packet is written into a stack buffer of this size.
constexpr std::size_t kPacketBuffer = 1500;
// Caps the packets in one write pass whatever the send quantum allows; a pass that reaches the cap
// posts another.
constexpr std::size_t kMaxPacketsPerPass = 64;
// One segmentation-offload send stays within one UDP datagram's 64 KiB and the kernel's 64
// segments.
constexpr std::size_t kBatchBytes = 64000;
constexpr std::size_t kMaxSegments = 64;

// Steady-clock nanoseconds are the time base for every ngtcp2 call and for deadline_, which
// arm_timer turns back into a steady_clock time point.
ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// The library's own draws, which it takes as never secret and cannot hear fail: one bit as a
// connection is made, whether to vary the fixed bit of its packets (where the peer allows). A
// failed draw only leaves the bit as the protocol's default; what must be unpredictable comes
// from the owner's source.
void rand_cb(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, length) != 0) std::fill_n(dest, length, 0);
}

ngtcp2_conn* get_conn_cb(ngtcp2_crypto_conn_ref* ref);

// Copies an address ngtcp2 reports for a path into an owned SocketAddress, so it outlives the path
// storage.
SocketAddress address_of(const ngtcp2_addr& addr) {
  return SocketAddress(reinterpret_cast<const sockaddr*>(addr.addr), addr.addrlen);
}

}  // namespace

// Returns false when GnuTLS could not fill `out`; its bytes cannot be relied on then.
bool system_random(std::span<std::uint8_t> out) {
  return gnutls_rnd(GNUTLS_RND_RANDOM, out.data(), out.size()) == 0;
}

// Trampolines: each casts the user data back to its connection and calls one member.
struct Connection::Callbacks {
  // user_data is the connection given to ngtcp2 at creation. The library object lives inside that
  // connection, so the pointer is valid in every callback.
  static Connection& self(void* user_data) { return *static_cast<Connection*>(user_data); }

  static int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                              const std::uint8_t* data, std::size_t length, void* user, void*) {
    return self(user).on_stream_data(flags, id, {data, length});
  }
  static int stream_open(ngtcp2_conn*, std::int64_t id, void* user) {
    return self(user).on_stream_open(id);
  }
  static int stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user,
                          void*) {
    return self(user).on_stream_close(id, flags, code);
  }
  static int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code,
                          void* user, void*) {
    return self(user).on_stream_reset(id, code);
  }
  static int acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t length,
                   void* user, void*) {
    return self(user).on_acked(id, offset, length);
  }
  static int extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user,
                                    void*) {
    Connection& c = self(user);
    // New flow-control credit clears the stream's blocked mark, so the next pass tries the stream
    // again; unknown ids are ignored.
    if (auto it = c.streams_.find(id); it != c.streams_.end()) it->second.blocked = false;
    return 0;
  }
  static int extend_max_local_streams(ngtcp2_conn*, std::uint64_t, void* user) {
    // More room to open local streams counts as a change, so the next notify wakes waiters.
    self(user).changed_ = true;
    return 0;
  }
  static int recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data,
                           std::size_t length, void* user) {
    return self(user).on_datagram({data, length});
  }
  static int handshake_completed(ngtcp2_conn*, void* user) {
    return self(user).on_handshake_completed();
  }
  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                   std::size_t length, void* user) {
    return self(user).on_new_cid(cid, token, length);
  }
  static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
    return self(user).on_remove_cid(cid);
  }
  static int path_challenge(ngtcp2_conn*, std::uint8_t* data, void* user) {
    return self(user).on_path_challenge(data);
  }
  // The library's allocations, counted for held_bytes().
  static void* mem_malloc(std::size_t size, void* user) {
    void* p = std::malloc(size);
    // Counts malloc_usable_size, the real block size rather than the size asked for, so mem_free
    // subtracts exactly what was added.
    if (p != nullptr) self(user).library_bytes_ += malloc_usable_size(p);
    return p;
  }
  static void mem_free(void* p, void* user) {
    if (p == nullptr) return;
    self(user).library_bytes_ -= malloc_usable_size(p);
    std::free(p);
  }
  static void* mem_calloc(std::size_t count, std::size_t size, void* user) {
    void* p = std::calloc(count, size);
    if (p != nullptr) self(user).library_bytes_ += malloc_usable_size(p);
    return p;
  }
  static void* mem_realloc(void* p, std::size_t size, void* user) {
    // The old block's usable size is read before realloc may free it.
    const std::size_t before = p == nullptr ? 0 : malloc_usable_size(p);
    void* moved = std::realloc(p, size);
    if (moved == nullptr) return nullptr;  // `p` still stands, and so does its count
    // On success the new block's size is added and the old one's subtracted, which also holds when
    // realloc moved the data.
    self(user).library_bytes_ += malloc_usable_size(moved);
    self(user).library_bytes_ -= before;
    return moved;
  }

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Connection*>(ref->user_data)->conn_.get();
  }

  // Server and client differ only in how the first Initial is made or received, and in the
  // client's Retry handling. The crypto entries are ngtcp2's GnuTLS helpers; the rest point at
  // this connection's members.
  static ngtcp2_callbacks table(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = path_challenge;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand_cb;
    cb.handshake_completed = handshake_completed;
    cb.recv_stream_data = recv_stream_data;
    cb.acked_stream_data_offset = acked;
    cb.stream_open = stream_open;
    cb.stream_close = stream_close;
    cb.stream_reset = stream_reset;
    cb.extend_max_stream_data = extend_max_stream_data;
    cb.extend_max_local_streams_bidi = extend_max_local_streams;
    cb.extend_max_local_streams_uni = extend_max_local_streams;
    cb.recv_datagram = recv_datagram;
    cb.get_new_connection_id = get_new_connection_id;
    cb.remove_connection_id = remove_connection_id;
    return cb;
  }
};

namespace {
ngtcp2_conn* get_conn_cb(ngtcp2_crypto_conn_ref* ref) { return Connection::Callbacks::get_conn(ref); }
}  // namespace

Connection::Connection(asio::io_context& io, ConnectionOwner& owner, UdpSocket& socket,
                       GnutlsSession session, const TransportSettings& transport, bool server,
                       const SocketAddress& local, const SocketAddress& remote)
    : io_(io),
      owner_(owner),
      socket_(socket),
      transport_(transport),
      server_(server),
      local_(local),
      remote_(remote),
      session_(std::move(session)),
      timer_(io),
      change_timer_(io, std::chrono::steady_clock::time_point::max()) {
  // conn_ref_ lets the ngtcp2 crypto helpers find this connection from the GnuTLS session, which
  // setup_tls points at it.
  conn_ref_.get_conn = get_conn_cb;
  conn_ref_.user_data = this;
  // Every library allocation goes through the counting hooks, with this connection as their user
  // data.
  mem_ = {this, Callbacks::mem_malloc, Callbacks::mem_free, Callbacks::mem_calloc, Callbacks::mem_realloc};
}

Connection::~Connection() = default;

vexa::Result<std::shared_ptr<Connection>> Connection::accept(
    asio::io_context& io, ConnectionOwner& owner, UdpSocket& socket, GnutlsSession session,
    const TransportSettings& transport, const ngtcp2_pkt_hd& header, const SocketAddress& local,
    const SocketAddress& remote, const RetryProof* retry) {
  // Held by a shared_ptr from the start, since later code relies on shared_from_this and
  // weak_from_this.
  std::shared_ptr<Connection> c(
      new Connection(io, owner, socket, std::move(session), transport, true, local, remote));
  ngtcp2_cid scid;
  scid.datalen = kCidLength;
  // The reset secret and the first server id come from the owner's source; a failed draw ends
  // accept before any library state exists.
  if (!owner.random(c->reset_secret_) || !owner.random({scid.data, scid.datalen})) {
    return vexa::fail("la fuente aleatoria falló");
  }

  const ngtcp2_callbacks callbacks = Callbacks::table(true);
  ngtcp2_settings settings = make_ngtcp2_settings(transport, now_ns());
  ngtcp2_transport_params params = make_transport_params(transport);
  // Without a Retry, original_dcid is the id the client chose for its first Initial. After a
  // Retry, the header's dcid is the id our Retry gave, so it becomes retry_scid and the original
  // id comes from the proof.
  params.original_dcid = header.dcid;
  if (retry != nullptr) {
    // The client learns from these that the Retry it answered was ours.
    settings.token = {const_cast<std::uint8_t*>(retry->token.data()), retry->token.size()};
    params.original_dcid = retry->original_dcid;
    params.retry_scid = header.dcid;
    params.retry_scid_present = 1;
  }
  // The token for the server's first id is derived from the reset secret and that id, the same way
  // on_new_cid derives it for later ids.
  params.stateless_reset_token_present = 1;
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token,
                                                   c->reset_secret_.data(),
                                                   c->reset_secret_.size(), &scid) != 0) {
    return vexa::fail("no se pudo generar el testigo de reinicio");
  }
  // The views point into the members local_ and remote_, so they stay valid for the call that uses
  // them.
  const ngtcp2_path path{c->local_.ngtcp2(), c->remote_.ngtcp2(), nullptr};
  ngtcp2_conn* raw = nullptr;
  if (int rc = ngtcp2_conn_server_new(&raw, &header.scid, &scid, &path, header.version,
                                      &callbacks, &settings, &params, &c->mem_, c.get());
      rc != 0) {
    return vexa::fail("{}", ngtcp2_strerror(rc));
  }
  c->conn_.reset(raw);
  if (auto tls = c->setup_tls(); !tls) return std::unexpected(tls.error());
  // Both the client's chosen dcid and our own scid are registered with the owner, so packets
  // addressed to either reach this connection.
  owner.cid_added(header.dcid, *c);
  owner.cid_added(scid, *c);
  return c;
}

vexa::Result<std::shared_ptr<Connection>> Connection::connect(
    asio::io_context& io, ConnectionOwner& owner, UdpSocket& socket, GnutlsSession session,
    const TransportSettings& transport, const SocketAddress& local, const SocketAddress& remote) {
  std::shared_ptr<Connection> c(
      new Connection(io, owner, socket, std::move(session), transport, false, local, remote));
  ngtcp2_cid scid;
  ngtcp2_cid dcid;
  scid.datalen = kCidLength;
  dcid.datalen = kCidLength;
  if (!owner.random(c->reset_secret_) || !owner.random({scid.data, scid.datalen}) ||
      !owner.random({dcid.data, dcid.datalen})) {
    return vexa::fail("la fuente aleatoria falló");
  }
  const ngtcp2_callbacks callbacks = Callbacks::table(false);
  const ngtcp2_settings settings = make_ngtcp2_settings(transport, now_ns());
  const ngtcp2_transport_params params = make_transport_params(transport);
  const ngtcp2_path path{c->local_.ngtcp2(), c->remote_.ngtcp2(), nullptr};
  ngtcp2_conn* raw = nullptr;
  // Client ids are random and 18 bytes long, and the version is fixed to QUIC v1.
  if (int rc = ngtcp2_conn_client_new(&raw, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks,
                                      &settings, &params, &c->mem_, c.get());
      rc != 0) {
    return vexa::fail("{}", ngtcp2_strerror(rc));
  }
  c->conn_.reset(raw);
  if (auto tls = c->setup_tls(); !tls) return std::unexpected(tls.error());
  owner.cid_added(scid, *c);
  c->schedule_write();  // the first Initial
  return c;
}

vexa::Status Connection::setup_tls() {
  // The session carries conn_ref_ so the crypto callbacks find the connection, and the connection
  // takes the session as its TLS handle.
  gnutls_session_set_ptr(session_.get(), &conn_ref_);
  ngtcp2_conn_set_tls_native_handle(conn_.get(), session_.get());
  // Settings are kept in milliseconds; ngtcp2 wants nanoseconds, so 2000 ms becomes 2,000,000,000
  // ns.
  ngtcp2_conn_set_keep_alive_timeout(
      conn_.get(), static_cast<ngtcp2_duration>(
                       std::chrono::duration_cast<std::chrono::nanoseconds>(transport_.keep_alive)
                           .count()));
  return {};
}

void Connection::on_packet(const ReceivedDatagram& datagram, std::span<const std::uint8_t> bytes) {
  // A strong reference held for the whole call, so a callback that leads the owner to drop this
  // connection cannot destroy it mid-call.
  auto self = shared_from_this();
  // Counted before any state check, so packets that arrive after the close also show in
  // path_stats.
  ++received_packets_;
  if (finished_ || state_ == ConnectionState::Draining) return;
  if (state_ == ConnectionState::Closing) {
    // Answer late packets with the close again, ever more rarely.
    ++packets_while_closing_;
    // n & (n - 1) is zero only for powers of two, so the close is resent on the 1st, 2nd, 4th,
    // 8th, and so on, late packet.
    if ((packets_while_closing_ & (packets_while_closing_ - 1)) == 0 && !close_packet_.empty()) {
      (void)socket_.send(held_remote_, held_local_, close_packet_);
    }
    return;
  }
  // When the system gave no packet information, the connection's own local address is used as the
  // path's local end.
  const SocketAddress& local = datagram.local.empty() ? local_ : datagram.local;
  const ngtcp2_path path{local.ngtcp2(), datagram.remote.ngtcp2(), nullptr};
  const ngtcp2_pkt_info info{};
  const int rc =
      ngtcp2_conn_read_pkt(conn_.get(), &path, &info, bytes.data(), bytes.size(), now_ns());
  refuse_pending();
  if (rc != 0) {
    handle_library_error(rc);
  } else {
    // Written once the socket is drained: acknowledgements and data for a run of packets leave
    // together.
    schedule_write();
  }
  after_io();
}

void Connection::on_writable() {
  auto self = shared_from_this();
  // write_pass first sends what send_or_hold kept aside, then anything new.
  write_pass();
  after_io();
}

// Ends the connection without a close packet and without calling connection_finished. Cancelling
// the timers makes their handlers return on the error. Dropped is recorded only when no other
// reason was set.
void Connection::abandon() {
  finished_ = true;
  state_ = ConnectionState::Closed;
  if (close_.kind == CloseInfo::Kind::None) close_.kind = CloseInfo::Kind::Dropped;
  timer_.cancel();
  change_timer_.cancel();
}

void Connection::schedule_write() {
  // At most one pass is posted at a time. The flag is cleared inside the handler, before the pass,
  // so the pass itself may post the next one.
  if (write_scheduled_ || finished_) return;
  write_scheduled_ = true;
  // Holds a weak pointer, so a connection released before the handler runs is skipped rather than
  // kept alive.
  asio::post(io_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->write_scheduled_ = false;
      self->write_pass();
      self->after_io();
    }
  });
}

// true means carry on: the packet was sent, or lost to a socket error; false only when the socket
// would block.
bool Connection::send_packet(std::span<const std::uint8_t> packet) {
  switch (socket_.send(held_remote_, held_local_, packet)) {
    case SendOutcome::Sent:
      ++sent_packets_;
      return true;
    case SendOutcome::WouldBlock:
      return false;
    case SendOutcome::Failed:
      // Lost like any packet; the transport's recovery covers it.
      return true;
  }
  return true;
}

bool Connection::send_or_hold(std::span<const std::uint8_t> batch, std::size_t segment,
                              std::size_t packets) {
  const BatchSent sent = socket_.send_batch(held_remote_, held_local_, batch, segment);
  if (sent.outcome != SendOutcome::WouldBlock) {
    sent_packets_ += packets;
    return true;
  }
  // Only whole segments that left are counted; for example, 3000 bytes of 1200-byte segments
  // counts 2. The rest is copied out because batch is shared by the thread.
  sent_packets_ += sent.bytes / segment;
  held_batch_.assign(batch.begin() + static_cast<std::ptrdiff_t>(sent.bytes), batch.end());
  held_segment_ = segment;
  // Once the socket drains, the owner calls on_writable, which sends this remainder before
  // anything new.
  owner_.wait_writable(*this);
  return false;
}

bool Connection::send_held() {
  if (held_batch_.empty()) return true;
  // Moved out first, so a second refusal can refill held_batch_ with its own remainder.
  const Bytes held = std::exchange(held_batch_, {});
  // The packet count rounds up: 2500 bytes of 1200-byte segments are 3 packets, the last one
  // shorter.
  return send_or_hold(held, held_segment_, (held.size() + held_segment_ - 1) / held_segment_);
}

void Connection::write_pass() {
  if (finished_ || state_ == ConnectionState::Closing || state_ == ConnectionState::Draining) {
    return;
  }
  // A close asked for through close() is written here on the loop, and the pass ends, so no data
  // follows it.
  if (pending_close_) {
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_set_application_error(
        &error, pending_close_->first,
        reinterpret_cast<const std::uint8_t*>(pending_close_->second.data()),
        pending_close_->second.size());
    enter_closing(error);
    return;
  }
  // Held bytes go first, which keeps packets in order; while they wait, nothing new is written.
  if (!send_held()) return;
  // Every stream gets another try each pass; the library marks again the ones it still blocks.
  for (auto& [id, stream] : streams_) stream.blocked = false;

  const ngtcp2_tstamp now = now_ns();
  // The packet size is the path's current maximum, never below QUIC's 1200-byte minimum.
  const std::size_t payload = std::max<std::size_t>(
      ngtcp2_conn_get_max_tx_udp_payload_size(conn_.get()), 1200);
  // The send quantum in whole packets, at least 1 and at most 64; for example, 24000 bytes of
  // 1200-byte packets allows 20.
  const std::size_t max_packets = std::clamp<std::size_t>(
      ngtcp2_conn_get_send_quantum(conn_.get()) / payload, 1, kMaxPacketsPerPass);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info info{};
  std::size_t packets = 0;

  // The packets of a pass are written one after another into `batch` and leave together, as
  // one segmentation-offload send of equal-sized packets (a shorter one may close it). A pass
  // never runs inside another, and what the socket does not take is copied aside, so every
  // connection of the thread writes into the same buffer instead of keeping one of its own.
  thread_local Bytes batch(kBatchBytes);
  std::size_t used = 0;
  std::size_t segment = 0;
  std::size_t in_batch = 0;
  // Sends `length` bytes of batch as one segmented send and resets the segment count; an empty
  // batch counts as sent.
  const auto flush = [&](std::size_t length) {
    if (length == 0) return true;
    const bool sent = send_or_hold({batch.data(), length}, segment, in_batch);
    in_batch = 0;
    segment = 0;
    return sent;
  };
  // Room for the next packet; false when the socket would not take the batch.
  const auto room = [&] {
    // The next packet is written straight into batch at `used`, so a full payload must fit behind
    // what is already there. Otherwise the batch leaves and filling restarts at 0.
    if (used + payload <= batch.size()) return true;
    const bool sent = flush(used);
    used = 0;
    return sent;
  };
  // Adds the packet just written at `used`; false when the socket would not take the batch.
  const auto emit = [&](std::size_t length) {
    const SocketAddress remote = address_of(ps.path.remote);
    const SocketAddress local = address_of(ps.path.local);
    // A packet longer than the batch's segment size, or one for another path, cannot be a segment
    // of the same send.
    if (used > 0 && (length > segment || remote != held_remote_ || local != held_local_)) {
      // It cannot join the batch: the batch leaves, and the packet starts the next one.
      if (!flush(used)) {
        // The socket is full: this packet is lost like any other, and recovery resends its data.
        used = 0;
        return false;
      }
      // The packet was written behind the old batch, so it moves to the front to start the new
      // one.
      std::memmove(batch.data(), batch.data() + used, length);
      used = 0;
    }
    held_remote_ = remote;
    held_local_ = local;
    // The first packet sets the segment size; later packets may match it or be shorter.
    if (used == 0) segment = length;
    used += length;
    ++in_batch;
    // A shorter packet can only be the last segment, and the kernel takes at most 64 segments, so
    // either one closes the batch.
    if (length < segment || in_batch == kMaxSegments) {
      const bool sent = flush(used);
      used = 0;
      return sent;
    }
    return true;
  };
  std::uint8_t* buffer = nullptr;
  // Datagrams first: they are small and late ones are worthless.
  std::size_t refused = 0;
  // Datagrams are written only once the connection is established. The front one leaves the queue
  // only when it is written, rejected, or refused eight packets in a row.
  while (!datagrams_out_.empty() && state_ == ConnectionState::Established &&
         packets < max_packets) {
    Bytes& front = datagrams_out_.front();
    ngtcp2_vec vec{front.data(), front.size()};
    int accepted = 0;
    if (!room()) return;
    buffer = batch.data() + used;
    const ngtcp2_ssize n = ngtcp2_conn_writev_datagram(
        conn_.get(), &ps.path, &info, buffer, payload, &accepted,
        NGTCP2_WRITE_DATAGRAM_FLAG_NONE, next_datagram_id_++, &vec, 1, now);
    if (n < 0) {
      // These two errors concern this datagram or whether the connection can carry datagrams at
      // all, not the packet, so only the front datagram is dropped and the next one is tried.
      if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
        datagrams_out_bytes_ -= front.size();
        datagrams_out_.pop_front();
        continue;
      }
      handle_library_error(static_cast<int>(n));
      return;
    }
    if (n == 0) break;  // congestion window full: they wait
    if (accepted != 0 || ++refused >= 8) {
      // Packets full of other frames come first (after the handshake there are several); a
      // datagram that eight packets in a row could not hold never fits: drop it.
      datagrams_out_bytes_ -= front.size();
      datagrams_out_.pop_front();
      refused = 0;
    }
    ++packets;
    if (!emit(static_cast<std::size_t>(n))) return;
  }

  while (packets < max_packets) {
    // With no stream, the call runs with id -1 and no data, which still writes acknowledgements
    // and other control frames.
    Stream* stream = next_sendable_stream();
    std::int64_t id = -1;
    std::array<ngtcp2_vec, 16> vecs;
    std::size_t vec_count = 0;
    // This flag asks the library to leave room for more frames; it then answers
    // NGTCP2_ERR_WRITE_MORE, and one packet may carry several streams' data.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (stream != nullptr) {
      id = stream_id_of(*stream);
      std::size_t chunk = stream->cursor_chunk;
      std::size_t offset = stream->cursor_offset;
      // Up to 16 queued chunks go into one call; the first starts at the cursor's offset inside
      // it.
      while (chunk < stream->chunks.size() && vec_count < vecs.size()) {
        Bytes& bytes = stream->chunks[chunk];
        vecs[vec_count++] = {bytes.data() + offset, bytes.size() - offset};
        ++chunk;
        offset = 0;
      }
      // FIN is sent only with a call that covers the last queued chunk, so it always follows all
      // the data.
      if (stream->fin_queued && chunk == stream->chunks.size()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize accepted = -1;
    if (!room()) return;
    buffer = batch.data() + used;
    const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_.get(), &ps.path, &info, buffer,
                                                     payload, &accepted, flags, id, vecs.data(),
                                                     vec_count, now);
    if (n < 0) {
      switch (n) {
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
        case NGTCP2_ERR_STREAM_SHUT_WR:
        case NGTCP2_ERR_STREAM_NOT_FOUND:
          // The stream is marked and skipped by next_sendable_stream until extend_max_stream_data
          // or the next pass clears the mark.
          stream->blocked = true;
          continue;
        case NGTCP2_ERR_WRITE_MORE:
          // The packet still has room: the accepted bytes are counted, and the same packet is
          // filled further, since `used` has not moved.
          advance(*stream, static_cast<std::uint64_t>(accepted), flags);
          continue;
        default:
          handle_library_error(static_cast<int>(n));
          return;
      }
    }
    // accepted stays -1 when no stream data went into the packet.
    if (stream != nullptr && accepted >= 0) {
      advance(*stream, static_cast<std::uint64_t>(accepted), flags);
    }
    // 0 means nothing more can be sent now, either because all is written or because congestion
    // control holds it back.
    if (n == 0) break;
    ++packets;
    if (!emit(static_cast<std::size_t>(n))) return;
  }
  // The last partial batch leaves, then the library learns when this pass sent, for its pacing.
  if (!flush(used)) return;
  ngtcp2_conn_update_pkt_tx_time(conn_.get(), now);
  // More may be ready than one pass sends; the loop comes back after other work.
  if (packets >= max_packets) schedule_write();
}

// Draining, dropped and idle endings send no close packet. Every other error, including a TLS
// failure with its alert, is answered by a CONNECTION_CLOSE through enter_closing.
void Connection::handle_library_error(int code) {
  ngtcp2_connection_close_error error;
  switch (code) {
    case NGTCP2_ERR_DRAINING:
      record_peer_close();
      enter_draining();
      return;
    case NGTCP2_ERR_DROP_CONN:
      error_text_ = ngtcp2_strerror(code);
      finish(CloseInfo::Kind::Dropped);
      return;
    case NGTCP2_ERR_IDLE_CLOSE:
      error_text_ = "tiempo de inactividad agotado";
      finish(CloseInfo::Kind::IdleTimeout);
      return;
    case NGTCP2_ERR_CRYPTO: {
      const int tls = ngtcp2_conn_get_tls_error(conn_.get());
      const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_.get());
      error_text_ = tls != 0 ? std::string(gnutls_strerror(tls)) : ngtcp2_strerror(code);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, alert, nullptr, 0);
      break;
    }
    default:
      error_text_ = ngtcp2_strerror(code);
      ngtcp2_connection_close_error_set_transport_error_liberr(&error, code, nullptr, 0);
      break;
  }
  vexa::log::debug(kLog, "conexión {} cerrada por error: {}", remote_.to_string(), error_text_);
  enter_closing(error);
}

void Connection::enter_closing(const ngtcp2_connection_close_error& error) {
  // This side's close is recorded before the packet is written, so waiters can read the reason.
  // pending_close_ is cleared because the close is now under way.
  close_.kind = error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION
                    ? CloseInfo::Kind::Application
                    : CloseInfo::Kind::Transport;
  close_.by_peer = false;
  close_.code = error.error_code;
  close_.reason.assign(reinterpret_cast<const char*>(error.reason), error.reasonlen);
  pending_close_.reset();
  changed_ = true;

  std::array<std::uint8_t, kPacketBuffer> buffer;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info info{};
  // Written once and kept, so on_packet can repeat the same bytes to late packets.
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
      conn_.get(), &ps.path, &info, buffer.data(), buffer.size(), &error, now_ns());
  if (n <= 0) {
    // Nothing can be said to the peer (no keys yet): just go.
    finish(close_.kind);
    return;
  }
  close_packet_.assign(buffer.data(), buffer.data() + n);
  // The path the library chose is kept as the destination for those repeats.
  held_remote_ = address_of(ps.path.remote);
  held_local_ = address_of(ps.path.local);
  (void)send_packet(close_packet_);
  state_ = ConnectionState::Closing;
  start_close_period();
}

void Connection::enter_draining() {
  state_ = ConnectionState::Draining;
  changed_ = true;
  start_close_period();
}

void Connection::start_close_period() {
  // timer_ is reused for the close period, so arm_timer's bookkeeping is reset; arm_timer and
  // on_timer do nothing while Closing or Draining.
  timer_armed_ = false;
  // Both closing and draining last three PTOs; for example, a PTO of 100 ms gives 300 ms.
  const auto period = std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_.get()));
  timer_.expires_after(period);
  timer_.async_wait([weak = weak_from_this()](const std::error_code& error) {
    if (error) return;
    if (auto self = weak.lock()) {
      // Only when the period ends does finish tell the owner and notify wake waiters.
      self->finish(self->close_.kind);
      self->notify();
    }
  });
}

void Connection::record_peer_close() {
  ngtcp2_connection_close_error error;
  ngtcp2_conn_get_connection_close_error(conn_.get(), &error);
  close_.kind = error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION
                    ? CloseInfo::Kind::Application
                    : CloseInfo::Kind::Transport;
  close_.by_peer = true;
  close_.code = error.error_code;
  close_.reason.assign(reinterpret_cast<const char*>(error.reason), error.reasonlen);
  // Only a transport error sets error_text_; an application close leaves its code and reason to
  // speak for themselves.
  if (close_.kind == CloseInfo::Kind::Transport) {
    error_text_ = fmt::format("el otro lado cerró con el error {:#x}", close_.code);
  }
}

void Connection::finish(CloseInfo::Kind kind) {
  // Runs once. A kind recorded earlier by enter_closing or record_peer_close wins over the one
  // given here.
  if (finished_) return;
  finished_ = true;
  if (close_.kind == CloseInfo::Kind::None) close_.kind = kind;
  state_ = ConnectionState::Closed;
  changed_ = true;
  timer_.cancel();
  // Called last, once the state is Closed, because the owner may drop its reference here; the
  // caller's shared_from_this keeps the object alive until it returns.
  owner_.connection_finished(*this);
}

void Connection::arm_timer() {
  if (finished_ || state_ == ConnectionState::Closing || state_ == ConnectionState::Draining) {
    return;
  }
  deadline_ = ngtcp2_conn_get_expiry(conn_.get());
  // UINT64_MAX means the library wants no wake-up.
  if (deadline_ == UINT64_MAX) return;
  if (deadline_ <= now_ns()) {
    // Already due, as the pacing's next moment mostly is right after a send on a fast path: the
    // loop's next turn handles it, without a kernel timer set for a moment that has passed.
    if (expiry_posted_) return;
    expiry_posted_ = true;
    asio::post(io_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        self->expiry_posted_ = false;
        self->on_timer();
      }
    });
    return;
  }
  // A wait already set for an earlier moment stays: it wakes early and sets the next one. Only an
  // earlier deadline re-arms, which spares a cancelled wait for nearly every packet.
  if (timer_armed_ && armed_for_ <= deadline_) return;
  timer_armed_ = true;
  armed_for_ = deadline_;
  // deadline_ is in steady-clock nanoseconds from now_ns, so it converts straight back to a
  // steady_clock time point.
  timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline_)));
  timer_.async_wait([weak = weak_from_this()](const std::error_code& error) {
    if (error) return;
    if (auto self = weak.lock()) {
      self->timer_armed_ = false;
      self->on_timer();
    }
  });
}

void Connection::on_timer() {
  if (finished_ || state_ == ConnectionState::Closing || state_ == ConnectionState::Draining) {
    return;
  }
  if (deadline_ == UINT64_MAX || now_ns() < deadline_) {
    arm_timer();  // woke early: the deadline moved later (or went away) since the wait was set
    return;
  }
  if (int rc = ngtcp2_conn_handle_expiry(conn_.get(), now_ns()); rc != 0) {
    handle_library_error(rc);
  } else {
    // After expiry handling, a write pass sends the retransmissions, PINGs or paced packets the
    // library now allows.
    write_pass();
  }
  after_io();
}

void Connection::track_congestion() {
  if (finished_) return;
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_.get(), &stat);
  // A new recovery start time counts one more congestion event; UINT64_MAX is the library's value
  // for no recovery yet.
  if (stat.congestion_recovery_start_ts != UINT64_MAX &&
      stat.congestion_recovery_start_ts != last_recovery_start_) {
    ++congestion_events_;
    last_recovery_start_ = stat.congestion_recovery_start_ts;
  }
}

// Runs after every read, write or timer pass, in this order: the held-send check, the congestion
// count, the timer, then waking waiters.
void Connection::after_io() {
  check_held();
  track_congestion();
  arm_timer();
  notify();
}

void Connection::notify() {
  if (!changed_) return;
  changed_ = false;
  // change_timer_ is set to time_point::max and never expires on its own, so cancelling it is what
  // lets changed() waiters resume.
  change_timer_.cancel();
  if (wake_) {
    // Copied first, so the handler may replace or clear wake_ while it runs.
    auto wake = wake_;
    wake();
  }
}

asio::awaitable<void> Connection::changed() {
  // A finished connection returns at once, since it will not change again.
  if (finished_) co_return;
  // Keeps the connection alive while suspended; the cancellation error that ends the wait is
  // expected and ignored.
  auto keep = shared_from_this();
  std::error_code ignored;
  co_await change_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

int Connection::on_handshake_completed() {
  state_ = ConnectionState::Established;
  changed_ = true;
  return 0;
}

int Connection::on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t length) {
  // ngtcp2 chooses the id length. The id bytes are random, its reset token comes from the same
  // secret as the first id, and the owner is told so packets for it are routed here.
  cid->datalen = length;
  if (!owner_.random({cid->data, length})) return NGTCP2_ERR_CALLBACK_FAILURE;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret_.data(),
                                                   reset_secret_.size(), cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  owner_.cid_added(*cid, *this);
  return 0;
}

// A peer that answers a challenge it never saw would take a path it does not hold: the bytes
// come from the same source as the connection ids, and without them the connection ends.
int Connection::on_path_challenge(std::uint8_t* data) {
  if (!owner_.random({data, NGTCP2_PATH_CHALLENGE_DATALEN})) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int Connection::on_remove_cid(const ngtcp2_cid* cid) {
  if (!finished_) owner_.cid_removed(*cid);  // a finished connection's owner may be gone
  return 0;
}

// Only records the request and posts a pass, where write_pass turns it into a CONNECTION_CLOSE on
// the loop. A second call, or one made after closing began, is ignored.
void Connection::close(std::uint64_t code, std::string_view reason) {
  if (finished_ || state_ == ConnectionState::Closing || state_ == ConnectionState::Draining ||
      pending_close_) {
    return;
  }
  pending_close_.emplace(code, std::string(reason));
  schedule_write();
}

vexa::Result<Bytes> Connection::export_keying_material(std::string_view label,
                                                       std::span<const std::uint8_t> context,
                                                       std::size_t length) const {
  // The exporter needs the finished handshake's secrets, so the call fails before the handshake
  // completes or after the end.
  if (finished_ || !ngtcp2_conn_get_handshake_completed(conn_.get())) {
    return vexa::fail("el saludo TLS no ha terminado");
  }
  Bytes out(length);
  // A keying-material exporter over the TLS session: both sides using the same label and context
  // get the same `length` bytes.
  if (int rc = gnutls_prf_rfc5705(session_.get(), label.size(), label.data(), context.size(),
                                  reinterpret_cast<const char*>(context.data()), length,
                                  reinterpret_cast<char*>(out.data()));
      rc < 0) {
    return vexa::fail("{}", gnutls_strerror(rc));
  }
  return out;
}

std::optional<Bytes> Connection::peer_certificate() const {
  unsigned count = 0;
  const gnutls_datum_t* chain = gnutls_certificate_get_peers(session_.get(), &count);
  if (chain == nullptr || count == 0) return std::nullopt;
  // Returns only the first certificate of the chain, the peer's own, as DER.
  return Bytes(chain[0].data, chain[0].data + chain[0].size);
}

std::string Connection::alpn() const {
  gnutls_datum_t selected{};
  // Gives an empty text when no protocol was selected.
  if (gnutls_alpn_get_selected_protocol(session_.get(), &selected) < 0) return {};
  return std::string(reinterpret_cast<const char*>(selected.data), selected.size);
}

PathStats Connection::path_stats() const {
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_.get(), &stat);
  PathStats out;
  // ngtcp2 reports the smoothed RTT in nanoseconds.
  out.rtt = std::chrono::nanoseconds(stat.smoothed_rtt);
  out.cwnd = stat.cwnd;
  out.bytes_in_flight = stat.bytes_in_flight;
  out.congestion_events = congestion_events_;
  out.sent_packets = sent_packets_;
  out.received_packets = received_packets_;
  out.max_udp_payload = stat.max_tx_udp_payload_size;
  return out;
}

std::optional<PeerLimits> Connection::peer_limits() const {
  if (finished_) return std::nullopt;
  // None before the peer's transport parameters arrive, or after the end.
  const ngtcp2_transport_params* params = ngtcp2_conn_get_remote_transport_params(conn_.get());
  if (params == nullptr) return std::nullopt;
  PeerLimits out;
  // max_idle_timeout arrives in nanoseconds and is cut to whole milliseconds.
  out.idle_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::nanoseconds(params->max_idle_timeout));
  out.max_streams_bidi = params->initial_max_streams_bidi;
  out.max_streams_uni = params->initial_max_streams_uni;
  out.stream_window_bidi_local = params->initial_max_stream_data_bidi_local;
  out.stream_window_bidi_remote = params->initial_max_stream_data_bidi_remote;
  out.stream_window_uni = params->initial_max_stream_data_uni;
  out.connection_window = params->initial_max_data;
  out.max_datagram_frame_size = params->max_datagram_frame_size;
  return out;
}

}  // namespace vexa_remote_net
