#pragma once

#include <filesystem>

#include "vexa/base/clock.h"
#include "vexa/base/temp_dir.h"
#include "vexa_os/emulated/machine.h"

namespace vexa_os::testing {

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
  vexa::testing::TempDir dir{"vexa-os"};
  emulated::Machine machine{dir.path() / "state", clock};
};

}  // namespace vexa_os::testing
