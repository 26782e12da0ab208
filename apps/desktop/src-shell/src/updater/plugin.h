#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "updater/http.h"
#include "updater/installer.h"
#include "updater/manifest.h"
#include "updater/minisign.h"
#include "updater/version.h"
#include "vexa/base/result.h"

// The update plug-in: the feed, the download with its signature check, and the install.
namespace vexaro::updater {

// The updater's plug-in settings in the application context.
struct PluginConfig {
  std::vector<std::string> endpoints;  // release documents, asked in this order
  std::string pubkey;                  // base64 of a minisign public-key file (152 characters)
  std::string install_mode;            // how the installer runs: "passive"
};

// What the feed and the download may take in.
struct TransferLimits {
  HttpLimits manifest{std::uint64_t{1} << 20, std::chrono::minutes(1)};
  // Room for a real installer several times over.
  HttpLimits installer{std::uint64_t{512} << 20, std::chrono::minutes(30)};
};

// What the install does around the installer's start.
struct InstallHooks {
  std::function<void()> before_exit;
  // Ends the process with the code; returns only when a test replaces it.
  std::function<void(int)> exit_process;
};

// Where an install stopped: before the before-exit hook ran (Prepare) or after it (Start).
enum class InstallStage { Prepare, Start };
struct InstallError {
  InstallStage stage;
  std::string text;
};

// Thread: any; after it is built its methods only read its settings, and the starter is
// thread-safe.
class UpdatePlugin {
 public:
  // Fails when an endpoint is neither HTTPS nor plain HTTP to a loopback address, the key is not
  // a minisign public key, or the install mode is unknown. `starter` must outlive the plug-in.
  [[nodiscard]] static vexa::Result<UpdatePlugin> build(const PluginConfig& config,
                                                        std::string_view current_version,
                                                        InstallHooks hooks,
                                                        InstallerStarter& starter,
                                                        TransferLimits limits = {});

  // The release the feed offers when it is newer than the running version; none when it is the
  // same or older. The first endpoint that answers a valid release document counts.
  [[nodiscard]] vexa::Result<std::optional<Release>> check(std::stop_token stop) const;
  // The installer, written as it arrives into a file of the starter, sealed, and checked against
  // its signature, whose trusted comment names the signed file (minisign writes
  // "timestamp:<t>\tfile:<name>", and "\thashed" for a pre-hashed signature): that name must be
  // the file the release's address names (address_file_name) and carry the release's version
  // (names_version). An address that names no file is refused before the download. Nothing is
  // kept when anything fails.
  [[nodiscard]] vexa::Result<std::shared_ptr<PreparedInstaller>> download(
      const Release& release, std::stop_token stop) const;
  // Checks the installer as the download does, runs the before-exit hook, starts the installer and
  // ends the process with code 0. Returns only on failure (or when a test's exit returns).
  [[nodiscard]] std::expected<void, InstallError> install(const Release& release,
                                                          PreparedInstaller& installer) const;

 private:
  UpdatePlugin(const PluginConfig& config, Version current, minisign::PublicKey key,
               std::vector<std::string> install_args, InstallHooks hooks, InstallerStarter& starter,
               TransferLimits limits);

  std::vector<std::string> endpoints_;
  Version current_;
  minisign::PublicKey key_;
  std::vector<std::string> install_args_;
  InstallHooks hooks_;
  InstallerStarter* starter_;
  TransferLimits limits_;
};

}  // namespace vexaro::updater
