#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <array>
#include <deque>
#include <expected>
#include <utility>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "vexa/base/result.h"
#include "vexa_remote_net/byte_queue.h"
#include "vexa_remote_net/handles.h"
#include "vexa_remote_net/socket_address.h"
#include "vexa_remote_net/transport_settings.h"
#include "vexa_remote_net/udp_socket.h"

namespace vexa_remote_net {

using Bytes = std::vector<std::uint8_t>;
class Connection;

// Fills `out` from a cryptographic source; false when the source failed, and nothing may then be
// made of `out`.
using RandomFill = std::function<bool(std::span<std::uint8_t> out)>;
// The system's source (GnuTLS's).
[[nodiscard]] bool system_random(std::span<std::uint8_t> out);

// What a connection needs from whoever routes its packets: the endpoint on the host, the client on
// the phone. Thread: the loop's.
class ConnectionOwner {
 public:
  // A connection id that now names `connection` / no longer does.
  virtual void cid_added(const ngtcp2_cid& cid, Connection& connection) = 0;
  virtual void cid_removed(const ngtcp2_cid& cid) = 0;
  // The connection has ended (closed, drained, timed out or dropped): forget it. Called once.
  virtual void connection_finished(Connection& connection) = 0;
  // Call `connection.on_writable()` once the socket takes datagrams again.
  virtual void wait_writable(Connection& connection) = 0;
  // Where connection ids, reset secrets and the challenges of a new path come from; false: the
  // source failed (the connection then refuses to make them rather than use predictable ones).
  [[nodiscard]] virtual bool random(std::span<std::uint8_t> out) { return system_random(out); }

 protected:
  ~ConnectionOwner() = default;
};

// What an answered Retry proved about a client's Initial: the destination id of the client's first
// Initial, and the token it echoed. The endpoint checked the token before it made the connection.
struct RetryProof {
  ngtcp2_cid original_dcid{};
  Bytes token;
};

// Limits on a peer that is not trusted yet, so that it cannot make the connection hold much.
struct PeerRestriction {
  std::uint64_t refusal_code = 0;  // the application error of STOP_SENDING and RESET_STREAM
  std::size_t max_held = 0;        // what the connection may hold for the peer (held_bytes)
};

// Handshaking → Established → Closing | Draining → Closed; Handshaking → Closing | Draining |
// Closed also happens (a refused or lost handshake).
enum class ConnectionState {
  Handshaking,  // TLS handshake running
  Established,  // handshake completed; streams and datagrams usable
  Closing,      // we sent CONNECTION_CLOSE and answer late packets with it for 3 PTO
  Draining,     // the peer closed; we wait 3 PTO in silence
  Closed,       // gone from the endpoint
};

struct CloseInfo {
  enum class Kind {
    None,         // still open
    Application,  // an application close (code and reason are the application's)
    Transport,    // a transport or TLS error (code is the QUIC error code; TLS alerts 0x100+n)
    IdleTimeout,  // no packet for the idle timeout
    Dropped,      // stateless reset or a packet the library could not survive
  };
  Kind kind = Kind::None;
  bool by_peer = false;  // the peer sent the close
  std::uint64_t code = 0;
  std::string reason;
};

// The path's figures for statistics lines.
struct PathStats {
  std::chrono::nanoseconds rtt{0};  // smoothed round-trip estimate
  std::uint64_t cwnd = 0;           // congestion window, bytes
  std::uint64_t bytes_in_flight = 0;
  std::uint64_t congestion_events = 0;
  std::uint64_t lost_packets = 0;  // not reported by this transport version: always 0
  std::uint64_t sent_packets = 0;
  std::uint64_t received_packets = 0;
  std::size_t max_udp_payload = 0;  // current path MTU for QUIC payloads
};

// What the peer announced in its transport parameters.
struct PeerLimits {
  std::chrono::milliseconds idle_timeout{0};
  std::uint64_t max_streams_bidi = 0;
  std::uint64_t max_streams_uni = 0;
  std::uint64_t stream_window_bidi_local = 0;
  std::uint64_t stream_window_bidi_remote = 0;
  std::uint64_t stream_window_uni = 0;
  std::uint64_t connection_window = 0;
  std::uint64_t max_datagram_frame_size = 0;
};

enum class DatagramError {
  UnsupportedByPeer,  // the peer announced no DATAGRAM support
  Disabled,           // our own settings turned datagrams off
  TooLarge,           // larger than max_datagram_size()
  ConnectionLost,     // closing, draining or closed
};

enum class StreamReadState {
  Open,      // more data may come
  Finished,  // the peer's FIN was received and every byte has been read
  Reset,     // the peer reset the stream; unread data is gone
  Unknown,   // no such stream
};

// One QUIC connection (either side) and its TLS session: streams both ways with flow control
// (the receive windows open only as the application reads), datagrams, close and drain, and one
// timer re-armed from the library after every read and write.
// Thread: the io_context's; nothing here may be touched from another thread. Application calls
// never write packets themselves: they post one write pass, so they are safe inside the wake
// callback.
class Connection : public std::enable_shared_from_this<Connection> {
 public:

  // A server connection for the first Initial packet `header` (from ngtcp2_accept); `retry` when
  // that Initial answered a Retry, so the client's address is validated.
  [[nodiscard]] static vexa::Result<std::shared_ptr<Connection>> accept(
      asio::io_context& io, ConnectionOwner& owner, UdpSocket& socket, GnutlsSession session,
      const TransportSettings& transport, const ngtcp2_pkt_hd& header, const SocketAddress& local,
      const SocketAddress& remote, const RetryProof* retry = nullptr);
  // A client connection to `remote`; the session must be configured for the client side.
  [[nodiscard]] static vexa::Result<std::shared_ptr<Connection>> connect(
      asio::io_context& io, ConnectionOwner& owner, UdpSocket& socket, GnutlsSession session,
      const TransportSettings& transport, const SocketAddress& local, const SocketAddress& remote);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Owner side: one received UDP payload for this connection.
  void on_packet(const ReceivedDatagram& datagram, std::span<const std::uint8_t> bytes);
  // Owner side: the socket takes datagrams again.
  void on_writable();
  // Owner side: stop at once without sending anything (the endpoint is going away).
  void abandon();

  // Called on the loop after anything the application can observe has changed.
  void set_wake(std::function<void()> wake) { wake_ = std::move(wake); }
  // Completes after the next such change (at once when the connection has ended). Waiters check
  // what they wait for and wait again.
  [[nodiscard]] asio::awaitable<void> changed();
  // Wakes the changed() waiters now for a reason of the application's own (a task given up), so
  // that its waiter sees it without waiting for the peer's next packet.
  void wake_waiters() { change_timer_.cancel(); }

  [[nodiscard]] ConnectionState state() const { return state_; }
  [[nodiscard]] const CloseInfo& close_info() const { return close_; }
  // A readable reason for a failed handshake or a lost connection ("" while all is well).
  [[nodiscard]] const std::string& error_text() const { return error_text_; }
  [[nodiscard]] const SocketAddress& remote_address() const { return remote_; }
  [[nodiscard]] bool is_server() const { return server_; }

  // Streams the peer opened, in the order it opened them.
  [[nodiscard]] std::optional<std::int64_t> accept_bidi_stream();
  [[nodiscard]] std::optional<std::int64_t> accept_uni_stream();
  // Fails while the peer's stream limit is reached (the wake tells when it grows).
  [[nodiscard]] vexa::Result<std::int64_t> open_bidi_stream();
  [[nodiscard]] vexa::Result<std::int64_t> open_uni_stream();
  // Copies unread bytes into `out`; each byte read reopens that much receive window.
  [[nodiscard]] std::size_t read(std::int64_t stream, std::span<std::uint8_t> out);
  [[nodiscard]] std::size_t readable(std::int64_t stream) const;
  [[nodiscard]] StreamReadState read_state(std::int64_t stream) const;
  // Queues bytes (and the FIN when `fin`); they leave as flow control allows. Fails on an unknown
  // stream, a finished or stopped write side, or a connection that is no longer usable.
  [[nodiscard]] vexa::Status write(std::int64_t stream, std::span<const std::uint8_t> bytes,
                                   bool fin = false);
  // Bytes queued or in flight on `stream` that the peer has not acknowledged yet.
  [[nodiscard]] std::uint64_t unacknowledged(std::int64_t stream) const;
  // Bytes queued on `stream` that flow control has not let out yet.
  [[nodiscard]] std::uint64_t unsent(std::int64_t stream) const;
  // Why the write side is shut: the peer's STOP_SENDING code, if it sent one.
  [[nodiscard]] std::optional<std::uint64_t> stop_code(std::int64_t stream) const;
  // The peer's RESET_STREAM code, if it reset the stream.
  [[nodiscard]] std::optional<std::uint64_t> reset_code(std::int64_t stream) const;
  // Abandons the stream both ways with an application error code.
  void reset_stream(std::int64_t stream, std::uint64_t code);
  // The application is done with `stream`, one of its own unidirectional streams: once the
  // library is done with it as well, nothing of it is kept, and it answers as an unknown stream.
  void release_send_stream(std::int64_t stream);

  // The largest datagram payload that can leave now; none when datagrams cannot be sent.
  [[nodiscard]] std::optional<std::size_t> max_datagram_size() const;
  // Queues one datagram; the oldest queued ones are dropped beyond the send buffer.
  [[nodiscard]] std::expected<void, DatagramError> send_datagram(
      std::span<const std::uint8_t> bytes);
  [[nodiscard]] std::optional<Bytes> receive_datagram();

  // Closes with an application code and reason (no effect once closing).
  void close(std::uint64_t code, std::string_view reason);

  // While set: streams the peer opens after its first bidirectional one are refused at once
  // (STOP_SENDING and RESET_STREAM) and their bytes dropped, so are its datagrams, and once the
  // connection holds more than `max_held` for it, it is closed with code 0 and no reason. Streams
  // and datagrams that come after it is lifted (none) are taken as usual.
  void restrict_peer(std::optional<PeerRestriction> restriction);
  // What the connection holds in memory for its peer: its streams with the bytes not read yet or
  // not acknowledged yet, datagrams, packets waiting for the socket, and the transport library's
  // own allocations (its reassembly of out-of-order data among them).
  [[nodiscard]] std::size_t held_bytes() const;

  // TLS keying-material export (RFC 5705 / TLS 1.3 exporter); needs a completed handshake.
  [[nodiscard]] vexa::Result<Bytes> export_keying_material(std::string_view label,
                                                           std::span<const std::uint8_t> context,
                                                           std::size_t length) const;
  // The DER of the first certificate the peer presented.
  [[nodiscard]] std::optional<Bytes> peer_certificate() const;
  // The negotiated application protocol.
  [[nodiscard]] std::string alpn() const;
  [[nodiscard]] PathStats path_stats() const;
  // The peer's transport parameters; none before they arrived.
  [[nodiscard]] std::optional<PeerLimits> peer_limits() const;

  // Library callbacks land here (through trampolines in the source).
  struct Callbacks;

 private:
  struct Stream {
    std::int64_t id = -1;
    // Receiving: bytes not yet read by the application.
    ByteQueue received;
    bool fin_received = false;
    bool reset_received = false;
    std::uint64_t reset_code = 0;
    std::optional<std::uint64_t> stop_code;
    // Sending: chunks still needed (not acknowledged), starting at offset `base`.
    std::deque<Bytes> chunks;
    std::uint64_t base = 0;       // stream offset of chunks.front()[0]
    std::uint64_t written = 0;    // total bytes queued by the application
    std::uint64_t submitted = 0;  // bytes handed to the library
    std::uint64_t acked = 0;      // contiguous bytes acknowledged
    std::size_t cursor_chunk = 0;   // chunk holding offset `submitted`
    std::size_t cursor_offset = 0;  // its index inside that chunk
    bool fin_queued = false;
    bool fin_submitted = false;
    bool fin_acked = false;
    bool write_stopped = false;  // the peer asked us to stop, or we reset
    bool blocked = false;        // flow control said no during this write pass
    bool closed = false;         // the library is done with it
    bool credited = false;       // the peer got the room of this stream back
    bool refused = false;        // a restricted peer's: never given to the application
    bool released = false;       // our own unidirectional one, which the application let go
  };

  Connection(asio::io_context& io, ConnectionOwner& owner, UdpSocket& socket,
             GnutlsSession session, const TransportSettings& transport, bool server,
             const SocketAddress& local, const SocketAddress& remote);

  vexa::Status setup_tls();
  vexa::Result<std::int64_t> open_stream(bool bidi);
  void release_if_done(Stream& stream);
  // A restricted peer's stream: its bytes dropped and handed back to the connection window.
  void drop_refused(Stream& stream);
  void refuse_pending();
  void check_held();
  static std::int64_t stream_id_of(const Stream& stream);
  void advance(Stream& stream, std::uint64_t accepted, std::uint32_t flags);
  void write_pass();
  void schedule_write();
  bool send_packet(std::span<const std::uint8_t> packet);
  // Sends a batch of `packets` packets of `segment` bytes; what the socket would not take is held
  // until it is writable. False when something is held.
  bool send_or_hold(std::span<const std::uint8_t> batch, std::size_t segment, std::size_t packets);
  bool send_held();
  Stream* next_sendable_stream();
  void arm_timer();
  void on_timer();
  void handle_library_error(int code);
  void enter_closing(const ngtcp2_connection_close_error& error);
  void enter_draining();
  void start_close_period();
  void finish(CloseInfo::Kind kind);
  void record_peer_close();
  void notify();
  void track_congestion();
  void after_io();

  // Trampoline targets.
  int on_stream_data(std::uint32_t flags, std::int64_t id, std::span<const std::uint8_t> data);
  int on_stream_open(std::int64_t id);
  int on_stream_close(std::int64_t id, std::uint32_t flags, std::uint64_t code);
  int on_stream_reset(std::int64_t id, std::uint64_t code);
  int on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t length);
  int on_datagram(std::span<const std::uint8_t> data);
  int on_handshake_completed();
  int on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t length);
  int on_remove_cid(const ngtcp2_cid* cid);
  int on_path_challenge(std::uint8_t* data);

  asio::io_context& io_;
  ConnectionOwner& owner_;
  UdpSocket& socket_;
  TransportSettings transport_;
  const bool server_;
  SocketAddress local_;
  SocketAddress remote_;
  std::array<std::uint8_t, 32> reset_secret_{};

  // Counts what the library allocates through `mem_`; both outlive the library connection.
  std::size_t library_bytes_ = 0;
  ngtcp2_mem mem_{};
  std::optional<PeerRestriction> restriction_;
  std::vector<std::int64_t> to_refuse_;  // opened during a library call; refused right after it

  // The session outlives the library connection that points into it.
  GnutlsSession session_;
  ngtcp2_crypto_conn_ref conn_ref_{};
  NgtcpConn conn_;
  asio::steady_timer timer_;
  bool timer_armed_ = false;
  ngtcp2_tstamp armed_for_ = 0;         // when the pending wait ends
  ngtcp2_tstamp deadline_ = UINT64_MAX;  // the library's next expiry
  bool expiry_posted_ = false;           // a due expiry waits for the loop's next turn
  asio::steady_timer change_timer_;  // never expires; cancelled to wake `changed()` waiters

  ConnectionState state_ = ConnectionState::Handshaking;
  CloseInfo close_;
  std::string error_text_;
  std::function<void()> wake_;
  bool changed_ = false;
  bool write_scheduled_ = false;
  bool finished_ = false;

  std::map<std::int64_t, Stream> streams_;
  std::deque<std::int64_t> incoming_bidi_;
  std::deque<std::int64_t> incoming_uni_;
  std::int64_t last_sent_stream_ = -1;  // round-robin position among sending streams

  std::deque<Bytes> datagrams_out_;
  std::size_t datagrams_out_bytes_ = 0;
  std::deque<Bytes> datagrams_in_;
  std::size_t datagrams_in_bytes_ = 0;

  Bytes close_packet_;           // what we answer with while closing
  std::uint64_t packets_while_closing_ = 0;
  std::optional<std::pair<std::uint64_t, std::string>> pending_close_;  // code, reason
  Bytes held_batch_;             // packets the socket would not take yet
  std::size_t held_segment_ = 0;  // and their size (the last may be shorter)
  SocketAddress held_remote_;    // where the packet being sent goes
  SocketAddress held_local_;     // and from which local address
  std::uint64_t next_datagram_id_ = 0;
  std::uint64_t sent_packets_ = 0;
  std::uint64_t received_packets_ = 0;
  std::uint64_t congestion_events_ = 0;
  ngtcp2_tstamp last_recovery_start_ = 0;
};

}  // namespace vexa_remote_net
