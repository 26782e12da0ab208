#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vexa_os/emulated/call_log.h"
#include "vexa_os/emulated/process_table.h"
#include "vexa_os/facade/elevation.h"

namespace vexa_os::emulated {

// How the user answers the administrator prompt.
enum class ElevationPolicy {
  Accept,           // yes (or prompts switched off for an administrator): the file runs
  Decline,          // no: ShellExecuteExW fails with ERROR_CANCELLED
  NoProcessHandle,  // the start succeeds but Windows hands back no process handle
};

// Thread: any (internally locked).
// ShellExecuteExW with "runas": the file really starts, as a child process of this one with the
// parameters split by the Windows rules and no standard streams, and the handle waits for it. A
// process that dies of a signal ends with the status Windows would report for that crash. A
// batch file (".bat", ".cmd") runs as cmd runs it, each line a Windows tool of the machine's
// process table with administrator rights.
class Elevation final : public facade::ElevationApi {
 public:
  // Both are borrowed and must outlive this object.
  Elevation(CallLog& calls, ProcessTable& processes);

  void set_policy(ElevationPolicy policy);

  // --- facade::ElevationApi ---
  [[nodiscard]] facade::Win32Result<std::unique_ptr<facade::ProcessHandle>> shell_execute_ex(
      const facade::ShellExecuteInfo& info) override;
  [[nodiscard]] std::optional<std::string> system_message(std::uint32_t hresult) override;

 private:
  CallLog& calls_;
  ProcessTable& processes_;
  mutable std::mutex mutex_;
  ElevationPolicy policy_ = ElevationPolicy::Accept;
};

}  // namespace vexa_os::emulated
