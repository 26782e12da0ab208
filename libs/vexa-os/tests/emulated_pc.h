#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "vexa/base/clock.h"
#include "vexa_os/emulated/machine.h"

namespace vexa_os::testing {

// A fresh folder that is removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vexa-os-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The standard emulated PC on virtual time, with its LocalAppData in a fresh folder.
struct EmulatedPc {
  EmulatedPc() {
    machine.process().set_environment("LOCALAPPDATA", (dir.path() / "local").string());
    machine.process().set_environment("VEXA_VDA_RENDER", std::nullopt);
  }

  [[nodiscard]] std::filesystem::path marker() const {
    return dir.path() / "local" / "Vexaro" / "resolucion-cambiada";
  }

  vexa::ManualClock clock;
  TempDir dir;
  emulated::Machine machine{dir.path() / "state", clock};
};

}  // namespace vexa_os::testing
