/*
 * Turns captured PCM frames of any supported sample kind and channel layout into interleaved
 * stereo floats at kOutputRate. build_sinc_table checks a Format, derives each channel's stereo
 * gains from its mask and, when the rates differ, builds a polyphase windowed-sinc table; at equal
 * rates no filter exists and samples pass through. Each packet goes through resample or
 * resample_silence, which fill converted_, then filter_converted, which runs the table over the
 * pending history and stamps the output with a capture time. Pending frames, phase and position
 * carry across calls, so packets must arrive in stream order.
 */
#include "vexa_os/pcm.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>

namespace vexa_os::pcm {
namespace {

constexpr float kHalfPower = 0.70710677f;  // the f32 nearest to 1/√2
static_assert(std::bit_cast<std::uint32_t>(kHalfPower) == 0x3F3504F3);

// Left and right gain of each speaker position, by its bit in the channel mask.
constexpr Gain kSpeakerGains[] = {
    {1.0f, 0.0f},               // front left
    {0.0f, 1.0f},               // front right
    {kHalfPower, kHalfPower},   // front centre
    {0.0f, 0.0f},               // low frequency
    {kHalfPower, 0.0f},         // back left
    {0.0f, kHalfPower},         // back right
    {1.0f, 0.0f},               // front left of centre
    {0.0f, 1.0f},               // front right of centre
    {0.5f, 0.5f},               // back centre
    {kHalfPower, 0.0f},         // side left
    {0.0f, kHalfPower},         // side right
    {0.5f, 0.5f},               // top centre
    {kHalfPower, 0.0f},         // top front left
    {0.5f, 0.5f},               // top front centre
    {0.0f, kHalfPower},         // top front right
    {kHalfPower, 0.0f},         // top back left
    {0.5f, 0.5f},               // top back centre
    {0.0f, kHalfPower},         // top back right
};

// Masks for a layout that declares none; each has as many set bits as its channel count. Any other
// count gets two bits, so beyond eight channels only the first two are heard.
std::uint32_t default_mask(std::uint16_t channels) {
  switch (channels) {
    case 3: return 0x7;
    case 4: return 0x33;
    case 5: return 0x37;
    case 6: return 0x3F;
    case 7: return 0x13F;
    case 8: return 0x63F;
    default: return 0x3;
  }
}

// Euclid's algorithm; gcd(a, 0) is a, and build_sinc_table passes a rate already checked to be
// nonzero.
std::uint64_t gcd(std::uint64_t a, std::uint64_t b) {
  while (b != 0) {
    const std::uint64_t r = a % b;
    a = b;
    b = r;
  }
  return a;
}

// Decodes one little-endian sample to a float of roughly [-1, 1); F32 bits pass through unscaled,
// and a kind outside the enum reads as 0.
float read_sample(const std::uint8_t* p, SampleKind kind) {
  switch (kind) {
    case SampleKind::F32: {
      std::uint32_t bits = std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) |
                           (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
      return std::bit_cast<float>(bits);
    }
    case SampleKind::I16: {
      const auto v = static_cast<std::int16_t>(std::uint16_t{p[0]} | (std::uint16_t{p[1]} << 8));
      return static_cast<float>(v) * (1.0f / 32768.0f);
    }
    // The three bytes fill bits 8..31 so the sign lands in bit 31 and the I32 scale applies; bytes
    // 00 00 80 give -1.0.
    case SampleKind::I24: {
      const auto v = static_cast<std::int32_t>((std::uint32_t{p[0]} << 8) |
                                               (std::uint32_t{p[1]} << 16) |
                                               (std::uint32_t{p[2]} << 24));
      return static_cast<float>(v) * (1.0f / 2147483648.0f);
    }
    case SampleKind::I32: {
      const auto v = static_cast<std::int32_t>(std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) |
                                               (std::uint32_t{p[2]} << 16) |
                                               (std::uint32_t{p[3]} << 24));
      return static_cast<float>(v) * (1.0f / 2147483648.0f);
    }
    case SampleKind::U8:
      return static_cast<float>(static_cast<int>(p[0]) - 128) * (1.0f / 128.0f);
  }
  return 0.0f;
}

// Round half away from zero to i64; NaN is 0 and out-of-range values saturate.
std::int64_t round_to_i64(double value) {
  // Rejects NaN here, and infinities and values beyond ±2^63 below, before they reach the cast.
  if (std::isnan(value)) return 0;
  const double r = std::round(value);
  if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// One output frame: n taps over interleaved stereo input. Eight running sums (four per side)
// let the compiler use vector lanes; the order never depends on how the stream was cut.
void convolve(const float* coefficients, const float* input, std::uint64_t taps, float& left,
              float& right) {
  // Even m sums the left channel and odd m the right, because in[m] is frame k + m/2. input must
  // hold 2 * taps floats.
  float acc[8] = {};
  std::uint64_t k = 0;
  for (; k + 4 <= taps; k += 4) {
    const float* in = input + 2 * k;
    for (int m = 0; m < 8; ++m) acc[m] += coefficients[k + static_cast<std::uint64_t>(m / 2)] * in[m];
  }
  for (; k < taps; ++k) {
    acc[0] += coefficients[k] * input[2 * k];
    acc[1] += coefficients[k] * input[2 * k + 1];
  }
  left = (acc[0] + acc[2]) + (acc[4] + acc[6]);
  right = (acc[1] + acc[3]) + (acc[5] + acc[7]);
}

}  // namespace

std::uint32_t bytes_per_sample(SampleKind kind) {
  switch (kind) {
    case SampleKind::F32: return 4;
    case SampleKind::I16: return 2;
    case SampleKind::I24: return 3;
    case SampleKind::I32: return 4;
    case SampleKind::U8: return 1;
  }
  return 4;
}

// Channel c takes the gain of the c-th set mask bit, counted from bit 0; with mask 0x13F, channel
// 6 gets bit 8, back centre at 0.5 on each side. Bits past the table keep the vector's
// value-initialized Gain. Mono goes to both sides at full gain.
std::vector<Gain> channel_gains(const Format& format) {
  if (format.channels == 1) return {Gain{1.0f, 1.0f}};
  const std::uint32_t mask = format.mask != 0 ? format.mask : default_mask(format.channels);
  std::vector<Gain> gains(format.channels);
  std::uint32_t next_bit = 0;
  for (auto& gain : gains) {
    while (next_bit < 32 && (mask & (1u << next_bit)) == 0) ++next_bit;
    if (next_bit >= 32) break;  // no set bit left: this channel and the rest stay silent
    if (next_bit < std::size(kSpeakerGains)) gain = kSpeakerGains[next_bit];
    ++next_bit;
  }
  return gains;
}

// Power series of the modified Bessel function I0: each term is the previous one times (z / 2i)^2.
// Written as !(>), the stop test also ends on NaN; for z = 0 the result is 1.
double bessel_i0(double z) {
  double sum = 1.0;
  double term = 1.0;
  for (int i = 1;; ++i) {
    const double f = z / (2.0 * i);
    term *= f * f;
    sum += term;
    if (!(term > 1e-12 * sum)) break;
  }
  return sum;
}

vexa::Result<Resampler> build_sinc_table(const Format& format) {
  if (format.rate == 0 || format.channels == 0 ||
      format.block < std::uint64_t{format.channels} * bytes_per_sample(format.sample)) {
    return vexa::fail("formato de sonido inválido: {}", format.debug_text());
  }
  Resampler resampler;
  resampler.format_ = format;
  resampler.gains_ = channel_gains(format);
  // Without a filter, filter_converted returns converted_ unchanged.
  if (format.rate == kOutputRate) return resampler;

  // phases output frames come out for every step input frames: 44100 Hz to 48000 Hz gives g = 300,
  // phases = 160, step = 147.
  const std::uint64_t g = gcd(format.rate, kOutputRate);
  const std::uint64_t phases = kOutputRate / g;
  const std::uint64_t step = format.rate / g;
  std::uint64_t taps = 80;
  double cutoff = 0.94;
  // Downsampling widens the filter and lowers the cutoff. For 96000 to 48000: q = 160, taps = 160,
  // cutoff = 0.461. taps rounds q up to a multiple of 8, so q = 161 gives 168.
  if (step > phases) {
    const std::uint64_t q = 80 * step / phases;
    taps = ((q - 1) & ~std::uint64_t{7}) + 8;
    cutoff = static_cast<double>(phases) * 0.922 / static_cast<double>(step);
  }
  if (phases * taps > kMaxTableEntries) {
    return vexa::fail("no se puede pasar el sonido de {} Hz a {}", format.rate, kOutputRate);
  }

  Resampler::Filter filter;
  filter.phases = phases;
  filter.step = step;
  filter.taps = taps;
  filter.table.resize(phases * taps);
  const double half = static_cast<double>(taps / 2);
  const double i0_beta = bessel_i0(10.0);
  const double pi = std::numbers::pi;
  for (std::uint64_t j = 0; j < phases; ++j) {
    for (std::uint64_t k = 0; k < taps; ++k) {
      // Row j is the filter for fractional offset j / phases; x is zero at k = taps/2 - 1 +
      // j/phases, the window's centre.
      const double x = static_cast<double>(k) - half + 1.0 -
                       static_cast<double>(j) / static_cast<double>(phases);
      double c = 0.0;
      if (std::abs(x) < 1e-6) {
        c = cutoff;
      } else if (std::abs(x) <= half) {
        const double t = 2.0 * x / static_cast<double>(taps);
        const double window = bessel_i0(10.0 * std::sqrt(std::max(0.0, 1.0 - t * t))) / i0_beta;
        c = cutoff * std::sin(pi * cutoff * x) / (pi * cutoff * x) * window;
      }
      filter.table[j * taps + k] = static_cast<float>(c);
    }
  }
  // taps/2 - 1 silent frames of history (39 for 80 taps) centre the first output on the first
  // received frame; position is the input index of pending's first frame.
  filter.pending.assign(taps - 2, 0.0f);
  filter.position = 1 - static_cast<std::int64_t>(taps / 2);
  resampler.filter_ = std::move(filter);
  return resampler;
}

std::span<const float> Resampler::table() const {
  if (!filter_) return {};
  return filter_->table;
}

// Appends one clamped stereo frame per whole frame, dropping a trailing partial frame and frames
// past `frames`. Only channels that both have a gain and fit in the block are read.
void Resampler::decode(std::span<const std::uint8_t> bytes, std::uint64_t frames) {
  const std::uint64_t block = format_.block;
  const std::uint64_t whole = std::min<std::uint64_t>(bytes.size() / block, frames);
  const std::uint32_t width = bytes_per_sample(format_.sample);
  const std::size_t count = std::min<std::size_t>(gains_.size(), block / width);
  converted_.reserve(whole * 2);
  const std::uint8_t* frame = bytes.data();
  for (std::uint64_t f = 0; f < whole; ++f, frame += block) {
    float left = 0.0f;
    float right = 0.0f;
    for (std::size_t c = 0; c < count; ++c) {
      const float sample = read_sample(frame + c * width, format_.sample);
      left += gains_[c].left * sample;
      right += gains_[c].right * sample;
    }
    converted_.push_back(std::clamp(left, -1.0f, 1.0f));
    converted_.push_back(std::clamp(right, -1.0f, 1.0f));
  }
}

std::optional<Output> Resampler::resample(std::span<const std::uint8_t> bytes,
                                          std::uint64_t frames, std::uint64_t time_us) {
  // Passes on the frame count decode produced, which can be smaller than `frames`.
  converted_.clear();
  decode(bytes, frames);
  return filter_converted(converted_.size() / 2, time_us);
}

std::optional<Output> Resampler::resample_silence(std::uint64_t frames, std::uint64_t time_us) {
  // Silence still runs through the filter, so history, phase and timestamps advance as they do for
  // sound.
  converted_.assign(frames * 2, 0.0f);
  return filter_converted(frames, time_us);
}

std::optional<Output> Resampler::filter_converted(std::uint64_t frames, std::uint64_t time_us) {
  // The frames received before this packet give the index of its first frame, which the timestamp
  // below measures from.
  const std::uint64_t received_before = frames_received_;
  frames_received_ += frames;
  if (!filter_) {
    if (converted_.empty()) return std::nullopt;
    return Output{converted_, time_us};
  }
  Filter& f = *filter_;
  const std::int64_t position_before = f.position;
  const std::uint64_t phase_before = f.phase;

  f.pending.insert(f.pending.end(), converted_.begin(), converted_.end());
  const std::uint64_t available = f.pending.size() / 2;
  output_.clear();
  std::uint64_t i = 0;
  // Each output needs taps frames starting at pending frame i. phase counts in 1/phases of a frame
  // and carries whole frames into i: with 160 and 147 it goes 0, 147, then 134 with i up by 1.
  while (i + f.taps <= available) {
    float left = 0.0f;
    float right = 0.0f;
    convolve(f.table.data() + f.phase * f.taps, f.pending.data() + 2 * i, f.taps, left, right);
    output_.push_back(left);
    output_.push_back(right);
    f.phase += f.step;
    i += f.phase / f.phases;
    f.phase %= f.phases;
  }
  // Drops frames that no later window reaches; min keeps the erase inside pending.
  const std::uint64_t consumed = std::min(i, available);
  f.pending.erase(f.pending.begin(), f.pending.begin() + static_cast<std::ptrdiff_t>(2 * consumed));
  f.position += static_cast<std::int64_t>(i);
  if (output_.empty()) return std::nullopt;

  // The capture time of the input instant at the centre of the first output's window.
  const double frames_from_packet =
      static_cast<double>(position_before + static_cast<std::int64_t>(f.taps / 2) - 1 -
                          static_cast<std::int64_t>(received_before)) +
      static_cast<double>(phase_before) / static_cast<double>(f.phases);
  // On the first call with 80 taps the centre is -39 + 40 - 1 - 0 = 0 frames, so the stamp is
  // time_us; it turns negative when the centre lies in an earlier packet.
  const std::int64_t offset =
      round_to_i64(frames_from_packet * 1000000.0 / static_cast<double>(format_.rate));
  std::uint64_t stamped = 0;
  if (offset >= 0) {
    const auto later = static_cast<std::uint64_t>(offset);
    stamped = later > std::numeric_limits<std::uint64_t>::max() - time_us
                  ? std::numeric_limits<std::uint64_t>::max()
                  : time_us + later;
  } else {
    // Writing -(offset + 1) + 1 never negates the i64 minimum.
    const std::uint64_t earlier = static_cast<std::uint64_t>(-(offset + 1)) + 1;
    stamped = earlier >= time_us ? 0 : time_us - earlier;
  }
  return Output{output_, stamped};
}

}  // namespace vexa_os::pcm
