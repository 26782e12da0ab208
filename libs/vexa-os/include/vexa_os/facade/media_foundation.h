#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vexa_os/facade/d3d11.h"
#include "vexa_os/facade/types.h"

// Media Foundation's asynchronous hardware encoder transforms, as the encoder drives them. Building
// a media type (MFCreateMediaType and its attributes) is one call here, since the encoder treats a
// failure of any part of it alike.
namespace vexa_os::facade {

inline constexpr HResult kMfENoEventsAvailable = static_cast<HResult>(0xC00D3E80);
inline constexpr HResult kMfETransformStreamChange = static_cast<HResult>(0xC00D6D61);
inline constexpr HResult kMfETransformNeedMoreInput = static_cast<HResult>(0xC00D6D72);
inline constexpr std::uint32_t kMeTransformNeedInput = 601;
inline constexpr std::uint32_t kMeTransformHaveOutput = 602;
inline constexpr std::uint32_t kMftMessageCommandFlush = 0;
inline constexpr std::uint32_t kMftMessageNotifyBeginStreaming = 0x10000000;
inline constexpr std::uint32_t kMftMessageNotifyEndStreaming = 0x10000001;
inline constexpr std::uint32_t kMftMessageNotifyEndOfStream = 0x10000002;
inline constexpr std::uint32_t kMftMessageNotifyStartOfStream = 0x10000003;
// MFT_OUTPUT_STREAM_PROVIDES_SAMPLES | MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES
inline constexpr std::uint32_t kMftOutputProvidesSamples = 0x300;

enum class VideoSubtype : std::uint8_t { H264, Hevc, Nv12 };

// The attributes of a video media type; unset optional ones are not set on the type.
struct MediaTypeDesc {
  VideoSubtype subtype = VideoSubtype::Nv12;
  std::optional<std::uint32_t> avg_bitrate;  // MF_MT_AVG_BITRATE
  std::uint32_t width = 0;                   // MF_MT_FRAME_SIZE
  std::uint32_t height = 0;
  std::uint32_t fps = 0;                     // MF_MT_FRAME_RATE fps/1
  std::uint32_t interlace_mode = 2;          // progressive; pixel aspect 1:1
  std::optional<std::uint32_t> profile;      // MF_MT_MPEG2_PROFILE
  std::optional<std::uint32_t> yuv_matrix;
  std::optional<std::uint32_t> primaries;
  std::optional<std::uint32_t> transfer;
  std::optional<std::uint32_t> nominal_range;
  friend bool operator==(const MediaTypeDesc&, const MediaTypeDesc&) = default;
};

// The ICodecAPI values the encoder sets.
enum class CodecValue : std::uint8_t {
  LowLatencyMode,          // CODECAPI_AVLowLatencyMode (VT_BOOL)
  DefaultBPictureCount,    // CODECAPI_AVEncMPVDefaultBPictureCount
  GopSize,                 // CODECAPI_AVEncMPVGOPSize
  RateControlMode,         // CODECAPI_AVEncCommonRateControlMode
  MeanBitRate,             // CODECAPI_AVEncCommonMeanBitRate
  ForceKeyFrame,           // CODECAPI_AVEncVideoForceKeyFrame
};
inline constexpr std::uint32_t kRateControlCbr = 0;
inline constexpr std::uint32_t kRateControlLowDelayVbr = 4;

struct OutputStreamInfo {
  std::uint32_t flags = 0;
  std::uint32_t cb_size = 0;
};

// IMFDXGIDeviceManager.
class DxgiDeviceManager {
 public:
  virtual ~DxgiDeviceManager() = default;
  // ResetDevice with the manager's reset token.
  virtual HResult reset_device(D3dDevice& device) = 0;
};

// Thread: the encoder's streaming thread.
// IMFTransform with its attribute store, event generator and ICodecAPI.
class EncoderTransform {
 public:
  virtual ~EncoderTransform() = default;
  // MF_TRANSFORM_ASYNC_UNLOCK = 1, then MF_LOW_LATENCY = 1; failures do not matter.
  virtual void unlock_async_low_latency() = 0;
  // ProcessMessage MFT_MESSAGE_SET_D3D_MANAGER.
  virtual HResult set_d3d_manager(DxgiDeviceManager& manager) = 0;
  // MFCreateMediaType with its attributes, then SetOutputType or SetInputType (stream 0, flags
  // 0). `building` tells which of the two failed.
  struct TypeResult {
    HResult hr = 0;
    bool building = false;
  };
  virtual TypeResult set_output_type(const MediaTypeDesc& type) = 0;
  virtual TypeResult set_input_type(const MediaTypeDesc& type) = 0;
  // QueryInterface ICodecAPI.
  [[nodiscard]] virtual bool has_codec_api() = 0;
  virtual HResult set_codec_value(CodecValue key, std::uint32_t value) = 0;
  // GetOutputCurrentType(0) and its MF_MT_MPEG_SEQUENCE_HEADER; none when either is missing.
  [[nodiscard]] virtual std::optional<std::vector<std::uint8_t>> output_sequence_header() = 0;
  virtual HResult process_message(std::uint32_t message) = 0;
  // QueryInterface IMFMediaEventGenerator.
  virtual HResult query_event_generator() = 0;
  // GetEvent(MF_EVENT_FLAG_NO_WAIT): the event's type, or MF_E_NO_EVENTS_AVAILABLE.
  [[nodiscard]] virtual HrResult<std::uint32_t> get_event_no_wait() = 0;
  [[nodiscard]] virtual HrResult<OutputStreamInfo> get_output_stream_info() = 0;
  // MFCreateDXGISurfaceBuffer of the texture (subresource 0, not bottom-up), MFCreateSample,
  // AddBuffer, the sample's time and duration (100 ns), then ProcessInput(0, sample, 0).
  struct InputResult {
    HResult hr = 0;
    enum class Step { SurfaceBuffer, Sample, ProcessInput } step = Step::ProcessInput;
  };
  virtual InputResult process_input(Texture& nv12, std::int64_t time, std::int64_t duration) = 0;
  // ProcessOutput(0) with one buffer for stream 0: a new sample of `buffer_size` bytes, or none
  // when the transform provides its samples. The sample's bytes, or none when it gave no sample.
  [[nodiscard]] virtual HrResult<std::optional<std::vector<std::uint8_t>>> process_output(
      std::optional<std::uint32_t> buffer_size) = 0;
  // GetOutputAvailableType(0, 0) then SetOutputType(0, it, 0).
  virtual HResult set_first_available_output_type() = 0;
  // IMFShutdown::Shutdown.
  virtual void shutdown() = 0;
};

// IMFActivate of one encoder.
class EncoderActivate {
 public:
  virtual ~EncoderActivate() = default;
  // MFT_FRIENDLY_NAME_Attribute read into 128 UTF-16 units; none when the read fails.
  [[nodiscard]] virtual std::optional<std::u16string> friendly_name() = 0;
  // ActivateObject(IID_IMFTransform).
  [[nodiscard]] virtual HrResult<std::unique_ptr<EncoderTransform>> activate() = 0;
};

// Thread: any.
class MediaFoundationApi {
 public:
  virtual ~MediaFoundationApi() = default;
  // MFStartup(MF_VERSION, MFSTARTUP_FULL).
  virtual void mf_startup() = 0;
  // CoInitializeEx(COINIT_MULTITHREADED).
  virtual void co_initialize_multithreaded() = 0;
  // MFCreateAttributes with MFT_ENUM_ADAPTER_LUID, then MFTEnum2 over the hardware video
  // encoders (flags 0x44) with that output subtype; the non-null activation objects in order.
  [[nodiscard]] virtual HrResult<std::vector<std::unique_ptr<EncoderActivate>>>
  enum_hardware_encoders(VideoSubtype output, Luid adapter) = 0;
  // MFCreateDXGIDeviceManager.
  [[nodiscard]] virtual HrResult<std::shared_ptr<DxgiDeviceManager>>
  create_dxgi_device_manager() = 0;
};

}  // namespace vexa_os::facade
