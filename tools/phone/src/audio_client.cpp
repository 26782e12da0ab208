#include "vexa_phone/audio_client.h"

#include <algorithm>
#include <array>

#include <opus/opus.h>

#include "vexa_remote/wire_media.h"

namespace vexa_phone {
namespace {

namespace wire = vexa_remote::wire;

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kMaxFrame = 5760;  // 120 ms, the largest Opus frame

// Rising zero crossings, placed between samples by linear interpolation; a crossing counts only
// after the signal went clearly below zero, so small noise near zero adds none.
std::optional<double> crossing_frequency(const std::vector<float>& left) {
  constexpr float kArm = -0.02F;
  std::optional<double> first, last;
  std::size_t count = 0;
  bool armed = false;
  for (std::size_t i = 1; i < left.size(); ++i) {
    if (left[i] < kArm) armed = true;
    if (armed && left[i - 1] < 0 && left[i] >= 0) {
      const double at = static_cast<double>(i - 1) + left[i - 1] / (left[i - 1] - left[i]);
      if (!first) first = at;
      last = at;
      ++count;
      armed = false;
    }
  }
  if (count < 2 || *last <= *first) return std::nullopt;
  return static_cast<double>(count - 1) * kRate / (*last - *first);
}

}  // namespace

void AudioListener::DecoderDeleter::operator()(OpusDecoder* decoder) const { opus_decoder_destroy(decoder); }

vexa::Result<std::unique_ptr<AudioListener>> AudioListener::create() {
  int error = OPUS_OK;
  OpusDecoder* raw = opus_decoder_create(kRate, kChannels, &error);
  std::unique_ptr<AudioListener> listener(new AudioListener());
  listener->decoder_.reset(raw);
  if (error != OPUS_OK || raw == nullptr) return vexa::fail("opus_decoder_create: {}", opus_strerror(error));
  return listener;
}

AudioListener::~AudioListener() = default;

std::optional<AudioPacketInfo> AudioListener::take(std::span<const std::uint8_t> datagram) {
  const auto decoded = wire::decode_host_datagram(datagram);
  if (!decoded) return std::nullopt;
  const auto* audio = std::get_if<wire::host_datagram::Audio>(&*decoded);
  if (audio == nullptr) return std::nullopt;
  std::array<float, kMaxFrame * kChannels> pcm{};
  const int samples = opus_decode_float(decoder_.get(), audio->data.data(), static_cast<opus_int32>(audio->data.size()),
                                        pcm.data(), kMaxFrame, 0);
  const bool follows = !packets_.empty() && audio->seq == packets_.back().seq + 1;
  if (!follows) {
    if (run_.size() > best_run_.size()) best_run_ = run_;
    run_.clear();
  }
  for (int i = 0; i < samples; ++i) run_.push_back(pcm[static_cast<std::size_t>(i) * kChannels]);
  packets_.push_back({audio->seq, audio->time, samples});
  return packets_.back();
}

std::uint64_t AudioListener::gaps() const {
  if (packets_.empty()) return 0;
  std::uint64_t gaps = 0;
  for (std::size_t i = 1; i < packets_.size(); ++i) {
    const std::uint32_t step = packets_[i].seq - packets_[i - 1].seq;
    if (step > 1) gaps += step - 1;
  }
  return gaps;
}

std::optional<double> AudioListener::tone_hz() const {
  return crossing_frequency(run_.size() > best_run_.size() ? run_ : best_run_);
}

}  // namespace vexa_phone
