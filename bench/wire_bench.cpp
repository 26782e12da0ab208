// Encode and decode throughput of the phone protocol: a control message each way and the header
// of a media chunk (with and without building the whole chunk around a payload).

#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "vexa_remote/wire.h"

namespace {

namespace wire = vexa_remote::wire;
using Bytes = std::vector<std::uint8_t>;

// Two records of different kinds, the second placed at x = -2560 with a longer name, so the
// encoder and decoder handle both kinds and a negative coordinate.
wire::HostMessage two_displays() {
  return wire::host_message::Displays{
      {wire::DisplayRecord{1, "DISPLAY1", 1920, 1080, 60, wire::DisplayKind::Physical, true, 0, 0, 1536, 864},
       wire::DisplayRecord{5, "Vexaro 2", 2560, 1440, 120, wire::DisplayKind::PhoneMonitor, false, -2560, 0, 2560,
                           1440}},
      true};
}

wire::PhoneMessage phone_hello() {
  return wire::phone_message::Hello{5, "android/14", "Pixel 8 Pro", {wire::Codec::H264, wire::Codec::Hevc}, 1, 2, 3,
                                    true};
}

// A video frame header carrying four rectangles, so the timed work includes a list of several
// entries.
wire::MediaHeader video_header() {
  return wire::media_header::VideoFrame{
      0x7FFF1234, false, 8123, {{0, 0, 256, 64}, {256, 64, 512, 128}, {1024, 512, 256, 64}, {1664, 1016, 256, 64}}};
}

// The byte count adds up each frame's actual size, since the framed output is what the phone
// receives and its length comes from the encoder.
void BM_EncodeHostDisplays(benchmark::State& state) {
  const wire::HostMessage message = two_displays();
  std::size_t bytes = 0;
  for (auto _ : state) {
    Bytes frame = wire::frame_host_message(message);
    bytes += frame.size();
    // Keeps the compiler from dropping the encode because its result is otherwise unused.
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeHostDisplays);

void BM_DecodeHostDisplays(benchmark::State& state) {
  // Encoded once outside the loop, without framing, so only decoding is timed and the decoder gets
  // the bare message bytes.
  const Bytes bytes = wire::encode_host_message(two_displays());
  for (auto _ : state) {
    auto message = wire::decode_host_message(bytes);
    benchmark::DoNotOptimize(message);
  }
  // Every iteration decodes the same input, so the total is iterations times its size.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeHostDisplays);

void BM_EncodePhoneHello(benchmark::State& state) {
  const wire::PhoneMessage message = phone_hello();
  std::size_t bytes = 0;
  for (auto _ : state) {
    Bytes frame = wire::frame_phone_message(message);
    bytes += frame.size();
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodePhoneHello);

void BM_DecodePhoneHello(benchmark::State& state) {
  const Bytes bytes = wire::encode_phone_message(phone_hello());
  for (auto _ : state) {
    auto message = wire::decode_phone_message(bytes);
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodePhoneHello);

void BM_EncodeMediaHeader(benchmark::State& state) {
  const wire::MediaHeader header = video_header();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A fresh writer each pass, so the cost of growing its buffer is counted every time.
    wire::Writer writer;
    wire::write(writer, header);
    bytes += writer.bytes().size();
    benchmark::DoNotOptimize(writer.bytes().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeMediaHeader);

void BM_DecodeMediaHeader(benchmark::State& state) {
  // An empty payload leaves only the header, so the timing is the header's decode alone.
  const Bytes chunk = wire::encode_media_chunk(video_header(), {});
  // The first four bytes of the chunk are dropped; decode_media_chunk is given only what follows
  // them.
  const Bytes body(chunk.begin() + 4, chunk.end());
  for (auto _ : state) {
    auto decoded = wire::decode_media_chunk(body);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeMediaHeader);

// The whole chunk as the display stream builds it: header plus an encoded frame of `range(0)` bytes.
void BM_EncodeMediaChunk(benchmark::State& state) {
  const wire::MediaHeader header = video_header();
  // A payload of range(0) copies of one byte value.
  const Bytes payload(static_cast<std::size_t>(state.range(0)), 0x5A);
  std::size_t bytes = 0;
  for (auto _ : state) {
    Bytes chunk = wire::encode_media_chunk(header, payload);
    bytes += chunk.size();
    benchmark::DoNotOptimize(chunk.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetItemsProcessed(state.iterations());
}
// Run with payloads of 16 << 10 = 16384 and 256 << 10 = 262144 bytes.
BENCHMARK(BM_EncodeMediaChunk)->Arg(16 << 10)->Arg(256 << 10);

}  // namespace
