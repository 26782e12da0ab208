/*
 * Translates the engine's mix format and raw values into what the capture code uses: a pcm Format,
 * a bounded wait time, microseconds and endpoint-id text. The functions share no state and each
 * depends only on its arguments and the api.
 */
#include "windows/audio/audio_format.h"

#include "windows/hresult_text.h"
#include "windows/wide_text.h"

namespace vexa_os::windows::audio {

vexa::Result<Format> format_from_mix(const facade::MixFormat& mix) {
  enum class Encoding { Float, Integer, Unknown };
  Encoding encoding = Encoding::Unknown;
  std::uint32_t mask = 0;
  // Sub-format and channel mask are read only when cb_size says the extended fields are present;
  // other tags leave the mask at 0, so the default layout applies.
  if (mix.tag == facade::kWaveFormatExtensible && mix.cb_size >= 22) {
    if (mix.sub_format == facade::SubFormat::IeeeFloat) encoding = Encoding::Float;
    if (mix.sub_format == facade::SubFormat::Pcm) encoding = Encoding::Integer;
    mask = mix.channel_mask;
  } else if (mix.tag == facade::kWaveFormatIeeeFloat) {
    encoding = Encoding::Float;
  } else if (mix.tag == facade::kWaveFormatPcm) {
    encoding = Encoding::Integer;
  }
  std::optional<SampleKind> kind;
  // Float is accepted only at 32 bits; integers at 8, 16, 24 or 32.
  if (encoding == Encoding::Float && mix.bits_per_sample == 32) kind = SampleKind::F32;
  if (encoding == Encoding::Integer) {
    switch (mix.bits_per_sample) {
      case 8: kind = SampleKind::U8; break;
      case 16: kind = SampleKind::I16; break;
      case 24: kind = SampleKind::I24; break;
      case 32: kind = SampleKind::I32; break;
      default: break;
    }
  }
  if (!kind) {
    return vexa::fail("formato de sonido que no se lee (etiqueta {:#x}, {} bits)", mix.tag,
                      mix.bits_per_sample);
  }
  return Format{.rate = mix.samples_per_sec,
                .channels = mix.channels,
                .sample = *kind,
                .block = mix.block_align,
                .mask = mask};
}

std::uint32_t wait_time_ms(std::int64_t device_period) {
  // Converts twice the period from 100-ns units to milliseconds: a 100000 period gives 20 ms.
  const std::int64_t t = (2 * device_period) / 10000;
  if (t < 3) return 2;
  if (t >= 100) return 100;
  return static_cast<std::uint32_t>(t);
}

std::uint64_t qpc_to_us(std::uint64_t counter, std::uint64_t frequency) {
  if (frequency == 0) return 0;
  const std::uint64_t seconds = counter / frequency;
  const std::uint64_t rest = counter % frequency;
  // A counter of 10 at frequency 4 gives 2 s plus 2 * 1000000 / 4, or 2500000 µs.
  return seconds * 1'000'000 + rest * 1'000'000 / frequency;
}

std::string system_error_text(facade::AudioApi& api, facade::AudioError code) {
  return hresult_text(api.system_message(code), code);
}

std::string endpoint_id_text(std::u16string_view units) {
  // A high surrogate must be followed by a low one, and a lone low surrogate fails, so only
  // well-formed text reaches the conversion.
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return {};
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return {};
    }
  }
  return utf16_to_utf8(units);
}

}  // namespace vexa_os::windows::audio
