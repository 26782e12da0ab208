#pragma once

#include <cstdint>
#include <span>

#include <asio/awaitable.hpp>

#include "vexa/base/result.h"

namespace vexa_remote_net {

// Thread: the runtime that owns the stream; one writer at a time.
// The sending half of a byte stream (a QUIC stream on the host; a memory stream in tests).
class SendStream {
 public:
  virtual ~SendStream() = default;

  // Writes every byte, in order, waiting as the transport's flow control requires; completes when
  // the last byte has been handed to the stream. `bytes` must stay alive until then. A failure
  // carries the transport's text (the peer stopped the stream, with its code; the connection is
  // lost; the stream is already closed; ...).
  virtual asio::awaitable<vexa::Status> write_all(std::span<const std::uint8_t> bytes) = 0;
};

}  // namespace vexa_remote_net
