#pragma once

// The one seam between the remote desktop host and the operating system. The host holds one
// shared HostPlatform and calls it from several of its threads at once; the objects it hands
// out belong to the caller. Argument order, widths and result forms are part of the contract
// with the host, so the operations below keep the slot order of the interface.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vexa/base/result.h"
#include "vexa/base/thread.h"
#include "vexa_os/rect.h"

namespace vexa_os {

// Each enumeration is one unsigned byte; the enumerator names are also their printed texts.
enum class Os : std::uint8_t { Mac = 0, Windows = 1, Linux = 2 };
enum class Codec : std::uint8_t { H264 = 0, Hevc = 1, Av1 = 2, Tiles = 3 };
enum class SampleKind : std::uint8_t { F32 = 0, I16 = 1, I24 = 2, I32 = 3, U8 = 4 };
enum class PointerButton : std::uint8_t { Left = 0, Right = 1, Middle = 2, X1 = 3, X2 = 4 };

[[nodiscard]] std::string_view to_text(Os os);
[[nodiscard]] std::string_view to_text(Codec codec);
[[nodiscard]] std::string_view to_text(SampleKind kind);
[[nodiscard]] std::string_view to_text(PointerButton button);

// One display of the desktop. Fields in declared order, which is the host's order on the wire.
struct DisplayInfo {
  std::uint32_t id = 0;         // N of "\\.\DISPLAYN", or the fallback id above 0xFFFF
  std::string name;             // our virtual monitor's name, else "Display {position}"
  std::uint32_t width = 0;      // physical pixels
  std::uint32_t height = 0;
  std::uint16_t refresh_hz = 60;
  std::uint8_t kind = 0;        // 0 physical, 1 our virtual monitor, 2 added by the phone (host only)
  bool primary = false;         // desktop origin is (0, 0)
  std::int32_t x = 0;           // desktop origin
  std::int32_t y = 0;
  std::uint32_t logical_width = 0;  // size divided by the display's scale, rounded
  std::uint32_t logical_height = 0;

  friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

struct DisplayMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const DisplayMode&, const DisplayMode&) = default;
};

// Passed as one u64: bits 0-15 width, 16-31 height, 32-39 fps (0 counts as 1), 40 draw_pointer.
struct CaptureOptions {
  std::uint16_t width = 0;   // size of the delivered frames
  std::uint16_t height = 0;
  std::uint8_t fps = 0;      // most frames per second
  bool draw_pointer = false;

  [[nodiscard]] std::uint64_t packed() const;
  [[nodiscard]] static CaptureOptions unpack(std::uint64_t bits);
  friend bool operator==(const CaptureOptions&, const CaptureOptions&) = default;
};

// Thread: any; read_rgb may run on any thread that holds a share.
// A captured desktop frame. Shared: the capture, the encoder and the host's tile reader may hold
// it at once. The platform's encoder recovers its own frame type with dynamic_cast.
class GpuFrame {
 public:
  virtual ~GpuFrame() = default;
  [[nodiscard]] virtual std::uint16_t frame_width() const = 0;
  [[nodiscard]] virtual std::uint16_t frame_height() const = 0;
  // width × height × 3 bytes, R, G, B, rows from the top.
  [[nodiscard]] virtual std::vector<std::uint8_t> read_rgb(Rect rect) const = 0;
};

struct CapturedFrame {
  std::vector<Rect> dirty_rects;          // delivered-frame pixels; empty = the whole frame changed
  std::shared_ptr<const GpuFrame> frame;
  std::uint64_t captured_at_us = 0;       // the Windows layer always gives 0
  bool pointer_visible = false;
};

struct EncodedFrame {
  std::vector<std::uint8_t> data;  // Annex B byte stream
  bool key = false;                // holds a key picture
};

// 20 bytes: the centre and size the phone gives display `id` on its layout plane, larger y higher.
struct DisplayPlacement {
  std::uint32_t id = 0;
  float x = 0;
  float y = 0;
  float w = 0;
  float h = 0;
};
static_assert(sizeof(DisplayPlacement) == 20 && alignof(DisplayPlacement) == 4);

// A PCM format. Its debug text is "Format { rate: 48000, channels: 2, sample: F32, block: 8,
// mask: 3 }".
struct Format {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  SampleKind sample = SampleKind::F32;
  std::uint64_t block = 0;  // bytes per frame, all channels together
  std::uint32_t mask = 0;   // channel mask of the device format

  [[nodiscard]] std::string debug_text() const;
  friend bool operator==(const Format&, const Format&) = default;
};

struct PointerPosition {
  std::uint32_t display = 0;
  float x = 0;  // fractions of the display
  float y = 0;
};

struct PointerImage {
  std::uint32_t id = 0;  // the same for the same image
  std::uint16_t values[6] = {};
  std::vector<std::uint8_t> bytes;
};

// Called on the capture thread "vexa-captura-{id}" until the WorkerHandle is released.
using FrameSink = std::shared_ptr<std::function<void(CapturedFrame)>>;
// Owned by the audio worker; called on "vexa-sonido" with interleaved stereo f32 at 48 kHz and
// the capture time of the block's first sample in microseconds.
using AudioSink = std::function<void(std::span<const float> samples, std::uint64_t time_us)>;

// Thread: any; every injector of one HostPlatform shares the held keys and buttons.
// x and y are fractions of the display's width and height, 0 at the top-left corner.
class InputInjector {
 public:
  virtual ~InputInjector() = default;
  virtual void pointer_move(std::uint32_t display, float x, float y) = 0;
  virtual void pointer_button(std::uint32_t display, float x, float y, PointerButton button,
                              bool pressed) = 0;
  virtual void pointer_wheel(std::uint32_t display, float x, float y, float dx, float dy,
                             bool fine) = 0;
  // False, and nothing sent, for a usage the platform does not know.
  virtual bool send_key(std::uint16_t usage, bool pressed) = 0;
  virtual void type_text(std::string_view text) = 0;
  virtual void release_all() = 0;
};

// Thread: thread-compatible; each object keeps its own last-seen clipboard sequence number.
class ClipboardAccess {
 public:
  virtual ~ClipboardAccess() = default;
  // The clipboard text, only when the clipboard changed since this object last looked or wrote.
  [[nodiscard]] virtual std::optional<std::string> take_text() = 0;
  virtual void set_text(std::string_view text) = 0;
};

struct AddedMonitor {
  std::uint32_t id = 0;  // the new display's id
  // True when the monitor belongs to whoever asked (the shell's monitor jobs); the Windows
  // layer answers false.
  bool owned = false;
  friend bool operator==(const AddedMonitor&, const AddedMonitor&) = default;
};

// Thread: any; the changing operations come from one thread in practice.
class VirtualDisplays {
 public:
  virtual ~VirtualDisplays() = default;
  // The desktop has fewer displays than `limit`.
  [[nodiscard]] virtual bool room_for(std::uint64_t limit) = 0;
  [[nodiscard]] virtual vexa::Result<AddedMonitor> add_virtual_monitor(std::uint16_t width,
                                                                       std::uint16_t height,
                                                                       std::uint8_t refresh,
                                                                       std::string_view name) = 0;
  virtual void remove_virtual_monitor(std::uint32_t id) = 0;
  [[nodiscard]] virtual bool set_virtual_mode(std::uint32_t id, std::uint32_t width,
                                              std::uint32_t height) = 0;
  [[nodiscard]] virtual bool arrange_displays(std::span<const DisplayPlacement> placements) = 0;
};

// Thread: the stream thread of one display; no lock inside.
class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  [[nodiscard]] virtual Codec codec() const = 0;
  [[nodiscard]] virtual vexa::Result<EncodedFrame> encode_frame(const GpuFrame& frame,
                                                                bool force_key) = 0;
  virtual void set_bitrate(std::uint32_t bits_per_second) = 0;
};

// Thread: any.
// No Windows implementation exists.
class PointerSource {
 public:
  virtual ~PointerSource() = default;
  [[nodiscard]] virtual std::optional<PointerImage> shape() = 0;
  [[nodiscard]] virtual std::optional<PointerPosition> position() = 0;
};

// Thread: any; the same operation may run on several threads at once.
class HostPlatform {
 public:
  virtual ~HostPlatform() = default;
  [[nodiscard]] virtual Os os() = 0;
  [[nodiscard]] virtual std::string host_name() = 0;
  [[nodiscard]] virtual std::vector<DisplayInfo> displays() = 0;
  [[nodiscard]] virtual std::vector<Codec> hardware_codecs() = 0;
  [[nodiscard]] virtual vexa::Result<vexa::WorkerHandle> start_capture(std::uint32_t display,
                                                                       CaptureOptions options,
                                                                       FrameSink sink) = 0;
  [[nodiscard]] virtual vexa::Result<std::unique_ptr<VideoEncoder>> open_encoder(
      Codec codec, std::uint16_t width, std::uint16_t height, std::uint8_t fps,
      std::uint32_t bitrate) = 0;
  [[nodiscard]] virtual std::unique_ptr<InputInjector> input() = 0;
  // May be none.
  [[nodiscard]] virtual std::unique_ptr<ClipboardAccess> clipboard() = 0;
  [[nodiscard]] virtual std::unique_ptr<PointerSource> pointer_source() = 0;
  // None when the virtual display driver's device cannot be opened.
  [[nodiscard]] virtual std::unique_ptr<VirtualDisplays> virtual_displays() = 0;
  // Width and height in logical pixels; true when the mode changed.
  [[nodiscard]] virtual bool set_physical_mode(std::uint32_t display, std::uint32_t width,
                                               std::uint32_t height) = 0;
  [[nodiscard]] virtual std::vector<DisplayMode> display_modes(std::uint32_t display) = 0;
  virtual void restore_physical_modes() = 0;
  [[nodiscard]] virtual vexa::Result<vexa::WorkerHandle> start_audio(AudioSink sink) = 0;
};

// The folder of the remote host's identity and paired-phone files: VEXA_HOST_DIR itself, else
// "{APPDATA}\Vexaro" with "remote" appended, else "remote" relative to the working folder.
// Creates nothing. `environment` answers a variable when it is set and valid Unicode.
[[nodiscard]] std::filesystem::path host_data_dir(
    const std::function<std::optional<std::string>(std::string_view)>& environment);
[[nodiscard]] std::filesystem::path host_data_dir();

}  // namespace vexa_os
