#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "vexa/base/result.h"
#include "vexa_remote_net/connection.h"
#include "vexa_remote_net/recv_stream.h"
#include "vexa_remote_net/send_stream.h"

// The two halves of a QUIC stream as the byte-stream interfaces the framing reads and writes.
// Thread: the connection's loop. Each keeps the connection alive while it lives.
namespace vexa_remote_net {

class QuicRecvStream final : public RecvStream {
 public:
  QuicRecvStream(std::shared_ptr<Connection> connection, std::int64_t stream);
  [[nodiscard]] std::int64_t id() const { return stream_; }
  asio::awaitable<vexa::Result<std::size_t>> read_some(std::vector<std::uint8_t>& out,
                                                       std::size_t max) override;

 private:
  std::shared_ptr<Connection> connection_;
  std::int64_t stream_;
};

class QuicSendStream final : public SendStream {
 public:
  QuicSendStream(std::shared_ptr<Connection> connection, std::int64_t stream);
  // Lets the connection forget a stream of its own once it is done with it.
  ~QuicSendStream() override;
  QuicSendStream(const QuicSendStream&) = delete;
  QuicSendStream& operator=(const QuicSendStream&) = delete;
  [[nodiscard]] std::int64_t id() const { return stream_; }
  // Waits while more than a little is queued behind flow control, so a fast writer cannot pile
  // up memory; completes once the last byte is queued on the stream.
  asio::awaitable<vexa::Status> write_all(std::span<const std::uint8_t> bytes) override;
  // The same, but fails as soon as `give_up` answers true; it is asked before every wait, so
  // whoever makes it true wakes the connection's waiters (Connection::wake_waiters).
  asio::awaitable<vexa::Status> write_all(std::span<const std::uint8_t> bytes,
                                          std::function<bool()> give_up);
  // Ends the stream (FIN) after what was written.
  [[nodiscard]] vexa::Status finish();
  // Completes once the peer has acknowledged every byte written, or the stream or connection
  // ended; true when everything was acknowledged.
  asio::awaitable<bool> acknowledged();

 private:
  std::shared_ptr<Connection> connection_;
  std::int64_t stream_;
};

}  // namespace vexa_remote_net
