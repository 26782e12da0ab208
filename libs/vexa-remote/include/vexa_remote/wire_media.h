#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vexa_remote/region.h"
#include "vexa_remote/wire_control.h"
#include "vexa_remote/wire_error.h"
#include "vexa_remote/wire_reader.h"
#include "vexa_remote/wire_writer.h"

// What travels beside the control stream: the phone's input events (frames on its input stream),
// the datagrams of both directions and the media chunks of the display streams. Variant indices
// and field order as on the wire. Pure code; thread-compatible, callable from any thread.
namespace vexa_remote::wire {

// The shared pixel rectangle; on the wire its four 16-bit values x, y, w, h in this order.
using Rect = region::Rect;

enum class MouseButton : std::uint8_t { Left = 0, Right = 1, Middle = 2, X1 = 3, X2 = 4 };
inline constexpr std::uint32_t kMouseButtonCount = 5;

// Positions are fractions of the display's width and height: 0 at the left or top edge, 1 at the
// right or bottom edge.
namespace input_event {
struct Move {
  std::uint32_t display = 0;
  float x = 0;
  float y = 0;
  bool operator==(const Move&) const = default;
};
struct Button {
  std::uint32_t display = 0;
  float x = 0;
  float y = 0;
  MouseButton button = MouseButton::Left;
  bool down = false;
  bool operator==(const Button&) const = default;
};
struct Wheel {
  std::uint32_t display = 0;
  float x = 0;
  float y = 0;
  float dx = 0;
  float dy = 0;
  bool fine = false;
  bool operator==(const Wheel&) const = default;
};
struct Key {
  std::uint16_t usage = 0;  // USB HID keyboard usage
  bool down = false;
  bool operator==(const Key&) const = default;
};
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
struct ReleaseAll {
  bool operator==(const ReleaseAll&) const = default;
};
}  // namespace input_event

using InputEvent = std::variant<input_event::Move, input_event::Button, input_event::Wheel, input_event::Key,
                                input_event::Text, input_event::ReleaseAll>;

// A pointer move from the phone as a datagram payload: a record, no variant index.
struct PointerDatagram {
  std::uint32_t seq = 0;  // increases by one per move, wrapping
  std::uint32_t display = 0;
  float x = 0;
  float y = 0;
  bool operator==(const PointerDatagram&) const = default;
};

// Whether a pointer datagram with `seq` is to be applied after the one applied last (none before
// the first): only when `seq` is ahead of it, counting with 32-bit wrap-around, so late and
// repeated moves are dropped.
[[nodiscard]] constexpr bool is_newer_pointer_seq(std::optional<std::uint32_t> last_applied, std::uint32_t seq) {
  return !last_applied || static_cast<std::int32_t>(seq - *last_applied) > 0;
}

namespace host_datagram {
struct Audio {
  std::uint32_t seq = 0;   // 1 for the first packet of an audio stream, wrapping
  std::uint64_t time = 0;  // capture time of the first sample, microseconds
  std::vector<std::uint8_t> data;  // one Opus packet
  bool operator==(const Audio&) const = default;
};
struct Pointer {
  std::uint32_t seq = 0;      // 1 for the first of the session
  std::uint32_t display = 0;  // 0 when the platform reports no pointer position
  float x = 0;
  float y = 0;
  std::uint32_t ack = 0;  // seq of the last PointerDatagram applied, 0 before any
  bool operator==(const Pointer&) const = default;
};
}  // namespace host_datagram

using HostDatagram = std::variant<host_datagram::Audio, host_datagram::Pointer>;

// One tile image of a TileBatch; its PNG is `length` bytes of the payload.
struct TileEntry {
  Rect rect;
  std::uint32_t length = 0;
  bool operator==(const TileEntry&) const = default;
};

namespace media_header {
struct StreamStart {
  std::uint32_t display = 0;
  Codec codec = Codec::H264;  // one byte here
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool operator==(const StreamStart&) const = default;
};
struct VideoFrame {
  std::uint32_t frame = 0;  // the stream's chunk number
  bool key = false;
  std::uint32_t age_us = 0;  // capture to chunk, microseconds
  std::vector<Rect> dirty;   // frame pixels; empty for a key frame
  bool operator==(const VideoFrame&) const = default;
};
struct TileBatch {
  std::uint32_t frame = 0;
  std::vector<TileEntry> tiles;
  bool operator==(const TileBatch&) const = default;
};
}  // namespace media_header

using MediaHeader = std::variant<media_header::StreamStart, media_header::VideoFrame, media_header::TileBatch>;

// A decoded media chunk body: the header and the bytes after it.
struct MediaChunk {
  MediaHeader header;
  std::vector<std::uint8_t> payload;
  bool operator==(const MediaChunk&) const = default;
};

void write(Writer& writer, const InputEvent& event);
void write(Writer& writer, const PointerDatagram& datagram);
void write(Writer& writer, const HostDatagram& datagram);
void write(Writer& writer, const MediaHeader& header);

// The encoding alone (an input event goes in a frame; datagram payloads go as they are).
[[nodiscard]] std::vector<std::uint8_t> encode_input_event(const InputEvent& event);
[[nodiscard]] std::vector<std::uint8_t> encode_pointer_datagram(const PointerDatagram& datagram);
[[nodiscard]] std::vector<std::uint8_t> encode_datagram(const HostDatagram& datagram);
// The whole media chunk, one frame: the 32-bit little-endian length of what follows, the header,
// then the payload.
[[nodiscard]] std::vector<std::uint8_t> encode_media_chunk(const MediaHeader& header,
                                                           std::span<const std::uint8_t> payload);
// One input event framed for the input stream.
[[nodiscard]] std::vector<std::uint8_t> frame_input_event(const InputEvent& event);

// Each reads from the first byte; trailing bytes are ignored, except by `decode_media_chunk`, which
// returns them as the payload. Failure: `Unreadable`.
[[nodiscard]] std::expected<InputEvent, WireError> decode_input_event(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::expected<PointerDatagram, WireError> decode_pointer_datagram(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::expected<HostDatagram, WireError> decode_host_datagram(std::span<const std::uint8_t> bytes);
// `body` is a media frame's body (without its length).
[[nodiscard]] std::expected<MediaChunk, WireError> decode_media_chunk(std::span<const std::uint8_t> body);

}  // namespace vexa_remote::wire
