/*
 * Ties the updater's stages together. build turns a configuration into an UpdatePlugin. check asks
 * each endpoint in turn for a release document. download fetches the installer and checks its
 * signature. install hands the installer to the InstallerStarter and ends the process. The key,
 * current version and install arguments fixed by build are used by every later call.
 */
#include "updater_plugin.h"

#include <utility>

#include "updater_http.h"

namespace vexaro::updater {
namespace {

constexpr std::string_view kManifestType = "application/json";
constexpr std::string_view kInstallerType = "application/octet-stream";

bool success_status(long status) { return status >= 200 && status <= 299; }

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

vexa::Result<UpdatePlugin> UpdatePlugin::build(const PluginConfig& config,
                                               std::string_view current_version,
                                               InstallHooks hooks, InstallerStarter& starter) {
  // Every endpoint is checked up front, so one bad address fails the build instead of a later
  // check.
  if (config.endpoints.empty()) return vexa::fail("the updater has no endpoint");
  for (const std::string& endpoint : config.endpoints)
    if (auto allowed = check_address(endpoint); !allowed) return std::unexpected(allowed.error());
  auto current = Version::parse(current_version);
  if (!current) return std::unexpected(current.error());
  auto key = minisign::PublicKey::from_base64_file(config.pubkey);
  if (!key) return std::unexpected(key.error());
  // The installer runs with a progress window and asks nothing.
  if (config.install_mode != "passive")
    return vexa::fail("unknown install mode \"{}\"", config.install_mode);
  // "/passive" is the only argument the installer gets, matching the only mode build accepts.
  return UpdatePlugin(config, *current, *key, {"/passive"}, std::move(hooks), starter);
}

UpdatePlugin::UpdatePlugin(const PluginConfig& config, Version current, minisign::PublicKey key,
                           std::vector<std::string> install_args, InstallHooks hooks,
                           InstallerStarter& starter)
    : endpoints_(config.endpoints),
      current_(std::move(current)),
      key_(key),
      install_args_(std::move(install_args)),
      hooks_(std::move(hooks)),
      starter_(&starter) {}

vexa::Result<std::optional<Release>> UpdatePlugin::check(std::stop_token stop) const {
  // Holds only the most recent endpoint's error; if no endpoint answers usefully, that error is
  // the one reported.
  std::string last_error;
  for (const std::string& endpoint : endpoints_) {
    auto response = http_get(endpoint, kManifestType, stop);
    if (!response) {
      last_error = std::move(response.error());
      continue;
    }
    if (!success_status(response->status)) {
      last_error = fmt::format("Release document request failed with status: {}", response->status);
      continue;
    }
    auto release = parse_manifest(as_text(response->body));
    if (!release) {
      last_error = std::move(release.error());
      continue;
    }
    // parse_manifest has checked the version's form.
    if (*Version::parse(release->version) <= current_) return std::optional<Release>();
    // The installer's URL is checked only once the release is known to be newer; a bad URL fails
    // the whole check instead of moving on to the next endpoint.
    if (auto allowed = check_address(release->url); !allowed)
      return std::unexpected(allowed.error());
    return std::optional<Release>(std::move(*release));
  }
  return vexa::fail_text(std::move(last_error));
}

vexa::Result<std::vector<std::uint8_t>> UpdatePlugin::download(const Release& release,
                                                               std::stop_token stop) const {
  auto response = http_get(release.url, kInstallerType, stop);
  if (!response) return std::unexpected(response.error());
  if (!success_status(response->status))
    return vexa::fail("Download request failed with status: {}", response->status);
  if (auto valid = minisign::verify(key_, release.signature, response->body); !valid)
    return std::unexpected(valid.error());
  return std::move(response->body);
}

std::expected<void, InstallError> UpdatePlugin::install(
    const Release& release, std::span<const std::uint8_t> installer) const {
  auto prepared = starter_->prepare(installer);
  if (!prepared) return std::unexpected(InstallError{InstallStage::Prepare, prepared.error()});
  // What runs is what was checked: the sealed copy's signature is checked once more.
  if (auto valid = minisign::verify(key_, release.signature, (*prepared)->bytes()); !valid)
    return std::unexpected(InstallError{InstallStage::Prepare, valid.error()});
  // before_exit runs only after the installer is prepared and its copy verified, just before
  // start; if start then fails, it has still run.
  hooks_.before_exit();
  if (auto started = (*prepared)->start(install_args_); !started)
    return std::unexpected(InstallError{InstallStage::Start, started.error()});
  // Reached only when start succeeded; the return below matters only if exit_process returns.
  hooks_.exit_process(0);
  return {};
}

}  // namespace vexaro::updater
