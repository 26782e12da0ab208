#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vexa_os::facade {

// An HRESULT, or a Win32 error already turned into one.
using AudioError = std::int32_t;
template <class T>
using AudioResult = std::expected<T, AudioError>;

inline constexpr AudioError kAudioOk = 0;
inline constexpr AudioError kENotFound = static_cast<AudioError>(0x80070490);
inline constexpr AudioError kAudclntEDeviceInvalidated = static_cast<AudioError>(0x88890004);
inline constexpr AudioError kAudclntEServiceNotRunning = static_cast<AudioError>(0x88890010);

inline constexpr std::uint16_t kWaveFormatPcm = 1;
inline constexpr std::uint16_t kWaveFormatIeeeFloat = 3;
inline constexpr std::uint16_t kWaveFormatExtensible = 0xFFFE;

inline constexpr std::uint32_t kAudclntShareModeShared = 0;
inline constexpr std::uint32_t kAudclntStreamFlagsLoopback = 0x20000;
inline constexpr std::uint32_t kAudclntStreamFlagsEventCallback = 0x40000;
inline constexpr std::uint32_t kAudclntBufferFlagsSilent = 0x2;

// The sub-format GUID of an extensible format, as far as the layer tells them apart.
enum class SubFormat : std::uint8_t {
  Other,
  Pcm,        // KSDATAFORMAT_SUBTYPE_PCM
  IeeeFloat,  // KSDATAFORMAT_SUBTYPE_IEEE_FLOAT
};

// WAVEFORMATEX, and the WAVEFORMATEXTENSIBLE fields when cb_size says they are there.
struct MixFormat {
  std::uint16_t tag = kWaveFormatExtensible;
  std::uint16_t channels = 2;
  std::uint32_t samples_per_sec = 48000;
  std::uint16_t block_align = 8;
  std::uint16_t bits_per_sample = 32;
  std::uint16_t cb_size = 22;
  std::uint32_t channel_mask = 0x3;
  SubFormat sub_format = SubFormat::IeeeFloat;
  friend bool operator==(const MixFormat&, const MixFormat&) = default;
};

// One captured packet (IAudioCaptureClient::GetBuffer). The bytes stay valid until the packet
// is released.
struct CapturePacket {
  std::span<const std::uint8_t> data;  // empty when the engine gave no data
  std::uint32_t frames = 0;
  std::uint32_t flags = 0;
  std::optional<std::uint64_t> qpc_position;  // 100-ns units
};

// Thread: the thread that created it. A CreateEventW event; closed when dropped.
class AudioEvent {
 public:
  virtual ~AudioEvent() = default;
};

// Thread: the audio thread. IAudioCaptureClient; released when dropped.
class AudioCaptureClient {
 public:
  virtual ~AudioCaptureClient() = default;
  [[nodiscard]] virtual AudioResult<std::uint32_t> get_next_packet_size() = 0;
  [[nodiscard]] virtual AudioResult<CapturePacket> get_buffer() = 0;
  virtual AudioError release_buffer(std::uint32_t frames) = 0;
};

// Thread: the audio thread. IAudioRenderClient; released when dropped.
class AudioRenderClient {
 public:
  virtual ~AudioRenderClient() = default;
  virtual AudioError get_buffer(std::uint32_t frames) = 0;
  virtual AudioError release_buffer(std::uint32_t frames, std::uint32_t flags) = 0;
};

// Thread: the audio thread. IAudioClient; released when dropped.
class AudioClient {
 public:
  virtual ~AudioClient() = default;
  [[nodiscard]] virtual AudioResult<MixFormat> get_mix_format() = 0;
  // Durations in 100-ns units; no session.
  virtual AudioError initialize(std::uint32_t share_mode, std::uint32_t stream_flags,
                                std::int64_t buffer_duration, std::int64_t periodicity,
                                const MixFormat& format) = 0;
  virtual AudioError set_event_handle(AudioEvent& event) = 0;
  [[nodiscard]] virtual AudioResult<std::unique_ptr<AudioCaptureClient>> get_capture_service() = 0;
  [[nodiscard]] virtual AudioResult<std::unique_ptr<AudioRenderClient>> get_render_service() = 0;
  // The default device period in 100-ns units.
  [[nodiscard]] virtual AudioResult<std::int64_t> get_device_period() = 0;
  [[nodiscard]] virtual AudioResult<std::uint32_t> get_buffer_size() = 0;
  [[nodiscard]] virtual AudioResult<std::uint32_t> get_current_padding() = 0;
  virtual AudioError start() = 0;
  virtual AudioError stop() = 0;
};

// Thread: the audio thread. IMMDevice; released when dropped.
class AudioEndpoint {
 public:
  virtual ~AudioEndpoint() = default;
  // GetId, with the system's string freed; the units as they came.
  [[nodiscard]] virtual AudioResult<std::u16string> get_id() = 0;
  // Activate(IAudioClient, CLSCTX_ALL).
  [[nodiscard]] virtual AudioResult<std::unique_ptr<AudioClient>> activate_audio_client() = 0;
};

// Thread: the audio thread. IMMDeviceEnumerator; released when dropped.
class AudioDeviceEnumerator {
 public:
  virtual ~AudioDeviceEnumerator() = default;
  // GetDefaultAudioEndpoint(eRender, eConsole).
  [[nodiscard]] virtual AudioResult<std::unique_ptr<AudioEndpoint>> get_default_render_endpoint() = 0;
};

// Thread: any.
// WASAPI, the multimedia class scheduler and the performance counter.
class AudioApi {
 public:
  virtual ~AudioApi() = default;
  // CoInitializeEx(COINIT_MULTITHREADED) and CoUninitialize, on the calling thread.
  virtual void co_initialize_multithreaded() = 0;
  virtual void co_uninitialize() = 0;
  // AvSetMmThreadCharacteristicsW(task) for the calling thread: the task handle, or none.
  [[nodiscard]] virtual std::optional<std::uint64_t> av_set_mm_thread_characteristics(
      std::u16string_view task) = 0;
  virtual void av_revert_mm_thread_characteristics(std::uint64_t task) = 0;
  // CoCreateInstance(MMDeviceEnumerator, CLSCTX_ALL).
  [[nodiscard]] virtual AudioResult<std::unique_ptr<AudioDeviceEnumerator>>
  create_device_enumerator() = 0;
  // CreateEventW: auto-reset, unsignalled, unnamed.
  [[nodiscard]] virtual AudioResult<std::unique_ptr<AudioEvent>> create_event() = 0;
  // WaitForSingleObject: true when the event was signalled within `milliseconds`.
  virtual bool wait_for_single_object(AudioEvent& event, std::uint32_t milliseconds) = 0;
  [[nodiscard]] virtual std::uint64_t query_performance_counter() = 0;
  // None when the frequency cannot be read.
  [[nodiscard]] virtual std::optional<std::uint64_t> query_performance_frequency() = 0;
  // The system's message for the code, without its trailing line end; none when it has none.
  [[nodiscard]] virtual std::optional<std::string> system_message(AudioError code) = 0;
};

}  // namespace vexa_os::facade
