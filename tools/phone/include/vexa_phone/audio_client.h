#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vexa/base/result.h"

struct OpusDecoder;

// The phone's audio side: decodes the host's audio datagrams (Opus, 48 kHz stereo, 5 ms) and
// reports what came: packets, sequence gaps, frame sizes and the tone it heard.
namespace vexa_phone {

struct AudioPacketInfo {
  std::uint32_t seq = 0;
  std::uint64_t time_us = 0;  // the host's capture time of the first sample
  int samples = 0;            // decoded samples per channel; negative: libopus's error
};

// Thread-compatible.
class AudioListener {
 public:
  [[nodiscard]] static vexa::Result<std::unique_ptr<AudioListener>> create();
  ~AudioListener();

  // One host datagram; none when it is not an audio packet.
  std::optional<AudioPacketInfo> take(std::span<const std::uint8_t> datagram);

  [[nodiscard]] const std::vector<AudioPacketInfo>& packets() const { return packets_; }
  // Packets missing between the first and the last sequence number seen.
  [[nodiscard]] std::uint64_t gaps() const;
  // The frequency of the tone in the left channel, from its rising zero crossings over the longest
  // run of packets without a gap; none while fewer than two crossings were heard.
  [[nodiscard]] std::optional<double> tone_hz() const;

 private:
  AudioListener() = default;

  struct DecoderDeleter {
    void operator()(OpusDecoder* decoder) const;
  };
  std::unique_ptr<OpusDecoder, DecoderDeleter> decoder_;
  std::vector<AudioPacketInfo> packets_;
  std::vector<float> run_;        // left channel of the current run without a gap
  std::vector<float> best_run_;   // the longest run so far
};

}  // namespace vexa_phone
