#include "updater/plugin.h"

#include <utility>

#include "updater/http.h"

namespace vexaro::updater {
namespace {

constexpr std::string_view kManifestType = "application/json";
constexpr std::string_view kInstallerType = "application/octet-stream";

bool success_status(long status) { return status >= 200 && status <= 299; }

// The download writes straight into the installer file, the one copy the program holds.
class InstallerBody final : public HttpBody {
 public:
  explicit InstallerBody(InstallerFile& file) : file_(file) {}
  vexa::Status append(std::span<const std::uint8_t> bytes) override { return file_.append(bytes); }

 private:
  InstallerFile& file_;
};

vexa::Result<std::string> installer_file_name(const Release& release) {
  auto name = address_file_name(release.url);
  if (!name) return vexa::fail("the installer's address does not end in a file name: {}", release.url);
  return std::move(*name);
}

// The installer's signature checks against the update key, and its trusted comment, which the
// key signs too, names the file that was signed: the very file the release's address names, with
// the release's version in its name. So neither a signed installer of another version (older, or
// a pre-release of this one) nor a file other than the one the address names passes for this
// release. Which platform that file is for rests on the release document, which is not signed:
// only its entry for this platform is read, and nothing here looks into the installer's bytes.
vexa::Status check_installer(const minisign::PublicKey& key, const Release& release,
                             std::span<const std::uint8_t> installer) {
  const auto named = installer_file_name(release);
  if (!named) return std::unexpected(named.error());
  const auto comment = minisign::verify(key, release.signature, installer);
  if (!comment) return std::unexpected(comment.error());
  const auto file = minisign::signed_file_name(*comment);
  if (!file) return vexa::fail("the installer's signature names no file");
  if (!names_version(*file, release.version))
    return vexa::fail("the installer's signature is for {}, not for version {}", *file,
                      release.version);
  if (*file != *named)
    return vexa::fail("the installer's signature is for {}, not for {}", *file, *named);
  return {};
}

}  // namespace

vexa::Result<UpdatePlugin> UpdatePlugin::build(const PluginConfig& config,
                                               std::string_view current_version,
                                               InstallHooks hooks, InstallerStarter& starter,
                                               TransferLimits limits) {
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
  return UpdatePlugin(config, *current, *key, {"/passive"}, std::move(hooks), starter, limits);
}

UpdatePlugin::UpdatePlugin(const PluginConfig& config, Version current, minisign::PublicKey key,
                           std::vector<std::string> install_args, InstallHooks hooks,
                           InstallerStarter& starter, TransferLimits limits)
    : endpoints_(config.endpoints),
      current_(std::move(current)),
      key_(key),
      install_args_(std::move(install_args)),
      hooks_(std::move(hooks)),
      starter_(&starter),
      limits_(limits) {}

vexa::Result<std::optional<Release>> UpdatePlugin::check(std::stop_token stop) const {
  std::string last_error;
  for (const std::string& endpoint : endpoints_) {
    TextBody document;
    auto status = http_get(endpoint, kManifestType, limits_.manifest, document, stop);
    if (!status) {
      last_error = std::move(status.error());
      continue;
    }
    if (!success_status(*status)) {
      last_error = fmt::format("Release document request failed with status: {}", *status);
      continue;
    }
    auto release = parse_manifest(document.text);
    if (!release) {
      last_error = std::move(release.error());
      continue;
    }
    // parse_manifest has checked the version's form.
    if (*Version::parse(release->version) <= current_) return std::optional<Release>();
    if (auto allowed = check_address(release->url); !allowed)
      return std::unexpected(allowed.error());
    return std::optional<Release>(std::move(*release));
  }
  return vexa::fail_text(std::move(last_error));
}

vexa::Result<std::shared_ptr<PreparedInstaller>> UpdatePlugin::download(
    const Release& release, std::stop_token stop) const {
  // An address that names no file could never pass: nothing is downloaded.
  if (auto named = installer_file_name(release); !named) return std::unexpected(named.error());
  auto file = starter_->create(limits_.installer.max_body);
  if (!file) return std::unexpected(file.error());
  InstallerBody body(**file);
  auto status = http_get(release.url, kInstallerType, limits_.installer, body, stop);
  if (!status) return std::unexpected(status.error());
  if (!success_status(*status))
    return vexa::fail("Download request failed with status: {}", *status);
  auto installer = (*file)->seal();
  if (!installer) return std::unexpected(installer.error());
  if (auto valid = check_installer(key_, release, (*installer)->bytes()); !valid)
    return std::unexpected(valid.error());
  return std::shared_ptr<PreparedInstaller>(std::move(*installer));
}

std::expected<void, InstallError> UpdatePlugin::install(const Release& release,
                                                        PreparedInstaller& installer) const {
  // What runs is what was checked: the kept copy is checked once more.
  if (auto valid = check_installer(key_, release, installer.bytes()); !valid)
    return std::unexpected(InstallError{InstallStage::Prepare, valid.error()});
  hooks_.before_exit();
  if (auto started = installer.start(install_args_); !started)
    return std::unexpected(InstallError{InstallStage::Start, started.error()});
  hooks_.exit_process(0);
  return {};
}

}  // namespace vexaro::updater
