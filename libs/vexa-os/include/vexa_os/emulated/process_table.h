#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vexa/base/process.h"

namespace vexa_os::emulated {

struct RunningProcess {
  std::string image;  // "vrserver.exe"
  std::uint32_t pid = 0;
  std::string cwd;      // empty: not recorded
  bool window = false;  // started with a window of its own
  friend bool operator==(const RunningProcess&, const RunningProcess&) = default;
};

struct FirewallRule {
  std::string name;
  std::string dir;
  std::string program;
  std::string action;
  friend bool operator==(const FirewallRule&, const FirewallRule&) = default;
};

// Thread: any (internally locked, and locked against the machine's other processes).
// The processes, firewall rules and shell starts of the emulated PC, kept in "processes.json" in
// the machine's state folder so that every process of the machine, elevated ones included, sees
// one table. The Windows tools that read and change it (tasklist, taskkill, netsh, cmd's
// "start") answer here with the texts and exit codes the real tools give. Steam is part of the
// PC: opening "steam://rungameid/250820" starts steam.exe and SteamVR's vrmonitor.exe and
// vrserver.exe unless they run.
class ProcessTable {
 public:
  explicit ProcessTable(std::filesystem::path state_dir);

  // Adds a process and gives its new process id.
  std::uint32_t start(std::string image, std::string cwd = {}, bool window = false);
  // Ends every process of that image (ASCII case ignored); how many ended.
  std::size_t end(std::string_view image);
  [[nodiscard]] std::vector<RunningProcess> processes() const;
  [[nodiscard]] std::vector<FirewallRule> rules() const;
  void add_rule(FirewallRule rule);
  // Every target given to "start", in order.
  [[nodiscard]] std::vector<std::string> opened() const;

  // A Windows tool by its name ("tasklist", "taskkill.exe", "netsh", "cmd"); none for any other
  // name. `elevated`: run with administrator rights.
  [[nodiscard]] std::optional<vexa::process::Output> run_tool(std::string_view program,
                                                              std::span<const std::string> args,
                                                              bool elevated);
  // A batch file run by cmd: each line is one tool run; the exit code is the last one's.
  [[nodiscard]] vexa::process::Output run_batch(std::string_view text, bool elevated);

 private:
  struct Data;
  template <class F>
  auto locked(F&& body) const;

  std::filesystem::path file_;
  std::filesystem::path lock_file_;
  mutable std::mutex mutex_;
};

// Thread: any.
// The programs of the emulated PC as a child-process runner: the Windows tools above, curl.exe
// as this machine's curl, tar.exe as bsdtar (which, like Windows' tar, reads zip), and any
// existing ".exe" file as a process of the table. Other names cannot be found.
class WindowsPrograms final : public vexa::process::Runner {
 public:
  // Both are borrowed and must outlive this object.
  WindowsPrograms(ProcessTable& table, vexa::process::Runner& real);

  [[nodiscard]] vexa::Result<std::unique_ptr<vexa::process::Child>> spawn(
      std::string_view program, std::span<const std::string> args,
      const vexa::process::Options& options) override;
  [[nodiscard]] vexa::Result<vexa::process::Output> run(
      std::string_view program, std::span<const std::string> args,
      const vexa::process::Options& options) override;

 private:
  ProcessTable& table_;
  vexa::process::Runner& real_;
};

}  // namespace vexa_os::emulated
