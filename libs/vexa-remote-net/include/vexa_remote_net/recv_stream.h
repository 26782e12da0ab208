#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <asio/awaitable.hpp>

#include "vexa/base/result.h"

namespace vexa_remote_net {

// Thread: the runtime that owns the stream; one reader at a time.
// The receiving half of a byte stream (a QUIC stream on the host; a memory stream in tests).
class RecvStream {
 public:
  virtual ~RecvStream() = default;

  // Waits until stream data is there, then appends between 1 and `max` bytes of it to `out`
  // (`max` > 0) and returns how many. Returns 0 once the peer has finished the stream and every
  // byte was read. A failure carries the transport's text (the peer reset the stream, with its
  // code; the connection is lost; ...). Appending only what has arrived keeps a reader's memory in
  // step with the bytes received, whatever length a peer announces.
  virtual asio::awaitable<vexa::Result<std::size_t>> read_some(std::vector<std::uint8_t>& out, std::size_t max) = 0;
};

}  // namespace vexa_remote_net
