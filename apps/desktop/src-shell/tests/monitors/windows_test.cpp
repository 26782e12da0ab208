/*
 * Drives the monitors workspace through the page's commands and its job queue, against an emulated
 * machine whose display driver a test can install or remove. Tests either call commands or submit
 * jobs directly, then call settle() to let the queue finish before they read the live virtual
 * displays, the keys saved in the layout file, the save count and the events sent to the page. The
 * install tests replace the elevated run, the executable and resource paths and the thread
 * spawner. They then follow the driver status from installing to its outcome, along with the lines
 * written to the install log. A clock whose stoppable sleep only ends on a stop shows that
 * quitting ends the wait for the driver.
 */
#include "monitors/workspace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "support/monitors_fixture.h"
#include "vexa/base/log.h"

namespace vexaro::monitors {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::MonitorsTest;
using vexa::json::Json;
namespace elevation = vexa_os::windows::elevation;
namespace model = vexa_render::monitors;

// Every resolution the state offers, in the order the page receives them: standard sizes, then
// ultrawide, then vertical. Only 1280x720 is marked sharpest.
constexpr std::string_view kResolutions =
    R"([{"width":1280,"height":720,"shape":"standard","name":"720p","sharpest":true},)"
    R"({"width":1600,"height":900,"shape":"standard","name":"900p","sharpest":false},)"
    R"({"width":1920,"height":1080,"shape":"standard","name":"1080p","sharpest":false},)"
    R"({"width":2560,"height":1440,"shape":"standard","name":"1440p","sharpest":false},)"
    R"({"width":3200,"height":1800,"shape":"standard","name":"1800p","sharpest":false},)"
    R"({"width":3840,"height":2160,"shape":"standard","name":"4K","sharpest":false},)"
    R"({"width":2560,"height":1080,"shape":"ultrawide","name":"1080p","sharpest":false},)"
    R"({"width":3440,"height":1440,"shape":"ultrawide","name":"1440p","sharpest":false},)"
    R"({"width":3840,"height":1080,"shape":"ultrawide","name":"32:9","sharpest":false},)"
    R"({"width":720,"height":1280,"shape":"vertical","name":"720p","sharpest":false},)"
    R"({"width":900,"height":1600,"shape":"vertical","name":"900p","sharpest":false},)"
    R"({"width":1080,"height":1920,"shape":"vertical","name":"1080p","sharpest":false},)"
    R"({"width":1440,"height":2560,"shape":"vertical","name":"1440p","sharpest":false}])";

// State text for a layout nobody has saved: three 1280x720 monitors with ids 1 to 3, room 6, add
// and remove both allowed, and the given driver text. Doubled braces are fmt's escape for a
// literal brace, and {0} repeats the same monitor row for each id.
std::string default_state(std::string_view driver) {
  const std::string row =
      R"("width":1280,"height":720,"shape":"standard","name":"720p","sharpest":true)";
  return fmt::format(
      R"({{"monitors":[{{"id":1,{0}}},{{"id":2,{0}}},{{"id":3,{0}}}],"room":6,"canAdd":true,)"
      R"("canRemove":true,"anchor":"space","resolutions":{1},"driver":"{2}"}})",
      row, kResolutions, driver);
}

// Returns the file's lines without their newline characters; a file that does not exist yields an
// empty vector.
std::vector<std::string> log_lines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(MonitorsTest, MonitorsBeforeAnyJobLoadsTheLayoutAndProbesTheDriver) {
  // With no saved layout and the driver not installed, the answer is the three default monitors
  // with driver "missing".
  EXPECT_EQ(call("monitors"), default_state("missing"));
  // Not kept as the published state, and nothing was sent or written.
  EXPECT_FALSE(workspace().published_monitors_state());
  EXPECT_THAT(monitor_events(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(layout_file()));
}

TEST_F(MonitorsTest, MonitorsAnswersWhatThePageLastReceived) {
  machine_.sudovda().install();
  EXPECT_EQ(call("add_monitor"), "null");
  settle();
  ASSERT_EQ(monitor_events().size(), 1U);
  // The driver is removed after the event was sent, so a fresh probe would report "missing"; the
  // answer still says "ready" because it is the published state.
  machine_.sudovda().uninstall();
  EXPECT_EQ(call("monitors"), monitor_events().back());
  EXPECT_EQ(last_state()["driver"], "ready");
}

// Writes a layout of two 1280x720 monitors with keys 1 and 2. ASSERT_TRUE inside a void helper
// only ends the helper, not the calling test.
void save_two_monitors(const std::filesystem::path& file) {
  ASSERT_TRUE(vexa::write_file_atomic(
      file,
      R"({"monitors":[{"width":1280,"height":720,"key":1},{"width":1280,"height":720,"key":2}]})"));
}

TEST_F(MonitorsTest, PageCommandsChangeTheLiveDisplaysWithOneSaveAndOneEventPerJob) {
  save_two_monitors(layout_file());
  machine_.sudovda().install();
  // Starting a session creates one display per saved monitor; loading the file counts as no save.
  workspace().jobs().submit_event(model::SessionStarted{1, 7});
  settle();
  EXPECT_THAT(virtual_displays(), ElementsAre("1280x720", "1280x720"));
  EXPECT_EQ(monitor_events().size(), 1U);
  EXPECT_EQ(saves_, 0);

  // What one command must leave behind: the live displays, the saved keys in file order, and the
  // saves and events produced by its own job only.
  struct Step {
    std::string command;
    std::string args;
    std::vector<std::string> displays;
    std::vector<std::uint32_t> saved;
    int saves;  // writes of "espacio.json" by this command's job
    int events;
  };
  // The add gets key 3, the resize changes only that display, and removing id 2 leaves keys 1 and
  // 3. Removing an unknown id 9, or setting id 1 to the size it already has, gives no save and no
  // event.
  const std::vector<Step> steps = {
      {"add_monitor", "{}", {"1280x720", "1280x720", "1280x720"}, {1, 2, 3}, 1, 1},
      {"set_monitor_resolution",
       R"({"id":3,"width":1920,"height":1080})",
       {"1280x720", "1280x720", "1920x1080"},
       {1, 2, 3},
       1,
       1},
      {"remove_monitor", R"({"id":2})", {"1280x720", "1920x1080"}, {1, 3}, 1, 1},
      {"remove_monitor", R"({"id":9})", {"1280x720", "1920x1080"}, {1, 3}, 0, 0},
      {"set_monitor_resolution",
       R"({"id":1,"width":1280,"height":720})",
       {"1280x720", "1920x1080"},
       {1, 3},
       0,
       0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.command + " " + step.args);
    // Counts are taken before each command so that every step measures only its own job.
    const int saves_before = saves_;
    const auto events_before = monitor_events().size();
    EXPECT_EQ(call(step.command, step.args), "null");
    settle();
    EXPECT_EQ(virtual_displays(), step.displays);
    EXPECT_EQ(saved_keys(), step.saved);
    EXPECT_EQ(saves_ - saves_before, step.saves);
    EXPECT_EQ(monitor_events().size() - events_before, static_cast<std::size_t>(step.events));
  }
  // The second remaining monitor is id 3, now named 1080p, while room stays 6.
  const Json state = last_state();
  ASSERT_EQ(state["monitors"].size(), 2U);
  EXPECT_EQ(state["monitors"][1]["id"], 3);
  EXPECT_EQ(state["monitors"][1]["name"], "1080p");
  EXPECT_EQ(state["room"], 6);
}

// The page's six monitors all become displays beside the PC's own one, each on the desktop at its
// own place and size.
TEST_F(MonitorsTest, ThePageAddsSixMonitorsAndEachBecomesADisplayOfItsOwn) {
  ASSERT_TRUE(vexa::write_file_atomic(layout_file(), R"({"monitors":[]})"));
  machine_.sudovda().install();
  workspace().jobs().submit_event(model::SessionStarted{1, 7});
  // All six adds are queued before settle, so each job runs after the one before it.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(call("add_monitor"), "null");
  settle();
  EXPECT_THAT(saved_keys(), ElementsAre(1U, 2U, 3U, 4U, 5U, 6U));
  const auto displays = layer_.displays();
  // One display belongs to the PC itself; the six virtual ones follow it at index 1 onwards.
  ASSERT_EQ(displays.size(), 7U);
  for (std::size_t i = 1; i < displays.size(); ++i) {
    SCOPED_TRACE(displays[i].name);
    EXPECT_EQ(displays[i].name, fmt::format("Vexaro {}", i));
    EXPECT_EQ(displays[i].kind, 1);
    EXPECT_EQ(displays[i].width, 1280U);
    EXPECT_EQ(displays[i].height, 720U);
    // Side by side, none covering another.
    EXPECT_GE(displays[i].x, displays[i - 1].x + static_cast<std::int32_t>(displays[i - 1].width));
  }
  // With six monitors present no further add is offered.
  EXPECT_EQ(last_state()["canAdd"], false);
}

// Without SessionStarted nothing is created on the driver. The file gets the three default
// monitors plus key 4, in one save and with one event.
TEST_F(MonitorsTest, WithoutASessionAddChangesOnlyTheSavedSet) {
  machine_.sudovda().install();
  EXPECT_EQ(call("add_monitor"), "null");
  settle();
  EXPECT_THAT(virtual_displays(), IsEmpty());
  EXPECT_THAT(saved_keys(), ElementsAre(1U, 2U, 3U, 4U));
  EXPECT_EQ(saves_, 1);
  EXPECT_EQ(monitor_events().size(), 1U);
}

TEST_F(MonitorsTest, StateFlagsFollowTheListAndTheHost) {
  machine_.sudovda().install();
  (void)call("remove_monitor", R"({"id":1})");
  (void)call("remove_monitor", R"({"id":2})");
  settle();
  // With a single monitor left it cannot be removed, but more may be added.
  EXPECT_EQ(last_state()["canRemove"], false);
  EXPECT_EQ(last_state()["canAdd"], true);
  // Starting from one monitor, the list stops at six, so not every one of the six adds finds room.
  for (int i = 0; i < 6; ++i) (void)call("add_monitor");
  settle();
  EXPECT_EQ(last_state()["monitors"].size(), 6U);
  EXPECT_EQ(last_state()["canAdd"], false);
  (void)call("remove_monitor", R"({"id":6})");
  settle();  // the executor reads the machine kind: change it only while no job runs
  native_ = vexa::env::Machine::Arm64;
  (void)call("add_monitor");  // does nothing on ARM64
  (void)call("remove_monitor", R"({"id":5})");
  settle();
  // On ARM64 canAdd stays false even though two places are free.
  EXPECT_EQ(last_state()["monitors"].size(), 4U);
  EXPECT_EQ(last_state()["canAdd"], false);
}

TEST_F(MonitorsTest, SavedMonitorsSurviveASessionWithoutTheDriver) {
  ASSERT_TRUE(vexa::write_file_atomic(
      layout_file(),
      R"({"monitors":[{"width":1280,"height":720,"key":1},{"width":70000,"height":720,"key":2},)"
      R"({"width":1024,"height":768,"key":3}]})"));
  // This session runs before the driver is installed.
  workspace().jobs().submit_event(model::SessionStarted{1, 7});
  settle();
  machine_.sudovda().install();
  workspace().jobs().submit_event(model::SessionEnded{});
  workspace().jobs().submit_event(model::SessionStarted{1, 7});
  settle();
  // Only the monitor too large for any display was dropped, once, and it never reached the
  // driver; the others stayed while the driver was missing.
  EXPECT_EQ(saves_, 1);
  EXPECT_THAT(saved_keys(), ElementsAre(1U, 3U));
  EXPECT_THAT(virtual_displays(), ElementsAre("1280x720", "1024x768"));
  // One add ioctl for each monitor that fits, and none for the 70000-wide one.
  EXPECT_EQ(machine_.calls().count(vexa_os::emulated::Call::IoctlAddMonitor), 2U);
  EXPECT_EQ(last_state()["monitors"].size(), 2U);
}

TEST_F(MonitorsTest, AMonitorThatCouldNotBeCreatedIsLoggedAndAFailedNewOneIsDropped) {
  save_two_monitors(layout_file());
  machine_.sudovda().install();
  workspace().jobs().submit_event(model::SessionStarted{1, 7});
  settle();
  const auto& sink = capture_log();
  // Only the next add ioctl fails; the retry further down succeeds.
  machine_.calls().fail(vexa_os::emulated::Call::IoctlAddMonitor);
  // submit_add gives a future whose result tells whether the monitor was created and, if not, why.
  const auto added = workspace().jobs().submit_add().get();
  EXPECT_FALSE(added.created);
  EXPECT_EQ(added.failure, "el driver no creó el monitor 1280x720");
  EXPECT_THAT(saved_keys(), ElementsAre(1U, 2U));  // the new monitor never reached the file
  EXPECT_EQ(saves_, 1);
  const auto records = sink.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().target, "vexa_app_lib::monitors_windows");
  // rfind with position 0 is a starts-with test: the log line names the third monitor, "Vexaro 3".
  EXPECT_EQ(records.back().message.rfind("monitor Vexaro 3: ", 0), 0U);
  // The retry is saved as key 3, so the dropped monitor kept no key.
  const auto again = workspace().jobs().submit_add().get();
  EXPECT_TRUE(again.created);
  EXPECT_THAT(virtual_displays(), ::testing::SizeIs(3));
  EXPECT_THAT(saved_keys(), ElementsAre(1U, 2U, 3U));
}

// An add that asked the driver for nothing says why: no phone session, or no room left.
TEST_F(MonitorsTest, AnAddThatAskedForNoMonitorSaysWhy) {
  ASSERT_TRUE(vexa::write_file_atomic(layout_file(), R"({"monitors":[{"width":1280,"height":720,"key":1}]})"));
  machine_.sudovda().install();
  // Before any session started, the add asks the driver for nothing.
  const auto outside = workspace().jobs().submit_add().get();
  EXPECT_FALSE(outside.created);
  EXPECT_EQ(outside.failure, "los monitores se crean solo durante una sesión del teléfono");
  // Room for two monitors beside the PC's display, and two saved.
  workspace().jobs().submit_event(model::SessionStarted{1, 3});
  const auto full = workspace().jobs().submit_add().get();
  EXPECT_FALSE(full.created);
  EXPECT_EQ(full.failure, "no cabe otro monitor");
  EXPECT_THAT(virtual_displays(), ElementsAre("1280x720", "1280x720"));
  // Only the two saved monitors ever reached the driver.
  EXPECT_EQ(machine_.calls().count(vexa_os::emulated::Call::IoctlAddMonitor), 2U);
}

TEST_F(MonitorsTest, ADamagedMonitorSetIsKeptBesideItselfBeforeTheFirstSave) {
  // A width given as a string makes the whole set invalid.
  const std::string damaged = R"({"monitors":[{"width":"wide","height":720,"key":1}]})";
  ASSERT_TRUE(vexa::write_file_atomic(layout_file(), damaged));
  machine_.sudovda().install();
  const auto& sink = capture_log();
  EXPECT_EQ(call("add_monitor"), "null");
  settle();
  // The damaged set is replaced by the three default monitors, and the add then appends key 4.
  EXPECT_THAT(saved_keys(), ElementsAre(1U, 2U, 3U, 4U));  // the default set and the new one
  EXPECT_EQ(vexa::read_file(vexa::damaged_sibling(layout_file())).value(), damaged);
  const auto records = sink.records();
  const std::string line = layout_file().string() +
                           " está dañado (no es un juego de monitores válido); se guardó como " +
                           vexa::damaged_sibling(layout_file()).string();
  // The damage is reported exactly once, however often the layout is read.
  EXPECT_EQ(std::count_if(records.begin(), records.end(), [](const auto& r) {
              return r.message.find("dañado") != std::string::npos;
            }),
            1);
  EXPECT_TRUE(sink.contains("vexa_app_lib::monitors_windows", line));
}

TEST_F(MonitorsTest, ManyResizesKeepNoFinishedRefreshThread) {
  save_two_monitors(layout_file());
  machine_.sudovda().install();
  workspace().jobs().submit_event(model::SessionStarted{1, 7});
  settle();
  for (std::uint32_t i = 0; i < 6; ++i) {
    // Key 2 is resized to widths 1280, 1600, 1280 and so on, for i from 0 to 5.
    ASSERT_TRUE(workspace().jobs().submit_resize({model::MonitorRef::Kind::Key, 2}, 1280 + 320 * (i % 2), 720).get());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The deadline turns a refresh that never finishes into a failure instead of a hung test.
    while (!workspace().jobs().refreshes_finished_for_tests()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::yield();
    }
  }
  // Each new refresh joined the finished one before it.
  EXPECT_EQ(workspace().jobs().kept_refreshes_for_tests(), 1U);
}

TEST_F(MonitorsTest, AFailedModeChangeRecreatesTheDisplay) {
  save_two_monitors(layout_file());
  machine_.sudovda().install();
  workspace().jobs().submit_event(model::SessionStarted{1, 7});
  settle();
  const auto before = machine_.sudovda().monitors();
  ASSERT_EQ(before.size(), 2U);
  // Every mode change fails, not just the first, so the resize can only succeed by replacing the
  // display.
  machine_.calls().fail_always(vexa_os::emulated::Call::ChangeDisplaySettingsEx);
  EXPECT_TRUE(
      workspace().jobs().submit_resize({model::MonitorRef::Kind::Key, 2}, 1920, 1080).get());
  settle();
  // Failures are cleared before the driver's monitors are read back.
  machine_.calls().clear_failures(vexa_os::emulated::Call::ChangeDisplaySettingsEx);
  const auto after = machine_.sudovda().monitors();
  ASSERT_EQ(after.size(), 2U);
  EXPECT_EQ(after[0], before[0]);
  EXPECT_NE(after[1], before[1]);  // the old display went, a new one came
  EXPECT_THAT(virtual_displays(), ElementsAre("1280x720", "1920x1080"));
  EXPECT_THAT(saved_keys(), ElementsAre(1U, 2U));
}

TEST_F(MonitorsTest, JobsNeverWaitForTheEventLoop) {
  // The test thread plays the event loop: while it asks for the state (which needs the store
  // lock) it runs none of the deliveries posted to it, and every job still finishes.
  testing::PostingApp posting(app_);
  // The workspace now sends its events through the posting app, which holds each delivery until
  // run_posted.
  workspace_app_ = &posting;
  machine_.sudovda().install();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(call("add_monitor"), "null");
    (void)call("monitors");
  }
  settle();
  // Every job has ended and saved, yet nothing has reached the page, so no job waited for a
  // delivery.
  EXPECT_THAT(monitor_events(), IsEmpty());
  EXPECT_THAT(saved_keys(), ElementsAre(1U, 2U, 3U, 4U, 5U, 6U));
  // Running the held deliveries gives one event per add, and the last one lists six monitors.
  app_.run_posted();
  ASSERT_EQ(monitor_events().size(), 3U);
  EXPECT_EQ((*vexa::json::parse_strict(monitor_events().back()))["monitors"].size(), 6U);
}

// --- The driver install ------------------------------------------------------------------------

struct InstallCase {
  // Name of the case, also used as the test name.
  const char* name;
  // Result of the elevated run; it may install the driver on the machine first.
  std::function<elevation::ElevationOutcome(vexa_os::emulated::Machine&)> outcome;
  // Expected last line of the install log.
  std::string last_step;
  DriverStatus status;
  // Whether the add that started the install still creates its monitor.
  bool added;
};

class DriverInstall : public MonitorsTest, public ::testing::WithParamInterface<InstallCase> {};

TEST_P(DriverInstall, EndsInItsStatusWithItsLogLines) {
  const InstallCase& c = GetParam();
  std::vector<std::string> runs;
  // A failed install may be retried, so the first one must still be running when the second
  // add_monitor comes: it waits here until then.
  std::promise<void> second_call;
  std::shared_future<void> gate = second_call.get_future().share();
  // Fixed paths, so the expected command line is known in advance.
  setup_.executable = [] { return std::filesystem::path("/opt/vexaro/vexaro"); };
  setup_.resource_folder = [] { return std::filesystem::path("/opt/vexaro"); };
  setup_.run_elevated = [&](const std::filesystem::path& file, std::string_view parameters) {
    gate.wait();
    runs.push_back(file.string() + " " + std::string(parameters));
    return c.outcome(machine_);
  };
  EXPECT_EQ(call("add_monitor"), "null");
  EXPECT_EQ(call("add_monitor"), "null");  // installing already: nothing more
  // Released only after the second add_monitor, so that call found the install still running.
  second_call.set_value();
  // Waits for the install thread first, then lets the jobs it queued settle.
  workspace().join_install_for_tests();
  settle();

  const auto log = roaming() / "display-driver.log";
  ASSERT_EQ(runs.size(), 1U);
  // The elevated run is the app itself with the driver folder and the path of the log.
  EXPECT_EQ(runs[0],
            fmt::format(
                R"(/opt/vexaro/vexaro --display-driver install "/opt/vexaro/display-driver" "{}")",
                log.string()));
  EXPECT_THAT(log_lines(log),
              ElementsAre("se pide permiso de administrador para instalarlo", c.last_step));
  std::vector<std::string> drivers;
  for (const auto& event : monitor_events())
    drivers.push_back((*vexa::json::parse_strict(event))["driver"].get<std::string>());
  std::vector<std::string> expected = {"installing", std::string(driver_status_text(c.status))};
  // Only when the driver appears does the pending add run and report "ready".
  if (c.added) expected.push_back("ready");  // the add that started the install
  EXPECT_EQ(drivers, expected);
  // Four keys are the default three plus the new one; with no add there is no file at all.
  EXPECT_EQ(saved_keys().size(), c.added ? 4U : 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, DriverInstall,
    ::testing::Values(InstallCase{"appears",
                                  [](vexa_os::emulated::Machine& m) {
                                    m.sudovda().install();
                                    return elevation::ElevationOutcome{elevation::Exited{0}};
                                  },
                                  "instalado; aparece en 0 ms", DriverStatus::Ready, true},
                      InstallCase{"never_appears",
                                  [](vexa_os::emulated::Machine&) {
                                    return elevation::ElevationOutcome{elevation::Exited{0}};
                                  },
                                  "se instaló pero no aparece", DriverStatus::Failed, false},
                      InstallCase{"exit_1",
                                  [](vexa_os::emulated::Machine&) {
                                    return elevation::ElevationOutcome{elevation::Exited{1}};
                                  },
                                  "la instalación terminó con 1", DriverStatus::Failed, false},
                      InstallCase{
                          "crash",
                          [](vexa_os::emulated::Machine&) {
                            // The exit code is logged as a signed 32-bit number, so 0xC0000005
                            // appears as -1073741819.
                            return elevation::ElevationOutcome{elevation::Exited{0xC0000005}};
                          },
                          "la instalación terminó con -1073741819", DriverStatus::Failed, false},
                      InstallCase{"declined",
                                  [](vexa_os::emulated::Machine&) {
                                    return elevation::ElevationOutcome{elevation::Declined{}};
                                  },
                                  "Windows no dio el permiso", DriverStatus::Declined, false},
                      InstallCase{"failed",
                                  [](vexa_os::emulated::Machine&) {
                                    return elevation::ElevationOutcome{elevation::Failed{"x"}};
                                  },
                                  "no se pudo pedir el permiso: x", DriverStatus::Failed, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(MonitorsTest, TheDriverWaitGivesUpAfterTwentySeconds) {
  setup_.executable = [] { return std::filesystem::path("/x/vexaro"); };
  setup_.resource_folder = [] { return std::filesystem::path("/x"); };
  vexa::Instant ran;
  // The run exits 0 but never installs the driver, so the wait for it runs to its limit.
  setup_.run_elevated = [&](const std::filesystem::path&, std::string_view) {
    ran = clock_.now();
    return elevation::ElevationOutcome{elevation::Exited{0}};
  };
  (void)call("add_monitor");
  workspace().join_install_for_tests();
  const auto waited = clock_.now() - ran;
  EXPECT_GE(waited, std::chrono::seconds(20));
  // The limit ends within 200 ms of the twenty seconds.
  EXPECT_LT(waited, std::chrono::milliseconds(20200));
}

TEST_F(MonitorsTest, WithoutTheAppOrARoamingFolderTheInstallFailsQuietly) {
  // With no executable path the elevated run must never happen; ADD_FAILURE marks it if it does.
  setup_.executable = [] { return std::nullopt; };
  setup_.resource_folder = [] { return std::filesystem::path("/x"); };
  setup_.run_elevated = [](const std::filesystem::path&, std::string_view) {
    ADD_FAILURE() << "ran";
    return elevation::ElevationOutcome{elevation::Declined{}};
  };
  (void)call("add_monitor");
  workspace().join_install_for_tests();
  EXPECT_THAT(log_lines(roaming() / "display-driver.log"),
              ElementsAre("no se encontró la app o su carpeta"));
  EXPECT_EQ(workspace().jobs().driver_status(), DriverStatus::Failed);
}

TEST_F(MonitorsTest, AnInstallThreadThatCannotStartEndsInFailedAndMayBeRetried) {
  int spawns = 0;
  setup_.spawn = [&](std::string name, std::function<void()> body) -> vexa::Result<std::thread> {
    // Only the first spawn of the install thread fails; every other thread starts normally.
    if (name == "vexa-driver" && spawns++ == 0) return vexa::fail("sin hilos");
    return vexa::spawn_named(std::move(name), std::move(body));
  };
  setup_.executable = [] { return std::filesystem::path("/x/vexaro"); };
  setup_.resource_folder = [] { return std::filesystem::path("/x"); };
  setup_.run_elevated = [](const std::filesystem::path&, std::string_view) {
    return elevation::ElevationOutcome{elevation::Declined{}};
  };
  (void)call("add_monitor");
  // A failed spawn sets Failed straight away, with no thread to join.
  EXPECT_EQ(workspace().jobs().driver_status(), DriverStatus::Failed);
  (void)call("add_monitor");
  workspace().join_install_for_tests();
  EXPECT_EQ(workspace().jobs().driver_status(), DriverStatus::Declined);
  std::vector<std::string> drivers;
  for (const auto& event : monitor_events())
    drivers.push_back((*vexa::json::parse_strict(event))["driver"].get<std::string>());
  // Each of the two attempts reports installing and then its outcome.
  EXPECT_THAT(drivers, ElementsAre("installing", "failed", "installing", "declined"));
}

TEST(MonitorsState, ShapesAndNames) {
  struct Row {
    std::uint32_t width, height;
    std::string_view shape;
  };
  // Square and zero sizes count as standard; both wide rows count as ultrawide and the tall one as
  // vertical.
  for (const Row row :
       {Row{3840, 1080, "ultrawide"}, Row{1080, 1920, "vertical"}, Row{3840, 2160, "standard"},
        Row{2560, 1080, "ultrawide"}, Row{0, 0, "standard"}, Row{1000, 1000, "standard"}}) {
    EXPECT_EQ(resolution_shape(row.width, row.height), row.shape) << row.width << "x" << row.height;
  }
}

// Virtual time that only a sleep without a stop moves on; a sleep with a stop waits for the stop.
class StopWaitClock final : public vexa::Clock {
 public:
  vexa::Instant now() const override {
    std::lock_guard lock(mutex_);
    return vexa::Instant{} + elapsed_;
  }
  vexa::WallTime wall_now() const override { return {}; }
  void sleep_for(std::chrono::nanoseconds duration) override {
    std::lock_guard lock(mutex_);
    elapsed_ += duration;
  }
  // The duration is ignored. It counts itself as waiting, wakes wait_for_sleeper, and blocks until
  // a stop is requested, because the predicate never holds; it always returns false.
  bool sleep_for(std::chrono::nanoseconds, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, stop, [] { return false; });
    return false;
  }
  // Returns true once a stoppable sleep has begun, or false after twenty real seconds.
  bool wait_for_sleeper() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return waiting_ > 0; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  // Advanced only by the sleep that takes no stop token.
  std::chrono::nanoseconds elapsed_{0};
  // Number of stoppable sleeps begun so far.
  int waiting_ = 0;
};

TEST_F(MonitorsTest, QuittingEndsTheWaitForTheDriverAtOnce) {
  StopWaitClock clock;
  DriverInstallSetup install;
  install.app_data_dir = roaming();
  install.executable = [] { return std::filesystem::path("/x/vexaro"); };
  install.resource_folder = [] { return std::filesystem::path("/x"); };
  install.run_elevated = [](const std::filesystem::path&, std::string_view) {
    return elevation::ElevationOutcome{elevation::Exited{0}};
  };
  // The driver never appears, so the install stays in its wait until it is stopped.
  install.driver_present = [] { return false; };
  // Marks the install as running, which install_display_driver expects to find already done.
  ASSERT_TRUE(workspace().jobs().begin_driver_install());
  std::jthread install_thread(
      [&](std::stop_token stop) { install_display_driver(workspace().jobs(), clock, install, stop); });
  // By the time this returns, the elevated run is over and the thread is blocked waiting for the
  // driver.
  ASSERT_TRUE(clock.wait_for_sleeper());
  install_thread.request_stop();
  install_thread.join();
  // It stopped waiting; it did not give up on the driver.
  EXPECT_THAT(log_lines(roaming() / "display-driver.log"),
              ElementsAre("se pide permiso de administrador para instalarlo"));
  // The status stays Installing, because the stop ended the wait without setting an outcome.
  EXPECT_EQ(workspace().jobs().driver_status(), DriverStatus::Installing);
}

}  // namespace
}  // namespace vexaro::monitors
