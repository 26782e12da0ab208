/*
 * Tests the sealed installer starter and the update plugin's install path on this machine. prepare
 * copies given bytes into a memory file, while create gives a capped file that append fills and
 * seal closes. Either way the result offers bytes() and start(args). Each script installer writes
 * one line to a pipe the test reads, which shows the arguments it got and whether the hook's
 * marker file existed when it ran. The plugin tests check three things: the hook runs before the
 * start, the exit callback gets 0 only after a good start, and build refuses settings it cannot
 * use.
 */
#include "updater/installer.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/updater_fixture.h"
#include "updater/plugin.h"
#include "vexa/base/temp_dir.h"

namespace vexaro::updater {
namespace {

using testing::bytes_of;

// A pipe whose write end the started installer inherits; reading it to the end waits for the
// installer to finish writing (or for the start to fail, which closes it too).
class OutputPipe {
 public:
  // Only the read end is made close-on-exec, so a started installer inherits the write end and can
  // write to the descriptor number written into its script.
  OutputPipe() {
    int ends[2];
    if (::pipe(ends) != 0) throw std::runtime_error("pipe");
    read_ = ends[0];
    write_ = ends[1];
    ::fcntl(read_, F_SETFD, FD_CLOEXEC);
  }
  ~OutputPipe() {
    ::close(read_);
    close_write();
  }
  [[nodiscard]] int write_fd() const { return write_; }
  // This process's own write end is closed first, because read returns 0 only once every writer
  // has closed; with it still open the loop would block for ever. The loop ends when the installer
  // exits, when a failed start drops its copy, or on a read error.
  std::string read_all() {
    close_write();
    std::string out;
    char buffer[256];
    ssize_t got;
    while ((got = ::read(read_, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(got));
    return out;
  }

 private:
  // Setting write_ to -1 keeps the destructor from closing the descriptor a second time after
  // read_all has run.
  void close_write() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
  }
  int read_ = -1;
  int write_ = -1;
};

// A shell-script installer that reports its arguments, and whether `marker` exists, on `fd`.
std::string reporting_installer(int fd, const std::filesystem::path& marker) {
  // fmt fills in the marker path and the descriptor number. The script prints "before-hook" or
  // "after-hook" and then its arguments joined by spaces, e.g. "before-hook /passive".
  return fmt::format(
      "#!/bin/sh\nif [ -e '{}' ]; then seen=after-hook; else seen=before-hook; fi\n"
      "printf '%s %s\\n' \"$seen\" \"$*\" >&{}\n",
      marker.string(), fd);
}

TEST(SealedInstaller, RunsExactlyTheGivenBytesWithTheArguments) {
  vexa::testing::TempDir dir{"vexaro-updater"};
  OutputPipe output;
  const std::string script = reporting_installer(output.write_fd(), dir.path() / "marker");
  auto prepared = sealed_installer_starter()->prepare(bytes_of(script));
  ASSERT_TRUE(prepared) << prepared.error();
  // The prepared copy reads back byte for byte as the script that was given.
  EXPECT_EQ(std::string((*prepared)->bytes().begin(), (*prepared)->bytes().end()), script);

  const std::vector<std::string> args{"/passive"};
  ASSERT_TRUE((*prepared)->start(args));
  // No hook runs in this test, so the marker is absent.
  EXPECT_EQ(output.read_all(), "before-hook /passive\n");
}

TEST(SealedInstaller, NoProcessCanChangeTheSealedCopy) {
  auto prepared = sealed_installer_starter()->prepare(bytes_of("#!/bin/sh\nexit 0\n"));
  ASSERT_TRUE(prepared);
  int checked = 0;
  // Each open descriptor links to its target. The sealed copy shows as a memfd named
  // vexaro-installer, and exactly one must exist.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error).string();
    if (error || target.find("memfd:vexaro-installer") == std::string::npos) continue;
    // Reopening through /proc gives a new writable descriptor, yet the seals make a write fail
    // with EPERM and forbid resizing by truncate.
    const int writable = ::open(entry.path().c_str(), O_WRONLY);
    ASSERT_GE(writable, 0);
    EXPECT_EQ(::write(writable, "x", 1), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_NE(::ftruncate(writable, 1), 0);
    ::close(writable);
    ++checked;
  }
  EXPECT_EQ(checked, 1);
}

TEST(SealedInstaller, WritingStopsAtTheCapacityAndADroppedFileLeavesNothing) {
  const int before = testing::open_installer_files();
  auto file = sealed_installer_starter()->create(8);
  ASSERT_TRUE(file) << file.error();
  // 5 of the 8 bytes fit. The next 4 would make 9, so that append is refused.
  EXPECT_TRUE((*file)->append(bytes_of("12345")));
  const auto over = (*file)->append(bytes_of("6789"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "the installer is over the limit of 8 bytes");
  // The unsealed file holds one installer file open until its object is dropped; resetting the
  // pointer closes it.
  EXPECT_EQ(testing::open_installer_files(), before + 1);
  file->reset();
  EXPECT_EQ(testing::open_installer_files(), before);
}

TEST(SealedInstaller, TheSealedInstallerHoldsWhatWasWritten) {
  auto file = sealed_installer_starter()->create(1 << 20);
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->append(bytes_of("#!/bin/sh\n")));
  ASSERT_TRUE((*file)->append(bytes_of("exit 0\n")));
  auto sealed = (*file)->seal();
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(bytes_of((*sealed)->bytes()), bytes_of("#!/bin/sh\nexit 0\n"));
  // Once sealed, the file takes no more bytes.
  EXPECT_FALSE((*file)->append(bytes_of("x")));
}

TEST(SealedInstaller, BytesThatAreNoProgramFailToStart) {
  auto prepared = sealed_installer_starter()->prepare(bytes_of("not a program\n"));
  ASSERT_TRUE(prepared);
  const auto started = (*prepared)->start(std::vector<std::string>{"/passive"});
  ASSERT_FALSE(started);
  // Text without an interpreter line cannot be executed, and the error carries the system's text
  // for that failure.
  EXPECT_EQ(started.error(), "the installer could not be started: Exec format error");
}

TEST(SealedInstaller, AnEmptyInstallerIsRefused) {
  // Zero bytes are refused at prepare, before any start can be tried.
  const auto prepared = sealed_installer_starter()->prepare({});
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), "the installer file could not be prepared: it is empty");
}

// The whole install on this machine's starter: the hook runs before the installer starts, and
// the exit with code 0 comes after the start.
TEST(SealedInstaller, TheInstallStartsTheInstallerAfterTheHookAndThenExits) {
  vexa::testing::TempDir dir{"vexaro-updater"};
  const testing::MinisignKeys keys;
  OutputPipe output;
  const std::string script = reporting_installer(output.write_fd(), dir.path() / "marker");
  const auto starter = sealed_installer_starter();
  std::vector<std::string> calls;
  // Plain HTTP to a loopback address passes the address check. The "passive" mode reaches the
  // script as the "/passive" argument.
  const auto plugin = UpdatePlugin::build(
      PluginConfig{{"http://127.0.0.1:9/desktop/latest.json"}, keys.public_key_setting(), "passive"},
      "0.1.0",
      InstallHooks{[&] {
                     calls.push_back("hook");
                     // The hook creates the marker, so the script reports "after-hook" only if it
                     // started after this ran.
                     testing::write_file(dir.path() / "marker", "");
                   },
                   [&](int code) { calls.push_back(fmt::format("exit({})", code)); }},
      *starter);
  ASSERT_TRUE(plugin) << plugin.error();
  const Release release{"0.2.0", {}, "2026-12-01T10:00:00Z", "http://127.0.0.1:9/Vexaro_0.2.0_x64-setup.exe",
                        keys.sign(script, testing::installer_name("0.2.0"))};

  // The signature covers these same script bytes under the installer name for the version, so
  // verification passes and install reaches the start.
  const auto installed = plugin->install(release, *starter->prepare(bytes_of(script)).value());
  ASSERT_TRUE(installed) << installed.error().text;
  EXPECT_EQ(output.read_all(), "after-hook /passive\n");
  EXPECT_EQ(calls, (std::vector<std::string>{"hook", "exit(0)"}));
}

TEST(SealedInstaller, AFailedStartComesAfterTheHookAndDoesNotExit) {
  const testing::MinisignKeys keys;
  const auto starter = sealed_installer_starter();
  std::vector<std::string> calls;
  const auto plugin = UpdatePlugin::build(
      PluginConfig{{"https://updates.vexaro.invalid/desktop/latest.json"}, keys.public_key_setting(),
                   "passive"},
      "0.1.0",
      InstallHooks{[&] { calls.push_back("hook"); },
                   [&](int code) { calls.push_back(fmt::format("exit({})", code)); }},
      *starter);
  ASSERT_TRUE(plugin);
  const std::string bytes = "not a program\n";
  const auto installed = plugin->install(Release{"0.2.0", {}, "d", "https://h/Vexaro_0.2.0_x64-setup.exe", keys.sign(bytes, testing::installer_name("0.2.0"))},
                                         *starter->prepare(bytes_of(bytes)).value());
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().stage, InstallStage::Start);
  EXPECT_EQ(installed.error().text, "the installer could not be started: Exec format error");
  // The hook ran but the exit callback did not, because the start failed; the error is tagged with
  // the Start stage.
  EXPECT_EQ(calls, (std::vector<std::string>{"hook"}));
}

TEST(UpdatePluginBuild, RefusesWhatItCannotWorkWith) {
  const testing::MinisignKeys keys;
  const auto starter = sealed_installer_starter();
  const std::string key = keys.public_key_setting();
  struct Row {
    PluginConfig config;
    std::string_view error;
  };
  const Row rows[] = {
      {{{}, key, "passive"}, "the updater has no endpoint"},
      {{{"http://updates.vexaro.invalid/desktop/latest.json"}, key, "passive"},
       "the update address must use HTTPS: http://updates.vexaro.invalid/desktop/latest.json"},
      {{{"https://updates.vexaro.invalid/desktop/latest.json"}, "AAAA", "passive"},
       "the update public key is not a minisign public key"},
      {{{"https://updates.vexaro.invalid/desktop/latest.json"}, key, "quiet"},
       "unknown install mode \"quiet\""},
  };
  // The rows are, in order: no endpoint, plain HTTP away from loopback, a key that is not
  // minisign, and an unknown install mode. Each fails with its own text.
  for (const Row& row : rows) {
    const auto built = UpdatePlugin::build(row.config, "0.1.0", {}, *starter);
    ASSERT_FALSE(built) << row.error;
    EXPECT_EQ(built.error(), row.error);
  }
}

}  // namespace
}  // namespace vexaro::updater
