/*
 * Reads and writes length-prefixed frames on the remote-control streams. read_frame takes a 4-byte
 * little-endian length and then the body, refusing lengths over the limits and reading but
 * discarding bodies larger than the caller keeps. next_phone_message loops over read_frame,
 * decoding each frame and skipping any it cannot decode. Sending a host message frames it with the
 * wire library and writes all of its bytes in one call.
 */
#include "vexa_remote_net/framed.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "vexa/base/log.h"

namespace vexa_remote_net::framed {
namespace {

constexpr std::string_view kLogTarget = "vexa_remote_net::host";
// What a body that is not kept is read in.
constexpr std::size_t kSkipPiece = 0x10000;

}  // namespace

// A Wire error without a stored WireError gives empty text; the fallback after the switch returns
// the I/O text.
std::string FrameError::text() const {
  switch (kind_) {
    case Kind::Truncated:
      return "el flujo terminó dentro de la longitud de un mensaje";
    case Kind::Io:
      return io_text_;
    case Kind::Wire:
      return wire_ ? wire_->text() : std::string();
  }
  return io_text_;
}

asio::awaitable<vexa::Status> write_frame(SendStream& stream, std::span<const std::uint8_t> bytes) {
  vexa::Status written = co_await stream.write_all(bytes);
  co_return written;
}

asio::awaitable<vexa::Status> send_host_message(SendStream& stream, const vexa_remote::wire::HostMessage& message) {
  const std::vector<std::uint8_t> frame = vexa_remote::wire::frame_host_message(message);
  vexa::Status written = co_await write_frame(stream, frame);
  co_return written;
}

asio::awaitable<FrameResult> read_frame(RecvStream& stream, FrameLimits limits) {
  // The same buffer takes the length and then the body; it only ever holds bytes that arrived.
  std::vector<std::uint8_t> buffer;
  // read_some appends at most the bytes still missing, so the loop stops at exactly four.
  while (buffer.size() < 4) {
    vexa::Result<std::size_t> got = co_await stream.read_some(buffer, 4 - buffer.size());
    if (!got) co_return std::unexpected(FrameError::io(std::move(got.error())));
    // End of stream before any byte is a clean end (nullopt); after some length bytes have arrived
    // it is Truncated.
    if (*got == 0) {
      if (buffer.empty()) co_return std::nullopt;
      co_return std::unexpected(FrameError::truncated());
    }
  }
  // Little-endian, e.g. the bytes 10 00 00 00 give 16.
  const std::size_t length = static_cast<std::size_t>(buffer[0]) | static_cast<std::size_t>(buffer[1]) << 8 |
                             static_cast<std::size_t>(buffer[2]) << 16 | static_cast<std::size_t>(buffer[3]) << 24;
  // The tighter of the caller's limit and kMaxFrameLength applies.
  if (length > std::min(limits.max, kMaxFrameLength)) {
    co_return std::unexpected(FrameError::wire(vexa_remote::wire::WireError::too_large(length)));
  }
  buffer.clear();
  // A body over keep is still consumed, in pieces of at most kSkipPiece with the buffer cleared
  // each time, so the stream stays aligned on the next frame; the caller then sees an empty body,
  // just as for a zero-length frame.
  if (length > limits.keep) {
    for (std::size_t left = length; left > 0;) {
      buffer.clear();
      vexa::Result<std::size_t> got = co_await stream.read_some(buffer, std::min(left, kSkipPiece));
      if (!got) co_return std::unexpected(FrameError::io(std::move(got.error())));
      if (*got == 0) co_return std::unexpected(FrameError::io("el flujo terminó dentro de un mensaje"));
      left -= *got;
    }
    co_return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{});
  }
  while (buffer.size() < length) {
    vexa::Result<std::size_t> got = co_await stream.read_some(buffer, length - buffer.size());
    if (!got) co_return std::unexpected(FrameError::io(std::move(got.error())));
    if (*got == 0) co_return std::unexpected(FrameError::io("el flujo terminó dentro de un mensaje"));
  }
  co_return std::optional<std::vector<std::uint8_t>>(std::move(buffer));
}

asio::awaitable<std::optional<vexa_remote::wire::PhoneMessage>> next_phone_message(RecvStream& stream,
                                                                                   FrameLimits limits) {
  for (;;) {
    FrameResult frame = co_await read_frame(stream, limits);
    // An I/O, truncation or size error, or the end of the stream, stops the loop with nullopt.
    if (!frame || !*frame) co_return std::nullopt;
    auto message = vexa_remote::wire::decode_phone_message(**frame);
    if (message) co_return std::move(*message);
    // A frame that does not decode is logged and skipped, and reading moves on to the next frame.
    vexa::log::debug(kLogTarget, "mensaje del teléfono que no se entiende (más nuevo?): {}", message.error().text());
  }
}

}  // namespace vexa_remote_net::framed
