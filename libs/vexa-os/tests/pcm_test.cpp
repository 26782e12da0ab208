/*
 * Tests the audio conversion to 48 kHz stereo float: decoding each sample kind, folding channels
 * to two by the channel mask, building the polyphase windowed-sinc table for each input rate, and
 * resampling with timestamps. A Resampler comes from build_sinc_table and is fed packets in order
 * through resample or resample_silence. It keeps frames between calls, so each case builds a fresh
 * one. Output times are derived from the packet times passed in.
 */
#include "vexa_os/pcm.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

namespace vexa_os::pcm {
namespace {

// The float nearest 1/√2: the gain a centre or surround channel gets on each side it feeds. Its
// exact bits are pinned in a test below.
constexpr float kS = 0.70710677f;

// Block is channels × bytes per sample, a tightly packed frame; tests that want padding build
// their Format by hand.
Format format(std::uint32_t rate, std::uint16_t channels, SampleKind kind, std::uint32_t mask = 0) {
  return Format{.rate = rate,
                .channels = channels,
                .sample = kind,
                .block = std::uint64_t{channels} * bytes_per_sample(kind),
                .mask = mask};
}

// Fails the test when the format is refused.
Resampler build(const Format& f) {
  auto r = build_sinc_table(f);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return std::move(*r);
}

std::vector<std::uint8_t> f32_bytes(const std::vector<float>& samples) {
  std::vector<std::uint8_t> out(samples.size() * 4);
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

// Flattens an output to its samples; when nothing came out the result is empty.
std::vector<float> copy(const std::optional<Output>& out) {
  if (!out) return {};
  return {out->samples.begin(), out->samples.end()};
}

TEST(Decode, SampleKindsToStereo) {
  struct Case {
    const char* name;
    Format format;
    std::vector<std::uint8_t> bytes;
    std::vector<float> expected;
  };
  // Mono goes to both sides, and every sample is little-endian: u8 128 is 0 and 255 is 127/128;
  // i24 0x800000 is −1; i16 0x4000 is 16384/32768 = 0.5; i32 0x40000000 is 0.5 and 0xC0000000 is
  // −0.5.
  const std::vector<Case> cases = {
      {"u8 mono", format(48000, 1, SampleKind::U8), {0, 128, 255},
       {-1.0f, -1.0f, 0.0f, 0.0f, 0.9921875f, 0.9921875f}},
      {"i24 mono", format(48000, 1, SampleKind::I24), {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F},
       {-1.0f, -1.0f, 8388607.0f / 8388608.0f, 8388607.0f / 8388608.0f}},
      {"i16 mono", format(48000, 1, SampleKind::I16), {0x00, 0x40}, {0.5f, 0.5f}},
      {"i16 stereo", format(48000, 2, SampleKind::I16), {0x00, 0x80, 0x00, 0x20},
       {-1.0f, 0.25f}},
      {"i32 stereo", format(48000, 2, SampleKind::I32), {0, 0, 0, 0x40, 0, 0, 0, 0xC0},
       {0.5f, -0.5f}},
  };
  for (const auto& c : cases) {
    auto r = build(c.format);
    const auto out = r.resample(c.bytes, c.bytes.size(), 7);
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(copy(out), c.expected) << c.name;
    // At 48 kHz the packet time passes through unchanged.
    EXPECT_EQ(out->time_us, 7u) << c.name;
  }
}

TEST(Decode, At48kStereoF32PassesThroughClamped) {
  auto r = build(format(48000, 2, SampleKind::F32, 0x3));
  // 48 kHz F32 stereo needs no filter; samples outside −1..1 are clamped, so 1.5 becomes 1 and −3
  // becomes −1.
  EXPECT_FALSE(r.has_filter());
  const std::vector<float> in = {0.25f, -0.75f, 1.5f, -3.0f, 1.0f, -1.0f};
  const auto out = r.resample(f32_bytes(in), 3, 123456);
  ASSERT_TRUE(out);
  EXPECT_EQ(copy(out), (std::vector<float>{0.25f, -0.75f, 1.0f, -1.0f, 1.0f, -1.0f}));
  EXPECT_EQ(out->time_us, 123456u);
}

TEST(Decode, ShortAndLongPackets) {
  auto r = build(format(48000, 2, SampleKind::I16));
  // Less than one frame adds nothing.
  EXPECT_FALSE(r.resample(std::vector<std::uint8_t>{1, 2, 3}, 1, 0));
  // More bytes than frames × block: only the frames count; a partial trailing frame is dropped.
  const std::vector<std::uint8_t> bytes = {0, 0x40, 0, 0x40, 0, 0x20, 0, 0x20, 9};
  // Nine bytes hold two whole 4-byte frames: asking for one frame gives 2 floats, and asking for
  // five still gives only 4.
  EXPECT_EQ(copy(r.resample(bytes, 1, 0)).size(), 2u);
  EXPECT_EQ(copy(r.resample(bytes, 5, 0)).size(), 4u);
  // A wider block than the samples need: the rest of each frame is skipped.
  auto padded = build(Format{.rate = 48000, .channels = 1, .sample = SampleKind::I16,
                             .block = 4, .mask = 0});
  // Each 4-byte frame uses only its first two bytes, so 0xFFFF and 0x0101 are skipped.
  EXPECT_EQ(copy(padded.resample(std::vector<std::uint8_t>{0, 0x40, 0xFF, 0xFF, 0, 0xC0, 1, 1},
                                 2, 0)),
            (std::vector<float>{0.5f, 0.5f, -0.5f, -0.5f}));
}

TEST(ChannelGains, FollowTheMask) {
  struct Case {
    const char* name;
    Format format;
    std::vector<Gain> expected;
  };
  // A mono channel feeds both sides fully and the LFE gets nothing. A zero mask gives a default
  // layout for 4 and 8 channels but only front left and right for ten. Channels left over once the
  // mask's bits run out get nothing, and of mask 0x40101 the channel on bit 8 splits 0.5 each way
  // while the one on bit 18 gets nothing.
  const std::vector<Case> cases = {
      {"mono", format(48000, 1, SampleKind::F32, 0x4), {{1, 1}}},
      {"5.1", format(48000, 6, SampleKind::F32, 0x3F),
       {{1, 0}, {0, 1}, {kS, kS}, {0, 0}, {kS, 0}, {0, kS}}},
      {"quad default", format(48000, 4, SampleKind::F32, 0),
       {{1, 0}, {0, 1}, {kS, 0}, {0, kS}}},
      {"7.1 default", format(48000, 8, SampleKind::F32, 0),
       {{1, 0}, {0, 1}, {kS, kS}, {0, 0}, {kS, 0}, {0, kS}, {kS, 0}, {0, kS}}},
      {"ten default", format(48000, 10, SampleKind::F32, 0),
       {{1, 0}, {0, 1}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}},
      {"three on two bits", format(48000, 3, SampleKind::F32, 0x3), {{1, 0}, {0, 1}, {0, 0}}},
      {"bit above 17", format(48000, 3, SampleKind::F32, 0x40101), {{1, 0}, {0.5f, 0.5f}, {0, 0}}},
  };
  for (const auto& c : cases) EXPECT_EQ(channel_gains(c.format), c.expected) << c.name;
  EXPECT_EQ(std::bit_cast<std::uint32_t>(kS), 0x3F3504F3u);
}

TEST(ChannelGains, FiveOneMixesCentreAndDropsLfe) {
  // Left is FL + kS·C + kS·BL and right is FR + kS·C + kS·BR; the LFE's 0.9 shows up in neither.
  auto r = build(format(48000, 6, SampleKind::F32, 0x3F));
  // FL 0.1, FR 0.2, C 0.4, LFE 0.9, BL 0.3, BR 0
  const auto out = copy(r.resample(f32_bytes({0.1f, 0.2f, 0.4f, 0.9f, 0.3f, 0.0f}), 1, 0));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FLOAT_EQ(out[0], 0.1f + kS * 0.4f + kS * 0.3f);
  EXPECT_FLOAT_EQ(out[1], 0.2f + kS * 0.4f);
}

TEST(Build, FilterShapeByRate) {
  struct Case {
    std::uint32_t rate;
    std::uint64_t phases, step, taps;
    double cutoff;
  };
  // phases/step is 48000/rate in lowest terms: 44100 shares 300 with 48000, giving 160/147, and
  // 44101 shares no factor, giving 48000 phases. Cases that raise the rate use 80 taps and cutoff
  // 0.94; cases that lower it use more taps (160 at 96 kHz, 320 at 192 kHz) and 0.922 scaled by
  // the ratio, such as 0.922 × 1/2 = 0.461.
  const Case cases[] = {
      {44100, 160, 147, 80, 0.94},
      {96000, 1, 2, 160, 0.461},
      {32000, 3, 2, 80, 0.94},
      {192000, 1, 4, 320, 0.2305},
      {88200, 80, 147, 152, 80 * 0.922 / 147},
      {44101, 48000, 44101, 80, 0.94},
  };
  for (const auto& c : cases) {
    auto r = build(format(c.rate, 2, SampleKind::F32));
    ASSERT_TRUE(r.has_filter()) << c.rate;
    EXPECT_EQ(r.phases(), c.phases) << c.rate;
    EXPECT_EQ(r.step(), c.step) << c.rate;
    EXPECT_EQ(r.taps(), c.taps) << c.rate;
    EXPECT_EQ(r.table().size(), c.phases * c.taps) << c.rate;
    // Phase 0 at tap n/2 − 1 sits on x = 0, where the coefficient is the cutoff itself.
    EXPECT_EQ(r.table()[c.taps / 2 - 1], static_cast<float>(c.cutoff)) << c.rate;
  }
  // 48000 phases × 80 taps = 3,840,000 coefficients.
  EXPECT_EQ(build(format(44101, 2, SampleKind::F32)).table().size(), 3840000u);
}

TEST(Build, CoefficientsAreAWindowedSinc) {
  auto r = build(format(44100, 2, SampleKind::F32));
  const auto table = r.table();
  const std::uint64_t n = r.taps();
  const double i0_10 = bessel_i0(10.0);
  // Phase 80 of 160 (x = k − 39.5), tap 41: x = 1.5.
  const double x = 1.5;
  // The cutoff-scaled sinc at x, times a Kaiser window with β 10 that spans the 80 taps.
  const double expected = 0.94 * std::sin(std::numbers::pi * 0.94 * x) /
                          (std::numbers::pi * 0.94 * x) *
                          bessel_i0(10.0 * std::sqrt(1.0 - (2 * x / 80) * (2 * x / 80))) / i0_10;
  EXPECT_FLOAT_EQ(table[80 * n + 41], static_cast<float>(expected));
  // The window reaches zero weight at the edges: the first tap of phase 0 is x = −39.
  EXPECT_LT(std::abs(table[0]), 1e-4f);
  // Each phase sums to about one: unity gain at DC.
  for (std::uint64_t j : {0u, 1u, 77u, 159u}) {
    double sum = 0;
    for (std::uint64_t k = 0; k < n; ++k) sum += table[j * n + k];
    EXPECT_NEAR(sum, 1.0, 0.01) << j;
  }
}

TEST(Build, BesselSeries) {
  EXPECT_EQ(bessel_i0(0.0), 1.0);
  // Reference values of the modified Bessel function I0 within the stated tolerances; I0(0) is
  // exactly 1.
  EXPECT_NEAR(bessel_i0(1.0), 1.2660658777520082, 1e-12);
  EXPECT_NEAR(bessel_i0(10.0), 2815.716628466254, 1e-8);
}

TEST(Build, RefusesFormats) {
  struct Case {
    Format format;
    std::string text;
  };
  // A zero rate, zero channels, and a block of 5 that does not fit two 3-byte samples are refused
  // with the format's debug text; 96001 Hz is refused with a message about the rate.
  const Case cases[] = {
      {format(0, 2, SampleKind::F32),
       "formato de sonido inválido: Format { rate: 0, channels: 2, sample: F32, block: 8, mask: 0 }"},
      {Format{.rate = 48000, .channels = 0, .sample = SampleKind::I16, .block = 4, .mask = 0},
       "formato de sonido inválido: Format { rate: 48000, channels: 0, sample: I16, block: 4, mask: 0 }"},
      {Format{.rate = 48000, .channels = 2, .sample = SampleKind::I24, .block = 5, .mask = 3},
       "formato de sonido inválido: Format { rate: 48000, channels: 2, sample: I24, block: 5, mask: 3 }"},
      {format(96001, 2, SampleKind::F32), "no se puede pasar el sonido de 96001 Hz a 48000"},
  };
  for (const auto& c : cases) {
    const auto r = build_sinc_table(c.format);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.text);
  }
}

// A tone at `rate` Hz on every channel, as f32 bytes.
std::vector<std::uint8_t> tone(const Format& f, double hz, double amplitude, std::uint64_t frames,
                               std::uint64_t first_frame = 0) {
  // Each frame carries the same value on every channel; first_frame lets a later packet continue
  // the tone with no jump in phase.
  std::vector<float> samples;
  samples.reserve(frames * f.channels);
  for (std::uint64_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(first_frame + i) / f.rate;
    const auto v = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * t));
    for (int c = 0; c < f.channels; ++c) samples.push_back(v);
  }
  return f32_bytes(samples);
}

// Power of one frequency in a signal (Goertzel).
double goertzel(std::span<const float> x, double hz, double rate) {
  const double w = 2 * std::numbers::pi * hz / rate;
  const double coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    const double s = v + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  // Dividing by N²/4 makes a sine of amplitude A come out at about A², so its square root is the
  // amplitude.
  return (s1 * s1 + s2 * s2 - coeff * s1 * s2) / (x.size() * x.size() / 4.0);
}

TEST(Resample, ToneKeepsItsPitchAtEveryRateAndLayout) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    std::uint32_t mask;
    double gain;  // how the layout folds a tone present on every channel
  };
  const Case cases[] = {
      {44100, 1, 0, 1.0},  {48000, 1, 0, 1.0},  {96000, 1, 0, 1.0},
      {44100, 2, 3, 1.0},  {48000, 2, 3, 1.0},  {96000, 2, 3, 1.0},
      {44100, 6, 0x3F, 1.0 + 2 * kS}, {48000, 6, 0x3F, 1.0 + 2 * kS},
      {96000, 6, 0x3F, 1.0 + 2 * kS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " channels");
    const Format f = format(c.rate, c.channels, SampleKind::F32, c.mask);
    auto r = build(f);
    const double amplitude = 0.3;
    // One second of input should give 48000 output frames, within the filter's length.
    const auto bytes = tone(f, 1000.0, amplitude, c.rate);  // one second
    const auto out = copy(r.resample(bytes, c.rate, 1000));
    const std::size_t frames = out.size() / 2;
    EXPECT_NEAR(static_cast<double>(frames), 48000.0, static_cast<double>(r.taps()) + 1);

    // Skip the filter's start-up edge, then look at the left and right channels apart.
    std::vector<float> left, right;
    for (std::size_t i = 200; i < frames; ++i) {
      left.push_back(out[2 * i]);
      right.push_back(out[2 * i + 1]);
    }
    for (const auto* side : {&left, &right}) {
      int crossings = 0;
      for (std::size_t i = 1; i < side->size(); ++i) {
        if (((*side)[i - 1] < 0) != ((*side)[i] < 0)) ++crossings;
      }
      const double seconds = static_cast<double>(side->size()) / 48000.0;
      // A sine crosses zero twice per cycle, so half the crossings per second is the pitch.
      EXPECT_NEAR(crossings / seconds / 2, 1000.0, 2.0);
      const double at_tone = goertzel(*side, 1000, 48000);
      // For 5.1 with the tone on every channel, each side folds to 1 + 2·kS: the front at 1, the
      // centre and back at kS, and the LFE dropped.
      EXPECT_NEAR(std::sqrt(at_tone), amplitude * c.gain, 0.01);
      for (double other : {900.0, 1100.0, 2000.0, 3000.0}) {
        // Nearby and harmonic frequencies must stay 40 dB below the tone in power.
        EXPECT_LT(goertzel(*side, other, 48000), at_tone * 1e-4) << other;
      }
    }
  }
}

TEST(Resample, ChunkedStreamEqualsOnePiece) {
  for (std::uint32_t rate : {44100u, 96000u, 22050u, 48000u}) {
    SCOPED_TRACE(rate);
    const Format f = format(rate, 2, SampleKind::F32);
    // Half a second of stereo f32, 8 bytes per frame.
    const std::uint64_t total = rate / 2;
    const auto bytes = tone(f, 440.0, 0.5, total);
    auto whole = build(f);
    const auto reference = copy(whole.resample(bytes, total, 5'000'000));

    auto chunked = build(f);
    std::mt19937 random(rate);
    std::vector<float> joined;
    std::uint64_t done = 0;
    while (done < total) {
      // Chunks of 0 to 699 frames, empty ones included, drawn from a generator seeded by the rate
      // so that runs repeat.
      const std::uint64_t n = std::min<std::uint64_t>(total - done, random() % 700);
      // Each packet is dated by the time of its first input frame.
      const double packet_time = 5'000'000.0 + static_cast<double>(done) * 1e6 / rate;
      const std::span<const std::uint8_t> part(bytes.data() + done * 8, n * 8);
      const auto out = chunked.resample(part, n, static_cast<std::uint64_t>(packet_time));
      if (out) {
        // Each batch is dated by where its first frame sits in the 48 kHz stream.
        const double expected = 5'000'000.0 + static_cast<double>(joined.size() / 2) * 1e6 / 48000;
        EXPECT_NEAR(static_cast<double>(out->time_us), expected, 1.5);
        joined.insert(joined.end(), out->samples.begin(), out->samples.end());
      }
      done += n;
    }
    EXPECT_EQ(chunked.frames_received(), total);
    ASSERT_EQ(joined.size(), reference.size());
    // Splitting the input must not change a single sample, so the comparison is exact.
    EXPECT_TRUE(joined == reference);
  }
}

TEST(Resample, FirstOutputCarriesTheFirstFramesTime) {
  const Format f = format(44100, 2, SampleKind::F32);
  auto r = build(f);
  // Too short for one whole window: nothing comes out yet.
  EXPECT_FALSE(r.resample(tone(f, 1000, 0.5, 30), 30, 2'000'000));
  // 30 frames at 44.1 kHz last about 680 µs, so this packet's time minus those 30 frames puts the
  // first frame at 2,000,000 µs, which the first output carries.
  const auto out = r.resample(tone(f, 1000, 0.5, 441, 30), 441, 2'000'000 + 680);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->time_us, 2'000'000u);
}

TEST(Resample, SilentPacketsRunThroughTheFilter) {
  const Format f = format(44100, 2, SampleKind::I16);
  auto r = build(f);
  // 480 silent I16 frames count as received and run through the filter like sound, coming out as
  // exact zeros.
  const auto out = r.resample_silence(480, 10'000);
  EXPECT_EQ(r.frames_received(), 480u);
  ASSERT_TRUE(out);
  for (float v : out->samples) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(out->time_us, 10'000u);
  // 39 + 480 pending frames let windows start at frames 0 to 439: outputs k with k × 147 ÷ 160
  // below 440.
  EXPECT_EQ(out->samples.size() / 2, (440u * 160u + 146u) / 147u);

  auto direct = build(format(48000, 2, SampleKind::F32));
  // Without a filter, silence passes straight through: 3 frames give 6 zeros, and 0 frames give
  // nothing.
  EXPECT_EQ(copy(direct.resample_silence(3, 9)), std::vector<float>(6, 0.0f));
  EXPECT_FALSE(direct.resample_silence(0, 9));
}

TEST(Resample, EarlyTimesStopAtZero) {
  const Format f = format(44100, 1, SampleKind::F32);
  auto r = build(f);
  EXPECT_FALSE(r.resample(tone(f, 1000, 0.5, 20), 20, 100));
  // The first output lies 20 frames (453 µs) before this packet, which started at 100 µs.
  const auto out = r.resample(tone(f, 1000, 0.5, 100, 20), 100, 100);
  ASSERT_TRUE(out);
  // A time that would fall before zero is clamped to 0.
  EXPECT_EQ(out->time_us, 0u);
}

}  // namespace
}  // namespace vexa_os::pcm
