#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa_os::emulated {

// The Windows calls of the emulated machine that tests watch or make fail.
enum class Call {
  CreateDxgiFactory1,
  EnumAdapters1,
  GetDesc1,
  EnumOutputs,
  GetDesc,
  GetDpiForMonitor,
  EnumDisplaySettings,
  ChangeDisplaySettingsEx,
  GetDisplayConfigBufferSizes,
  QueryDisplayConfig,
  GetSourceName,
  GetTargetName,
  SetDisplayConfig,
  FindDeviceInterface,
  CreateFile,
  IoctlAddMonitor,
  IoctlRemoveMonitor,
  IoctlSetRenderAdapter,
  IoctlPing,
  IoctlVersion,
  EnumWindows,
  GetWindowPlacement,
  SetWindowPlacement,
  RegCreateKey,
  RegQueryValue,
  RegSetValue,
  GetModuleFileName,
  SetProcessDpiAwarenessContext,
  // The elevated run and the driver setup.
  ShellExecuteEx,
  WaitForSingleObject,
  GetExitCodeProcess,
  CreateDirectory,
  SetupDiGetClassDevs,
  SetupDiEnumDeviceInfo,
  SetupDiGetDeviceRegistryProperty,
  SetupDiGetInfClass,
  SetupDiCreateDeviceInfoList,
  SetupDiCreateDeviceInfo,
  SetupDiSetDeviceRegistryProperty,
  SetupDiCallClassInstaller,
  UpdateDriverForPlugAndPlayDevices,
  DiUninstallDevice,
  CreateProcess,
  // Direct3D, Desktop Duplication and the encoder transform.
  D3D11CreateDevice,
  QueryMultithread,
  QueryVideo,
  CreateTexture2D,
  CreateView,
  CreateVideoProcessor,
  VideoProcessorBlt,
  D3DCompile,
  CreatePipelineObject,
  DuplicateOutput1,
  DuplicateOutput,
  AcquireNextFrame,
  GetFramePointerShape,
  GetFrameMoveRects,
  GetFrameDirtyRects,
  MftEnum,
  MftActivate,
  MftStep,
  MftProcessInput,
  MftProcessOutput,
  // Input, clipboard and audio.
  SendInput,
  GetSystemMetrics,
  GetClipboardSequenceNumber,
  OpenClipboard,
  CloseClipboard,
  EmptyClipboard,
  GetClipboardData,
  SetClipboardData,
  GlobalAlloc,
  GlobalLock,
  GlobalUnlock,
  AvSetMmThreadCharacteristics,
  CreateDeviceEnumerator,
  GetDefaultAudioEndpoint,
  GetEndpointId,
  ActivateAudioClient,
  GetMixFormat,
  CreateEvent,
  InitializeAudioClient,
  SetEventHandle,
  GetService,
  GetDevicePeriod,
  GetBufferSize,
  GetCurrentPadding,
  StartAudioClient,
  GetNextPacketSize,
  GetBuffer,
  ReleaseBuffer,
  QueryPerformanceFrequency,
};

[[nodiscard]] std::string_view to_text(Call call);

struct CallRecord {
  Call call;
  std::string detail;  // the arguments that matter, as text
};

// Thread: any (internally locked).
// The machine's call log and its failure plan. The counts cover every call since the last
// `clear`; the records keep only the newest `kKeptRecords`, so that a machine polled for days
// (a capture asks for a frame every millisecond) does not grow without end.
class CallLog {
 public:
  static constexpr std::size_t kKeptRecords = std::size_t{1} << 16;

  // Records the call and answers whether it must fail this time.
  [[nodiscard]] bool enter(Call call, std::string detail = {});
  // The scripted result code of this call, when one is queued (taken by enter's caller).
  [[nodiscard]] std::optional<std::int32_t> scripted_code(Call call);

  // After `skip` more calls of this kind succeed, the next `times` fail.
  void fail(Call call, std::size_t times = 1, std::size_t skip = 0);
  // Every call of this kind fails until cleared.
  void fail_always(Call call);
  void clear_failures(Call call);
  // The next calls of this kind answer these codes, one each, without doing anything.
  void script_codes(Call call, std::vector<std::int32_t> codes);

  [[nodiscard]] std::vector<CallRecord> records() const;
  [[nodiscard]] std::vector<std::string> details(Call call) const;
  [[nodiscard]] std::size_t count(Call call) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::deque<CallRecord> records_;
  std::map<Call, std::size_t> counts_;
  std::map<Call, std::size_t> failures_;
  std::map<Call, std::size_t> skips_;
  std::map<Call, bool> always_;
  std::map<Call, std::deque<std::int32_t>> codes_;
};

}  // namespace vexa_os::emulated
