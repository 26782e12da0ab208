/*
 * Exposes one stream of a shared Connection as coroutine reads and writes. Each wait loop
 * re-checks the connection's stream state, then suspends on Connection::changed() until something
 * moves, so progress depends on whatever drives the connection waking those waiters. Reads take
 * only what is already buffered. Writes are cut into slices and pause while too much is queued
 * unsent. A send stream hands its id back to the connection when destroyed.
 */
#include "vexa_remote_net/quic_stream.h"

#include <algorithm>

namespace vexa_remote_net {
namespace {

// 64 KiB per write call; with the high-water check below, up to 1 MiB plus one slice can sit
// unsent, since exactly 1 MiB still passes the strict comparison.
constexpr std::size_t kWriteSlice = 0x10000;      // queued per step
constexpr std::uint64_t kHighWater = 0x100000;    // queued but unsent before a writer waits

// Any other state means no further change will arrive, so the loops stop waiting instead of
// suspending forever.
bool usable(const Connection& connection) {
  return connection.state() == ConnectionState::Handshaking ||
         connection.state() == ConnectionState::Established;
}

// The connection's own error text wins; otherwise the close code and reason, e.g. "conexión
// cerrada (código 0)" with an empty reason, or "(código 5, bye)" with one.
std::string lost_text(const Connection& connection) {
  const CloseInfo& close = connection.close_info();
  if (!connection.error_text().empty()) return "conexión perdida: " + connection.error_text();
  return fmt::format("conexión cerrada (código {}{}{})", close.code,
                     close.reason.empty() ? "" : ", ", close.reason);
}

}  // namespace

QuicRecvStream::QuicRecvStream(std::shared_ptr<Connection> connection, std::int64_t stream)
    : connection_(std::move(connection)), stream_(stream) {}

asio::awaitable<vexa::Result<std::size_t>> QuicRecvStream::read_some(
    std::vector<std::uint8_t>& out, std::size_t max) {
  for (;;) {
    const std::size_t ready = std::min(max, connection_->readable(stream_));
    if (ready > 0) {
      const std::size_t before = out.size();
      out.resize(before + ready);
      // The connection may hand back fewer bytes than it reported; out is trimmed to what was
      // really read, and bytes already in out stay untouched.
      const std::size_t n = connection_->read(stream_, {out.data() + before, ready});
      out.resize(before + n);
      co_return n;
    }
    switch (connection_->read_state(stream_)) {
      case StreamReadState::Finished:
        // Data is always drained before the state is asked, so 0 means end of stream only after
        // every buffered byte was returned.
        co_return 0;
      case StreamReadState::Reset:
        co_return vexa::fail("el otro lado reinició el stream {} (código {})", stream_,
                             connection_->reset_code(stream_).value_or(0));
      case StreamReadState::Unknown:
        co_return vexa::fail("stream {} desconocido", stream_);
      case StreamReadState::Open:
        break;
    }
    // Checked after the stream state, so a stream that finished or was reset reports that even
    // when the connection has since closed.
    if (!usable(*connection_)) co_return std::unexpected(lost_text(*connection_));
    co_await connection_->changed();
  }
}

QuicSendStream::QuicSendStream(std::shared_ptr<Connection> connection, std::int64_t stream)
    : connection_(std::move(connection)), stream_(stream) {}

QuicSendStream::~QuicSendStream() { connection_->release_send_stream(stream_); }

asio::awaitable<vexa::Status> QuicSendStream::write_all(std::span<const std::uint8_t> bytes) {
  // A give_up that always answers false: waits until the data is queued or the stream or
  // connection fails.
  co_return co_await write_all(bytes, [] { return false; });
}

asio::awaitable<vexa::Status> QuicSendStream::write_all(std::span<const std::uint8_t> bytes,
                                                        std::function<bool()> give_up) {
  while (!bytes.empty()) {
    // On each wake, give_up is asked first, then connection loss, then a stop from the peer.
    while (connection_->unsent(stream_) > kHighWater) {
      if (give_up()) co_return vexa::fail("stream {} abandonado", stream_);
      if (!usable(*connection_)) co_return std::unexpected(lost_text(*connection_));
      if (auto code = connection_->stop_code(stream_)) {
        co_return vexa::fail("el otro lado detuvo el stream {} (código {})", stream_, *code);
      }
      co_await connection_->changed();
    }
    const std::size_t n = std::min(bytes.size(), kWriteSlice);
    if (auto written = connection_->write(stream_, bytes.first(n)); !written) {
      // A failed write on a lost connection reports the connection's reason rather than the stream
      // error.
      if (!usable(*connection_)) co_return std::unexpected(lost_text(*connection_));
      co_return written;
    }
    bytes = bytes.subspan(n);
  }
  co_return vexa::Status{};
}

// Only queues the end of stream; acknowledged() is what waits for the peer to have it all.
vexa::Status QuicSendStream::finish() { return connection_->write(stream_, {}, true); }

asio::awaitable<bool> QuicSendStream::acknowledged() {
  while (connection_->unacknowledged(stream_) > 0) {
    // False when the connection is lost or the peer stopped the stream before everything was
    // acknowledged.
    if (!usable(*connection_) || connection_->stop_code(stream_)) co_return false;
    co_await connection_->changed();
  }
  co_return true;
}

}  // namespace vexa_remote_net
