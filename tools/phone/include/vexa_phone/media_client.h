#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "vexa/base/result.h"
#include "vexa_phone/phone_transport.h"
#include "vexa_phone/session_client.h"
#include "vexa_remote/wire_media.h"

// The phone's media side: the display streams the host opens, their chunks acknowledged (or held
// back on request), video decoded with libavcodec and tiles with libspng into the picture the
// phone would show, and per stream what came: frames, key frames, tile batches, bytes, and for
// each chunk when it arrived and was decoded and which frame number its barcode shows.
namespace vexa_phone {

namespace wire = vexa_remote::wire;

// RGB, 3 bytes a pixel, rows from the top.
struct Picture {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::vector<std::uint8_t> rgb;
};

// Thread: thread-compatible.
class VideoDecoder {
 public:
  static vexa::Result<std::unique_ptr<VideoDecoder>> open(wire::Codec codec);
  ~VideoDecoder();
  VideoDecoder(const VideoDecoder&) = delete;
  VideoDecoder& operator=(const VideoDecoder&) = delete;
  // One Annex B access unit in, its picture (BT.709 limited range to full-range RGB) drawn into
  // `picture`, whose memory is reused while the size stays; false, and `picture` untouched, while
  // the decoder holds it back.
  vexa::Result<bool> decode(std::span<const std::uint8_t> access_unit, Picture& picture);

 private:
  struct State;
  explicit VideoDecoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Decodes a PNG to RGB.
[[nodiscard]] vexa::Result<Picture> decode_png(std::span<const std::uint8_t> png);

// The frame number the emulated desktop draws along its bottom edge (32 cells of 8 x 8 pixels,
// least significant bit left, white for 1); none for a picture too small to hold it.
[[nodiscard]] std::optional<std::uint32_t> read_barcode(const Picture& picture);

// Peak signal-to-noise ratio of two pictures of the same size over R, G and B, in dB.
[[nodiscard]] double psnr(const Picture& a, const Picture& b);

struct ChunkRecord {
  enum class Kind { Video, Tiles } kind = Kind::Video;
  std::uint32_t frame = 0;
  bool key = false;
  std::uint32_t age_us = 0;
  std::size_t bytes = 0;              // the frame's body, header and payload
  std::vector<wire::Rect> rects;      // dirty rectangles, or the tiles' rectangles
  std::uint64_t received_us = 0;      // steady clock
  std::uint64_t decoded_us = 0;       // 0 when not decoded
  std::optional<std::uint32_t> barcode;
};

// One media stream as the phone received it.
struct StreamReport {
  std::int64_t stream = 0;
  std::optional<wire::media_header::StreamStart> start;
  std::uint32_t frames = 0;  // numbered chunks
  std::uint32_t key_frames = 0;
  std::uint32_t tile_batches = 0;
  std::uint64_t bytes = 0;
  std::vector<ChunkRecord> chunks;
  Picture picture;  // what the phone would show now
  bool finished = false;  // the host finished the stream
  std::string error;      // a read or decode failure
};

// Thread: the connection's loop. run() starts a reader per stream; close() ends them and waits
// until they are done, after which none of them touches the phone's control any more. What the
// readers fill (the reports) is shared with them, so a receiver may also go while one of them is
// still parked on the connection; it does not touch the receiver when it wakes.
class MediaReceiver {
 public:
  struct Options {
    bool ack = true;     // acknowledge every numbered chunk
    bool decode = true;  // decode pictures (off: count only)
    bool keep_chunks = true;
  };
  MediaReceiver(PhoneTransport& phone, PhoneControl& control, Options options);
  // Stops; close() first when the control goes with the receiver, so no reader is left sending.
  ~MediaReceiver();
  MediaReceiver(const MediaReceiver&) = delete;
  MediaReceiver& operator=(const MediaReceiver&) = delete;

  // Accepts the host's streams and reads them until stop().
  asio::awaitable<void> run();
  // The readers stop at their next wait; what came so far stays in the reports.
  void stop();
  // stop(), then completes once every reader has ended.
  asio::awaitable<void> close();

  // Holding back acknowledgements; resuming acknowledges the newest chunk of every stream.
  asio::awaitable<void> set_acking(bool ack);
  // Stops reading (the host's writes then back up behind flow control) or reads again.
  void set_reading(bool read);
  // Sends each acknowledgement this much after its chunk came (0: at once).
  void set_ack_delay(std::chrono::microseconds delay);

  [[nodiscard]] const std::vector<std::unique_ptr<StreamReport>>& streams() const;
  // The newest stream of `display`; none before its StreamStart.
  [[nodiscard]] const StreamReport* latest(std::uint32_t display) const;

  struct State;  // what the receiver shares with its readers

 private:

  PhoneTransport& phone_;
  PhoneControl& control_;
  std::shared_ptr<State> state_;  // shared with the readers
};

}  // namespace vexa_phone
