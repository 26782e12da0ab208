/*
 * Checks the framing of a stream into messages, where each frame is a 4-byte little-endian length
 * followed by that many body bytes. read_frame yields a body, a clean end as an empty optional, or
 * a FrameError. The memory streams feed bytes in pieces of a chosen size, can fail with a given
 * text, and report bytes consumed and peak buffer capacity. next_phone_message builds on
 * read_frame and skips bodies that do not decode. send_host_message and write_frame write frames.
 */
#include "vexa_remote_net/framed.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory_stream.h"
#include "vexa/base/log.h"
#include "vexa_remote/wire_media.h"

namespace vexa_remote_net::framed {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::MemoryRecvStream;
using testing::MemorySendStream;
using testing::run;
namespace wire = vexa_remote::wire;

// The error text read_frame gives when the stream ends partway through a body.
constexpr const char* kBodyCut = "el flujo terminó dentro de un mensaje";

Bytes frame_of(const Bytes& body) {
  // The length goes out least significant byte first, so a 3-byte body begins 03 00 00 00.
  const auto n = static_cast<std::uint32_t>(body.size());
  Bytes out{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 24)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// What a sequence of read_frame calls produced, up to and including the first end or failure.
struct ReadLog {
  std::vector<Bytes> bodies;
  bool ended = false;                 // clean end of stream
  std::optional<FrameError> failure;  // or this
};

ReadLog read_all(MemoryRecvStream& stream) {
  ReadLog log;
  // The bound stops a reader that never ends from looping forever; 100 is more frames than any
  // case here writes.
  for (int guard = 0; guard < 100; ++guard) {
    FrameResult result = run(read_frame(stream));
    // An error ends the read sequence.
    if (!result) {
      log.failure = result.error();
      return log;
    }
    // A value holding no body is a clean end of stream.
    if (!*result) {
      log.ended = true;
      return log;
    }
    log.bodies.push_back(std::move(**result));
  }
  ADD_FAILURE() << "no end after 100 frames";
  return log;
}

TEST(Framed, ReadFrameOutcomes) {
  struct Case {
    const char* name;
    Bytes stream;
    std::optional<std::string> failure;  // the transport fails after the bytes
    std::vector<Bytes> bodies;
    std::optional<FrameError> error;  // none: clean end after the bodies
  };
  // Ending inside the length gives Truncated, and ending inside a body gives Io with kBodyCut. A
  // transport failure gives Io with the transport's own text wherever it falls.
  const auto cases = std::to_array<Case>({
      {"empty stream", {}, std::nullopt, {}, std::nullopt},
      {"one length byte", {0x05}, std::nullopt, {}, FrameError::truncated()},
      {"three length bytes", {0x05, 0x00, 0x00}, std::nullopt, {}, FrameError::truncated()},
      {"empty body", {0, 0, 0, 0}, std::nullopt, {Bytes{}}, std::nullopt},
      {"two frames", join({frame_of({1, 2}), frame_of({3})}), std::nullopt, {Bytes{1, 2}, Bytes{3}}, std::nullopt},
      {"body cut short", {0x05, 0, 0, 0, 1, 2, 3}, std::nullopt, {}, FrameError::io(kBodyCut)},
      {"failure before any byte", {}, "flujo reiniciado por el par (código 7)", {},
       FrameError::io("flujo reiniciado por el par (código 7)")},
      {"failure in the length", {0x05, 0x00}, "conexión perdida", {}, FrameError::io("conexión perdida")},
      {"failure in the body", {0x05, 0, 0, 0, 1}, "conexión perdida", {}, FrameError::io("conexión perdida")},
  });
  for (const Case& c : cases) {
    // Each case is fed one byte at a time, three at a time and all at once, so the outcome must
    // not depend on how the bytes arrive.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", pieces of " << piece);
      MemoryRecvStream stream(c.stream, piece, c.failure);
      const ReadLog log = read_all(stream);
      EXPECT_EQ(log.bodies, c.bodies);
      EXPECT_EQ(log.failure, c.error);
      // A log ends cleanly exactly when no error is expected.
      EXPECT_EQ(log.ended, !c.error.has_value());
      // The reader must not ask the stream for zero bytes.
      EXPECT_FALSE(stream.zero_max_asked());
    }
  }
}

// Cut anywhere, a stream yields the whole frames before the cut and then exactly one outcome: a
// clean end between frames, Truncated inside a length, Io inside a body. Never a partial body.
TEST(Framed, EveryCutOfAStream) {
  const Bytes first = wire::encode_phone_message(wire::phone_message::Start{3});
  const Bytes second = wire::encode_phone_message(wire::phone_message::Clipboard{"hola"});
  const Bytes stream_bytes = join({frame_of(first), frame_of(second)});
  // Offset where the second frame's length starts.
  const std::size_t boundary = 4 + first.size();
  for (std::size_t cut = 0; cut <= stream_bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    // Only the first cut bytes are fed, two at a time.
    MemoryRecvStream stream(Bytes(stream_bytes.begin(), stream_bytes.begin() + static_cast<std::ptrdiff_t>(cut)), 2);
    const ReadLog log = read_all(stream);

    std::vector<Bytes> whole;
    // The first body is whole once the cut reaches the boundary; the second only when the whole
    // stream is there.
    if (cut >= boundary) whole.push_back(first);
    if (cut == stream_bytes.size()) whole.push_back(second);
    EXPECT_EQ(log.bodies, whole);

    // Position within the frame being read when the stream stops; a cut 2 bytes past the boundary
    // lands inside the second length.
    const std::size_t into_frame = cut >= boundary ? cut - boundary : cut;
    // Stopping between frames (at 0, at the boundary or at the end) is a clean end.
    if (into_frame == 0 || cut == stream_bytes.size()) {
      EXPECT_TRUE(log.ended);
    } else if (into_frame < 4) {
      EXPECT_EQ(log.failure, FrameError::truncated());
    } else {
      EXPECT_EQ(log.failure, FrameError::io(kBodyCut));
    }
  }
}

TEST(Framed, LengthAtTheCapIsReadInFull) {
  // kMaxFrameLength bytes is the largest body accepted.
  Bytes body(kMaxFrameLength);
  // The pattern i*7, taken mod 256, makes a shifted or lost byte change the comparison.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7);
  MemoryRecvStream stream(frame_of(body), 1 << 20);
  FrameResult result = run(read_frame(stream));
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value());
  EXPECT_TRUE(**result == body);
}

TEST(Framed, LengthOverTheCapIsRefusedBeforeTheBody) {
  // Length bytes 01 00 00 02 read little-endian are 0x02000001 = 33554433, one over 32 MiB.
  const Bytes stream_bytes = join({Bytes{0x01, 0x00, 0x00, 0x02}, Bytes(64, 0xAB)});
  MemoryRecvStream stream(stream_bytes);
  FrameResult result = run(read_frame(stream));
  ASSERT_FALSE(result.has_value());
  // The cap check becomes a wire too_large error carrying the announced length.
  EXPECT_EQ(result.error(), FrameError::wire(wire::WireError::too_large(33554433)));
  // The text says the message of that many bytes passes the maximum.
  EXPECT_EQ(result.error().text(), "mensaje de 33554433 B: pasa el máximo");
  EXPECT_EQ(stream.consumed(), 4U) << "no body byte is read";
}

// A peer that announces the largest frame and sends little must cost the host about what it
// sent, not the announced 32 MiB.
TEST(Framed, BufferGrowsWithTheBytesNotTheAnnouncedLength) {
  {
    // 00 00 00 02 announces 0x02000000, 32 MiB, which is not refused, and then only 10 bytes
    // follow.
    MemoryRecvStream stream(join({Bytes{0x00, 0x00, 0x00, 0x02}, Bytes(10, 0x55)}));
    FrameResult result = run(read_frame(stream));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), FrameError::io(kBodyCut));
    // 4 length bytes plus the 10 body bytes.
    EXPECT_EQ(stream.consumed(), 14U);
    EXPECT_LE(stream.peak_capacity(), 16U);
    // Stores the measured capacity in the test report.
    RecordProperty("peak_capacity_after_10_bytes", std::to_string(stream.peak_capacity()));
  }
  {
    // 1 MiB in 1 KiB pieces: the buffer stays within twice what arrived.
    MemoryRecvStream stream(join({Bytes{0x00, 0x00, 0x00, 0x02}, Bytes(1 << 20, 0x55)}), 1024);
    FrameResult result = run(read_frame(stream));
    ASSERT_FALSE(result.has_value());
    // Growth follows what arrived, within a factor of two, not the 32 MiB announced.
    EXPECT_LE(stream.peak_capacity(), std::size_t{2} << 20);
    EXPECT_GE(stream.peak_capacity(), std::size_t{1} << 20);
    RecordProperty("peak_capacity_after_1_mib", std::to_string(stream.peak_capacity()));
  }
}

// A reader that keeps no body over a bound holds about one piece of a longer one, whatever its
// length, and the stream goes on after it.
TEST(Framed, BodyOverTheKeepBoundIsReadWithoutBeingHeld) {
  // Bodies up to 4096 bytes are returned; longer ones are read through and returned empty.
  constexpr std::size_t kKeep = 4096;
  const Bytes next{0x01, 0x02, 0x03};
  struct Case {
    const char* name;
    std::size_t length;
    bool kept;
  };
  const auto cases = std::to_array<Case>({
      {"at the bound", kKeep, true},
      {"one byte over", kKeep + 1, false},
      {"16 MiB over", std::size_t{16} << 20, false},
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryRecvStream stream(join({frame_of(Bytes(c.length, 0x55)), frame_of(next)}), 1 << 20);
    FrameResult first = run(read_frame(stream, {.keep = kKeep}));
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(first->has_value());
    // A body over the bound comes back empty, not cut down to the bound.
    EXPECT_EQ((*first)->size(), c.kept ? c.length : 0U);
    // The buffer stays within the larger of the bound and 64 KiB, even for the 16 MiB body.
    EXPECT_LE(stream.peak_capacity(), std::max(kKeep, std::size_t{0x10000}));
    // The next frame reads correctly, so the skipped body was consumed exactly.
    FrameResult second = run(read_frame(stream, {.keep = kKeep}));
    ASSERT_TRUE(second.has_value() && second->has_value());
    EXPECT_EQ(**second, next);
  }
  // Cut inside a body that is not kept: as any cut body.
  MemoryRecvStream cut(join({Bytes{0x00, 0x00, 0x10, 0x00}, Bytes(5000, 0x55)}));
  FrameResult result = run(read_frame(cut, {.keep = kKeep}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), FrameError::io(kBodyCut));
}

TEST(Framed, NextPhoneMessageSkipsWhatDoesNotDecode) {
  // The sink captures Debug records, where skipped frames are logged.
  vexa::log::CaptureSink sink(vexa::log::Level::Debug);
  const Bytes bad_bool_hello = [] {
    // A Hello whose encoding ends with its false flag.
    Bytes b = wire::encode_phone_message(wire::phone_message::Hello{5, "android/14", "Pixel", {}, 0, 0, 0, false});
    // The last byte becomes 2, which is no valid bool.
    b.back() = 2;
    return b;
  }();
  // Frames in order: empty, a lone 0x15, the bad Hello, Start{3} with two trailing bytes, and End.
  // The first three fail to decode and are logged as UnexpectedEnd, OutOfRange and BadBool. The
  // trailing bytes do not stop Start{3} from being returned.
  const Bytes stream_bytes =
      join({frame_of({}), frame_of({0x15}), frame_of(bad_bool_hello),
            frame_of(join({wire::encode_phone_message(wire::phone_message::Start{3}), Bytes{0xFF, 0xFF}})),
            frame_of(wire::encode_phone_message(wire::phone_message::End{}))});
  // Pieces of 5 bytes make frames span several reads.
  MemoryRecvStream stream(stream_bytes, 5);

  EXPECT_EQ(run(next_phone_message(stream)), wire::PhoneMessage(wire::phone_message::Start{3}));
  EXPECT_EQ(run(next_phone_message(stream)), wire::PhoneMessage(wire::phone_message::End{}));
  // After End the stream runs out, which gives nullopt.
  EXPECT_EQ(run(next_phone_message(stream)), std::nullopt);

  // The prefix reads "phone message not understood (newer?): unreadable message: ", followed by
  // the fault's description.
  const std::string prefix = "mensaje del teléfono que no se entiende (más nuevo?): mensaje ilegible: ";
  const auto records = sink.records();
  ASSERT_EQ(records.size(), 3U);
  const auto expected = std::to_array<wire::DecodeFault>(
      {wire::DecodeFault::UnexpectedEnd, wire::DecodeFault::OutOfRange, wire::DecodeFault::BadBool});
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].level, vexa::log::Level::Debug);
    EXPECT_EQ(records[i].target, "vexa_remote_net::host");
    EXPECT_EQ(records[i].message, prefix + std::string(wire::describe(expected[i])));
  }
}

TEST(Framed, NextPhoneMessageEndsWithTheStream) {
  const Bytes start = frame_of(wire::encode_phone_message(wire::phone_message::Start{3}));
  struct Case {
    const char* name;
    Bytes stream;
    std::optional<std::string> failure;
    std::size_t messages_before_end;
  };
  // Each case gives nullopt once the stream stops, whether it finished, was cut, announced a
  // length over the cap or failed. With the oversized length first, the good frame after it is not
  // returned.
  const auto cases = std::to_array<Case>({
      {"finished right after a frame", start, std::nullopt, 1},
      {"finished after two length bytes", join({start, Bytes{0x02, 0x00}}), std::nullopt, 1},
      {"finished inside a body", join({start, Bytes{0x02, 0x00, 0x00, 0x00, 0x11}}), std::nullopt, 1},
      {"length over the cap, then a good frame", join({Bytes{0x01, 0x00, 0x00, 0x02}, start}), std::nullopt, 0},
      {"transport failure", start, "conexión perdida", 1},
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Trace level captures every record, so any logging at all would show.
    vexa::log::CaptureSink sink(vexa::log::Level::Trace);
    // Three-byte pieces split the lengths and bodies across reads.
    MemoryRecvStream stream(c.stream, 3, c.failure);
    for (std::size_t i = 0; i < c.messages_before_end; ++i) {
      EXPECT_EQ(run(next_phone_message(stream)), wire::PhoneMessage(wire::phone_message::Start{3}));
    }
    EXPECT_EQ(run(next_phone_message(stream)), std::nullopt);
    EXPECT_TRUE(sink.records().empty()) << "an ending stream logs nothing here";
  }
}

TEST(Framed, SendHostMessageWritesOneFrameInOneWrite) {
  MemorySendStream stream;
  const vexa::Status sent = run(send_host_message(stream, wire::host_message::Pong{300}));
  ASSERT_TRUE(sent.has_value());
  // The length prefix and body are written with a single call.
  ASSERT_EQ(stream.writes().size(), 1U);
  // Length 3, then the 3-byte body.
  EXPECT_EQ(stream.writes()[0], (Bytes{0x03, 0x00, 0x00, 0x00, 0x09, 0xAC, 0x02}));
}

TEST(Framed, WriteFailureCarriesTheTransportText) {
  // The stream fails its write with this text.
  MemorySendStream stream("el par detuvo el flujo (código 3)");
  const vexa::Status sent = run(send_host_message(stream, wire::host_message::AudioStopped{}));
  ASSERT_FALSE(sent.has_value());
  // The transport's text comes back unchanged as the error.
  EXPECT_EQ(sent.error(), "el par detuvo el flujo (código 3)");
}

TEST(Framed, MediaChunksCrossAStreamIntact) {
  MemorySendStream out;
  const wire::MediaHeader start = wire::media_header::StreamStart{1, wire::Codec::H264, 1280, 720};
  const wire::MediaHeader frame = wire::media_header::VideoFrame{9, true, 120, {}};
  const Bytes annex_b{0x00, 0x00, 0x00, 0x01, 0x67, 0x42};
  // A stream start carries no payload, so an empty span is passed.
  const Bytes first = wire::encode_media_chunk(start, {});
  const Bytes second = wire::encode_media_chunk(frame, annex_b);
  ASSERT_TRUE(run(write_frame(out, first)).has_value());
  ASSERT_TRUE(run(write_frame(out, second)).has_value());

  // Both written frames are read back 4 bytes at a time, which splits the video frame's body
  // across reads.
  MemoryRecvStream in(join({out.writes()[0], out.writes()[1]}), 4);
  const ReadLog log = read_all(in);
  ASSERT_TRUE(log.ended);
  ASSERT_EQ(log.bodies.size(), 2U);
  EXPECT_EQ(wire::decode_media_chunk(log.bodies[0]), (wire::MediaChunk{start, {}}));
  // Header and Annex B payload come back unchanged.
  EXPECT_EQ(wire::decode_media_chunk(log.bodies[1]), (wire::MediaChunk{frame, annex_b}));
}

}  // namespace
}  // namespace vexa_remote_net::framed
