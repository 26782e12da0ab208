/*
 * Records each emulated system call with a detail string and decides, per call kind, whether it
 * should fail, so tests can script failures and inspect what was called. enter() is the single
 * point every emulated function passes through. It appends to a bounded history, bumps a per-call
 * count that is never trimmed, and then applies the failure rules: always-fail first, then a
 * countdown of failures that begins after some skipped calls. scripted_code() supplies the error
 * value for a failure from a per-call queue. Every method locks the one mutex_.
 */
#include "vexa_os/emulated/call_log.h"

#include <algorithm>

namespace vexa_os::emulated {

// Maps each Call to the platform function name used in logs; a parenthesised part tells apart
// calls that share one function. A value outside the enum gives "?".
std::string_view to_text(Call call) {
  switch (call) {
    case Call::CreateDxgiFactory1: return "CreateDXGIFactory1";
    case Call::EnumAdapters1: return "EnumAdapters1";
    case Call::GetDesc1: return "GetDesc1";
    case Call::EnumOutputs: return "EnumOutputs";
    case Call::GetDesc: return "GetDesc";
    case Call::GetDpiForMonitor: return "GetDpiForMonitor";
    case Call::EnumDisplaySettings: return "EnumDisplaySettingsW";
    case Call::ChangeDisplaySettingsEx: return "ChangeDisplaySettingsExW";
    case Call::GetDisplayConfigBufferSizes: return "GetDisplayConfigBufferSizes";
    case Call::QueryDisplayConfig: return "QueryDisplayConfig";
    case Call::GetSourceName: return "DisplayConfigGetDeviceInfo(SOURCE_NAME)";
    case Call::GetTargetName: return "DisplayConfigGetDeviceInfo(TARGET_NAME)";
    case Call::SetDisplayConfig: return "SetDisplayConfig";
    case Call::FindDeviceInterface: return "SetupDiGetClassDevsW";
    case Call::CreateFile: return "CreateFileW";
    case Call::IoctlAddMonitor: return "DeviceIoControl(add)";
    case Call::IoctlRemoveMonitor: return "DeviceIoControl(remove)";
    case Call::IoctlSetRenderAdapter: return "DeviceIoControl(render adapter)";
    case Call::IoctlPing: return "DeviceIoControl(ping)";
    case Call::IoctlVersion: return "DeviceIoControl(version)";
    case Call::EnumWindows: return "EnumWindows";
    case Call::GetWindowPlacement: return "GetWindowPlacement";
    case Call::SetWindowPlacement: return "SetWindowPlacement";
    case Call::RegCreateKey: return "RegCreateKeyW";
    case Call::RegQueryValue: return "RegQueryValueExW";
    case Call::RegSetValue: return "RegSetValueExW";
    case Call::GetModuleFileName: return "GetModuleFileNameW";
    case Call::SetProcessDpiAwarenessContext: return "SetProcessDpiAwarenessContext";
    case Call::ShellExecuteEx: return "ShellExecuteExW";
    case Call::WaitForSingleObject: return "WaitForSingleObject";
    case Call::GetExitCodeProcess: return "GetExitCodeProcess";
    case Call::CreateDirectory: return "CreateDirectoryW";
    case Call::SetupDiGetClassDevs: return "SetupDiGetClassDevsW(DIGCF_ALLCLASSES)";
    case Call::SetupDiEnumDeviceInfo: return "SetupDiEnumDeviceInfo";
    case Call::SetupDiGetDeviceRegistryProperty: return "SetupDiGetDeviceRegistryPropertyW";
    case Call::SetupDiGetInfClass: return "SetupDiGetINFClassW";
    case Call::SetupDiCreateDeviceInfoList: return "SetupDiCreateDeviceInfoList";
    case Call::SetupDiCreateDeviceInfo: return "SetupDiCreateDeviceInfoW";
    case Call::SetupDiSetDeviceRegistryProperty: return "SetupDiSetDeviceRegistryPropertyW";
    case Call::SetupDiCallClassInstaller: return "SetupDiCallClassInstaller";
    case Call::UpdateDriverForPlugAndPlayDevices: return "UpdateDriverForPlugAndPlayDevicesW";
    case Call::DiUninstallDevice: return "DiUninstallDevice";
    case Call::CreateProcess: return "CreateProcessW";
    case Call::D3D11CreateDevice: return "D3D11CreateDevice";
    case Call::QueryMultithread: return "QueryInterface(ID3D11Multithread)";
    case Call::QueryVideo: return "QueryInterface(ID3D11VideoDevice)";
    case Call::CreateTexture2D: return "CreateTexture2D";
    case Call::CreateView: return "CreateView";
    case Call::CreateVideoProcessor: return "CreateVideoProcessor";
    case Call::VideoProcessorBlt: return "VideoProcessorBlt";
    case Call::D3DCompile: return "D3DCompile";
    case Call::CreatePipelineObject: return "CreatePipelineObject";
    case Call::DuplicateOutput1: return "DuplicateOutput1";
    case Call::DuplicateOutput: return "DuplicateOutput";
    case Call::AcquireNextFrame: return "AcquireNextFrame";
    case Call::GetFramePointerShape: return "GetFramePointerShape";
    case Call::GetFrameMoveRects: return "GetFrameMoveRects";
    case Call::GetFrameDirtyRects: return "GetFrameDirtyRects";
    case Call::MftEnum: return "MFTEnum2";
    case Call::MftActivate: return "ActivateObject";
    case Call::MftStep: return "IMFTransform";
    case Call::MftProcessInput: return "ProcessInput";
    case Call::MftProcessOutput: return "ProcessOutput";
    case Call::SendInput: return "SendInput";
    case Call::GetSystemMetrics: return "GetSystemMetrics";
    case Call::GetClipboardSequenceNumber: return "GetClipboardSequenceNumber";
    case Call::OpenClipboard: return "OpenClipboard";
    case Call::CloseClipboard: return "CloseClipboard";
    case Call::EmptyClipboard: return "EmptyClipboard";
    case Call::GetClipboardData: return "GetClipboardData";
    case Call::SetClipboardData: return "SetClipboardData";
    case Call::GlobalAlloc: return "GlobalAlloc";
    case Call::GlobalLock: return "GlobalLock";
    case Call::GlobalUnlock: return "GlobalUnlock";
    case Call::AvSetMmThreadCharacteristics: return "AvSetMmThreadCharacteristicsW";
    case Call::CreateDeviceEnumerator: return "CoCreateInstance(MMDeviceEnumerator)";
    case Call::GetDefaultAudioEndpoint: return "GetDefaultAudioEndpoint";
    case Call::GetEndpointId: return "IMMDevice::GetId";
    case Call::ActivateAudioClient: return "IMMDevice::Activate(IAudioClient)";
    case Call::GetMixFormat: return "GetMixFormat";
    case Call::CreateEvent: return "CreateEventW";
    case Call::InitializeAudioClient: return "IAudioClient::Initialize";
    case Call::SetEventHandle: return "SetEventHandle";
    case Call::GetService: return "GetService";
    case Call::GetDevicePeriod: return "GetDevicePeriod";
    case Call::GetBufferSize: return "GetBufferSize";
    case Call::GetCurrentPadding: return "GetCurrentPadding";
    case Call::StartAudioClient: return "IAudioClient::Start";
    case Call::GetNextPacketSize: return "GetNextPacketSize";
    case Call::GetBuffer: return "GetBuffer";
    case Call::ReleaseBuffer: return "ReleaseBuffer";
    case Call::QueryPerformanceFrequency: return "QueryPerformanceFrequency";
  }
  return "?";
}

// Returns true when this call should fail. Skips are consumed only while failures are pending, so
// a skip set with zero failures waits until failures are added. Example: fail(c, 2, 1) makes the
// next four calls succeed, fail, fail, succeed: the first uses the skip and the next two use the
// failures.
bool CallLog::enter(Call call, std::string detail) {
  std::lock_guard lock(mutex_);
  // The history keeps only the newest kKeptRecords entries, while counts_ goes on counting past
  // it.
  if (records_.size() == kKeptRecords) records_.pop_front();
  records_.push_back({call, std::move(detail)});
  ++counts_[call];
  // fail_always overrides the countdown but leaves its state untouched, so clearing it later
  // resumes the countdown.
  if (always_[call]) return true;
  auto& remaining = failures_[call];
  if (remaining == 0) return false;
  if (auto& skip = skips_[call]; skip > 0) {
    --skip;
    return false;
  }
  if (remaining == 0) return false;
  --remaining;
  return true;
}

// Pops the next queued code for this call, so each scripted code is handed out once; an empty
// queue lets the caller fall back to its own default.
std::optional<std::int32_t> CallLog::scripted_code(Call call) {
  std::lock_guard lock(mutex_);
  auto& queue = codes_[call];
  if (queue.empty()) return std::nullopt;
  const std::int32_t code = queue.front();
  queue.pop_front();
  return code;
}

// Failures accumulate across calls, while the skip count is replaced rather than added to.
void CallLog::fail(Call call, std::size_t times, std::size_t skip) {
  std::lock_guard lock(mutex_);
  failures_[call] += times;
  skips_[call] = skip;
}

void CallLog::fail_always(Call call) {
  std::lock_guard lock(mutex_);
  always_[call] = true;
}

// Drops the pending failure rules for one call but keeps its queued codes, records and counts.
void CallLog::clear_failures(Call call) {
  std::lock_guard lock(mutex_);
  always_[call] = false;
  failures_[call] = 0;
  skips_[call] = 0;
}

// Appends, so codes scripted earlier are handed out first.
void CallLog::script_codes(Call call, std::vector<std::int32_t> codes) {
  std::lock_guard lock(mutex_);
  auto& queue = codes_[call];
  queue.insert(queue.end(), codes.begin(), codes.end());
}

std::vector<CallRecord> CallLog::records() const {
  std::lock_guard lock(mutex_);
  return {records_.begin(), records_.end()};
}

// Searches only the kept history, so for a frequent call it can return fewer entries than count()
// reports.
std::vector<std::string> CallLog::details(Call call) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& record : records_) {
    if (record.call == call) out.push_back(record.detail);
  }
  return out;
}

std::size_t CallLog::count(Call call) const {
  std::lock_guard lock(mutex_);
  const auto found = counts_.find(call);
  return found == counts_.end() ? 0 : found->second;
}

// Clears history and counts only; failure rules and scripted codes stay.
void CallLog::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
  counts_.clear();
}

}  // namespace vexa_os::emulated
