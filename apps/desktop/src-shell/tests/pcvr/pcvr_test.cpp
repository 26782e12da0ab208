/*
 * Tests the PC VR module's status model: the JSON shape of each status kind and the text of each
 * failure reason. It also covers how an unstored status is derived from the phone setting, the
 * connected phone and whether a dashboard exists, and the actions allowed only in certain states.
 * Request tests check that a pending client is recorded at once, that the work runs on the
 * module's own thread (joined before the assertions), and that a request naming no platform is
 * dropped.
 */
#include "pcvr/pcvr.h"

#include "support/pcvr_fixture.h"

namespace vexaro::pcvr::testing {
namespace {

TEST(PcvrStatusJson, KindFirstThenTheFixedKeyOrder) {
  struct Case {
    PcvrStatus status;
    std::string_view json;
  };
  for (const Case& c : std::initializer_list<Case>{
           {Unsupported{}, R"({"kind":"unsupported"})"},
           {Idle{PhoneOs::None}, R"({"kind":"idle","phone":null})"},
           {Idle{PhoneOs::Android}, R"({"kind":"idle","phone":"android"})"},
           {NoSteamVr{}, R"({"kind":"noSteamVr"})"},
           {Downloading{PhoneOs::Ios, 5, 82981131},
            R"({"kind":"downloading","phone":"ios","done":5,"total":82981131})"},
           {Starting{PhoneOs::Android}, R"({"kind":"starting","phone":"android"})"},
           {Ready{PhoneOs::Ios, "20.14.1", SteamVr::Off, false},
            R"({"kind":"ready","phone":"ios","version":"20.14.1","steamvr":"off","playing":false})"},
           {Ready{PhoneOs::Android, "v", SteamVr::On, true},
            R"({"kind":"ready","phone":"android","version":"v","steamvr":"on","playing":true})"},
           {Failed{PhoneOs::Ios, FailReason::Checksum},
            R"({"kind":"failed","phone":"ios","reason":"checksum"})"},
       }) {
    // Comparing compact text catches any change in key order as well as in values.
    EXPECT_EQ(vexa::json::compact(status_json(c.status)), c.json);
  }
  std::vector<std::string_view> reasons;
  for (const auto r : {FailReason::Download, FailReason::Checksum, FailReason::Extract,
                       FailReason::Declined, FailReason::Firewall, FailReason::SteamVr})
    reasons.push_back(reason_text(r));
  EXPECT_EQ(reasons, (std::vector<std::string_view>{"download", "checksum", "extract", "declined",
                                                    "firewall", "steamvr"}));
}

class PcvrStateTest : public PcvrFixture {
 public:
  // Sets the connected phone directly under the module's state lock.
  void connect(PhoneOs phone) {
    std::lock_guard lock(app_.state<State>().mutex);
    app_.state<State>().inner.connected_phone = phone;
  }
  // Reads the client id awaiting trust, under the same lock.
  std::optional<std::string> pending() {
    std::lock_guard lock(app_.state<State>().mutex);
    return app_.state<State>().inner.pending_trust;
  }
};

TEST_F(PcvrStateTest, DerivedStatusFromSettingConnectedPhoneAndDashboard) {
  struct Case {
    std::optional<std::string> setting;
    PhoneOs connected;
    bool ios_dashboard;
    bool android_dashboard;
    std::string_view json;
  };
  // A connected phone of another platform names the idle phone; "Android" with a capital letter is
  // not recognised, so its phone is null even with a dashboard; ready needs a dashboard for the
  // setting's own platform.
  for (const Case& c : std::initializer_list<Case>{
           {std::nullopt, PhoneOs::None, false, false, R"({"kind":"idle","phone":null})"},
           {"ios", PhoneOs::Android, false, false, R"({"kind":"idle","phone":"android"})"},
           {"ios", PhoneOs::None, false, false, R"({"kind":"idle","phone":"ios"})"},
           {"Android", PhoneOs::None, false, true, R"({"kind":"idle","phone":null})"},
           {"ios", PhoneOs::Android, true, false,
            R"({"kind":"ready","phone":"ios","version":"20.14.1","steamvr":"off","playing":false})"},
           {"android", PhoneOs::None, false, true,
            R"({"kind":"ready","phone":"android","version":"21.0.0-dev14+nightly.2026.10.17",)"
            R"("steamvr":"off","playing":false})"},
       }) {
    // Each case starts with no streamer folders.
    fs::remove_all(alvr());
    if (c.ios_dashboard) write(ios_dir() / "ALVR Dashboard.exe", "");
    if (c.android_dashboard) write(android_dir() / "ALVR Dashboard.exe", "");
    set_phone_setting(c.setting);
    connect(c.connected);
    EXPECT_EQ(vexa::json::compact(pcvr_status(pcvr())), c.json);
  }
  EXPECT_EQ(stored_status(), std::nullopt);  // derived values are never stored
  // An explicitly set status takes the place of the derived one.
  set_status(pcvr(), NoSteamVr{});
  EXPECT_EQ(vexa::json::compact(pcvr_status(pcvr())), R"({"kind":"noSteamVr"})");
}

TEST_F(PcvrStateTest, DashboardOnlyWhenReadyInItsOwnWindowAndFolder) {
  write(ios_dir() / "ALVR Dashboard.exe", "");
  // While downloading, opening the dashboard starts nothing.
  set_status(pcvr(), Downloading{PhoneOs::Ios, 1, 2});
  pcvr_open_dashboard(pcvr());
  EXPECT_TRUE(table_.processes().empty());

  set_status(pcvr(), Ready{PhoneOs::Ios, "20.14.1", SteamVr::On, false});
  pcvr_open_dashboard(pcvr());
  const auto processes = table_.processes();
  ASSERT_EQ(processes.size(), 1u);
  EXPECT_EQ(processes[0].image, "ALVR Dashboard.exe");
  EXPECT_EQ(processes[0].cwd, ios_dir().string());
  EXPECT_TRUE(processes[0].window);
  // Every other start hides its window; only the dashboard itself gets one.
  for (const auto& s : recording_.starts()) {
    if (s.program != (ios_dir() / "ALVR Dashboard.exe").string()) {
      EXPECT_TRUE(s.options.no_window) << s.program;
    }
  }
}

TEST_F(PcvrStateTest, SteamVrLaunchAndTheStorePage) {
  // From a failed status the launch is requested, but the stored failure is left as it is.
  set_status(pcvr(), Failed{PhoneOs::Ios, FailReason::Declined});
  open_steamvr(pcvr());
  EXPECT_EQ(stored_status(), PcvrStatus(Failed{PhoneOs::Ios, FailReason::Declined}));
  EXPECT_TRUE(steamvr_launch_requested(pcvr()));

  set_status(pcvr(), Ready{PhoneOs::Ios, "20.14.1", SteamVr::On, true});
  // From ready, the launch shows as opening, and playing is reported as false.
  open_steamvr(pcvr());
  EXPECT_EQ(pcvr_payloads().back(), R"({"kind":"ready","phone":"ios","version":"20.14.1",)"
                                    R"("steamvr":"opening","playing":false})");
  pcvr_get_steamvr(pcvr());
  std::vector<Args> cmds;
  for (const auto& s : recording_.starts()) {
    EXPECT_EQ(s.program, "cmd");
    EXPECT_TRUE(s.options.no_window);
    cmds.push_back(s.args);
  }
  // The empty argument before the store link fills start's window-title slot, so the link is not
  // taken as a title.
  EXPECT_EQ(cmds, (std::vector<Args>{{"/C", "start", "steam://rungameid/250820"},
                                     {"/C", "start", "steam://rungameid/250820"},
                                     {"/C", "start", "", "https://store.steampowered.com/app/250820/"}}));
}

TEST_F(PcvrStateTest, PhoneConnectionsSendTheCurrentStatus) {
  phone_connected(pcvr(), PhoneOs::Android);
  EXPECT_EQ(pcvr_payloads(), (std::vector<std::string>{R"({"kind":"idle","phone":"android"})"}));
  // The departure sends nothing further, clears the chosen phone and stores no status.
  last_phone_left(pcvr());
  EXPECT_EQ(pcvr_payloads().size(), 1u);
  EXPECT_EQ(chosen_phone(pcvr()), PhoneOs::None);
  EXPECT_EQ(stored_status(), std::nullopt);
}

TEST_F(PcvrStateTest, ARequestForAnInstalledStreamerProbesOffTheCallersThread) {
  set_phone_setting("ios");
  // The session file points the streamer's web port at a port nothing listens on, so the probe
  // finds it not running.
  install_streamer_files(ios_dir(), fmt::format(
      R"({{"session_settings":{{"connection":{{"web_server_port":{}}}}}}})", dead_port()));
  pcvr_request(pcvr(), "Mi iPhone", "127.0.0.1:5000", "client-7", PhoneOs::None);
  // The pending client is recorded on the caller's thread, before the background work is joined.
  EXPECT_EQ(pending(), "client-7");
  pcvr().join_for_tests();
  // SteamVR was off: it is launched and the ready status shows it opening.
  EXPECT_EQ(pcvr_payloads(), (std::vector<std::string>{
                                 R"({"kind":"ready","phone":"ios","version":"20.14.1",)"
                                 R"("steamvr":"opening","playing":false})"}));
  EXPECT_EQ(table_.opened(), (std::vector<std::string>{"steam://rungameid/250820"}));
  // Every process in the request was started from the module's request thread.
  for (const auto& s : recording_.starts()) EXPECT_EQ(s.thread, "vexa-pcvr-pedir") << s.program;
}

TEST_F(PcvrStateTest, ARequestForAnotherPlatformStartsTheSetup) {
  set_phone_setting("ios");
  write(ios_dir() / "ALVR Dashboard.exe", "");
  // The phone reports Android while the setting and the installed dashboard are iOS.
  pcvr_request(pcvr(), "Pixel", "127.0.0.1:5000", "pixel-client", PhoneOs::Android);
  pcvr().join_for_tests();
  EXPECT_EQ(pending(), "pixel-client");
  // No SteamVR on this PC: the setup ran and said so.
  EXPECT_EQ(pcvr_payloads(), (std::vector<std::string>{R"({"kind":"noSteamVr"})"}));
}

TEST_F(PcvrStateTest, ARequestWithoutAnyPlatformIsDropped) {
  // With no platform from the setting or the phone, nothing is recorded, sent or started.
  pcvr_request(pcvr(), "?", "127.0.0.1:5000", "c", PhoneOs::None);
  pcvr().join_for_tests();
  EXPECT_EQ(pending(), std::nullopt);
  EXPECT_TRUE(app_.events().empty());
  EXPECT_TRUE(recording_.starts().empty());
}

}  // namespace
}  // namespace vexaro::pcvr::testing
