#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "vexa/base/result.h"
#include "vexa_remote/wire_control.h"
#include "vexa_remote/wire_error.h"
#include "vexa_remote_net/recv_stream.h"
#include "vexa_remote_net/send_stream.h"

// Frames on a stream: a 32-bit little-endian body length, then the body. Frames follow one another
// with nothing between them, and a stream ends only between two frames.
//
// Thread: the runtime that owns the streams. None of these operations blocks a thread, and none
// keeps state between frames. `read_frame` keeps the part of a frame read so far in its own
// coroutine: cancelling it in the middle of a frame loses the stream's place, so a stream's reader
// keeps one read pending until it completes.
namespace vexa_remote_net::framed {

// The longest body a reader accepts (32 MiB). Writers put no limit.
inline constexpr std::size_t kMaxFrameLength = 0x2000000;
// Before a phone is known nothing it may say is long: its Hello carries two short texts and a
// codec list, and the longest pairing message, PairSpake with its 33-byte element, takes 35 bytes.
// During pairing a frame up to the Hello's bound is read (a newer phone's message is skipped); a
// pairing message over kPairingFrameLimit ends the pairing.
inline constexpr std::size_t kHelloFrameLimit = 4096;
inline constexpr std::size_t kPairingFrameLimit = 64;

// How much of a frame a reader takes. A length above `max` (at most kMaxFrameLength) is refused
// as TooLarge before any body byte is read; a body longer than `keep` (a reader that has no use
// for one) is read to its end in small pieces without being held, and comes back empty, which
// decodes to nothing.
struct FrameLimits {
  std::size_t max = kMaxFrameLength;
  std::size_t keep = kMaxFrameLength;
};

// Thread: thread-compatible value.
// What `read_frame` reports besides a frame.
class FrameError {
 public:
  enum class Kind {
    Truncated,  // the stream ended inside the 4 length bytes
    Io,         // a transport read failure, or the stream ended inside the body
    Wire,       // the announced length is over kMaxFrameLength (a WireError TooLarge)
  };

  [[nodiscard]] static FrameError truncated() { return FrameError(Kind::Truncated, {}, std::nullopt); }
  [[nodiscard]] static FrameError io(std::string text) { return FrameError(Kind::Io, std::move(text), std::nullopt); }
  [[nodiscard]] static FrameError wire(vexa_remote::wire::WireError error) {
    return FrameError(Kind::Wire, {}, std::move(error));
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The WireError of Kind::Wire.
  [[nodiscard]] const std::optional<vexa_remote::wire::WireError>& wire_error() const { return wire_; }
  [[nodiscard]] std::string text() const;

  bool operator==(const FrameError&) const = default;

 private:
  FrameError(Kind kind, std::string io_text, std::optional<vexa_remote::wire::WireError> wire)
      : kind_(kind), io_text_(std::move(io_text)), wire_(std::move(wire)) {}

  Kind kind_;
  std::string io_text_;
  std::optional<vexa_remote::wire::WireError> wire_;
};

// A frame's body, or none when the stream ended cleanly between frames.
using FrameResult = std::expected<std::optional<std::vector<std::uint8_t>>, FrameError>;

// Writes `bytes` (one or more whole frames, built in one buffer) to the stream. Failure: the
// transport's text.
asio::awaitable<vexa::Status> write_frame(SendStream& stream, std::span<const std::uint8_t> bytes);

// Encodes one message into one frame and writes it with one `write_frame`, so that its length and
// body never interleave with another frame. Result: that of the write.
asio::awaitable<vexa::Status> send_host_message(SendStream& stream, const vexa_remote::wire::HostMessage& message);

// Reads the next frame within `limits`.
// The body buffer grows as the bytes come, never ahead of them: a peer that announces 32 MiB and
// sends little makes the host hold little. A stream that ends inside a frame, or fails, drops the
// partial body.
asio::awaitable<FrameResult> read_frame(RecvStream& stream, FrameLimits limits = {});

// The next phone control message that decodes. Frames that do not decode (a newer phone's message,
// say) are skipped with a debug line and the stream goes on, as are frames longer than
// `limits.keep`. None when the stream ended or failed, for any reason (a frame longer than
// `limits.max` among them); callers take that as the end of the phone's control stream.
asio::awaitable<std::optional<vexa_remote::wire::PhoneMessage>> next_phone_message(
    RecvStream& stream, FrameLimits limits = {});

}  // namespace vexa_remote_net::framed
