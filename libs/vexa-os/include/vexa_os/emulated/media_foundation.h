#pragma once

#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "vexa_os/emulated/call_log.h"
#include "vexa_os/facade/media_foundation.h"

namespace vexa_os::emulated {

// Thread: any (internally locked).
// Media Foundation on the emulated machine: each adapter offers hardware encoder transforms for
// H.264 and HEVC that are libavcodec with libx264 and libx265, producing Annex B. They run in
// asynchronous mode and raise their events as soon as they can.
class MediaFoundation final : public facade::MediaFoundationApi {
 public:
  // `calls` is borrowed and must outlive this and its transforms.
  explicit MediaFoundation(CallLog& calls);

  // The subtypes the adapter encodes; every adapter encodes H.264 and HEVC unless told otherwise.
  void set_encoders(facade::Luid adapter, std::set<facade::VideoSubtype> subtypes);
  // Transforms made from now on offer no ICodecAPI.
  void set_codec_api(bool offered);
  // Transforms made from now on raise no event at all once `frames` frames went in (a stuck
  // encoder); none lifts it.
  void set_output_limit(std::optional<std::uint64_t> frames);
  // Transforms made from now on announce the output of frame `index` (from 0) only when the next
  // frame goes in.
  void set_late_output(std::optional<std::uint64_t> index);

  void mf_startup() override;
  void co_initialize_multithreaded() override {}
  [[nodiscard]] facade::HrResult<std::vector<std::unique_ptr<facade::EncoderActivate>>>
  enum_hardware_encoders(facade::VideoSubtype output, facade::Luid adapter) override;
  [[nodiscard]] facade::HrResult<std::shared_ptr<facade::DxgiDeviceManager>>
  create_dxgi_device_manager() override;

  struct Settings {
    bool codec_api = true;
    std::optional<std::uint64_t> output_limit;
    std::optional<std::uint64_t> late_output;
  };

 private:
  CallLog& calls_;
  std::mutex mutex_;
  std::map<std::pair<std::uint32_t, std::int32_t>, std::set<facade::VideoSubtype>> encoders_;
  Settings settings_;
};

}  // namespace vexa_os::emulated
