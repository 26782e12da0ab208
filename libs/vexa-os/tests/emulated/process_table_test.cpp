/*
 * Tests the emulated process table and its tool emulation: tasklist listing and filtering,
 * taskkill, netsh firewall rules that need elevation, and cmd start of steam URLs, all kept in a
 * folder that several tables can share. WindowsPrograms is checked mapping tool names to real host
 * programs and .exe paths to processes in the table. A Machine then runs a batch file's lines with
 * administrator rights through its elevation object, and honours a policy that declines.
 */
#include "vexa_os/emulated/process_table.h"

#include <filesystem>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vexa/base/atomic_file.h"
#include "vexa/base/clock.h"
#include "vexa/base/temp_dir.h"
#include "vexa_os/emulated/machine.h"
#include "vexa_os/windows/elevation.h"

namespace vexa_os::emulated {
namespace {

using Args = std::vector<std::string>;

// Prefix for each test's temporary folder; every test builds its table on a fresh folder, so no
// process state leaks between tests.
constexpr std::string_view kPrefix = "vexa-process-table";

TEST(ProcessTable, TasklistFormatsAndFilters) {
  const vexa::testing::TempDir dir(kPrefix);
  ProcessTable table(dir.path());
  // An empty table prints the INFO line instead of an empty output.
  EXPECT_EQ(table.run_tool("tasklist", Args{"/NH", "/FO", "CSV"}, false)->out,
            "INFO: No tasks are running which match the specified criteria.\r\n");
  const auto steam = table.start("steam.exe");
  const auto server = table.start("vrserver.exe");
  // Rows come in start order with the pids that start returned, session Console 1 and a fixed
  // memory column.
  EXPECT_EQ(table.run_tool("tasklist", Args{"/NH", "/FO", "CSV"}, false)->out,
            fmt::format("\"steam.exe\",\"{}\",\"Console\",\"1\",\"10,240 K\"\r\n"
                        "\"vrserver.exe\",\"{}\",\"Console\",\"1\",\"10,240 K\"\r\n",
                        steam, server));
  // Tool name and image name are matched without regard to case, and .EXE on the tool name is
  // accepted; the filter keeps only the matching image.
  const auto filtered =
      table.run_tool("TASKLIST.EXE", Args{"/FI", "IMAGENAME eq VRServer.exe", "/NH"}, false);
  ASSERT_TRUE(filtered.has_value());
  EXPECT_EQ(filtered->exit_code, 0);
  EXPECT_NE(filtered->out.find("vrserver.exe"), std::string::npos);
  EXPECT_EQ(filtered->out.find("steam.exe"), std::string::npos);
}

TEST(ProcessTable, TaskkillEndsByImageAndReportsAMissingOne) {
  const vexa::testing::TempDir dir(kPrefix);
  ProcessTable table(dir.path());
  table.start("vrserver.exe");
  table.start("vrmonitor.exe");
  // /F /IM ends the process by its image name and leaves the other one running.
  const auto killed = table.run_tool("taskkill.exe", Args{"/F", "/IM", "vrserver.exe"}, false);
  EXPECT_EQ(killed->exit_code, 0);
  ASSERT_EQ(table.processes().size(), 1u);
  EXPECT_EQ(table.processes()[0].image, "vrmonitor.exe");
  const auto missing = table.run_tool("taskkill.exe", Args{"/F", "/IM", "vrserver.exe"}, false);
  // A second kill finds nothing: exit code 128, with the message on the error stream rather than
  // the output.
  EXPECT_EQ(missing->exit_code, 128);
  EXPECT_EQ(missing->err, "ERROR: The process \"vrserver.exe\" not found.\r\n");
}

TEST(ProcessTable, FirewallRulesNeedElevationToAdd) {
  const vexa::testing::TempDir dir(kPrefix);
  ProcessTable table(dir.path());
  const Args show{"advfirewall", "firewall", "show", "rule", "name=SteamVR ALVR vrserver"};
  // Showing a rule that does not exist exits with 1.
  EXPECT_EQ(table.run_tool("netsh", show, false)->exit_code, 1);
  const Args add{"advfirewall", "firewall", "add", "rule", "name=SteamVR ALVR vrserver",
                 "dir=in", "program=C:\\S\\bin\\win64\\vrserver.exe", "action=allow"};
  // The last argument says whether the tool runs elevated; without elevation the add fails and no
  // rule is stored.
  EXPECT_EQ(table.run_tool("netsh", add, false)->exit_code, 1);
  EXPECT_TRUE(table.rules().empty());
  EXPECT_EQ(table.run_tool("netsh", add, true)->exit_code, 0);
  // The rule's fields come from the name=, dir=, program= and action= arguments, and the name
  // keeps its spaces.
  EXPECT_EQ(table.rules(), (std::vector<FirewallRule>{{"SteamVR ALVR vrserver", "in",
                                                        "C:\\S\\bin\\win64\\vrserver.exe",
                                                        "allow"}}));
  EXPECT_EQ(table.run_tool("netsh", show, false)->exit_code, 0);
}

TEST(ProcessTable, StartOfTheSteamVrGameStartsSteamAndSteamVrOnce) {
  const vexa::testing::TempDir dir(kPrefix);
  ProcessTable table(dir.path());
  // Opening the URL twice starts steam.exe, vrmonitor.exe and vrserver.exe only once, and the
  // https URL after an empty title argument starts nothing more; every opened URL is still
  // recorded in order.
  EXPECT_EQ(table.run_tool("cmd", Args{"/C", "start", "steam://rungameid/250820"}, false)->exit_code,
            0);
  EXPECT_EQ(table.run_tool("cmd", Args{"/C", "start", "steam://rungameid/250820"}, false)->exit_code,
            0);
  EXPECT_EQ(table.run_tool("cmd", Args{"/C", "start", "", "https://store.example/app/250820"},
                           false)->exit_code, 0);
  std::vector<std::string> images;
  for (const auto& p : table.processes()) images.push_back(p.image);
  EXPECT_EQ(images, (std::vector<std::string>{"steam.exe", "vrmonitor.exe", "vrserver.exe"}));
  EXPECT_EQ(table.opened(),
            (std::vector<std::string>{"steam://rungameid/250820", "steam://rungameid/250820",
                                      "https://store.example/app/250820"}));
}

TEST(ProcessTable, TwoTablesOnOneFolderShareTheState) {
  const vexa::testing::TempDir temp(kPrefix);
  const auto& dir = temp.path();
  ProcessTable a(dir);
  ProcessTable b(dir);
  // Table b reads what table a wrote to the shared folder, and a pid that b hands out differs from
  // a's.
  const auto pid = a.start("vrserver.exe");
  ASSERT_EQ(b.processes().size(), 1u);
  EXPECT_EQ(b.processes()[0].pid, pid);
  EXPECT_NE(b.start("steam.exe"), pid);
}

TEST(WindowsPrograms, MapsToolsRealProgramsAndExeFiles) {
  const vexa::testing::TempDir temp(kPrefix);
  const auto& dir = temp.path();
  ProcessTable table(dir / "machine");
  // Tool names run real host programs through a PosixRunner, so this test needs curl and a
  // bsdtar-based tar on the host.
  vexa::process::PosixRunner real;
  WindowsPrograms programs(table, real);
  auto version = programs.run("curl.exe", Args{"--version"}, {});
  ASSERT_TRUE(version.has_value()) << version.error();
  EXPECT_TRUE(version->out.starts_with("curl "));
  auto tar = programs.run("tar.exe", Args{"--version"}, {});
  ASSERT_TRUE(tar.has_value()) << tar.error();
  EXPECT_TRUE(tar->out.starts_with("bsdtar "));

  // A .exe path becomes a process in the table, not on the host; the file must exist, so it is
  // created empty.
  const auto exe = dir / "ALVR" / "ALVR Dashboard.exe";
  ASSERT_TRUE(vexa::write_file_atomic(exe, "").has_value());
  auto started = programs.spawn(exe.string(), Args{}, {exe.parent_path(), false});
  ASSERT_TRUE(started.has_value());
  ASSERT_EQ(table.processes().size(), 1u);
  EXPECT_EQ(table.processes()[0].image, "ALVR Dashboard.exe");
  // The process records the working directory passed to spawn and is marked as having a window.
  EXPECT_EQ(table.processes()[0].cwd, exe.parent_path().string());
  EXPECT_TRUE(table.processes()[0].window);
  // try_wait gives no exit status, so the spawned program counts as still running.
  EXPECT_FALSE((*started)->try_wait().value().has_value());

  // A missing .exe and a tool with no mapping both fail.
  EXPECT_FALSE(programs.spawn((dir / "missing.exe").string(), Args{}, {}).has_value());
  EXPECT_FALSE(programs.run("powershell", Args{}, {}).has_value());
}

TEST(Elevation, ABatchFileRunsItsLinesWithAdministratorRights) {
  const vexa::testing::TempDir temp(kPrefix);
  const auto& dir = temp.path();
  // A full Machine on the system clock, because elevation goes through the machine's own elevation
  // object and process table.
  Machine machine(dir / "machine", vexa::SystemClock::get());
  const auto bat = dir / "rules.bat";
  // The quoted name and program path reach the firewall rule as single values, spaces included.
  ASSERT_TRUE(vexa::write_file_atomic(
                  bat,
                  "@echo off\r\n"
                  "netsh advfirewall firewall add rule name=\"SteamVR ALVR vrserver\" dir=in "
                  "program=\"C:\\Program Files\\S\\bin\\win64\\vrserver.exe\" action=allow\r\n")
                  .has_value());
  const auto outcome = windows::elevation::run_elevated(machine.elevation(), bat, "");
  // Under the default policy the batch file runs elevated and exits 0, and its netsh line adds the
  // rule.
  EXPECT_EQ(outcome, windows::elevation::ElevationOutcome(windows::elevation::Exited{0}));
  ASSERT_EQ(machine.processes().rules().size(), 1u);
  EXPECT_EQ(machine.processes().rules()[0].program,
            "C:\\Program Files\\S\\bin\\win64\\vrserver.exe");

  // Under the Decline policy the same request reports Declined.
  machine.elevation().set_policy(ElevationPolicy::Decline);
  EXPECT_EQ(windows::elevation::run_elevated(machine.elevation(), bat, ""),
            windows::elevation::ElevationOutcome(windows::elevation::Declined{}));
}

}  // namespace
}  // namespace vexa_os::emulated
