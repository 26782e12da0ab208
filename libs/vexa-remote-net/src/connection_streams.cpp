// The stream and datagram side of Connection: the application's calls and the library callbacks
// that feed them, and the limits on a peer that is not trusted yet.
#include <algorithm>

#include "vexa/base/log.h"
#include "vexa_remote_net/connection.h"

namespace vexa_remote_net {

std::optional<std::int64_t> Connection::accept_bidi_stream() {
  if (incoming_bidi_.empty()) return std::nullopt;
  const std::int64_t id = incoming_bidi_.front();
  incoming_bidi_.pop_front();
  return id;
}

std::optional<std::int64_t> Connection::accept_uni_stream() {
  if (incoming_uni_.empty()) return std::nullopt;
  const std::int64_t id = incoming_uni_.front();
  incoming_uni_.pop_front();
  return id;
}

vexa::Result<std::int64_t> Connection::open_stream(bool bidi) {
  if (state_ != ConnectionState::Established) return vexa::fail("la conexión no está abierta");
  std::int64_t id = -1;
  const int rc = bidi ? ngtcp2_conn_open_bidi_stream(conn_.get(), &id, nullptr)
                      : ngtcp2_conn_open_uni_stream(conn_.get(), &id, nullptr);
  if (rc == NGTCP2_ERR_STREAM_ID_BLOCKED) return vexa::fail("el otro lado no admite más streams");
  if (rc != 0) return vexa::fail("{}", ngtcp2_strerror(rc));
  streams_[id].id = id;
  return id;
}

vexa::Result<std::int64_t> Connection::open_bidi_stream() { return open_stream(true); }
vexa::Result<std::int64_t> Connection::open_uni_stream() { return open_stream(false); }

std::size_t Connection::read(std::int64_t id, std::span<std::uint8_t> out) {
  const auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  Stream& stream = it->second;
  const std::size_t n = stream.received.read(out);
  if (n > 0 && !finished_) {
    // The windows reopen only as far as the application has read.
    if (!stream.closed && !stream.fin_received) {
      (void)ngtcp2_conn_extend_max_stream_offset(conn_.get(), id, n);
    }
    ngtcp2_conn_extend_max_offset(conn_.get(), n);
    schedule_write();
  }
  release_if_done(stream);
  return n;
}

void Connection::release_if_done(Stream& stream) {
  // This library version never closes a unidirectional stream of the peer's (it waits for an
  // acknowledged FIN that a receive-only stream never sends), so it never gives the peer room
  // for another one either. Once such a stream is read to its end, or the peer reset it, the room
  // is given here; the room of bidirectional streams is given back when the library closes them.
  const bool ended = stream.reset_received || (stream.fin_received && stream.received.empty());
  if (finished_ || stream.credited || !ended || ngtcp2_conn_is_local_stream(conn_.get(), stream.id) ||
      (stream.id & 0x2) == 0) {
    return;
  }
  stream.credited = true;
  (void)ngtcp2_conn_extend_max_streams_uni(conn_.get(), 1);
  schedule_write();
}

std::size_t Connection::readable(std::int64_t id) const {
  const auto it = streams_.find(id);
  return it == streams_.end() ? 0 : it->second.received.size();
}

StreamReadState Connection::read_state(std::int64_t id) const {
  const auto it = streams_.find(id);
  if (it == streams_.end()) return StreamReadState::Unknown;
  const Stream& stream = it->second;
  if (stream.reset_received) return StreamReadState::Reset;
  if (stream.fin_received && stream.received.empty()) return StreamReadState::Finished;
  return StreamReadState::Open;
}

vexa::Status Connection::write(std::int64_t id, std::span<const std::uint8_t> bytes, bool fin) {
  if (finished_ || pending_close_ || state_ == ConnectionState::Closing ||
      state_ == ConnectionState::Draining) {
    return vexa::fail("la conexión se cerró");
  }
  const auto it = streams_.find(id);
  if (it == streams_.end()) return vexa::fail("stream {} desconocido", id);
  Stream& stream = it->second;
  if (!ngtcp2_conn_is_local_stream(conn_.get(), id) && (id & 0x2) != 0) {
    return vexa::fail("el stream {} es solo de entrada", id);
  }
  if (stream.write_stopped) return vexa::fail("el otro lado detuvo el stream {}", id);
  if (stream.fin_queued) return vexa::fail("el stream {} ya terminó", id);
  if (!bytes.empty()) {
    stream.chunks.emplace_back(bytes.begin(), bytes.end());
    stream.written += bytes.size();
  }
  stream.fin_queued = fin;
  schedule_write();
  return {};
}

std::uint64_t Connection::unacknowledged(std::int64_t id) const {
  const auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  const Stream& stream = it->second;
  if (stream.write_stopped) return 0;
  return stream.written - stream.acked;
}

std::uint64_t Connection::unsent(std::int64_t id) const {
  const auto it = streams_.find(id);
  if (it == streams_.end() || it->second.write_stopped) return 0;
  return it->second.written - it->second.submitted;
}

std::optional<std::uint64_t> Connection::stop_code(std::int64_t id) const {
  const auto it = streams_.find(id);
  return it == streams_.end() ? std::nullopt : it->second.stop_code;
}

std::optional<std::uint64_t> Connection::reset_code(std::int64_t id) const {
  const auto it = streams_.find(id);
  if (it == streams_.end() || !it->second.reset_received) return std::nullopt;
  return it->second.reset_code;
}

void Connection::reset_stream(std::int64_t id, std::uint64_t code) {
  const auto it = streams_.find(id);
  if (it == streams_.end() || finished_) return;
  Stream& stream = it->second;
  stream.write_stopped = true;
  // The library may still read bytes it was handed, until it closes the stream: they stay.
  (void)ngtcp2_conn_shutdown_stream(conn_.get(), id, code);
  schedule_write();
}

void Connection::release_send_stream(std::int64_t id) {
  const auto it = streams_.find(id);
  if (it == streams_.end() || !ngtcp2_conn_is_local_stream(conn_.get(), id) || (id & 0x2) == 0) return;
  // Nothing is left to read on it: once the library has closed it, nobody asks after it again.
  if (it->second.closed) {
    streams_.erase(it);
  } else {
    it->second.released = true;
  }
}

std::optional<std::size_t> Connection::max_datagram_size() const {
  if (finished_ || transport_.datagram_receive_buffer == 0 ||
      state_ != ConnectionState::Established) {
    return std::nullopt;
  }
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_.get());
  if (remote == nullptr || remote->max_datagram_frame_size == 0) return std::nullopt;
  // Short header (1 + CID + packet number 4 + AEAD tag 16) and the DATAGRAM frame's type and
  // length (1 + 2), and room the library keeps for itself.
  constexpr std::size_t kOverhead = 1 + NGTCP2_MAX_CIDLEN + 4 + 16 + 3 + 16;
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_.get(), &stat);
  const std::size_t by_path =
      stat.max_tx_udp_payload_size > kOverhead ? stat.max_tx_udp_payload_size - kOverhead : 0;
  const std::size_t by_peer = static_cast<std::size_t>(remote->max_datagram_frame_size) - 3;
  return std::min(by_path, by_peer);
}

std::expected<void, DatagramError> Connection::send_datagram(std::span<const std::uint8_t> bytes) {
  if (finished_ || pending_close_ || state_ == ConnectionState::Closing ||
      state_ == ConnectionState::Draining) {
    return std::unexpected(DatagramError::ConnectionLost);
  }
  if (transport_.datagram_receive_buffer == 0) return std::unexpected(DatagramError::Disabled);
  const auto limit = max_datagram_size();
  if (!limit) return std::unexpected(DatagramError::UnsupportedByPeer);
  if (bytes.size() > *limit) return std::unexpected(DatagramError::TooLarge);
  while (!datagrams_out_.empty() &&
         datagrams_out_bytes_ + bytes.size() > transport_.datagram_send_buffer) {
    datagrams_out_bytes_ -= datagrams_out_.front().size();
    datagrams_out_.pop_front();
  }
  datagrams_out_.emplace_back(bytes.begin(), bytes.end());
  datagrams_out_bytes_ += bytes.size();
  schedule_write();
  return {};
}

std::optional<Bytes> Connection::receive_datagram() {
  if (datagrams_in_.empty()) return std::nullopt;
  Bytes out = std::move(datagrams_in_.front());
  datagrams_in_.pop_front();
  datagrams_in_bytes_ -= out.size();
  return out;
}

Connection::Stream* Connection::next_sendable_stream() {
  const auto sendable = [](const Stream& s) {
    return !s.blocked && !s.write_stopped && !s.closed &&
           (s.submitted < s.written || (s.fin_queued && !s.fin_submitted));
  };
  // Round robin: start after the stream that sent last, so every stream gets its turn.
  for (auto it = streams_.upper_bound(last_sent_stream_); it != streams_.end(); ++it) {
    if (sendable(it->second)) return &it->second;
  }
  for (auto it = streams_.begin(); it != streams_.end() && it->first <= last_sent_stream_; ++it) {
    if (sendable(it->second)) return &it->second;
  }
  return nullptr;
}

std::int64_t Connection::stream_id_of(const Stream& stream) { return stream.id; }

void Connection::advance(Stream& stream, std::uint64_t accepted, std::uint32_t flags) {
  last_sent_stream_ = stream.id;
  stream.submitted += accepted;
  if (accepted > 0) changed_ = true;
  std::uint64_t left = accepted;
  while (left > 0 && stream.cursor_chunk < stream.chunks.size()) {
    const std::size_t room = stream.chunks[stream.cursor_chunk].size() - stream.cursor_offset;
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(room, left));
    stream.cursor_offset += step;
    left -= step;
    if (stream.cursor_offset == stream.chunks[stream.cursor_chunk].size()) {
      ++stream.cursor_chunk;
      stream.cursor_offset = 0;
    }
  }
  if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0 && stream.submitted == stream.written) {
    stream.fin_submitted = true;
  }
}

int Connection::on_stream_data(std::uint32_t flags, std::int64_t id,
                               std::span<const std::uint8_t> data) {
  Stream& stream = streams_[id];
  stream.id = id;
  if (stream.refused) {
    // Dropped unread: the connection window must not lose them.
    ngtcp2_conn_extend_max_offset(conn_.get(), data.size());
    return 0;
  }
  stream.received.append(data);
  if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) stream.fin_received = true;
  // A FIN that comes after every byte was read ends the stream here.
  release_if_done(stream);
  changed_ = true;
  return 0;
}

int Connection::on_stream_open(std::int64_t id) {
  Stream& stream = streams_[id];
  stream.id = id;
  // A restricted peer keeps its first bidirectional stream (the client's is 0, the server's 1).
  if (restriction_ && id != (server_ ? 0 : 1)) {
    // Shutting the stream down inside the library's call could free it under the library's
    // feet: it is refused once the packet has been read.
    stream.refused = true;
    to_refuse_.push_back(id);
    return 0;
  }
  if ((id & 0x2) == 0) {
    incoming_bidi_.push_back(id);
  } else {
    incoming_uni_.push_back(id);
  }
  changed_ = true;
  return 0;
}

int Connection::on_stream_close(std::int64_t id, std::uint32_t flags, std::uint64_t code) {
  const auto it = streams_.find(id);
  if (it != streams_.end()) {
    Stream& stream = it->second;
    // A stream whose sending the peer stopped is closed once the library's answering reset is
    // acknowledged, with the peer's code; this library version tells of it nowhere else.
    const bool ours_to_send = ngtcp2_conn_is_local_stream(conn_.get(), id) || (id & 0x2) == 0;
    const bool sent_all = stream.fin_submitted && stream.acked >= stream.written;
    if (ours_to_send && !stream.write_stopped && !sent_all &&
        (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0) {
      stream.write_stopped = true;
      stream.stop_code = code;
    }
    stream.closed = true;
    stream.chunks.clear();
  }
  // A bidirectional stream of the peer's that is done both ways gives the peer room for one more.
  if (!ngtcp2_conn_is_local_stream(conn_.get(), id) && (id & 0x2) == 0) {
    (void)ngtcp2_conn_extend_max_streams_bidi(conn_.get(), 1);
  }
  // Nobody will ask after a refused stream, and a peer may open one after another; nor after a
  // stream of ours that the application let go, and it may open one for each display stream.
  if (it != streams_.end() && (it->second.refused || it->second.released)) streams_.erase(it);
  changed_ = true;
  return 0;
}

int Connection::on_stream_reset(std::int64_t id, std::uint64_t code) {
  Stream& stream = streams_[id];
  stream.id = id;
  stream.reset_received = true;
  stream.reset_code = code;
  // Unread bytes are dropped; the connection window must not lose them.
  if (!stream.received.empty()) {
    ngtcp2_conn_extend_max_offset(conn_.get(), stream.received.size());
    stream.received.clear();
  }
  release_if_done(stream);
  changed_ = true;
  return 0;
}

int Connection::on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t length) {
  const auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  Stream& stream = it->second;
  stream.acked = std::max(stream.acked, offset + length);
  while (!stream.chunks.empty() && stream.base + stream.chunks.front().size() <= stream.acked &&
         stream.cursor_chunk > 0) {
    stream.base += stream.chunks.front().size();
    stream.chunks.pop_front();
    --stream.cursor_chunk;
  }
  changed_ = true;
  return 0;
}

int Connection::on_datagram(std::span<const std::uint8_t> data) {
  if (restriction_) return 0;  // nobody reads a restricted peer's datagrams
  // Beyond the receive buffer the oldest unread datagrams give way.
  while (!datagrams_in_.empty() &&
         datagrams_in_bytes_ + data.size() > transport_.datagram_receive_buffer) {
    datagrams_in_bytes_ -= datagrams_in_.front().size();
    datagrams_in_.pop_front();
  }
  if (data.size() > transport_.datagram_receive_buffer) return 0;
  datagrams_in_.emplace_back(data.begin(), data.end());
  datagrams_in_bytes_ += data.size();
  changed_ = true;
  return 0;
}

void Connection::restrict_peer(std::optional<PeerRestriction> restriction) {
  restriction_ = restriction;
  if (!restriction_ || finished_) return;
  // What the peer opened before is refused as well, all but its first bidirectional stream.
  const std::int64_t kept = server_ ? 0 : 1;
  for (std::int64_t id : incoming_uni_) to_refuse_.push_back(id);
  incoming_uni_.clear();
  std::erase_if(incoming_bidi_, [&](std::int64_t id) {
    if (id == kept) return false;
    to_refuse_.push_back(id);
    return true;
  });
  datagrams_in_.clear();
  datagrams_in_bytes_ = 0;
  refuse_pending();
  check_held();
}

void Connection::refuse_pending() {
  if (to_refuse_.empty() || finished_) return;
  for (std::int64_t id : std::exchange(to_refuse_, {})) {
    const auto it = streams_.find(id);
    if (it == streams_.end()) continue;
    drop_refused(it->second);
    (void)ngtcp2_conn_shutdown_stream(conn_.get(), id, restriction_ ? restriction_->refusal_code : 0);
  }
  schedule_write();
}

void Connection::drop_refused(Stream& stream) {
  stream.refused = true;
  stream.write_stopped = true;
  stream.chunks.clear();
  if (!stream.received.empty()) {
    ngtcp2_conn_extend_max_offset(conn_.get(), stream.received.size());
    stream.received.clear();
  }
}

std::size_t Connection::held_bytes() const {
  // Each queued piece is an allocation of its own: its bookkeeping counts too.
  constexpr std::size_t kPieceOverhead = sizeof(Bytes) + 16;
  std::size_t held = library_bytes_ + held_batch_.capacity();
  for (const auto& datagram : datagrams_in_) held += datagram.capacity() + kPieceOverhead;
  for (const auto& datagram : datagrams_out_) held += datagram.capacity() + kPieceOverhead;
  for (const auto& [id, stream] : streams_) {
    held += sizeof(Stream) + stream.received.footprint();
    for (const Bytes& chunk : stream.chunks) held += chunk.capacity() + kPieceOverhead;
  }
  return held;
}

void Connection::check_held() {
  if (!restriction_ || finished_ || pending_close_ || state_ == ConnectionState::Closing ||
      state_ == ConnectionState::Draining) {
    return;
  }
  const std::size_t held = held_bytes();
  if (held <= restriction_->max_held) return;
  vexa::log::debug("vexa_remote_net::quic", "{} retiene {} B sin ser de confianza: se cierra", remote_.to_string(), held);
  close(0, "");
}

}  // namespace vexa_remote_net
