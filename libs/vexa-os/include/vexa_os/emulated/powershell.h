#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vexa_os/facade/driver_setup.h"

namespace vexa_os::emulated {

// Thread: any (internally locked).
// powershell.exe as the driver setup starts it. It runs nothing: it reads its arguments, fails
// as PowerShell does when the -File script does not exist, and otherwise answers what the test
// scripted for that script name, else a clean exit. Every run is kept.
class PowerShell {
 public:
  struct Outcome {
    std::uint32_t exit_code = 0;
    std::string out;
    std::string err;
  };

  // The next run of the script with this file name ("install.ps1") answers `outcome`.
  void script(std::string file_name, Outcome outcome);
  // The arguments of every run so far, program name first.
  [[nodiscard]] std::vector<std::vector<std::string>> runs() const;

  [[nodiscard]] facade::ConsoleRun run(std::vector<std::string> args);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<Outcome>> scripted_;
  std::vector<std::vector<std::string>> runs_;
};

}  // namespace vexa_os::emulated
