#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "updater/installer.h"
#include "updater/manifest.h"

// The updater's long-lived state.
namespace vexaro {

// A downloaded and verified update, ready to install.
struct DownloadedUpdate {
  updater::Release update;
  // The verified installer, sealed; shared so that a copy taken under the lock costs nothing.
  std::shared_ptr<updater::PreparedInstaller> installer;
};

// Thread: any.
struct Updates {
  std::mutex mutex;
  std::optional<DownloadedUpdate> ready;
};

}  // namespace vexaro
