#pragma once

// Audio packets of any shared-mode PCM format turned into the one format the remote host encodes:
// interleaved stereo f32 at 48,000 Hz. Decoding, the fold-down of any speaker layout to left and
// right by the channel mask, and a polyphase windowed-sinc rate change whose table is computed
// once per format.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vexa/base/result.h"
#include "vexa_os/host_platform.h"

namespace vexa_os::pcm {

inline constexpr std::uint32_t kOutputRate = 48000;
// The largest coefficient table (16 MiB of f32); rates whose reduced ratio needs more are refused.
inline constexpr std::uint64_t kMaxTableEntries = 0x400000;

[[nodiscard]] std::uint32_t bytes_per_sample(SampleKind kind);

// How much of one input channel goes to the left and to the right output.
struct Gain {
  float left = 0;
  float right = 0;
  friend bool operator==(const Gain&, const Gain&) = default;
};

// One gain pair per input channel, in channel order, from the format's channel mask (or the
// default mask for its channel count when the mask is 0).
[[nodiscard]] std::vector<Gain> channel_gains(const Format& format);

// A batch of output: interleaved left/right at 48 kHz, and the capture time of its first frame.
// The samples stay valid until the next call of the Resampler that made them.
struct Output {
  std::span<const float> samples;
  std::uint64_t time_us = 0;
};

// Thread: thread-compatible (one per open capture stream, fed on the audio thread).
// Keeps its buffers and the filter state between packets, so the filter runs across packet
// boundaries and a steady stream allocates nothing per packet.
class Resampler {
 public:
  // A packet of bytes: min(bytes ÷ block, frames) whole frames are used, leftovers ignored.
  [[nodiscard]] std::optional<Output> resample(std::span<const std::uint8_t> bytes,
                                               std::uint64_t frames, std::uint64_t time_us);
  // A packet the engine flagged silent: `frames` frames of zeros.
  [[nodiscard]] std::optional<Output> resample_silence(std::uint64_t frames,
                                                       std::uint64_t time_us);

  [[nodiscard]] const Format& format() const { return format_; }
  [[nodiscard]] const std::vector<Gain>& gains() const { return gains_; }
  [[nodiscard]] bool has_filter() const { return filter_.has_value(); }
  // Filter shape; 0 without a filter. Phases L, input step M (in phases), taps per phase n.
  [[nodiscard]] std::uint64_t phases() const { return filter_ ? filter_->phases : 0; }
  [[nodiscard]] std::uint64_t step() const { return filter_ ? filter_->step : 0; }
  [[nodiscard]] std::uint64_t taps() const { return filter_ ? filter_->taps : 0; }
  // Phase-major: the coefficient of phase j and tap k is at j × taps + k.
  [[nodiscard]] std::span<const float> table() const;
  [[nodiscard]] std::uint64_t frames_received() const { return frames_received_; }

 private:
  friend vexa::Result<Resampler> build_sinc_table(const Format& format);

  struct Filter {
    std::uint64_t phases = 0;       // L = 48,000 ÷ gcd
    std::uint64_t step = 0;         // M = rate ÷ gcd
    std::uint64_t taps = 0;         // n, even
    std::vector<float> table;       // L × n
    std::vector<float> pending;     // interleaved stereo frames not yet consumed
    std::uint64_t phase = 0;        // position of the next output in 1/L input frames, < L
    std::int64_t position = 0;      // index in the received stream of the first pending frame
  };

  void decode(std::span<const std::uint8_t> bytes, std::uint64_t frames);
  [[nodiscard]] std::optional<Output> filter_converted(std::uint64_t frames,
                                                       std::uint64_t time_us);

  Format format_;
  std::vector<Gain> gains_;
  std::vector<float> converted_;  // the packet as interleaved stereo, reused by every call
  std::vector<float> output_;     // the resampled samples of the last call, reused
  std::optional<Filter> filter_;  // none at 48,000 Hz
  std::uint64_t frames_received_ = 0;  // silent packets included
};

// Builds the resampler for a device format: "formato de sonido inválido: {}" for a format that
// cannot be read, "no se puede pasar el sonido de {} Hz a {}" for a rate whose table would be
// too large.
[[nodiscard]] vexa::Result<Resampler> build_sinc_table(const Format& format);

// The modified Bessel function of the first kind, order 0, by its power series.
[[nodiscard]] double bessel_i0(double z);

}  // namespace vexa_os::pcm
