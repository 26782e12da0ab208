#include "vexa_phone/media_client.h"

// GCC 12 wrongly reports asio's coroutine frame allocation as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}
#include <spng.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vexa_remote_net/framed.h"
#include "vexa_remote_net/quic_stream.h"

namespace vexa_phone {
namespace {

namespace mh = wire::media_header;
namespace pm = wire::phone_message;

struct CodecContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsFree {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct SpngFree {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};

std::string av_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

std::uint64_t steady_us() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

}  // namespace

struct VideoDecoder::State {
  std::unique_ptr<AVCodecContext, CodecContextFree> context;
  std::unique_ptr<AVFrame, FrameFree> frame;
  std::unique_ptr<AVPacket, PacketFree> packet;
  std::unique_ptr<SwsContext, SwsFree> scaler;
};

VideoDecoder::VideoDecoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
VideoDecoder::~VideoDecoder() = default;

vexa::Result<std::unique_ptr<VideoDecoder>> VideoDecoder::open(wire::Codec codec) {
  const AVCodecID id = codec == wire::Codec::Hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
  if (codec != wire::Codec::H264 && codec != wire::Codec::Hevc) return vexa::fail("no decoder for this codec");
  const AVCodec* decoder = avcodec_find_decoder(id);
  if (decoder == nullptr) return vexa::fail("libavcodec does not decode {}", avcodec_get_name(id));
  auto state = std::make_unique<State>();
  state->context.reset(avcodec_alloc_context3(decoder));
  state->frame.reset(av_frame_alloc());
  state->packet.reset(av_packet_alloc());
  if (!state->context || !state->frame || !state->packet) return vexa::fail("libavcodec: out of memory");
  state->context->thread_count = 1;
  state->context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (const int rc = avcodec_open2(state->context.get(), decoder, nullptr); rc < 0) {
    return vexa::fail("avcodec_open2: {}", av_text(rc));
  }
  return std::unique_ptr<VideoDecoder>(new VideoDecoder(std::move(state)));
}

vexa::Result<bool> VideoDecoder::decode(std::span<const std::uint8_t> access_unit, Picture& picture) {
  State& s = *state_;
  if (const int rc = av_new_packet(s.packet.get(), static_cast<int>(access_unit.size())); rc < 0) {
    return vexa::fail("av_new_packet: {}", av_text(rc));
  }
  std::memcpy(s.packet->data, access_unit.data(), access_unit.size());
  const int sent = avcodec_send_packet(s.context.get(), s.packet.get());
  av_packet_unref(s.packet.get());
  if (sent < 0) return vexa::fail("avcodec_send_packet: {}", av_text(sent));
  const int received = avcodec_receive_frame(s.context.get(), s.frame.get());
  if (received == AVERROR(EAGAIN)) return false;
  if (received < 0) return vexa::fail("avcodec_receive_frame: {}", av_text(received));
  const AVFrame& f = *s.frame;
  // A fresh picture each frame would cost more than the decode itself: its pages are new.
  picture.width = static_cast<std::uint16_t>(f.width);
  picture.height = static_cast<std::uint16_t>(f.height);
  picture.rgb.resize(std::size_t{picture.width} * picture.height * 3);
  s.scaler.reset(sws_getCachedContext(s.scaler.release(), f.width, f.height, static_cast<AVPixelFormat>(f.format),
                                      f.width, f.height, AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr));
  if (!s.scaler) return vexa::fail("sws_getCachedContext");
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(s.scaler.get(), bt709, 0, bt709, 1, 0, 1 << 16, 1 << 16);
  std::uint8_t* out[1] = {picture.rgb.data()};
  const int out_stride[1] = {picture.width * 3};
  sws_scale(s.scaler.get(), f.data, f.linesize, 0, f.height, out, out_stride);
  av_frame_unref(s.frame.get());
  return true;
}

vexa::Result<Picture> decode_png(std::span<const std::uint8_t> png) {
  std::unique_ptr<spng_ctx, SpngFree> ctx(spng_ctx_new(0));
  if (!ctx) return vexa::fail("PNG: out of memory");
  if (const int rc = spng_set_png_buffer(ctx.get(), png.data(), png.size()); rc != 0) return vexa::fail("PNG: {}", spng_strerror(rc));
  spng_ihdr ihdr{};
  if (const int rc = spng_get_ihdr(ctx.get(), &ihdr); rc != 0) return vexa::fail("PNG: {}", spng_strerror(rc));
  if (ihdr.width > 0xFFFF || ihdr.height > 0xFFFF) return vexa::fail("PNG too large");
  std::size_t size = 0;
  if (const int rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGB8, &size); rc != 0) return vexa::fail("PNG: {}", spng_strerror(rc));
  Picture picture{static_cast<std::uint16_t>(ihdr.width), static_cast<std::uint16_t>(ihdr.height), std::vector<std::uint8_t>(size)};
  if (const int rc = spng_decode_image(ctx.get(), picture.rgb.data(), size, SPNG_FMT_RGB8, 0); rc != 0) {
    return vexa::fail("PNG: {}", spng_strerror(rc));
  }
  return picture;
}

std::optional<std::uint32_t> read_barcode(const Picture& picture) {
  constexpr std::uint32_t kCell = 8;
  if (picture.width < 32 * kCell || picture.height < kCell) return std::nullopt;
  const std::uint32_t y = picture.height - kCell / 2;
  std::uint32_t value = 0;
  for (std::uint32_t bit = 0; bit < 32; ++bit) {
    const std::uint8_t* p = &picture.rgb[(std::size_t{y} * picture.width + bit * kCell + kCell / 2) * 3];
    if (p[0] + p[1] + p[2] > 3 * 128) value |= 1u << bit;
  }
  return value;
}

double psnr(const Picture& a, const Picture& b) {
  if (a.rgb.size() != b.rgb.size() || a.rgb.empty()) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < a.rgb.size(); ++i) {
    const double d = static_cast<double>(a.rgb[i]) - static_cast<double>(b.rgb[i]);
    sum += d * d;
  }
  const double mse = sum / static_cast<double>(a.rgb.size());
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

struct MediaReceiver::State {
  explicit State(Options given) : options(given) {}

  Options options;
  bool stopped = false;
  bool reading = true;
  std::chrono::microseconds ack_delay{0};
  std::vector<std::unique_ptr<StreamReport>> streams;
  std::map<const StreamReport*, std::unique_ptr<VideoDecoder>> decoders;
  std::map<const StreamReport*, std::uint32_t> unacked;  // the newest held-back frame
  // The tasks started and not ended yet, each with the signal that cancels its waits.
  std::map<std::uint64_t, std::shared_ptr<asio::cancellation_signal>> tasks;
  std::uint64_t next_task = 0;
  asio::steady_timer* idle = nullptr;  // close()'s, woken when the last task ends
};

namespace {

using State = MediaReceiver::State;

// Starts `task` so that stop() can cancel its waits and close() can wait for its end. The frame
// keeps the state, so the bookkeeping at its end stays sound even when the receiver went first.
void spawn(const asio::any_io_executor& executor, const std::shared_ptr<State>& state,
           std::function<asio::awaitable<void>()> task) {
  const std::uint64_t id = state->next_task++;
  auto signal = std::make_shared<asio::cancellation_signal>();
  state->tasks.emplace(id, signal);
  asio::co_spawn(
      executor,
      [state, id, signal, task = std::move(task)]() -> asio::awaitable<void> {
        struct Ended {
          std::shared_ptr<State> state;
          std::uint64_t id;
          ~Ended() {
            state->tasks.erase(id);
            if (state->tasks.empty() && state->idle != nullptr) state->idle->cancel();
          }
        } ended{state, id};
        co_await task();
      },
      asio::bind_cancellation_slot(signal->slot(), asio::detached));
}

asio::awaitable<void> handle(std::shared_ptr<State> state, PhoneControl& control, StreamReport& report,
                             wire::MediaChunk chunk, std::size_t bytes) {
  const std::uint64_t received = steady_us();
  report.bytes += bytes;
  if (const auto* start = std::get_if<mh::StreamStart>(&chunk.header)) {
    report.start = *start;
    report.picture = Picture{start->width, start->height, std::vector<std::uint8_t>(std::size_t{start->width} * start->height * 3)};
    if (start->codec == wire::Codec::H264 || start->codec == wire::Codec::Hevc) {
      auto decoder = VideoDecoder::open(start->codec);
      if (decoder) state->decoders[&report] = std::move(*decoder);
      else report.error = decoder.error();
    }
    co_return;
  }
  if (!report.start) {
    report.error = "chunk before StreamStart";
    co_return;
  }
  const MediaReceiver::Options& options = state->options;
  ChunkRecord record;
  record.bytes = bytes;
  record.received_us = received;
  if (const auto* video = std::get_if<mh::VideoFrame>(&chunk.header)) {
    record.kind = ChunkRecord::Kind::Video;
    record.frame = video->frame;
    record.key = video->key;
    record.age_us = video->age_us;
    record.rects = video->dirty;
    report.key_frames += video->key ? 1 : 0;
    if (options.decode) {
      if (auto found = state->decoders.find(&report); found != state->decoders.end()) {
        const auto drawn = found->second->decode(chunk.payload, report.picture);
        if (!drawn) {
          report.error = drawn.error();
        } else if (*drawn) {
          record.decoded_us = steady_us();
          record.barcode = read_barcode(report.picture);
        }
      }
    }
  } else if (const auto* batch = std::get_if<mh::TileBatch>(&chunk.header)) {
    record.kind = ChunkRecord::Kind::Tiles;
    record.frame = batch->frame;
    ++report.tile_batches;
    std::size_t at = 0;
    for (const auto& tile : batch->tiles) {
      record.rects.push_back(tile.rect);
      if (at + tile.length > chunk.payload.size()) {
        report.error = "tile beyond the data";
        break;
      }
      if (options.decode) {
        auto png = decode_png(std::span(chunk.payload).subspan(at, tile.length));
        if (!png || png->width != tile.rect.w || png->height != tile.rect.h || tile.rect.right() > report.picture.width ||
            tile.rect.bottom() > report.picture.height) {
          report.error = png ? "tile of another size" : png.error();
        } else {
          for (std::uint32_t y = 0; y < tile.rect.h; ++y) {
            std::memcpy(&report.picture.rgb[((tile.rect.y + y) * std::size_t{report.picture.width} + tile.rect.x) * 3],
                        &png->rgb[y * std::size_t{tile.rect.w} * 3], std::size_t{tile.rect.w} * 3);
          }
        }
      }
      at += tile.length;
    }
    if (options.decode) {
      record.decoded_us = steady_us();
      record.barcode = read_barcode(report.picture);
    }
  }
  ++report.frames;
  const std::uint32_t frame = record.frame;
  if (options.keep_chunks) report.chunks.push_back(std::move(record));
  if (!options.ack) {
    state->unacked[&report] = frame;
    co_return;
  }
  const wire::PhoneMessage ack = pm::FrameAck{report.start->display, frame};
  if (state->ack_delay.count() == 0) {
    (void)co_await control.send(ack);
    co_return;
  }
  // Named, not temporaries of a statement with a co_await: GCC 12 may destroy those twice.
  const auto executor = co_await asio::this_coro::executor;
  std::function<asio::awaitable<void>()> later = [state, &control, ack,
                                                  delay = state->ack_delay]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    if (!state->stopped) (void)co_await control.send(ack);
  };
  spawn(executor, state, std::move(later));
}

asio::awaitable<void> read_stream(std::shared_ptr<State> state, std::shared_ptr<vexa_remote_net::Connection> connection,
                                  PhoneControl& control, std::int64_t id, StreamReport& report) {
  vexa_remote_net::QuicRecvStream in(connection, id);
  while (!state->stopped) {
    while (!state->reading && !state->stopped && connection->state() == vexa_remote_net::ConnectionState::Established) {
      co_await connection->changed();
    }
    if (state->stopped) co_return;
    auto frame = co_await vexa_remote_net::framed::read_frame(in);
    if (!frame) {
      report.error = frame.error().text();
      co_return;
    }
    if (!*frame) {
      report.finished = true;
      co_return;
    }
    if (state->stopped) co_return;
    const std::size_t bytes = (*frame)->size();
    auto chunk = wire::decode_media_chunk(**frame);
    if (!chunk) {
      report.error = "unreadable chunk";
      co_return;
    }
    co_await handle(state, control, report, std::move(*chunk), bytes);
  }
}

}  // namespace

MediaReceiver::MediaReceiver(PhoneTransport& phone, PhoneControl& control, Options options)
    : phone_(phone), control_(control), state_(std::make_shared<State>(options)) {}

MediaReceiver::~MediaReceiver() { stop(); }

void MediaReceiver::stop() {
  state_->stopped = true;
  std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
  for (const auto& [id, signal] : state_->tasks) signals.push_back(signal);
  for (const auto& signal : signals) signal->emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> MediaReceiver::close() {
  stop();
  const auto state = state_;
  asio::steady_timer idle(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
  struct Waiting {
    State& state;
    ~Waiting() { state.idle = nullptr; }
  } waiting{*state};
  while (!state->tasks.empty()) {
    state->idle = &idle;
    std::error_code ignored;
    co_await idle.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

void MediaReceiver::set_reading(bool read) { state_->reading = read; }

void MediaReceiver::set_ack_delay(std::chrono::microseconds delay) { state_->ack_delay = delay; }

const std::vector<std::unique_ptr<StreamReport>>& MediaReceiver::streams() const { return state_->streams; }

asio::awaitable<void> MediaReceiver::set_acking(bool ack) {
  state_->options.ack = ack;
  if (!ack) co_return;
  auto pending = std::move(state_->unacked);
  state_->unacked.clear();
  for (const auto& [report, frame] : pending) {
    const wire::PhoneMessage message = pm::FrameAck{report->start->display, frame};
    (void)co_await control_.send(message);
  }
}

const StreamReport* MediaReceiver::latest(std::uint32_t display) const {
  for (auto it = state_->streams.rbegin(); it != state_->streams.rend(); ++it) {
    if ((*it)->start && (*it)->start->display == display) return it->get();
  }
  return nullptr;
}

asio::awaitable<void> MediaReceiver::run() {
  // Only what it shares: run() may outlive the receiver.
  const auto state = state_;
  const auto connection = phone_.shared_connection();
  PhoneControl& control = control_;
  const auto executor = co_await asio::this_coro::executor;
  while (!state->stopped && connection->state() == vexa_remote_net::ConnectionState::Established) {
    while (auto id = connection->accept_uni_stream()) {
      state->streams.push_back(std::make_unique<StreamReport>());
      StreamReport& report = *state->streams.back();
      report.stream = *id;
      spawn(executor, state, [state, connection, &control, id = *id, &report]() {
        return read_stream(state, connection, control, id, report);
      });
    }
    co_await connection->changed();
  }
}

}  // namespace vexa_phone
