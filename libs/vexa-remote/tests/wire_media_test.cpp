/*
 * Tests the wire codecs for input events, host datagrams and media chunks. Golden byte strings pin
 * exact encodings in both directions, and a generic helper checks that every variant round-trips,
 * starts with its variant index and fails with UnexpectedEnd when cut short anywhere. Table cases
 * check that bytes one field off a valid encoding give the expected DecodeFault. Further tests
 * cover the standalone pointer datagram record, the wrap-around ordering of pointer sequence
 * numbers and the length prefix of framed events. Media chunks are decoded after skipping their
 * 4-byte length prefix, because decode_media_chunk takes only header and payload.
 */
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vexa_remote/wire_media.h"
#include "wire_test_bytes.h"

namespace vexa_remote::wire {
namespace {

using testing::ByteBuilder;
using testing::Bytes;
namespace ie = input_event;
namespace hd = host_datagram;
namespace mh = media_header;

// Encoding and decoding are checked against the same bytes, so a change to either direction alone
// fails here.
TEST(WireMedia, MoveGoldenBytes) {
  const InputEvent move = ie::Move{2, 0.5F, 0.25F};
  const Bytes expected{0x00, 0x02, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x80, 0x3E};
  EXPECT_EQ(encode_input_event(move), expected);
  const auto decoded = decode_input_event(expected);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, move);
}

// The expected string is 3 + 8 + 1 = 12 bytes; the size assertion catches a slip in the builder
// expression before the encoder is blamed.
TEST(WireMedia, PointerDatagramGoldenBytes) {
  const HostDatagram pointer = hd::Pointer{1, 0, 0.0F, 0.0F, 0};
  const Bytes expected = (ByteBuilder() << std::initializer_list<int>{0x01, 0x01, 0x00}).zeros(8)
                         << std::initializer_list<int>{0x00};
  ASSERT_EQ(expected.size(), 12U);
  EXPECT_EQ(encode_datagram(pointer), expected);
  const auto decoded = decode_host_datagram(expected);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, pointer);
}

// encode_media_chunk puts a 4-byte length in front, which decode_media_chunk does not read, hence
// the subspan(4); an empty payload leaves a chunk of header only.
TEST(WireMedia, StreamStartChunkGoldenBytes) {
  const MediaHeader start = mh::StreamStart{1, Codec::Hevc, 1920, 1080};
  const Bytes expected{0x07, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x80, 0x0F, 0xB8, 0x08};
  EXPECT_EQ(encode_media_chunk(start, {}), expected);
  const auto decoded = decode_media_chunk(std::span(expected).subspan(4));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->header, start);
  EXPECT_TRUE(decoded->payload.empty());
}

// The payload carries no length of its own: the decoder must take everything after the header as
// payload, and only the outer prefix bounds it.
TEST(WireMedia, ChunkPayloadFollowsTheHeaderWithoutALength) {
  const MediaHeader frame = mh::VideoFrame{0x01020304, false, 16667, {Rect{0, 0, 256, 64}, Rect{256, 64, 10, 20}}};
  const Bytes payload{0x00, 0x00, 0x00, 0x01, 0x65, 0x88};
  const Bytes chunk = encode_media_chunk(frame, payload);
  // Encodes the header alone through the same Writer path, so the bytes inside the chunk can be
  // compared with it.
  const Bytes header = [&] {
    Writer w;
    write(w, frame);
    return std::move(w).take();
  }();
  // The prefix is read little-endian and must count header plus payload but not its own four
  // bytes.
  const std::uint32_t length = chunk[0] | chunk[1] << 8 | chunk[2] << 16 | chunk[3] << 24;
  EXPECT_EQ(length, header.size() + payload.size());
  EXPECT_EQ(Bytes(chunk.begin() + 4, chunk.begin() + 4 + static_cast<std::ptrdiff_t>(header.size())), header);
  EXPECT_EQ(Bytes(chunk.end() - static_cast<std::ptrdiff_t>(payload.size()), chunk.end()), payload);

  const auto decoded = decode_media_chunk(std::span(chunk).subspan(4));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, (MediaChunk{frame, payload}));
}

// One sample per InputEvent alternative in variant order; the helper asserts both the count and
// the order. The text holds non-ASCII characters so multi-byte UTF-8 is exercised.
std::vector<InputEvent> every_input_event() {
  return {
      ie::Move{1, 0.0F, 1.0F},
      ie::Button{2, 0.125F, 0.75F, MouseButton::X2, true},
      ie::Wheel{3, 0.5F, 0.5F, -1.5F, 3.0F, true},
      ie::Key{0xE1, true},
      ie::Text{"hola, ñandú"},
      ie::ReleaseAll{},
  };
}

// Covers a timestamp beyond 32 bits and the largest 32-bit value in the pointer sample.
std::vector<HostDatagram> every_host_datagram() {
  return {
      hd::Audio{1, 123456789012, Bytes{0xFC, 0xFF, 0xFE}},
      hd::Pointer{7, 2, 0.25F, 0.5F, 0xFFFFFFFF},
  };
}

// Includes 32-bit maxima, an empty rectangle list and a tile size above 16 bits.
std::vector<MediaHeader> every_media_header() {
  return {
      mh::StreamStart{3, Codec::Tiles, 3840, 2160},
      mh::VideoFrame{0xFFFFFFFF, true, 4294967295U, {}},
      mh::TileBatch{42, {TileEntry{Rect{0, 0, 1920, 1080}, 70000}, TileEntry{Rect{256, 64, 256, 64}, 1}}},
  };
}

// Shared check: each value encodes to a first byte equal to its variant index, decodes back equal,
// and every strict prefix of its bytes fails with the same UnexpectedEnd text.
template <class T, class Encode, class Decode>
void expect_every_variant_round_trips(const std::vector<T>& values, Encode encode, Decode decode) {
  // Tying the sample count to the variant size makes a new alternative without a sample fail here.
  ASSERT_EQ(values.size(), std::variant_size_v<T>);
  // Every cut must give exactly this text, so a truncated input must be reported as running out,
  // never as another fault.
  const std::string cut_text = "mensaje ilegible: " + std::string(describe(DecodeFault::UnexpectedEnd));
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(values[i].index(), i);
    const Bytes bytes = encode(values[i]);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes[0], i);
    const auto decoded = decode(bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
    EXPECT_EQ(*decoded, values[i]);
    // Cuts run from 0 (empty input) to one byte short of the full encoding.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
      const auto partial = decode(std::span(bytes).first(cut));
      ASSERT_FALSE(partial.has_value()) << "cut at " << cut;
      EXPECT_EQ(partial.error().text(), cut_text);
    }
  }
}

// Input events are decoded from the bare encoding, without a frame length.
TEST(WireMedia, EveryInputEventRoundTripsAndNoCutOneDecodes) {
  expect_every_variant_round_trips(every_input_event(), encode_input_event,
                                   [](std::span<const std::uint8_t> b) { return decode_input_event(b); });
}

TEST(WireMedia, EveryHostDatagramRoundTripsAndNoCutOneDecodes) {
  expect_every_variant_round_trips(every_host_datagram(), encode_datagram,
                                   [](std::span<const std::uint8_t> b) { return decode_host_datagram(b); });
}

// The encode lambda drops the 4-byte chunk prefix so the first byte is the header's variant index,
// as the helper requires.
TEST(WireMedia, EveryMediaHeaderRoundTripsAndNoCutOneDecodes) {
  expect_every_variant_round_trips(
      every_media_header(),
      [](const MediaHeader& h) {
        const Bytes chunk = encode_media_chunk(h, {});
        return Bytes(chunk.begin() + 4, chunk.end());
      },
      [](std::span<const std::uint8_t> b) -> std::expected<MediaHeader, WireError> {
        auto chunk = decode_media_chunk(b);
        if (!chunk) return std::unexpected(chunk.error());
        return chunk->header;
      });
}

// The pointer record has no leading variant index; its two integers are variable-length, so the
// large sequence number takes more bytes than the small one.
TEST(WireMedia, PointerDatagramIsARecordWithoutIndex) {
  const PointerDatagram datagram{0x90000000, 2, 0.5F, 0.25F};
  const Bytes bytes{0x80, 0x80, 0x80, 0x80, 0x09, 0x02, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x80, 0x3E};
  EXPECT_EQ(encode_pointer_datagram(datagram), bytes);

  // A trailing byte is appended to show that decoding stops after the two floats.
  Bytes longer = bytes;
  longer.push_back(0xEE);
  const auto decoded = decode_pointer_datagram(longer);
  ASSERT_TRUE(decoded.has_value()) << "bytes after the two floats are ignored";
  EXPECT_EQ(*decoded, datagram);

  // Only 7 bytes after the two integers.
  const auto short_one = decode_pointer_datagram(std::span(bytes).first(bytes.size() - 1));
  ASSERT_FALSE(short_one.has_value());
  EXPECT_EQ(short_one.error(), WireError::unreadable(DecodeFault::UnexpectedEnd));
}

// The cases show a wrap-around comparison: a seq applies when it is ahead of last by less than
// half the 32-bit range (0xFFFFFFFF to 0 applies, 0 to 0x80000000 does not), an equal or older seq
// does not, and with no last seq any value applies.
TEST(WireMedia, PointerSeqOrdering) {
  struct Case {
    std::optional<std::uint32_t> last;
    std::uint32_t seq;
    bool applied;
  };
  const auto cases = std::to_array<Case>({
      {0xFFFFFFFF, 0, true},
      {5, 5, false},
      {5, 4, false},
      {5, 6, true},
      {0, 0x80000000, false},
      {0, 0x7FFFFFFF, true},
      {std::nullopt, 0x90000000, true},
      {std::nullopt, 0, true},
  });
  for (const Case& c : cases) {
    EXPECT_EQ(is_newer_pointer_seq(c.last, c.seq), c.applied) << c.last.value_or(0) << " -> " << c.seq;
  }
}

struct Malformed {
  const char* name;
  Bytes bytes;
  DecodeFault fault;
};

// Each case differs from a valid encoding in one field, so the named fault comes from that field
// alone.
TEST(WireMedia, MalformedInputEventsAreUnreadable) {
  const auto cases = std::to_array<Malformed>({
      {"Button index 5", {0x01, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x05, 0x01}, DecodeFault::OutOfRange},
      {"Button down 2", {0x01, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x02}, DecodeFault::BadBool},
      {"Wheel fine 3", {0x02, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x03}, DecodeFault::BadBool},
      {"Key usage over the cap", {0x03, 0x80, 0x80, 0x04, 0x01}, DecodeFault::BadInteger},
      {"Text invalid UTF-8", {0x04, 0x01, 0xFF}, DecodeFault::InvalidUtf8},
      {"variant 6", {0x06}, DecodeFault::OutOfRange},
  });
  for (const Malformed& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode_input_event(c.bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), WireError::unreadable(c.fault));
  }
}

// Index 2 for datagrams and 3 for media headers are one past their last alternatives, so both
// report OutOfRange.
TEST(WireMedia, MalformedDatagramsAndHeadersAreUnreadable) {
  EXPECT_EQ(decode_host_datagram(Bytes{0x02}).error(), WireError::unreadable(DecodeFault::OutOfRange));
  EXPECT_EQ(decode_host_datagram(Bytes{0x00, 0x01, 0x01, 0x05, 0x00}).error(),
            WireError::unreadable(DecodeFault::UnexpectedEnd));
  EXPECT_EQ(decode_media_chunk(Bytes{0x03}).error(), WireError::unreadable(DecodeFault::OutOfRange));
  // A codec byte with no Codec value is rejected as out of range.
  EXPECT_EQ(decode_media_chunk(Bytes{0x00, 0x01, 0x04, 0x01, 0x01}).error(),
            WireError::unreadable(DecodeFault::OutOfRange))
      << "codec byte 4";
  // A boolean byte other than 0 or 1 is rejected as BadBool.
  EXPECT_EQ(decode_media_chunk(Bytes{0x01, 0x01, 0x02, 0x00, 0x00}).error(), WireError::unreadable(DecodeFault::BadBool));
  // A tile count larger than the remaining bytes ends in UnexpectedEnd when the entries run out.
  EXPECT_EQ(decode_media_chunk(Bytes{0x02, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}).error(),
            WireError::unreadable(DecodeFault::UnexpectedEnd))
      << "a tile count beyond the input";
}

// frame_input_event puts a 4-byte little-endian length (3 here) in front of the encoded Key event.
TEST(WireMedia, InputEventFrameCarriesItsLength) {
  const Bytes frame = frame_input_event(ie::Key{4, true});
  EXPECT_EQ(frame, (Bytes{0x03, 0x00, 0x00, 0x00, 0x03, 0x04, 0x01}));
}

}  // namespace
}  // namespace vexa_remote::wire
