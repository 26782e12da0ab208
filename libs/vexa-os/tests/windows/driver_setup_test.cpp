/*
 * Tests driver_setup_main, the command-line entry that installs or uninstalls the display driver
 * package, on an emulated PC. Each test gets a fixture that points TMPDIR at a temp folder of its
 * own, writes a package folder with a dll, an INF, a catalog and two scripts, and restores TMPDIR
 * on teardown. The tests call the entry with argument vectors, then check the exit code, the lines
 * added to the log file given as third argument, the emulated device list, the recorded system
 * calls and the PowerShell runs. Failures are injected through the call recorder before main runs.
 */
#include "vexa_os/windows/driver_setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "emulated_pc.h"
#include "vexa/base/log.h"

namespace vexa_os::windows::driver_setup {
namespace {

using emulated::Call;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Minimal INF whose single device line uses a root-enumerated hardware id; it is written into the
// package as SudoVDA.inf.
constexpr std::string_view kInf =
    "[Version]\r\nSignature=\"$Windows NT$\"\r\nClass=Display\r\n"
    "ClassGuid={4d36e968-e325-11ce-bfc1-08002be10318}\r\n\r\n"
    "[Standard.NTamd64]\r\n%DeviceName%=SudoVDA_Install, Root\\SudoMaker\\SudoVDA\r\n";
// The emulated system's message for a missing file, expected at the end of the log lines in the
// missing-file and PowerShell-start tests.
constexpr std::string_view kNotFound = "El sistema no puede encontrar el archivo especificado.";

// Widens each byte to one char16_t on its own, so the result is correct only for ASCII text.
std::u16string utf8_u16(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

// A file that does not exist gives an empty vector because the stream fails on the first getline;
// tests rely on this to see that nothing was logged.
std::vector<std::string> lines(const std::filesystem::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A package folder, a log file and a temporary folder of their own, on the emulated PC.
class DriverSetup : public ::testing::Test {
 protected:
  // The old TMPDIR is saved before it is overridden so the destructor can restore or unset it; the
  // temp folder must exist because the setup makes its copy folders inside it.
  DriverSetup() {
    const char* old = ::getenv("TMPDIR");
    if (old != nullptr) old_tmpdir_ = old;
    std::filesystem::create_directories(temp());
    ::setenv("TMPDIR", temp().c_str(), 1);
    // The package folder name contains a blank, so any command line built from it needs quoting.
    std::filesystem::create_directories(package());
    write(package() / "SudoVDA.dll", "dll");
    write(package() / "SudoVDA.inf", kInf);
    write(package() / "sudovda.cat", "cat");
    // Both scripts hold only "exit 0"; tests that need another outcome script it through
    // devices().powershell() instead.
    write(package() / "install.ps1", "exit 0");
    write(package() / "uninstall.ps1", "exit 0");
  }
  // Restores the environment so the override does not leak into later tests in the same process.
  ~DriverSetup() override {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // Binary mode keeps the INF's CR LF line ends byte for byte.
  static void write(const std::filesystem::path& file, std::string_view text) {
    std::ofstream(file, std::ios::binary) << text;
  }
  [[nodiscard]] std::filesystem::path package() const { return pc_.dir.path() / "pkg dir"; }
  [[nodiscard]] std::filesystem::path temp() const { return pc_.dir.path() / "temp"; }
  [[nodiscard]] std::filesystem::path log() const { return pc_.dir.path() / "setup.log"; }
  emulated::DeviceInstallation& devices() { return pc_.machine.device_installation(); }

  // The vector is the argument list: command, package folder, log file.
  int main(std::vector<std::string> args) { return driver_setup_main(devices(), args); }
  int install() { return main({"install", package().string(), log().string()}); }

  // Counts matching ids across all emulated devices; tests use it to see that a second install
  // adds no second device.
  [[nodiscard]] std::size_t driver_devices() {
    std::size_t count = 0;
    for (const auto& device : devices().devices())
      for (const auto& id : device.hardware_ids) count += id == kHardwareId ? 1 : 0;
    return count;
  }
  // The copy folders the setup created.
  [[nodiscard]] std::vector<std::string> copies() {
    // The detail of every recorded CreateDirectory call in call order, failed attempts included,
    // which is why a refused first name shows up as two entries.
    return pc_.machine.calls().details(Call::CreateDirectory);
  }

  testing::EmulatedPc pc_;
  std::optional<std::string> old_tmpdir_;
};

// Fewer than three arguments give exit code 2, with no fallback log in the temp folder and no copy
// folder. An unknown command instead gives 1 and is logged.
TEST_F(DriverSetup, TooFewArgumentsDoNothing) {
  EXPECT_EQ(main({"install"}), 2);
  EXPECT_EQ(main({}), 2);
  EXPECT_FALSE(std::filesystem::exists(temp() / "vexaro-display-driver.log"));
  EXPECT_THAT(copies(), IsEmpty());
}

// Commands are case-sensitive. The line goes to the given log file when there is one, otherwise to
// vexaro-display-driver.log in TMPDIR. Extra arguments are ignored, and lines are appended rather
// than overwritten.
TEST_F(DriverSetup, AnUnknownCommandFailsAndLinesAccumulate) {
  EXPECT_EQ(main({"Install", package().string(), log().string()}), 1);
  EXPECT_EQ(main({"Install", package().string()}), 1);
  EXPECT_EQ(main({"quitar", package().string(), log().string(), "extra"}), 1);
  EXPECT_THAT(lines(log()),
              ElementsAre("Install: no sé hacer Install", "quitar: no sé hacer quitar"));
  EXPECT_THAT(lines(temp() / "vexaro-display-driver.log"),
              ElementsAre("Install: no sé hacer Install"));
}

// The second install finds the existing device: SetupDiCreateDeviceInfo runs once in all, but the
// driver update runs on each install.
TEST_F(DriverSetup, InstallCreatesTheDeviceOnceAndInstallsTheDriver) {
  ASSERT_FALSE(pc_.machine.sudovda().installed());
  EXPECT_EQ(install(), 0);
  EXPECT_TRUE(pc_.machine.sudovda().installed());
  EXPECT_EQ(driver_devices(), 1U);
  EXPECT_EQ(install(), 0);
  EXPECT_EQ(driver_devices(), 1U);
  EXPECT_EQ(pc_.machine.calls().count(Call::SetupDiCreateDeviceInfo), 1U);
  EXPECT_EQ(pc_.machine.calls().count(Call::UpdateDriverForPlugAndPlayDevices), 2U);
  EXPECT_THAT(lines(log()), ElementsAre("install: listo", "install: listo"));

  // The script ran from the package folder and got the copy folder, which is gone again.
  const auto runs = devices().powershell().runs();
  // One script run per install.
  ASSERT_EQ(runs.size(), 2U);
  const auto folders = copies();
  ASSERT_EQ(folders.size(), 2U);
  // The script runs by its full path in the package folder and gets the copy folder after -Pkg.
  // The -File path is element 6, which the uninstall test reads as well.
  EXPECT_THAT(runs[0], ElementsAre("powershell.exe", "-NoProfile", "-NonInteractive",
                                   "-ExecutionPolicy", "Bypass", "-File",
                                   (package() / "install.ps1").string(), "-Pkg", folders[0]));
  // Each copy folder is named with 16 hex digits directly under TMPDIR and is deleted again once
  // the install ends; the two installs pick different names.
  for (const std::string& folder : folders) {
    EXPECT_TRUE(std::regex_match(std::filesystem::path(folder).filename().string(),
                                 std::regex("vexaro-display-driver-[0-9a-f]{16}")))
        << folder;
    EXPECT_EQ(std::filesystem::path(folder).parent_path(), temp());
    EXPECT_FALSE(std::filesystem::exists(folder));
  }
  EXPECT_NE(folders[0], folders[1]);
}

TEST_F(DriverSetup, TheCopyFolderIsNeverOneThatAlreadyExists) {
  // The first name tried is taken: another one is made instead of reusing it.
  pc_.machine.calls().fail(Call::CreateDirectory);
  // Code 183 is what the emulated CreateDirectoryW returns for an existing entry, as the second
  // half checks. Failing the first attempt with it must make the setup choose a fresh name, giving
  // two recorded attempts.
  pc_.machine.calls().script_codes(Call::CreateDirectory, {183});
  EXPECT_EQ(install(), 0);
  const auto folders = copies();
  ASSERT_EQ(folders.size(), 2U);
  EXPECT_NE(folders[0], folders[1]);

  // The emulated CreateDirectoryW makes the folder private and refuses any existing entry.
  const auto made = temp() / "private";
  // This half checks the emulator itself: a new folder gets mode 0700, and a symlink at the target
  // path counts as existing, so no folder is made through it.
  ASSERT_TRUE(devices().create_private_directory(utf8_u16(made.string())));
  struct stat info {};
  ASSERT_EQ(::stat(made.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700U);
  std::filesystem::create_directory_symlink(temp(), temp() / "planted");
  EXPECT_EQ(
      devices().create_private_directory(utf8_u16((temp() / "planted").string())).error().code,
      183U);
}

// The copy folder was created and then removed again, the script never ran and the driver is not
// installed; the log line names the missing file and the system message.
TEST_F(DriverSetup, AMissingFileFailsAndLeavesNoCopy) {
  std::filesystem::remove(package() / "sudovda.cat");
  EXPECT_EQ(install(), 1);
  EXPECT_THAT(lines(log()), ElementsAre(fmt::format("install: sudovda.cat: {}", kNotFound)));
  ASSERT_EQ(copies().size(), 1U);
  EXPECT_FALSE(std::filesystem::exists(copies()[0]));
  EXPECT_THAT(devices().powershell().runs(), IsEmpty());
  EXPECT_FALSE(pc_.machine.sudovda().installed());
}

TEST_F(DriverSetup, AFailingInstallScriptStopsBeforeTheDevice) {
  // The scripted run exits with 1 and some output text. Setup logs that text and stops before any
  // device enumeration.
  devices().powershell().script("install.ps1", {1, "palabra\r\n", ""});
  EXPECT_EQ(install(), 1);
  EXPECT_THAT(lines(log()), ElementsAre("install: install.ps1: palabra "));
  EXPECT_EQ(driver_devices(), 0U);
  EXPECT_EQ(pc_.machine.calls().count(Call::SetupDiGetClassDevs), 0U);
}

TEST_F(DriverSetup, DeviceFailuresNameTheirStep) {
  struct Row {
    Call call;
    std::string line;
  };
  // Each step's failure gives exit 1 and its own log line. Some steps add a label before the
  // system message, and others log the message alone.
  const std::vector<Row> rows = {
      {Call::SetupDiGetClassDevs, "install: Acceso denegado."},
      {Call::SetupDiGetInfClass, "install: clase del .inf: Acceso denegado."},
      {Call::SetupDiCreateDeviceInfoList, "install: Acceso denegado."},
      {Call::SetupDiCreateDeviceInfo, "install: crear el dispositivo: Acceso denegado."},
      {Call::SetupDiSetDeviceRegistryProperty, "install: su id: Acceso denegado."},
      {Call::SetupDiCallClassInstaller, "install: registrarlo: Acceso denegado."},
      {Call::UpdateDriverForPlugAndPlayDevices, "install: instalar el driver: Acceso denegado."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    // The log is removed on every row so that only this row's line is compared.
    std::filesystem::remove(log());
    pc_.machine.calls().fail(row.call);
    EXPECT_EQ(install(), 1);
    EXPECT_THAT(lines(log()), ElementsAre(row.line));
    // The device stays registered when only the driver could not be installed on it.
    EXPECT_EQ(driver_devices(), row.call == Call::UpdateDriverForPlugAndPlayDevices ? 1U : 0U);
    EXPECT_FALSE(pc_.machine.sudovda().installed());
    // Every failure path still removes the copy folder made for that run.
    EXPECT_FALSE(std::filesystem::exists(copies().back()));
  }
}

TEST_F(DriverSetup, APowerShellThatDoesNotStartIsNamed) {
  pc_.machine.calls().fail(Call::CreateProcess);
  // Process creation fails with code 2, which the log shows with the same text as a missing file.
  pc_.machine.calls().script_codes(Call::CreateProcess, {2});
  EXPECT_EQ(install(), 1);
  EXPECT_THAT(lines(log()),
              ElementsAre(fmt::format("install: no se pudo abrir PowerShell: {}", kNotFound)));
}

TEST_F(DriverSetup, ARestartRequestIsStillASuccess) {
  vexa::log::CaptureSink sink;
  // A reboot request keeps exit code 0. It is reported only through the log sink under the
  // driver_setup category, never in the log file.
  devices().set_reboot_required(true);
  EXPECT_EQ(install(), 0);
  EXPECT_TRUE(sink.contains("vexa_os::windows::driver_setup",
                            "driver de pantallas: Windows pide reiniciar"));
  EXPECT_EQ(main({"uninstall", package().string(), log().string()}), 0);
  EXPECT_TRUE(sink.contains("vexa_os::windows::driver_setup",
                            "driver de pantallas: Windows pide reiniciar para quitarlo del todo"));
  EXPECT_THAT(lines(log()), ElementsAre("install: listo", "uninstall: listo"));
}

TEST_F(DriverSetup, UninstallGoesOnPastAFailedDeviceAndAlwaysRunsTheScript) {
  ASSERT_EQ(install(), 0);
  // A second device carrying the SudoVDA id, so that uninstall has two devices to remove.
  devices().add_device({"ROOT\\DISPLAY\\0001", "Display", {"ROOT\\SUDOMAKER\\SUDOVDA"}, "x.inf"});
  pc_.machine.calls().fail(Call::DiUninstallDevice);
  // One removal fails but the other device is still tried, which gives two DiUninstallDevice
  // calls. The run gives exit 1, the last log line names the step, and the uninstall script still
  // runs.
  EXPECT_EQ(main({"uninstall", package().string(), log().string()}), 1);
  EXPECT_THAT(lines(log()).back(), "uninstall: quitar el dispositivo: Acceso denegado.");
  EXPECT_EQ(pc_.machine.calls().count(Call::DiUninstallDevice), 2U);
  EXPECT_EQ(driver_devices(), 1U);
  EXPECT_TRUE(pc_.machine.sudovda().installed());
  EXPECT_EQ(devices().powershell().runs().back()[6], (package() / "uninstall.ps1").string());

  // A second uninstall removes the device that remained.
  EXPECT_EQ(main({"uninstall", package().string(), log().string()}), 0);
  EXPECT_EQ(driver_devices(), 0U);
  EXPECT_FALSE(pc_.machine.sudovda().installed());

  // No device left: the script's own result.
  devices().powershell().script("uninstall.ps1", {3, "", "  no\n"});
  EXPECT_EQ(main({"uninstall", package().string(), log().string()}), 1);
  EXPECT_EQ(lines(log()).back(), "uninstall: uninstall.ps1:  no");
}

}  // namespace
}  // namespace vexa_os::windows::driver_setup
