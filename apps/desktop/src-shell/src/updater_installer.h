#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "vexa/base/result.h"

// How this platform runs a downloaded installer.
namespace vexaro::updater {

// An installer held where no other process can change it, ready to start.
// Thread: thread-compatible.
class PreparedInstaller {
 public:
  virtual ~PreparedInstaller() = default;
  // Exactly the bytes that start() runs.
  [[nodiscard]] virtual std::span<const std::uint8_t> bytes() const = 0;
  // Starts the installer as a process of its own with `args`. Success means it runs.
  virtual vexa::Status start(std::span<const std::string> args) = 0;
};

// Thread: any.
class InstallerStarter {
 public:
  virtual ~InstallerStarter() = default;
  [[nodiscard]] virtual vexa::Result<std::unique_ptr<PreparedInstaller>> prepare(
      std::span<const std::uint8_t> installer) = 0;
};

// This machine's starter: the bytes go into an anonymous memory file sealed against every
// change, and the installer is started from that file's descriptor, so there is no path that
// another process could swap; it runs in a session of its own and outlives the program.
[[nodiscard]] std::shared_ptr<InstallerStarter> sealed_installer_starter();

}  // namespace vexaro::updater
