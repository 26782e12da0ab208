// Throughput of the audio conversion to 48 kHz stereo f32, fed in 10 ms packets as the capture
// engine delivers them. The "rtf" counter is the real-time factor: seconds of audio converted
// per second of processor time.

#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include <benchmark/benchmark.h>

#include "vexa_os/pcm.h"

namespace {

namespace pcm = vexa_os::pcm;
using vexa_os::Format;
using vexa_os::SampleKind;

// Bytes per frame come from channels times sample width, widened to 64 bits: stereo F32 gives 2 ×
// 4 = 8.
Format format(std::uint32_t rate, std::uint16_t channels, SampleKind kind, std::uint32_t mask) {
  return Format{.rate = rate,
                .channels = channels,
                .sample = kind,
                .block = std::uint64_t{channels} * pcm::bytes_per_sample(kind),
                .mask = mask};
}

// One second of a 1 kHz tone in the format, as little-endian bytes.
std::vector<std::uint8_t> tone_second(const Format& f) {
  // Holds exactly one second of frames, e.g. 48000 × 8 = 384000 bytes for 48 kHz stereo F32.
  std::vector<std::uint8_t> bytes(f.block * f.rate);
  const std::uint32_t width = pcm::bytes_per_sample(f.sample);
  for (std::uint32_t i = 0; i < f.rate; ++i) {
    // Half-scale 1 kHz sine, with the same sample written to every channel of a frame.
    const double v = 0.5 * std::sin(2 * std::numbers::pi * 1000.0 * i / f.rate);
    for (std::uint16_t c = 0; c < f.channels; ++c) {
      std::uint8_t* p = bytes.data() + i * f.block + c * width;
      std::uint32_t bits = 0;
      switch (f.sample) {
        case SampleKind::F32: bits = std::bit_cast<std::uint32_t>(static_cast<float>(v)); break;
        // Integer kinds scale the ±0.5 sample to their full-scale value; a negative result keeps
        // its two's-complement low bytes after the cast to 32 bits.
        case SampleKind::I16: bits = static_cast<std::uint32_t>(std::lround(v * 32767)); break;
        case SampleKind::I24: bits = static_cast<std::uint32_t>(std::lround(v * 8388607)); break;
        case SampleKind::I32: bits = static_cast<std::uint32_t>(std::llround(v * 2147483647.0)); break;
        // U8 is offset by 128: lround(±63.5) gives ±64, so bytes fall between 64 and 192.
        case SampleKind::U8: bits = static_cast<std::uint32_t>(std::lround(v * 127) + 128); break;
      }
      // Only the low `width` bytes are stored, least significant first.
      for (std::uint32_t b = 0; b < width; ++b) p[b] = static_cast<std::uint8_t>(bits >> (8 * b));
    }
  }
  return bytes;
}

void BM_Resample(benchmark::State& state, Format f) {
  // The table is built once, outside the timed loop, so only conversion is measured.
  auto built = pcm::build_sinc_table(f);
  if (!built) {
    state.SkipWithError(built.error().c_str());
    return;
  }
  pcm::Resampler resampler = std::move(*built);
  const std::vector<std::uint8_t> second = tone_second(f);
  // Every captured rate is a multiple of 100, so one second splits into exactly 100 packets, e.g.
  // 441 frames each at 44.1 kHz.
  const std::uint32_t packet = f.rate / 100;  // 10 ms
  std::uint64_t frames = 0;
  std::uint64_t time_us = 0;
  for (auto _ : state) {
    for (std::uint32_t start = 0; start + packet <= f.rate; start += packet) {
      const std::span<const std::uint8_t> bytes(second.data() + start * f.block, packet * f.block);
      auto out = resampler.resample(bytes, packet, time_us);
      benchmark::DoNotOptimize(out);
      // The timestamp keeps rising across iterations, so the resampler sees one unbroken stream.
      time_us += 10'000;
      frames += packet;
    }
  }
  // kIsRate divides the seconds of audio by the measured time: 100 s converted in 2 s reads as 50.
  state.counters["rtf"] =
      benchmark::Counter(static_cast<double>(frames) / f.rate, benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(BM_Resample, f32_stereo_48k, format(48000, 2, SampleKind::F32, 0x3));
BENCHMARK_CAPTURE(BM_Resample, f32_stereo_44k1, format(44100, 2, SampleKind::F32, 0x3));
BENCHMARK_CAPTURE(BM_Resample, i16_mono_44k1, format(44100, 1, SampleKind::I16, 0x4));
BENCHMARK_CAPTURE(BM_Resample, f32_5_1_48k, format(48000, 6, SampleKind::F32, 0x3F));
BENCHMARK_CAPTURE(BM_Resample, i24_5_1_96k, format(96000, 6, SampleKind::I24, 0x3F));
BENCHMARK_CAPTURE(BM_Resample, f32_7_1_192k, format(192000, 8, SampleKind::F32, 0x63F));

void BM_BuildTable(benchmark::State& state, Format f) {
  for (auto _ : state) {
    // Each iteration builds a new table from scratch.
    auto built = pcm::build_sinc_table(f);
    benchmark::DoNotOptimize(built);
  }
}

BENCHMARK_CAPTURE(BM_BuildTable, rate_44k1, format(44100, 2, SampleKind::F32, 0x3))
    ->Unit(benchmark::kMillisecond);

}  // namespace
