#pragma once

#include <cstdint>
#include <string>

#include "vexa/base/result.h"
#include "vexa_os/facade/audio.h"
#include "vexa_os/host_platform.h"

namespace vexa_os::windows::audio {

// The PCM format of an endpoint's mix format; "formato de sonido que no se lee (etiqueta {:#x},
// {} bits)" for one the layer cannot convert.
[[nodiscard]] vexa::Result<Format> format_from_mix(const facade::MixFormat& mix);

// The longest wait for the engine's event: twice the device period (100-ns units), in whole
// milliseconds, kept within 2..100.
[[nodiscard]] std::uint32_t wait_time_ms(std::int64_t device_period);

// A performance-counter value in microseconds; 0 for a frequency of 0. Split so that the
// product cannot overflow, however long the machine has been up.
[[nodiscard]] std::uint64_t qpc_to_us(std::uint64_t counter, std::uint64_t frequency);

// "{message} (0x88890004)", or the code alone when the system has no message.
[[nodiscard]] std::string system_error_text(facade::AudioApi& api, facade::AudioError code);

// The endpoint id as UTF-8; the empty text when the units are not valid UTF-16.
[[nodiscard]] std::string endpoint_id_text(std::u16string_view units);

}  // namespace vexa_os::windows::audio
