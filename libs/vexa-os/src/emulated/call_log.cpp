#include "vexa_os/emulated/call_log.h"

#include <algorithm>

namespace vexa_os::emulated {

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
  }
  return "?";
}

bool CallLog::enter(Call call, std::string detail) {
  std::lock_guard lock(mutex_);
  records_.push_back({call, std::move(detail)});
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

std::optional<std::int32_t> CallLog::scripted_code(Call call) {
  std::lock_guard lock(mutex_);
  auto& queue = codes_[call];
  if (queue.empty()) return std::nullopt;
  const std::int32_t code = queue.front();
  queue.pop_front();
  return code;
}

void CallLog::fail(Call call, std::size_t times, std::size_t skip) {
  std::lock_guard lock(mutex_);
  failures_[call] += times;
  skips_[call] = skip;
}

void CallLog::fail_always(Call call) {
  std::lock_guard lock(mutex_);
  always_[call] = true;
}

void CallLog::clear_failures(Call call) {
  std::lock_guard lock(mutex_);
  always_[call] = false;
  failures_[call] = 0;
  skips_[call] = 0;
}

void CallLog::script_codes(Call call, std::vector<std::int32_t> codes) {
  std::lock_guard lock(mutex_);
  auto& queue = codes_[call];
  queue.insert(queue.end(), codes.begin(), codes.end());
}

std::vector<CallRecord> CallLog::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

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
  return static_cast<std::size_t>(std::count_if(
      records_.begin(), records_.end(), [call](const CallRecord& r) { return r.call == call; }));
}

void CallLog::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

}  // namespace vexa_os::emulated
