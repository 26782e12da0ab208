/*
 * Emulates a virtual display driver over the emulated DisplaySystem. A JSON file in the state
 * directory records whether the driver is installed; interface lookup and create_file succeed only
 * when it is installed and the exact interface path is used. Opening the device starts the
 * indirect adapter once and returns a handle whose device_io_control goes to control(), which
 * decodes little-endian buffers for version, ping, render adapter, add monitor and remove monitor.
 * Each call is first recorded in CallLog, and a true answer from calls_.enter makes that call
 * fail. mutex_ guards the settings, counters and monitor list.
 */
#include "vexa_os/emulated/sudovda.h"

#include <algorithm>

#include <fmt/format.h>

#include "vexa/base/atomic_file.h"
#include "vexa/base/json.h"
#include "vexa/base/thread.h"
#include "windows/wide_text.h"

namespace vexa_os::emulated {
namespace {

// {E5BCC234-1E0C-418A-A0D4-EF8B7501414D}
constexpr facade::Guid kInterfaceClass = {0x34, 0xC2, 0xBC, 0xE5, 0x0C, 0x1E, 0x8A, 0x41,
                                          0xA0, 0xD4, 0xEF, 0x8B, 0x75, 0x01, 0x41, 0x4D};
// The only path create_file accepts; first_device_interface_path hands out this same string.
constexpr std::u16string_view kInterfacePath =
    u"\\\\?\\ROOT#DISPLAY#0000#{e5bcc234-1e0c-418a-a0d4-ef8b7501414d}";

// control() accepts these codes and answers false for any other.
constexpr std::uint32_t kAdd = 0x222000;
constexpr std::uint32_t kRemove = 0x222004;
constexpr std::uint32_t kRender = 0x222008;
constexpr std::uint32_t kPing = 0x222220;
constexpr std::uint32_t kVersion = 0x2223FC;

// Reads a little-endian value from bytes at to at + 3; callers check the buffer length first.
std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= std::uint32_t{bytes[at + i]} << (8 * i);
  return value;
}

void write_u32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A 32-bit mode with size and refresh, and fields flags that mark exactly those four values as
// set.
facade::DevMode mode(std::uint32_t width, std::uint32_t height, std::uint32_t refresh) {
  facade::DevMode m;
  m.fields = facade::kDmBitsPerPel | facade::kDmPelsWidth | facade::kDmPelsHeight |
             facade::kDmDisplayFrequency;
  m.bits_per_pel = 32;
  m.pels_width = width;
  m.pels_height = height;
  m.display_frequency = refresh;
  return m;
}

// The device handle that create_file returns; it keeps a reference to the SudoVda, which must
// outlive it.
class DriverHandle final : public facade::DeviceFile {
 public:
  explicit DriverHandle(SudoVda& driver) : driver_(driver) {}
  bool device_io_control(std::uint32_t code, std::span<const std::uint8_t> in,
                         std::span<std::uint8_t> out) override {
    return driver_.control(code, in, out);
  }

 private:
  SudoVda& driver_;
};

}  // namespace

SudoVda::SudoVda(std::filesystem::path state_dir, DisplaySystem& displays, CallLog& calls)
    : state_file_(std::move(state_dir) / "sudovda.json"), displays_(displays), calls_(calls) {}

// The result of the atomic write is ignored, so a failed install leaves installed() answering
// false.
void SudoVda::install() {
  vexa::json::Json state{{"installed", true}};
  (void)vexa::write_file_atomic(state_file_, vexa::json::pretty(state));
}

// A missing file is not an error; removal errors are ignored.
void SudoVda::uninstall() {
  std::error_code ignored;
  std::filesystem::remove(state_file_, ignored);
}

// Answers the file's "installed" boolean. A missing or unreadable file answers false without
// further steps; a file that does not parse or lacks the boolean is kept aside as damaged and also
// answers false.
bool SudoVda::installed() const {
  constexpr std::string_view kLogTarget = "vexa_os::emulated";
  const auto text = vexa::read_stored(state_file_, kLogTarget);
  if (!text) return false;
  const auto state = vexa::json::parse_strict(*text);
  if (state && state->is_object()) {
    const auto installed = state->find("installed");
    if (installed != state->end() && installed->is_boolean()) return installed->get<bool>();
  }
  // A fresh machine has no driver; the next install writes a good file.
  vexa::keep_damaged(state_file_, state ? "no dice si el controlador está instalado" : state.error(), kLogTarget);
  return false;
}

void SudoVda::set_version(std::array<std::uint8_t, 3> version) {
  std::lock_guard lock(mutex_);
  version_ = version;
}

void SudoVda::set_appear_delay(std::chrono::nanoseconds delay) {
  std::lock_guard lock(mutex_);
  appear_delay_ = delay;
}

void SudoVda::set_monitor_dpi(std::uint32_t dpi) {
  std::lock_guard lock(mutex_);
  dpi_ = dpi;
}

std::size_t SudoVda::pings() const {
  std::lock_guard lock(mutex_);
  return pings_;
}

std::optional<facade::Luid> SudoVda::render_adapter() const {
  std::lock_guard lock(mutex_);
  return render_adapter_;
}

std::vector<facade::Guid> SudoVda::monitors() const {
  std::lock_guard lock(mutex_);
  std::vector<facade::Guid> guids;
  for (const auto& [guid, target] : monitors_) guids.push_back(guid);
  return guids;
}

std::optional<std::u16string> SudoVda::first_device_interface_path(
    const facade::Guid& interface_class) {
  // The lookup is recorded before any check, so a failure can be injected even when the driver is
  // installed.
  if (calls_.enter(Call::FindDeviceInterface)) return std::nullopt;
  if (interface_class != kInterfaceClass || !installed()) return std::nullopt;
  return std::u16string(kInterfacePath);
}

std::unique_ptr<facade::DeviceFile> SudoVda::create_file(std::u16string_view path) {
  if (calls_.enter(Call::CreateFile, windows::utf16_to_utf8(path))) return nullptr;
  if (path != kInterfacePath || !installed()) return nullptr;
  // Called on every successful open; start_adapter makes only the first call add the adapter.
  start_adapter();
  return std::make_unique<DriverHandle>(*this);
}

void SudoVda::start_adapter() {
  std::lock_guard lock(mutex_);
  // The flag is set even when add_indirect_adapter fails, whose result is ignored.
  if (adapter_started_) return;
  adapter_started_ = true;
  (void)displays_.add_indirect_adapter(kAdapterLuid, kMostMonitors);
}

bool SudoVda::control(std::uint32_t code, std::span<const std::uint8_t> in,
                      std::span<std::uint8_t> out) {
  switch (code) {
    case kVersion: {
      // A version needs 4 bytes of output; the three version bytes fill the first three.
      if (calls_.enter(Call::IoctlVersion) || out.size() < 4) return false;
      std::lock_guard lock(mutex_);
      std::copy(version_.begin(), version_.end(), out.begin());
      return true;
    }
    case kPing: {
      // The caller's thread shows which thread keeps the driver alive.
      if (calls_.enter(Call::IoctlPing, vexa::current_thread_name())) return false;
      std::lock_guard lock(mutex_);
      ++pings_;
      return true;
    }
    case kRender: {
      // A short buffer is still recorded, marked "short", before failing.
      if (in.size() < 8) {
        (void)calls_.enter(Call::IoctlSetRenderAdapter, "short");
        return false;
      }
      // Bytes 0 to 3 give the LUID's low part and bytes 4 to 7 its signed high part; the log shows
      // them as high:low in hex.
      const facade::Luid luid{read_u32(in, 0), static_cast<std::int32_t>(read_u32(in, 4))};
      if (calls_.enter(Call::IoctlSetRenderAdapter,
                       fmt::format("{:08X}:{:08X}", luid.high_part, luid.low_part))) {
        return false;
      }
      // The stored adapter changes only when the display system accepts it.
      if (!displays_.set_render_adapter(kAdapterLuid, luid)) return false;
      std::lock_guard lock(mutex_);
      render_adapter_ = luid;
      return true;
    }
    case kAdd:
      return add_monitor(in, out);
    case kRemove:
      return remove_monitor(in);
    default:
      return false;
  }
}

bool SudoVda::add_monitor(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  // Input needs 56 bytes: width, height and refresh at 0, 4 and 8, the monitor GUID at 12 to 27.
  // Output needs 12 bytes.
  if (in.size() < 56 || out.size() < 12) {
    (void)calls_.enter(Call::IoctlAddMonitor, "short");
    return false;
  }
  const std::uint32_t width = read_u32(in, 0);
  const std::uint32_t height = read_u32(in, 4);
  const std::uint32_t refresh = read_u32(in, 8);
  if (calls_.enter(Call::IoctlAddMonitor, fmt::format("{}x{}@{}", width, height, refresh))) {
    return false;
  }
  facade::Guid guid{};
  std::copy_n(in.begin() + 12, 16, guid.begin());
  std::lock_guard lock(mutex_);
  // Checked after the call is recorded, so zero-sized or zero-refresh requests still appear in the
  // log.
  if (width == 0 || height == 0 || refresh == 0) return false;
  // Fails when kMostMonitors monitors exist or the GUID is already in use.
  if (monitors_.size() >= kMostMonitors ||
      std::any_of(monitors_.begin(), monitors_.end(), [&](const auto& m) { return m.first == guid; })) {
    return false;
  }
  const facade::Luid adapter = kAdapterLuid;
  const std::uint32_t target = next_target_;
  // The monitor offers the requested mode plus three fixed sizes at the same refresh, and the
  // registry holds the requested mode.
  MonitorSpec monitor{
      .device_path = windows::utf8_to_utf16(fmt::format(
          R"(\\?\DISPLAY#SMKD1CE#1&28a6823a&2&UID{}#{{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}})",
          target)),
      .modes = {mode(width, height, refresh), mode(1920, 1080, refresh), mode(2560, 1440, refresh),
                mode(3840, 2160, refresh)},
      .registry_mode = mode(width, height, refresh),
      .dpi = dpi_,
  };
  if (!displays_.plug_virtual(adapter, target, std::move(monitor), appear_delay_)) return false;
  // Target numbers advance only after a successful plug, so a failed add does not use one up.
  ++next_target_;
  monitors_.emplace_back(guid, target);
  // The whole output buffer is zeroed, then the adapter LUID (low, then high) and the target
  // number go to bytes 0, 4 and 8.
  std::fill(out.begin(), out.end(), 0);
  write_u32(out, 0, adapter.low_part);
  write_u32(out, 4, static_cast<std::uint32_t>(adapter.high_part));
  write_u32(out, 8, target);
  return true;
}

bool SudoVda::remove_monitor(std::span<const std::uint8_t> in) {
  if (in.size() < 16) {
    (void)calls_.enter(Call::IoctlRemoveMonitor, "short");
    return false;
  }
  // Input needs 16 bytes, the monitor GUID.
  if (calls_.enter(Call::IoctlRemoveMonitor)) return false;
  facade::Guid guid{};
  std::copy_n(in.begin(), 16, guid.begin());
  std::uint32_t target = 0;
  {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(monitors_.begin(), monitors_.end(),
                                 [&](const auto& m) { return m.first == guid; });
    if (it == monitors_.end()) return false;
    target = it->second;
    monitors_.erase(it);
  }
  // Called after mutex_ is released; an unknown GUID has already answered false without touching
  // the displays.
  displays_.unplug(target);
  return true;
}

}  // namespace vexa_os::emulated
