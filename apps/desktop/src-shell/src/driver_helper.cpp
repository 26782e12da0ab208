#include "driver_helper.h"

#include <fstream>

#include <fmt/format.h>

#include "vexa/base/env.h"

namespace vexaro {

int driver_setup_main(const std::vector<std::string>& args) {
  if (args.size() < 2) return 2;
  const std::string& command = args[0];
  const std::filesystem::path log_file =
      args.size() >= 3 ? std::filesystem::path(args[2])
                       : vexa::env::temp_dir() / "vexaro-display-driver.log";
  std::string error;
  if (command == "install" || command == "uninstall") {
    error = "la instalación del controlador aún no está disponible en esta compilación";
  } else {
    error = fmt::format("no sé hacer {}", command);
  }
  std::ofstream(log_file, std::ios::app) << fmt::format("{}: {}\n", command, error);
  return 1;
}

}  // namespace vexaro
