/*
 * Tests the PC VR setup run on an emulated PC built by PcvrFixture. It first checks the firewall
 * batch text and the refusal of folders that the batch language would expand. One run downloads
 * the streamer from a ReleaseServer, adds firewall rules through an elevated batch, registers the
 * driver in openvrpaths and launches SteamVR. Each step is checked through status payloads, app
 * events, files and warnings. Failure rows each break one precondition. Threading tests replace
 * Machine::spawn_thread to hold threads back, and check that a second start is dropped, that
 * quitting cuts a stalled download, and that a start never joins the previous run's thread.
 */
#include "pcvr/setup.h"

#include <future>
#include <latch>

#include "pcvr/install.h"
#include "support/pcvr_fixture.h"

namespace vexaro::pcvr::testing {
namespace {

namespace elevation = vexa_os::windows::elevation;

// This is the final iOS status once setup succeeds: SteamVR opening and no phone playing.
constexpr std::string_view kReadyIos =
    R"({"kind":"ready","phone":"ios","version":"20.14.1","steamvr":"opening","playing":false})";

// Each rule names the folder plus bin\<arch>\vrserver.exe. The batch is @echo off followed by the
// win64 and the win32 rule, every line ended by CRLF.
TEST(FirewallBatch, RuleLinesAndBatchBytes) {
  EXPECT_EQ(firewall_rule_command("C:\\Program Files (x86)\\Steam\\steamapps\\common\\SteamVR",
                                  "win64"),
            "netsh advfirewall firewall add rule name=\"SteamVR ALVR vrserver\" dir=in "
            "program=\"C:\\Program Files (x86)\\Steam\\steamapps\\common\\SteamVR\\bin\\win64\\"
            "vrserver.exe\" action=allow");
  EXPECT_EQ(firewall_batch("D:\\S"),
            "@echo off\r\n"
            "netsh advfirewall firewall add rule name=\"SteamVR ALVR vrserver\" dir=in "
            "program=\"D:\\S\\bin\\win64\\vrserver.exe\" action=allow\r\n"
            "netsh advfirewall firewall add rule name=\"SteamVR ALVR vrserver\" dir=in "
            "program=\"D:\\S\\bin\\win32\\vrserver.exe\" action=allow\r\n");
}

TEST(FirewallBatch, FoldersTheBatchLanguageWouldExpandAreRefused) {
  // Spaces, parentheses, forward slashes and non-ASCII letters pass. Percent signs, quotes, ^, !,
  // &, <, >, |, CR/LF, tab and an empty folder are refused.
  for (const std::string_view ok : {"C:\\Program Files (x86)\\Steam\\SteamVR", "D:\\juegos\\SteamVR",
                                    "/tmp/steam/SteamVR", "C:\\Usuarios\\José\\SteamVR"})
    EXPECT_TRUE(safe_in_batch(ok)) << ok;
  for (const std::string_view bad :
       {"C:\\%USERPROFILE%\\SteamVR", "C:\\a\" & calc & \"\\SteamVR", "C:\\a^b", "C:\\a!b!",
        "C:\\a&b", "C:\\a<b", "C:\\a>b", "C:\\a|b", "C:\\a\r\nb", "C:\\a\tb", ""})
    EXPECT_FALSE(safe_in_batch(bad)) << bad;
}

class PcvrSetupTest : public PcvrFixture {
 public:
  // The iPhone streamer already in place, its web server on a port where nothing listens.
  void streamer_in_place() { install_streamer_files(ios_dir(), session_on_dead_port()); }
  static std::string session_on_dead_port() {
    return fmt::format(R"({{"session_settings":{{"connection":{{"web_server_port":{}}}}}}})",
                       dead_port());
  }
  // A temp folder that doesn't exist counts as clean. The error_code overloads keep a missing
  // folder from throwing.
  bool temp_clean() {
    std::error_code ec;
    return !fs::exists(root_ / "temp", ec) || fs::is_empty(root_ / "temp", ec);
  }
  // Returns an empty string before any status is shown, so comparisons need no separate emptiness
  // check.
  std::string final_status() { return pcvr_payloads().empty() ? "" : pcvr_payloads().back(); }
  bool warned(std::string_view target, std::string_view text) {
    return logs_.contains(target, text);
  }
  // Keeps only Warn records, each as "target message", in log order, to compare with the rows'
  // expected lines.
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (const auto& r : logs_.records())
      if (r.level == vexa::log::Level::Warn) out.push_back(r.target + " " + r.message);
    return out;
  }
  bool running() {
    // The flag is read under the state's mutex, the same lock that guards it while a run updates
    // it.
    std::lock_guard lock(app_.state<State>().mutex);
    return app_.state<State>().inner.setup_running;
  }
};

// Download progress must come before the first starting status. Starting then appears twice,
// followed by one settings event and the ready status.
TEST_F(PcvrSetupTest, AFreshPcBecomesReadyWithTheEventsInOrder) {
  // Download, firewall, driver and SteamVR, all for real on the emulated PC.
  clock_ = &vexa::SystemClock::get();
  const std::string archive = make_zip({{"alvr_streamer_windows/ALVR Dashboard.exe", ""}});
  // The archive ends once the download has been reported under way.
  ReleaseServer server(archive, ReleaseServer::Mode::Serve, 4, std::chrono::milliseconds(150),
                       [this] { return !pcvr_payloads().empty(); });
  // The digest and size match the served archive, so verification passes and the real download
  // path runs.
  releases_.ios.url = server.url();
  releases_.ios.sha256 = digest_of(archive);
  releases_.ios.size = archive.size();

  const fs::path steamvr = install_steamvr();
  // The original paths file is kept so it can be compared with the backup that registration
  // leaves.
  const std::string old_paths = vexa::read_file(paths_file()).value();
  run_setup(pcvr(), PhoneOs::Ios);

  std::vector<std::string> seen = events();
  ASSERT_GE(seen.size(), 5u);
  const auto first_starting = std::find(seen.begin(), seen.end(),
                                        R"(pcvr {"kind":"starting","phone":"ios"})");
  ASSERT_NE(first_starting, seen.begin()) << "no download progress";
  for (auto it = seen.begin(); it != first_starting; ++it)
    EXPECT_TRUE(it->starts_with(R"(pcvr {"kind":"downloading","phone":"ios","done":)")) << *it;
  EXPECT_EQ(std::vector<std::string>(first_starting, seen.end()),
            (std::vector<std::string>{R"(pcvr {"kind":"starting","phone":"ios"})",
                                      R"(pcvr {"kind":"starting","phone":"ios"})", "settings",
                                      "pcvr " + std::string(kReadyIos)}));

  EXPECT_EQ(vexa::read_file(ios_dir() / "session.json").value(), kFirstSession);
  EXPECT_EQ(kFirstSession.size(), 58u);
  EXPECT_EQ(table_.rules(),
            (std::vector<vexa_os::emulated::FirewallRule>{
                {"SteamVR ALVR vrserver", "in", steamvr.string() + "\\bin\\win64\\vrserver.exe",
                 "allow"},
                {"SteamVR ALVR vrserver", "in", steamvr.string() + "\\bin\\win32\\vrserver.exe",
                 "allow"}}));
  // Exactly one elevation, with the batch for the detected SteamVR folder.
  EXPECT_EQ(elevated_texts_, (std::vector<std::string>{firewall_batch(steamvr.string())}));
  EXPECT_TRUE(fs::is_empty(root_ / "temp"));  // the batch and its private folder are gone
  const auto paths = vexa::json::parse_strict(vexa::read_file(paths_file()).value()).value();
  // external_drivers ends up listing only the iOS streamer folder.
  EXPECT_EQ(paths["external_drivers"], vexa::json::Json::array({ios_dir().string()}));
  EXPECT_EQ(vexa::read_file(local() / "openvr" / "openvrpaths.vrpath.vexaro-respaldo").value(),
            old_paths);
  EXPECT_EQ(table_.opened(), (std::vector<std::string>{"steam://rungameid/250820"}));
  // The chosen phone is saved both in the settings store and in the roaming workspace file.
  EXPECT_EQ(app_.state<settings::Store>().snapshot().pcvr_phone, "ios");
  EXPECT_NE(vexa::read_file(root_ / "roaming" / "workspace.json").value().find(
                R"("pcvrPhone": "ios")"),
            std::string::npos);
  EXPECT_TRUE(logs_.contains(kLogImp, "pc vr: ALVR 20.14.1 listo en " + ios_dir().string()));
  EXPECT_TRUE(warnings().empty());
  EXPECT_FALSE(running());
}

// When everything is already in place, the run skips every step: no elevation, no change to
// session.json, no backup, no launch, no taskkill or curl, and no download events before starting.
TEST_F(PcvrSetupTest, PresentRulesAndARegisteredDriverAreLeftAlone) {
  streamer_in_place();
  const std::string session = vexa::read_file(ios_dir() / "session.json").value();
  const fs::path steamvr = install_steamvr();
  // SteamVR already loads this streamer and runs.
  auto paths = vexa::json::parse_strict(vexa::read_file(paths_file()).value()).value();
  paths["external_drivers"] = {ios_dir().string()};
  write(paths_file(), vexa::json::pretty(paths));
  // A rule with this name counts as present even though it points at another program.
  table_.add_rule({"SteamVR ALVR vrserver", "in", "old", "allow"});
  table_.start("vrserver.exe");

  run_setup(pcvr(), PhoneOs::Ios);
  EXPECT_EQ(final_status(), kReadyIos);
  EXPECT_TRUE(elevated_texts_.empty());
  EXPECT_EQ(vexa::read_file(ios_dir() / "session.json").value(), session);
  EXPECT_FALSE(fs::exists(local() / "openvr" / "openvrpaths.vrpath.vexaro-respaldo"));
  EXPECT_TRUE(table_.opened().empty());
  EXPECT_EQ(recording_.count("taskkill.exe"), 0u);
  EXPECT_EQ(recording_.count("curl.exe"), 0u);
  EXPECT_EQ(events().front(), R"(pcvr {"kind":"starting","phone":"ios"})");
}

// The streamer is not yet registered here, so registering it stops the running SteamVR processes
// (vrmonitor first, then vrserver) and launches SteamVR again through cmd.
TEST_F(PcvrSetupTest, ARunningSteamVrIsRestartedForANewRegistration) {
  streamer_in_place();
  install_steamvr();
  table_.add_rule({"SteamVR ALVR vrserver", "in", "p", "allow"});
  table_.start("vrmonitor.exe");
  table_.start("vrserver.exe");
  run_setup(pcvr(), PhoneOs::Ios);
  EXPECT_EQ(final_status(), kReadyIos);
  std::vector<std::string> steps;
  for (const auto& s : recording_.starts()) {
    if (s.program == "taskkill.exe") steps.push_back("taskkill " + s.args.back());
    if (s.program == "cmd") steps.push_back("cmd " + s.args.back());
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"taskkill vrmonitor.exe", "taskkill vrserver.exe",
                                             "cmd steam://rungameid/250820"}));
}

struct FailureRow {
  const char* name;
  std::function<void(PcvrSetupTest&)> arrange;
  std::string status;
  std::vector<std::string> warnings;
};

class PcvrSetupFailureTest : public PcvrSetupTest, public ::testing::WithParamInterface<FailureRow> {};

// Every failure must end with its status and warnings, leave the run flagged as stopped, clear
// temp, and save no settings. A noSteamVr ending must also start no curl.
TEST_P(PcvrSetupFailureTest, EndsWithItsStatusAndLogLines) {
  streamer_in_place();
  install_steamvr();
  GetParam().arrange(*this);
  run_setup(pcvr(), PhoneOs::Ios);
  EXPECT_EQ(final_status(), GetParam().status);
  EXPECT_EQ(warnings(), GetParam().warnings);
  EXPECT_FALSE(running());
  EXPECT_TRUE(temp_clean());
  EXPECT_EQ(app_.events_named(events::kSettings).size(), 0u);
  if (GetParam().status == R"({"kind":"noSteamVr"})") {
    EXPECT_EQ(recording_.count("curl.exe"), 0u);
  }
}

// These prefixes match the "target message" form that warnings() builds.
const std::string kImp = std::string(kLogImp) + " ";
const std::string kMain = std::string(kLog) + " ";

INSTANTIATE_TEST_SUITE_P(
    Rows, PcvrSetupFailureTest,
    ::testing::Values(
        FailureRow{"NoLocalAppData", [](PcvrSetupTest& fx) { fx.local_set_ = false; },
                   R"({"kind":"noSteamVr"})", {}},
        FailureRow{"NoPathsFile", [](PcvrSetupTest& fx) { fs::remove(fx.paths_file()); },
                   R"({"kind":"noSteamVr"})", {}},
        FailureRow{"NoRuntime",
                   [](PcvrSetupTest& fx) { write(fx.paths_file(), R"({"runtime":[]})"); },
                   R"({"kind":"noSteamVr"})", {}},
        FailureRow{"NoServerProgram",
                   [](PcvrSetupTest& fx) {
                     // Removing both SteamVR's bin folder and the streamer still ends in noSteamVr
                     // without curl, so SteamVR is checked before any download.
                     fs::remove_all(fx.root_ / "steam" / "SteamVR" / "bin");
                     fs::remove_all(fx.ios_dir());
                   },
                   R"({"kind":"noSteamVr"})", {}},
        FailureRow{"InstallFails",
                   [](PcvrSetupTest& fx) {
                     fs::remove_all(fx.ios_dir());
                     // The real clock and a port where nothing listens make curl fail, which the
                     // run reports as a download failure.
                     fx.clock_ = &vexa::SystemClock::get();
                     fx.releases_.ios.url = fmt::format("http://127.0.0.1:{}/x.zip", dead_port());
                   },
                   R"({"kind":"failed","phone":"ios","reason":"download"})",
                   {kMain + "pc vr: download"}},
        FailureRow{"NoReleaseDigest",
                   [](PcvrSetupTest& fx) {
                     fs::remove_all(fx.ios_dir());
                     // Without a built-in SHA-256 the download is refused before curl runs, and
                     // the reason given is checksum.
                     fx.releases_.ios.sha256.clear();
                     fx.releases_.ios.url = fmt::format("http://127.0.0.1:{}/x.zip", dead_port());
                   },
                   R"({"kind":"failed","phone":"ios","reason":"checksum"})",
                   {kMain + "pc vr: esta compilación no trae el SHA-256 de ALVR 20.14.1 "
                            "(VEXARO_PCVR_SHA256_IOS): no se descarga",
                    kMain + "pc vr: checksum"}},
        FailureRow{"Declined",
                   [](PcvrSetupTest& fx) {
                     fx.elevation_.set_policy(vexa_os::emulated::ElevationPolicy::Decline);
                   },
                   R"({"kind":"failed","phone":"ios","reason":"declined"})",
                   {kMain + "pc vr: declined"}},
        FailureRow{"ExitedOtherwise",
                   [](PcvrSetupTest& fx) { fx.elevate_outcome_ = elevation::Exited{5}; },
                   R"({"kind":"failed","phone":"ios","reason":"firewall"})",
                   {kImp + "pc vr: firewall Exited(5)", kMain + "pc vr: firewall"}},
        FailureRow{"ElevationFailed",
                   [](PcvrSetupTest& fx) { fx.elevate_outcome_ = elevation::Failed{"no \"x\" \\ y"}; },
                   R"({"kind":"failed","phone":"ios","reason":"firewall"})",
                   {kImp + R"(pc vr: firewall Failed("no \"x\" \\ y"))",
                    kMain + "pc vr: firewall"}},
        FailureRow{"BatchNotWritable",
                   [](PcvrSetupTest& fx) { fs::remove_all(fx.root_ / "temp"); },
                   R"({"kind":"failed","phone":"ios","reason":"firewall"})",
                   {kMain + "pc vr: firewall"}},
        FailureRow{"PathsFileNotWritable",
                   [](PcvrSetupTest& fx) {
                     // The rule is already present, so the firewall step is skipped. A folder in
                     // the place of the temporary paths file blocks the paths write, and the run
                     // fails at the steamvr step.
                     fx.table_.add_rule({"SteamVR ALVR vrserver", "in", "p", "allow"});
                     fs::create_directories(fx.local() / "openvr" / "openvrpaths.tmp");
                   },
                   R"({"kind":"failed","phone":"ios","reason":"steamvr"})",
                   {kMain + "pc vr: steamvr"}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(PcvrSetupTest, ASteamVrFolderTheBatchWouldExpandIsNeverElevated) {
  streamer_in_place();
  // A SteamVR folder containing % and & is refused before elevation, so no rule is added.
  install_steamvr("SteamVR %PATH% & x");
  run_setup(pcvr(), PhoneOs::Ios);
  EXPECT_EQ(final_status(), R"({"kind":"failed","phone":"ios","reason":"firewall"})");
  EXPECT_TRUE(elevated_texts_.empty());
  EXPECT_TRUE(table_.rules().empty());
}

TEST_F(PcvrSetupTest, ASecondStartWhileOneRunsIsDropped) {
  streamer_in_place();
  install_steamvr();
  table_.add_rule({"SteamVR ALVR vrserver", "in", "p", "allow"});
  std::latch release(1);
  int spawned = 0;
  Machine m = machine();
  // Each spawned thread waits on the latch, so both starts happen while the first run is still
  // pending.
  m.spawn_thread = [&](std::string name, std::function<void()> body) {
    ++spawned;
    return vexa::spawn_named(std::move(name), [&release, body = std::move(body)] {
      release.wait();
      body();
    });
  };
  Pcvr module(app_, std::move(m));
  start_setup(module, PhoneOs::Ios);
  start_setup(module, PhoneOs::Ios);
  release.count_down();
  module.join_for_tests();
  // Only one thread was spawned, and only one run's two statuses were shown.
  EXPECT_EQ(spawned, 1);
  EXPECT_EQ(pcvr_payloads().size(), 2u);  // starting, then ready
  EXPECT_EQ(final_status(), kReadyIos);
}

TEST_F(PcvrSetupTest, QuittingDuringAStalledDownloadEndsCurlAndTheRunAtOnce) {
  clock_ = &vexa::SystemClock::get();  // real curl
  install_steamvr();
  // 64 KiB that the server stalls on, so curl is left waiting mid-transfer.
  const std::string archive(64 * 1024, 'z');
  ReleaseServer server(archive, ReleaseServer::Mode::Stall);
  releases_.ios.url = server.url();
  releases_.ios.size = archive.size();
  // The product's limits: left alone, curl would wait out its stall limit at every retry.
  limits_ = DownloadLimits{};
  start_setup(pcvr(), PhoneOs::Ios);
  // Waits until some bytes have arrived, so the quit lands during the stall rather than before the
  // download.
  ASSERT_TRUE(eventually([&] {
    for (const auto& payload : pcvr_payloads()) {
      const auto status = vexa::json::parse_strict(payload).value();
      if (status["kind"] == "downloading" && status["done"].get<std::uint64_t>() > 0) return true;
    }
    return false;
  })) << "the download never began";

  auto quit = std::async(std::launch::async, [&] { pcvr().stop(); });
  // Half the product's stall limit, which a quit that waited for curl would wait out: far above
  // what a quit takes on a loaded machine.
  EXPECT_EQ(quit.wait_for(DownloadLimits{}.stall / 2), std::future_status::ready)
      << "the quit waited for the stalled download";
  quit.get();
  // The quit leaves no child process and removes the partial download.
  EXPECT_EQ(child_processes(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(alvr() / "20.14.1.zip.part"));
  EXPECT_FALSE(running());
  // A quit is no failure: nothing more is shown or logged.
  EXPECT_TRUE(pcvr_payloads().back().starts_with(R"({"kind":"downloading")"))
      << pcvr_payloads().back();
  EXPECT_EQ(warnings(), std::vector<std::string>{});
  // Nothing starts once the program quits.
  start_setup(pcvr(), PhoneOs::Ios);
  EXPECT_FALSE(running());
}

TEST_F(PcvrSetupTest, ANewStartNeverWaitsOnItsCallerForThePreviousRunsTail) {
  streamer_in_place();
  install_steamvr();
  table_.add_rule({"SteamVR ALVR vrserver", "in", "p", "allow"});
  std::latch tail(1);
  int spawned = 0;
  Machine m = machine();
  // The first thread's body finishes, then the thread blocks on `tail`, so the first run looks
  // done while its thread lives on.
  m.spawn_thread = [&](std::string name, std::function<void()> body) {
    // The first run's thread lingers after its last status, as a slow tail would.
    const bool first = ++spawned == 1;
    return vexa::spawn_named(std::move(name), [&tail, first, body = std::move(body)] {
      body();
      if (first) tail.wait();
    });
  };
  Pcvr module(app_, std::move(m));
  start_setup(module, PhoneOs::Ios);
  ASSERT_TRUE(eventually([&] { return !running() && final_status() == kReadyIos; }));

  // The caller is the event loop or the host's thread: it must not wait for that tail.
  auto again = std::async(std::launch::async, [&] { start_setup(module, PhoneOs::Ios); });
  // Only bounds the wait: a start that joined the tail would never return before it is let go.
  const bool returned = again.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // The tail is released only after the wait ends, so a start that joined the old thread would
  // have used up the whole 60 seconds.
  tail.count_down();
  EXPECT_TRUE(returned) << "start_setup joined the previous run's thread";
  again.get();
  module.join_for_tests();
  EXPECT_EQ(spawned, 2);
  // The second run's statuses follow the first run's: starting, then ready again.
  EXPECT_EQ(pcvr_payloads(), (std::vector<std::string>{R"({"kind":"starting","phone":"ios"})",
                                                       std::string(kReadyIos),
                                                       R"({"kind":"starting","phone":"ios"})",
                                                       std::string(kReadyIos)}));
}

TEST_F(PcvrSetupTest, ASetupThreadThatCannotStartLeavesNothingRunning) {
  Machine m = machine();
  int tries = 0;
  // Every spawn fails, so each start must clear the running flag itself.
  m.spawn_thread = [&](std::string, std::function<void()>) -> vexa::Result<std::thread> {
    ++tries;
    return vexa::fail("sin hilos");
  };
  Pcvr module(app_, std::move(m));
  start_setup(module, PhoneOs::Android);
  EXPECT_FALSE(running());
  start_setup(module, PhoneOs::Android);
  // The second start tried again, which shows the first failure left no run marked as running.
  EXPECT_EQ(tries, 2);
}

// With no phone platform, no thread starts and no event is sent.
TEST_F(PcvrSetupTest, WithoutAPlatformNothingStarts) {
  start_setup(pcvr(), PhoneOs::None);
  pcvr().join_for_tests();
  EXPECT_FALSE(running());
  EXPECT_TRUE(app_.events().empty());
}

}  // namespace
}  // namespace vexaro::pcvr::testing
