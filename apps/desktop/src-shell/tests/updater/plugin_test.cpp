#include "updater/plugin.h"

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/updater_fixture.h"

namespace vexaro::updater {
namespace {

constexpr std::uint64_t kInstallerLimit = std::uint64_t{16} << 20;
constexpr TransferLimits kLimits{.installer = {kInstallerLimit, std::chrono::minutes(1)}};

// A line "<name>: <n> kB" of /proc/self/status, in bytes.
std::uint64_t status_bytes(std::string_view name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(name) && line[name.size()] == ':')
      return std::stoull(line.substr(name.size() + 1)) * 1024;
  throw std::runtime_error("no " + std::string(name));
}

// The peak resident size starts again from the present one.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// What the downloads of the tests take, all through this machine's installer files.
class PluginDownload : public ::testing::Test {
 protected:
  Release release(std::string_view signature) const {
    return Release{"0.2.0", {}, "2026-12-01T10:00:00Z", server_.url("/Vexaro_0.2.0_x64-setup.exe"),
                   std::string(signature)};
  }
  vexa::Result<UpdatePlugin> plugin(InstallHooks hooks = {}) {
    return UpdatePlugin::build(
        PluginConfig{{server_.url("/desktop/latest.json")}, keys_.public_key_setting(), "passive"},
        "0.1.0", std::move(hooks), *starter_, kLimits);
  }
  // An install that must never start: its hooks note that they ran.
  InstallHooks noted_hooks(std::vector<std::string>& calls) {
    return InstallHooks{[&] { calls.emplace_back("hook"); }, [&](int) { calls.emplace_back("exit"); }};
  }

  testing::MinisignKeys keys_;
  testing::FeedServer server_;
  std::shared_ptr<InstallerStarter> starter_ = sealed_installer_starter();
};

// The process's resident memory grows by less than twice the installer limit during a download,
// whatever the server sends, and a refused installer leaves no file behind.
TEST_F(PluginDownload, MemoryStaysBelowTwiceTheInstallerLimit) {
  const std::string at_limit = testing::stream_bytes(kInstallerLimit);
  const std::string signature = keys_.sign(at_limit, testing::installer_name("0.2.0"));
  struct Row {
    std::string_view name;
    testing::FeedServer::Stream stream;
    bool accepted;
  };
  const Row rows[] = {
      {"no length, four times the limit", {4 * kInstallerLimit, std::nullopt, false}, false},
      {"announced four times the limit", {4 * kInstallerLimit, 4 * kInstallerLimit, false}, false},
      {"signed, at the limit", {kInstallerLimit, kInstallerLimit, false}, true},
      {"signed, at the limit, no length", {kInstallerLimit, std::nullopt, false}, true},
  };
  const auto built = plugin();
  ASSERT_TRUE(built) << built.error();
  const int files_before = testing::open_installer_files();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server_.serve("/Vexaro_0.2.0_x64-setup.exe", {200, "", "", row.stream});
    reset_peak();
    const std::uint64_t before = status_bytes("VmRSS");
    auto installer = built->download(release(signature), {});
    // Signed, since the peak can read below the size before: the kernel raises the peak only
    // when it is about to unmap pages, and there, as at the reset, takes the resident size from
    // per-CPU counts, which can lag the exact sum VmRSS reads by tens of pages a CPU. Pages the
    // process frees meanwhile (the feed server's buffers, say) can then go unseen by the peak.
    const std::int64_t growth =
        static_cast<std::int64_t>(status_bytes("VmHWM")) - static_cast<std::int64_t>(before);
    ASSERT_EQ(installer.has_value(), row.accepted) << (installer ? "" : installer.error());
    if (row.accepted) {
      EXPECT_EQ((*installer)->bytes().size(), kInstallerLimit);
    }
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    // ThreadSanitizer's shadow of each written byte and AddressSanitizer's quarantine of freed
    // buffers are resident too, so the bound holds there only for the program itself.
    EXPECT_LT(growth, std::int64_t{2 * kInstallerLimit});
    // The measure sees the installer, its file being resident memory: most of it, less what
    // the peak's lag and the pages freed meanwhile take off.
    if (row.accepted) {
      EXPECT_GE(growth, std::int64_t{kInstallerLimit / 2});
    }
#else
    (void)growth;
#endif
    EXPECT_EQ(testing::open_installer_files(), files_before + (row.accepted ? 1 : 0));
  }
  EXPECT_EQ(testing::open_installer_files(), files_before);
}

// An installer is taken for a version only when its signature's trusted comment names that
// version, in either of minisign's forms; a signed installer of another version is refused, at
// the download and again at the install.
TEST_F(PluginDownload, TheSignatureMustNameTheReleasesVersion) {
  const std::string installer = "MZ stand-in installer";
  server_.serve("/Vexaro_0.2.0_x64-setup.exe", {200, installer, ""});
  struct Row {
    std::string_view signed_as;
    bool legacy;
    std::optional<std::string_view> error;
  };
  const Row rows[] = {
      {"Vexaro_0.2.0_x64-setup.exe", false, std::nullopt},
      {"Vexaro_0.2.0_x64-setup.exe", true, std::nullopt},
      {"Vexaro_0.0.9_x64-setup.exe", false,
       "the installer's signature is for Vexaro_0.0.9_x64-setup.exe, not for version 0.2.0"},
      {"Vexaro_0.0.9_x64-setup.exe", true,
       "the installer's signature is for Vexaro_0.0.9_x64-setup.exe, not for version 0.2.0"},
      {"Vexaro_0.2.0-rc.1_x64-setup.exe", false,
       "the installer's signature is for Vexaro_0.2.0-rc.1_x64-setup.exe, not for version 0.2.0"},
  };
  std::vector<std::string> calls;
  const auto built = plugin(noted_hooks(calls));
  ASSERT_TRUE(built) << built.error();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.signed_as);
    const Release offered = release(keys_.sign(installer, row.signed_as, row.legacy));
    const auto downloaded = built->download(offered, {});
    if (!row.error) {
      ASSERT_TRUE(downloaded) << downloaded.error();
      EXPECT_EQ(testing::bytes_of((*downloaded)->bytes()), testing::bytes_of(installer));
      continue;
    }
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error(), *row.error);
    // The same check stands before the install.
    const auto sealed = starter_->prepare(testing::bytes_of(installer));
    ASSERT_TRUE(sealed);
    const auto installed = built->install(offered, **sealed);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().text, *row.error);
  }
  EXPECT_TRUE(calls.empty());
}

// An installer is taken only when the file its signature names is the file its address names
// (the last path segment, percent-decoded, without the query), and that name carries the
// release's version between separators. An address whose last segment is no plain file name is
// refused before anything is downloaded.
TEST_F(PluginDownload, TheSignedNameIsTheAddresssFileAndCarriesTheVersion) {
  const std::string installer = "MZ stand-in installer of 1.2.3";
  struct Row {
    std::string_view path;       // as the address has it
    std::string_view signed_as;  // the file minisign signed
    bool legacy;
    std::optional<std::string_view> error;  // {url}: the installer's address
  };
  const Row rows[] = {
      {"/Vexaro_1.2.3_x64-setup.exe", "Vexaro_1.2.3_x64-setup.exe", false, std::nullopt},
      {"/Vexaro_1.2.3_x64-setup.exe", "Vexaro_1.2.3_x64-setup.exe", true, std::nullopt},
      {"/Vexaro-1.2.3-setup.exe", "Vexaro-1.2.3-setup.exe", false, std::nullopt},
      {"/Vexaro-1.2.3.exe", "Vexaro-1.2.3.exe", true, std::nullopt},
      {"/Vexaro%201.2.3%20setup.exe", "Vexaro 1.2.3 setup.exe", false, std::nullopt},
      {"/releases/v1.2.3/Vexaro_1.2.3_x64-setup.exe?token=a%2Fb.exe", "Vexaro_1.2.3_x64-setup.exe",
       false, std::nullopt},
      // A pre-release of the version, or a longer version, is another version, even when the
      // address and the signature name the same file.
      {"/Vexaro_1.2.3-rc.1_x64-setup.exe", "Vexaro_1.2.3-rc.1_x64-setup.exe", false,
       "the installer's signature is for Vexaro_1.2.3-rc.1_x64-setup.exe, not for version 1.2.3"},
      {"/Vexaro-1.2.3-beta.exe", "Vexaro-1.2.3-beta.exe", true,
       "the installer's signature is for Vexaro-1.2.3-beta.exe, not for version 1.2.3"},
      {"/Vexaro_1.2.3+build.7_x64-setup.exe", "Vexaro_1.2.3+build.7_x64-setup.exe", false,
       "the installer's signature is for Vexaro_1.2.3+build.7_x64-setup.exe, not for version "
       "1.2.3"},
      {"/Vexaro_1.2.3.4_x64-setup.exe", "Vexaro_1.2.3.4_x64-setup.exe", false,
       "the installer's signature is for Vexaro_1.2.3.4_x64-setup.exe, not for version 1.2.3"},
      {"/Vexaro_1.2.3_x64-setup.exe", "Vexaro_1.2.3_x64-setup.exe.old", false,
       "the installer's signature is for Vexaro_1.2.3_x64-setup.exe.old, not for "
       "Vexaro_1.2.3_x64-setup.exe"},
      {"/Vexaro_1.2.3_x64-setup.exe", "Vexaro_1.2.3_aarch64.dmg", true,
       "the installer's signature is for Vexaro_1.2.3_aarch64.dmg, not for "
       "Vexaro_1.2.3_x64-setup.exe"},
      {"/Vexaro_1.2.3_x64-setup.exe", "Vexaro_0.0.9_x64-setup.exe (rebuilt for 1.2.3).exe", false,
       "the installer's signature is for Vexaro_0.0.9_x64-setup.exe (rebuilt for 1.2.3).exe, not "
       "for version 1.2.3"},
      {"/Vexaro_0.0.9_x64-setup.exe%20(rebuilt%20for%201.2.3).exe",
       "Vexaro_0.0.9_x64-setup.exe (rebuilt for 1.2.3).exe", false,
       "the installer's signature is for Vexaro_0.0.9_x64-setup.exe (rebuilt for 1.2.3).exe, not "
       "for version 1.2.3"},
      {"/Vexaro_1.2.3_x64-setup.exe", "vexaro_1.2.3_x64-setup.exe", false,
       "the installer's signature is for vexaro_1.2.3_x64-setup.exe, not for "
       "Vexaro_1.2.3_x64-setup.exe"},
      {"/Vexaro_1.2.3_x64-setup.exe/", "Vexaro_1.2.3_x64-setup.exe", false,
       "the installer's address does not end in a file name: {url}"},
      {"/a%2FVexaro_1.2.3_x64-setup.exe", "Vexaro_1.2.3_x64-setup.exe", false,
       "the installer's address does not end in a file name: {url}"},
      {"/a%5CVexaro_1.2.3_x64-setup.exe", "Vexaro_1.2.3_x64-setup.exe", false,
       "the installer's address does not end in a file name: {url}"},
      {"/Vexaro_1.2.3_x64-setup.exe%00.txt", "Vexaro_1.2.3_x64-setup.exe", false,
       "the installer's address does not end in a file name: {url}"},
      {"/Vexaro_1.2.3_x64-setup%zz.exe", "Vexaro_1.2.3_x64-setup%zz.exe", false,
       "the installer's address does not end in a file name: {url}"},
      {"/Vexaro_1.2.3_x64-setup.exe%2", "Vexaro_1.2.3_x64-setup.exe%2", false,
       "the installer's address does not end in a file name: {url}"},
      {"/Vexaro_1.2.3_x64-setup.exe%", "Vexaro_1.2.3_x64-setup.exe%", false,
       "the installer's address does not end in a file name: {url}"},
      {"/%2E%2E", "Vexaro_1.2.3_x64-setup.exe", false,
       "the installer's address does not end in a file name: {url}"},
  };
  std::vector<std::string> calls;
  const auto built = plugin(noted_hooks(calls));
  ASSERT_TRUE(built) << built.error();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    // The server matches the decoded path without its query.
    std::string served(row.path.substr(0, row.path.find('?')));
    for (size_t at = served.find("%20"); at != std::string::npos; at = served.find("%20"))
      served.replace(at, 3, " ");
    server_.serve(served, {200, installer, ""});
    const std::string url = server_.url(row.path);
    const Release offered{"1.2.3", {}, "2026-12-01T10:00:00Z", url,
                          keys_.sign(installer, row.signed_as, row.legacy)};
    const auto downloaded = built->download(offered, {});
    if (!row.error) {
      EXPECT_TRUE(downloaded) << downloaded.error();
      if (downloaded) {
        EXPECT_EQ(testing::bytes_of((*downloaded)->bytes()), testing::bytes_of(installer));
      }
      continue;
    }
    const std::string error = fmt::format(fmt::runtime(*row.error), fmt::arg("url", url));
    EXPECT_EQ(downloaded ? std::string("accepted") : downloaded.error(), error);
    // The same check stands before the install.
    const auto sealed = starter_->prepare(testing::bytes_of(installer));
    ASSERT_TRUE(sealed);
    const auto installed = built->install(offered, **sealed);
    EXPECT_EQ(installed ? std::string("installed") : installed.error().text, error);
  }
  EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace vexaro::updater
