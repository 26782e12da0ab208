/*
 * Finds which hardware encoders every adapter that drives a display can use, and caches that
 * answer for the whole process. The probe first gathers each distinct adapter LUID from the
 * enumerated outputs. For each codec it then asks Media Foundation for a hardware encoder on every
 * one of those adapters. A codec is kept only when every adapter has one.
 */
#include "windows/encode/probe.h"

#include <algorithm>
#include <mutex>

#include "windows/encode/hardware_encoder.h"
#include "windows/outputs.h"

namespace vexa_os::windows::encode {

std::vector<Codec> probe_hardware_codecs(facade::DisplayApi& display,
                                         facade::MediaFoundationApi& media) {
  std::vector<facade::Luid> luids;
  {
    auto factory = display.create_dxgi_factory1();
    // With no factory, or below with no adapter found, the result is empty, so callers see no
    // hardware codec.
    if (!factory) return {};
    for (const auto& output : enumerate_outputs(display)) {
      auto adapter = factory->enum_adapters1(output.adapter_index);
      if (!adapter) continue;
      const auto desc = adapter->get_desc1();
      if (!desc) continue;
      // Several outputs can sit on one adapter; deduplicating means each adapter is probed only
      // once per codec.
      if (std::find(luids.begin(), luids.end(), desc->adapter_luid) == luids.end()) {
        luids.push_back(desc->adapter_luid);
      }
    }
  }
  if (luids.empty()) return {};
  std::vector<Codec> codecs;
  // This order makes HEVC come before H.264 in the result.
  for (const Codec codec : {Codec::Hevc, Codec::H264}) {
    bool everywhere = true;
    for (const auto& luid : luids) {
      // COM is initialised before each encoder lookup.
      media.co_initialize_multithreaded();
      if (find_hardware_encoder(media, codec, luid).empty()) {
        everywhere = false;
        break;
      }
    }
    if (everywhere) codecs.push_back(codec);
  }
  return codecs;
}

std::vector<Codec> hardware_codecs(facade::DisplayApi& display,
                                   facade::MediaFoundationApi& media) {
  static std::once_flag once;
  static std::vector<Codec> codecs;
  // Only the first call's `display` and `media` are used; later calls return a copy of that result
  // and ignore their arguments.
  std::call_once(once, [&] { codecs = probe_hardware_codecs(display, media); });
  return codecs;
}

}  // namespace vexa_os::windows::encode
