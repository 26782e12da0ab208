#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace vexa_os::facade {

// A Win32 error code as GetLastError gives it.
struct Win32Error {
  std::uint32_t code = 0;
  friend bool operator==(const Win32Error&, const Win32Error&) = default;
};
template <class T>
using Win32Result = std::expected<T, Win32Error>;

inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorCancelled = 1223;

// SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI.
inline constexpr std::uint32_t kSeeMaskElevatedRun = 0x540;
inline constexpr std::int32_t kSwHide = 0;
inline constexpr std::uint32_t kWaitObject0 = 0;
inline constexpr std::uint32_t kInfinite = 0xFFFFFFFF;

// SHELLEXECUTEINFOW: the fields the program sets; every other field is 0.
struct ShellExecuteInfo {
  std::uint32_t cb_size = 112;
  std::uint32_t mask = 0;
  std::u16string verb;
  std::u16string file;
  std::u16string parameters;
  std::optional<std::u16string> directory;  // none: the started process inherits the default
  std::int32_t show = kSwHide;
};

// A process handle; dropping it is CloseHandle, whose failure is ignored.
class ProcessHandle {
 public:
  virtual ~ProcessHandle() = default;
  // WaitForSingleObject: WAIT_OBJECT_0 when the process ended, else what Windows answered.
  [[nodiscard]] virtual std::uint32_t wait(std::uint32_t milliseconds) = 0;
  // GetExitCodeProcess; none when the call failed.
  [[nodiscard]] virtual std::optional<std::uint32_t> exit_code() = 0;
};

// Thread: any.
// ShellExecuteExW and the process calls that follow it.
class ElevationApi {
 public:
  virtual ~ElevationApi() = default;
  // On success, hProcess; null when Windows gave NULL or INVALID_HANDLE_VALUE. On failure, the
  // code GetLastError gave.
  [[nodiscard]] virtual Win32Result<std::unique_ptr<ProcessHandle>> shell_execute_ex(
      const ShellExecuteInfo& info) = 0;
  // FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM) for an HRESULT; none when it has no message.
  [[nodiscard]] virtual std::optional<std::string> system_message(std::uint32_t hresult) = 0;
};

// HRESULT_FROM_WIN32 for a positive code: (code & 0xFFFF) | 0x80070000.
[[nodiscard]] constexpr std::uint32_t hresult_from_win32(std::uint32_t code) {
  return (code & 0xFFFF) | 0x80070000;
}

}  // namespace vexa_os::facade
