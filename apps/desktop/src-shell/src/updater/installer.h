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

// An installer as it is written, before it is sealed. Dropping it unsealed drops what it holds.
// Thread: thread-compatible.
class InstallerFile {
 public:
  virtual ~InstallerFile() = default;
  // Adds bytes at the end; more than the file's capacity fails.
  virtual vexa::Status append(std::span<const std::uint8_t> bytes) = 0;
  // Ends the writing: from then on the bytes cannot change. Fails for an empty file.
  [[nodiscard]] virtual vexa::Result<std::unique_ptr<PreparedInstaller>> seal() = 0;
};

// Thread: any.
class InstallerStarter {
 public:
  virtual ~InstallerStarter() = default;
  // An empty installer file for at most `capacity` bytes.
  [[nodiscard]] virtual vexa::Result<std::unique_ptr<InstallerFile>> create(
      std::uint64_t capacity) = 0;
  // The sealed installer made of `installer`.
  [[nodiscard]] vexa::Result<std::unique_ptr<PreparedInstaller>> prepare(
      std::span<const std::uint8_t> installer);
};

// This machine's starter: the bytes are written once, into an anonymous memory file that is then
// sealed against every change, and the installer is started from that file's descriptor, so there
// is no path that another process could swap; it runs in a session of its own and outlives the
// program. The file's bytes count in the process's resident memory as they are written.
[[nodiscard]] std::shared_ptr<InstallerStarter> sealed_installer_starter();

}  // namespace vexaro::updater
