/*
 * Checks that the command dispatcher sends each known command name to its body with its JSON
 * arguments, and that the body answers with one reply. The Commands fixture puts the glasses link,
 * remote, faked services and settings store into a FakeApp, opens the main window and scripts the
 * fakes' canned answers. call() runs dispatch() with a fresh RecordingReply. The parameter table
 * then compares the reply text and the ordered log of calls that reached the fakes. The standalone
 * tests cover names the dispatcher does not know, argument bodies that are not objects, service
 * failures, settings writes, pose age, the add-monitor paths, quit and a reply sent later from
 * another thread.
 */
#include "commands/dispatcher.h"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/lib.h"
#include "app/window_events.h"
#include "core/states.h"
#include "glasses/link.h"
#include "remote/state.h"
#include "settings/settings.h"
#include "support/fake_services.h"
#include "vexa/base/clock.h"
#include "webshell/fake_app.h"

namespace vexaro::commands {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vexa::json::Json;
using webshell::RecordingReply;

// Two 64-character phone ids that the fake remote reports as paired; remote_forget removes
// kPhoneA, so only kPhoneB remains in its reply.
constexpr std::string_view kPhoneA =
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr std::string_view kPhoneB =
    "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
// The loaded monitors state. The table compares replies as exact strings, so this text must
// already be compact and in the order the dispatcher writes it back.
constexpr std::string_view kMonitorsState =
    R"({"monitors":[],"room":3,"canAdd":true,"canRemove":false,"anchor":"screen","resolutions":[],"driver":"ready"})";
// Scripted answer for list_display_controls, passed through unchanged as the reply.
constexpr std::string_view kDisplayControls =
    R"([{"id":"brightness","kind":"level","value":3.0,"min":0.0,"max":8.0,"inches":null}])";
constexpr std::string_view kPcvrIdle = R"({"kind":"idle","phone":null})";
constexpr std::string_view kMocapNoSession =
    R"({"phone":null,"permission":"granted","camera":null,"cameras":[],"fixedExposure":false,"step":null,"views":0,"fps":0,"seeing":false})";
// What get_settings returns for a default Settings{}, which is how the fixture builds the store;
// key order matters because the match is textual.
constexpr std::string_view kDefaultSettings =
    R"({"menuBar":true,"autoOpen":true,"follow":false,"anchor":null,"remote":false,"pauseUniversalControl":true,"restore":{"universalControl":false,"screenSize":null},"pcvrPhone":null,"pcvrGranted":[]})";

// Dereferences the parse result without a check, so it is only called on text that is known to be
// valid JSON.
Json json(std::string_view text) { return *vexa::json::parse_strict(text); }

// The shell's states with the three services faked, and a dispatcher on a manual clock.
class Commands : public ::testing::Test {
 protected:
  // Each test gets a new fixture, so the fakes' log starts empty and the scripted answers below
  // are in place before the first call.
  Commands() {
    app_.manage(std::make_shared<link::GlassesLink>());
    app_.manage(std::make_shared<Remote>());
    app_.manage(std::make_shared<Services>(fakes_.services()));
    app_.manage(std::make_shared<settings::Store>(settings::Settings{}, std::nullopt));
    (void)app_.create_window(main_window_config());

    fakes_.workspace->set_loaded_monitors_state(json(kMonitorsState));
    fakes_.workspace->script().set("list_display_controls", json(kDisplayControls));
    // The second name holds quotation marks, so the remote_phones reply must escape them, as
    // both_phones expects.
    fakes_.remote->set_paired_phones({{std::string(kPhoneA), "Pixel 8", 1700000000},
                                      {std::string(kPhoneB), "iPhone \"15\"", 1700000500}});
    fakes_.pcvr->script().set("pcvr_status", json(kPcvrIdle));
    fakes_.mocap->script().set("mocap_status", json(kMocapNoSession));
    // update_ready replies with this version string as a JSON string.
    fakes_.updater->script().set("update_ready", Json("0.2.0"));
  }

  // known is dispatch's return value; false means the name is not a command, and the reply is left
  // unsettled for the shell to answer.
  struct Outcome {
    bool known = false;
    std::shared_ptr<RecordingReply> reply;
  };
  // A fresh RecordingReply per call keeps deliveries() and outcome() specific to that one
  // dispatch.
  Outcome call(std::string_view command, std::string_view args = "{}") {
    Outcome out;
    out.reply = std::make_shared<RecordingReply>();
    out.known = dispatch(env_, app_, command, args, out.reply);
    return out;
  }
  // The device's start is stamped with the manual clock's current time, so a later
  // clock_.advance(d) makes the device exactly d old.
  std::shared_ptr<link::GlassesDevice> attach_device(std::string id) {
    auto device = std::make_shared<link::GlassesDevice>();
    device->started = clock_.now();
    device->id = std::move(id);
    app_.state<link::GlassesLink>().set_device(device);
    return device;
  }

  // Time moves only through advance(), which makes the pose-age edges in the tracking test exact.
  vexa::ManualClock clock_;
  // Read through the lambda on every dispatch, so a test can switch architecture after env_ is
  // built.
  vexa::env::Machine machine_ = vexa::env::Machine::X64;
  // Declared after clock_ and machine_ because its initialiser uses both, and members are
  // constructed in declaration order.
  CommandEnv env_{clock_, [this] { return machine_; }, main_window_config()};
  webshell::FakeApp app_;
  // Its log records each call that reaches a faked service as text such as
  // "submit_remove_monitor(7)", in arrival order.
  fakes::FakeServices fakes_;
};

// One row of the command table: the name, the raw argument text, the expected reply and the
// expected service calls.
struct Case {
  std::string command;
  std::string args;
  // The reply: true for a success. An error's text is the JSON string of its message.
  bool ok;
  // Compact JSON expected verbatim, or only its start when reply_is_prefix is set.
  std::string reply;
  // An empty list means the command must reach no faked service at all.
  std::vector<std::string> calls;  // what reached the services, in order
  // The reason after the argument-error prefix comes from the settings reader.
  bool reply_is_prefix = false;
};

// An error reply is its message encoded as a JSON string, so quotes and backslashes in the message
// come out escaped.
std::string error(std::string_view message) { return vexa::json::compact(Json(message)); }

// For example missing("remove_monitor", "id") yields the JSON string of "invalid args `id` for
// command `remove_monitor`: command remove_monitor missing required key id".
std::string missing(std::string_view command, std::string_view key) {
  return error(fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}",
                           key, command, command, key));
}

// Same prefix as missing(), followed by the reader's own reason, such as "invalid type: string
// \"7\", expected u32".
std::string invalid(std::string_view command, std::string_view key, std::string_view reason) {
  return error(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
}

// name_json is inserted as it is, so the caller passes an already-encoded JSON string; last_seen
// is written as a bare number.
std::string phone(std::string_view id, std::string_view name_json, std::uint64_t last_seen) {
  return fmt::format(R"({{"id":"{}","name":{},"lastSeen":{}}})", id, name_json, last_seen);
}

// Argument edges pinned by the rows: u32 accepts 4294967295 and refuses 4294967296 and -1. A float
// is refused even when whole, and 1e3 is reported as `1000.0`. Extra keys are ignored. Required
// keys are checked in table order. pcvr_start maps only lowercase "android" and "ios", so
// "Android" gives none. An unknown permission kind still replies null. Setting nesting 30000 deep
// is reported as a missing key.
std::vector<Case> all_commands() {
  // Both phones in the order set_paired_phones gave them, each name already JSON-encoded.
  const std::string both_phones = "[" + phone(kPhoneA, R"("Pixel 8")", 1700000000) + "," +
                                  phone(kPhoneB, R"("iPhone \"15\"")", 1700000500) + "]";
  // The list that remote_forget re-reads after forgetting kPhoneA; an unknown id is still passed
  // to forget_phone, and the list stays whole.
  const std::string phone_b_only = "[" + phone(kPhoneB, R"("iPhone \"15\"")", 1700000500) + "]";
  // set_launch_at_login fails with this text for either value of "on"; argument errors for "on"
  // are reported before it.
  const std::string not_ported = error("arranque al inicio: aún no portado a esta plataforma");
  return {
      {"launch", "{}", true, "null", {}},
      {"stop_space", R"({"unused":1})", true, "null", {}},
      {"space_running", "{}", true, "false", {}},
      {"tracking", "{}", true, "false", {}},
      {"glasses_state", "{}", true, R"({"connected":false,"model":"","screen":false})", {}},
      {"recenter", "{}", true, "null", {}},
      {"app_version", "{}", true, R"("0.1.0")", {}},
      {"monitors", "{}", true, std::string(kMonitorsState),
       {"published_monitors_state", "load_monitors_state"}},
      {"add_monitor", "{}", true, "null", {"vda_device_present", "submit_add_monitor"}},
      {"remove_monitor", R"({"id":7})", true, "null", {"submit_remove_monitor(7)"}},
      {"remove_monitor", R"({"id":4294967295,"extra":"x"})", true, "null",
       {"submit_remove_monitor(4294967295)"}},
      {"remove_monitor", "{}", false, missing("remove_monitor", "id"), {}},
      {"remove_monitor", R"({"id":"7"})", false,
       invalid("remove_monitor", "id", R"(invalid type: string "7", expected u32)"), {}},
      {"remove_monitor", R"({"id":4294967296})", false,
       invalid("remove_monitor", "id", "invalid value: integer `4294967296`, expected u32"), {}},
      {"set_monitor_resolution", R"({"id":3,"width":1280,"height":720})", true, "null",
       {"submit_resize_monitor(1280, 720, 3)"}},
      {"set_monitor_resolution", R"({"id":3,"width":1280.0,"height":720})", false,
       invalid("set_monitor_resolution", "width",
               "invalid type: floating point `1280.0`, expected u32"),
       {}},
      {"set_monitor_resolution", R"({"id":3,"width":1e3,"height":720})", false,
       invalid("set_monitor_resolution", "width",
               "invalid type: floating point `1000.0`, expected u32"),
       {}},
      {"set_monitor_resolution", R"({"id":3,"width":-1,"height":720})", false,
       invalid("set_monitor_resolution", "width", "invalid value: integer `-1`, expected u32"),
       {}},
      // Arguments are read in the table's order: the first failure is the reply.
      {"set_monitor_resolution", R"({"width":1.5})", false,
       missing("set_monitor_resolution", "id"), {}},
      {"set_monitor_resolution", R"({"id":3,"width":1280})", false,
       missing("set_monitor_resolution", "height"), {}},
      {"replay_guide", "{}", true, "null", {"replay_guide"}},
      {"list_display_controls", "{}", true, std::string(kDisplayControls),
       {"list_display_controls"}},
      {"set_display_control", R"({"id":"brightness","value":3})", true, "null",
       {"set_display_control(brightness, 3.0)"}},
      {"set_display_control", R"({"id":"screenSize","value":3.5})", true, "null",
       {"set_display_control(screenSize, 3.5)"}},
      {"set_display_control", R"({"value":3})", false, missing("set_display_control", "id"), {}},
      {"set_display_control", R"({"id":"brightness"})", false,
       missing("set_display_control", "value"), {}},
      {"set_display_control", R"({"id":"brightness","value":"3"})", false,
       invalid("set_display_control", "value", R"(invalid type: string "3", expected f32)"), {}},
      {"refresh_display_controls", "{}", true, "null", {"refresh_display_controls"}},
      {"set_setting", R"({"setting":{"remote":true}})", true, "null", {"start_remote_host"}},
      {"set_setting", "{}", false, missing("set_setting", "setting"), {}},
      // Nesting past the reader's limit is refused, not written out recursively until the stack ends.
      {"set_setting",
       R"({"setting":)" + std::string(30000, '[') + std::string(30000, ']') + "}", false,
       missing("set_setting", "setting"), {}},
      {"set_setting", R"({"setting":{"anchor":null}})", false,
       R"("invalid args `setting` for command `set_setting`: )", {}, true},
      {"get_settings", "{}", true, std::string(kDefaultSettings), {}},
      {"set_compact", R"({"compact":true})", true, "null", {}},
      {"set_compact", "{}", false, missing("set_compact", "compact"), {}},
      {"set_compact", R"({"compact":"yes"})", false,
       invalid("set_compact", "compact", R"(invalid type: string "yes", expected a boolean)"), {}},
      {"set_launch_at_login", R"({"on":true})", false, not_ported, {}},
      {"set_launch_at_login", R"({"on":false})", false, not_ported, {}},
      {"set_launch_at_login", "{}", false, missing("set_launch_at_login", "on"), {}},
      {"set_launch_at_login", R"({"on":1})", false,
       invalid("set_launch_at_login", "on", "invalid type: integer `1`, expected a boolean"), {}},
      {"get_launch_at_login", "{}", true, "false", {}},
      {"request_permission", R"({"kind":"screenRecording"})", true, "null", {}},
      {"request_permission", R"({"kind":"no-such-kind"})", true, "null", {}},
      {"request_permission", "{}", false, missing("request_permission", "kind"), {}},
      {"request_permission", R"({"kind":null})", false,
       invalid("request_permission", "kind", "invalid type: null, expected a string"), {}},
      {"permissions_status", "{}", true,
       R"({"screenRecording":true,"accessibility":true,"systemAudio":true})", {}},
      {"quit", "{}", true, "null", {}},
      {"remote_state", "{}", true,
       R"({"on":false,"asking":null,"code":null,"connected":[],"error":null})", {}},
      {"remote_phones", "{}", true, both_phones, {"list_paired_phones"}},
      {"remote_forget", fmt::format(R"({{"id":"{}"}})", kPhoneA), true, phone_b_only,
       {fmt::format("forget_phone({})", kPhoneA), "list_paired_phones"}},
      {"remote_forget", R"({"id":"unknown"})", true, both_phones,
       {"forget_phone(unknown)", "list_paired_phones"}},
      {"remote_forget", "{}", false, missing("remote_forget", "id"), {}},
      {"remote_end_pause", "{}", true, "null", {"end_pairing_pause"}},
      {"pcvr_status", "{}", true, std::string(kPcvrIdle), {"pcvr_status"}},
      {"pcvr_start", "{}", true, "null", {"start_setup(none)"}},
      {"pcvr_start", R"({"phone":null})", true, "null", {"start_setup(none)"}},
      {"pcvr_start", R"({"phone":"Android"})", true, "null", {"start_setup(none)"}},
      {"pcvr_start", R"({"phone":"android"})", true, "null", {"start_setup(android)"}},
      {"pcvr_start", R"({"phone":"ios"})", true, "null", {"start_setup(ios)"}},
      {"pcvr_start", R"({"phone":1})", false,
       invalid("pcvr_start", "phone", "invalid type: integer `1`, expected a string"), {}},
      {"pcvr_open_steamvr", "{}", true, "null", {"pcvr_open_steamvr"}},
      {"pcvr_open_dashboard", "{}", true, "null", {"pcvr_open_dashboard"}},
      {"pcvr_get_steamvr", "{}", true, "null", {"pcvr_get_steamvr"}},
      {"mocap_status", "{}", true, std::string(kMocapNoSession), {"mocap_status"}},
      {"mocap_camera", R"({"name":"Cam 1"})", true, "null", {"mocap_camera(Cam 1)"}},
      {"mocap_camera", R"({"name":["Cam 1"]})", false,
       invalid("mocap_camera", "name", "invalid type: sequence, expected a string"), {}},
      {"mocap_calibrate", "{}", true, "null", {"mocap_calibrate"}},
      {"mocap_moved", "{}", true, "null", {"mocap_moved"}},
      {"update_ready", "{}", true, R"("0.2.0")", {"update_ready"}},
  };
}

// Adds the table row as the test parameter on top of the Commands fixture.
class EveryCommand : public Commands, public ::testing::WithParamInterface<Case> {};

// Each row must be a known command, be delivered exactly once, match ok and the reply text, and
// leave exactly the listed calls in the log.
TEST_P(EveryCommand, ReachesItsBodyWithItsArgumentsAndRepliesOnce) {
  const Case& c = GetParam();
  const Outcome out = call(c.command, c.args);
  ASSERT_TRUE(out.known);
  ASSERT_EQ(out.reply->deliveries(), 1);
  const auto outcome = *out.reply->outcome();
  EXPECT_EQ(outcome.ok, c.ok);
  // The settings reader's reason is not pinned, so only the start is compared, and the whole reply
  // must still parse as one JSON string.
  if (c.reply_is_prefix) {
    EXPECT_TRUE(outcome.json.starts_with(c.reply)) << outcome.json;
    EXPECT_TRUE(json(outcome.json).is_string()) << outcome.json;
  } else {
    EXPECT_EQ(outcome.json, c.reply);
  }
  EXPECT_EQ(fakes_.log->calls(), c.calls);
}

// Commands repeat across rows, so the row index is put in front of each name to keep test names
// unique.
INSTANTIATE_TEST_SUITE_P(Commands, EveryCommand, ::testing::ValuesIn(all_commands()),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           return fmt::format("{}_{}", param.index, param.param.command);
                         });

// Counts distinct command names; install_update is added by hand because its reply arrives later
// and cannot be checked by a table row.
TEST(CommandsTable, CoversAllThirtyEightCommands) {
  std::set<std::string> names;
  for (const Case& c : all_commands()) names.insert(c.command);
  names.insert("install_update");  // answered later: see LateReply
  EXPECT_EQ(names.size(), 38u);
}

// The pause's retry with no host running (the link went off meanwhile): the link comes on as its
// setting turns it on, and the page hears the setting.
TEST_F(Commands, EndingThePauseWithNoHostRunningTurnsTheLinkOn) {
  // With the host stopped, ending the pause also starts it and stores remote as on.
  fakes_.remote->set_host_running(false);
  const Outcome out = call("remote_end_pause");
  ASSERT_TRUE(out.known);
  EXPECT_EQ(out.reply->outcome()->json, "null");
  EXPECT_THAT(fakes_.log->calls(), ElementsAre("end_pairing_pause", "start_remote_host"));
  EXPECT_TRUE(app_.state<settings::Store>().snapshot().remote);
}

// Matching is exact byte for byte: case, surrounding spaces, prefixes, suffixes, the empty name, a
// hyphen, a trailing newline and an embedded NUL all miss. The last entry is 13 bytes:
// "set_setting", a NUL, then "x".
TEST_F(Commands, UnknownNamesRunNothingAndLeaveTheReplyToTheShell) {
  for (const std::string_view name : std::initializer_list<std::string_view>{
           "Quit", "QUIT", "quit ", " quit", "qui", "quitx", "", "Launch", "install-update",
        "get_settings\n", std::string_view("set_setting\0x", 13)}) {
    // Valid set_setting arguments, so a name that matched wrongly would leave a trace in the log,
    // the exit code or the events.
    const Outcome out = call(name, R"({"setting":{"menuBar":false}})");
    EXPECT_FALSE(out.known) << name;
    EXPECT_FALSE(out.reply->settled()) << name;
  }
  EXPECT_THAT(fakes_.log->calls(), IsEmpty());
  EXPECT_FALSE(app_.exit_code());
  EXPECT_THAT(app_.events(), IsEmpty());
}

// null, an array, a number, unparsable text and an empty body all read as an object with no keys,
// so the first required key is reported missing.
TEST_F(Commands, ArgumentsThatAreNotAnObjectHaveNoKeys) {
  for (const std::string_view args : {"null", "[7]", "7", "not json", ""}) {
    const Outcome out = call("remove_monitor", args);
    ASSERT_TRUE(out.known);
    EXPECT_EQ(out.reply->outcome()->json, missing("remove_monitor", "id")) << args;
  }
  EXPECT_THAT(fakes_.log->calls(), IsEmpty());
}

// The fake's failure message comes back as the JSON string of that message, with ok false.
TEST_F(Commands, ServiceErrorsReachThePageAsStrings) {
  fakes_.workspace->script().set("set_display_control",
                                 vexa::fail("control desconocido: {}", "contrast"));
  const Outcome out = call("set_display_control", R"({"id":"contrast","value":1})");
  EXPECT_FALSE(out.reply->outcome()->ok);
  EXPECT_EQ(out.reply->outcome()->json, R"("control desconocido: contrast")");
}

// Refused writes, a bad anchor value or a setting that is not an object, change neither the store
// nor the events; an accepted write does both, once.
TEST_F(Commands, SetSettingStoresSendsAndRefusesWithoutATrace) {
  EXPECT_FALSE(call("set_setting", R"({"setting":{"anchor":"left"}})").reply->outcome()->ok);
  EXPECT_FALSE(call("set_setting", R"({"setting":"menuBar"})").reply->outcome()->ok);
  EXPECT_THAT(app_.events(), IsEmpty());
  EXPECT_EQ(app_.state<settings::Store>().snapshot(), settings::Settings{});

  EXPECT_EQ(call("set_setting", R"({"setting":{"anchor":"space"}})").reply->outcome()->json,
            "null");
  EXPECT_EQ(app_.state<settings::Store>().snapshot().anchor, settings::Anchor::Space);
  const auto sent = app_.events_named("vexa://settings");
  ASSERT_EQ(sent.size(), 1u);
  // The event carries the whole settings record, with the new anchor among its fields.
  EXPECT_EQ(json(sent[0].payload)["anchor"], "space");
}

// last_pose_ns is compared against the device's age in nanoseconds on the manual clock.
struct TrackingCase {
  std::uint64_t last_pose_ns;
  std::chrono::nanoseconds since_start;
  bool tracking;
};

// Pose age is the device's elapsed time minus last_pose_ns, clamped at 0. For example 1500 ms
// minus 1 s gives 500 ms, which is no longer tracking; 1499999999 ns minus 1 s is still tracking.
// A pose of 2 s at 1 s elapsed is ahead of the clock, so its age is 0. A zero stamp means there is
// no pose.
TEST_F(Commands, TrackingNeedsAPoseYoungerThanHalfASecond) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  const TrackingCase cases[] = {
      {0, milliseconds(100), false},                    // no pose yet
      {1'000'000'000, milliseconds(1000), true},        // fresh
      {1'000'000'000, nanoseconds(1'499'999'999), true},
      {1'000'000'000, milliseconds(1500), false},       // exactly 500 ms old
      {1'000'000'000, milliseconds(9000), false},
      {2'000'000'000, milliseconds(1000), true},        // stamped ahead of the clock: age 0
  };
  EXPECT_EQ(call("tracking").reply->outcome()->json, "false");  // no device
  for (const TrackingCase& c : cases) {
    // A new device on each row starts at the current clock, so its age equals that row's
    // since_start.
    auto device = attach_device("dev");
    device->last_pose_ns = c.last_pose_ns;
    clock_.advance(c.since_start);
    EXPECT_EQ(call("tracking").reply->outcome()->json, c.tracking ? "true" : "false")
        << c.last_pose_ns << " after " << c.since_start.count();
  }
}

// The model name appears only while connected, and screen needs both the connection and a profile
// that has a screen.
TEST_F(Commands, GlassesStateShowsTheModelOnlyWhileConnected) {
  auto& glasses = app_.state<link::GlassesLink>();
  EXPECT_EQ(call("glasses_state").reply->outcome()->json,
            R"({"connected":false,"model":"","screen":false})");

  {
    // Scoped so the lock is released before the next call reads info.
    std::lock_guard lock(glasses.info->mutex);
    glasses.info->value.connected = true;
  }
  EXPECT_EQ(call("glasses_state").reply->outcome()->json,
            R"({"connected":true,"model":"One Pro","screen":true})");

  // Turning the screen off in the config clears screen while connected and the model stay as they
  // are.
  link::LinkConfig no_screen = link::default_link_config();
  no_screen.screen_disabled = true;
  glasses.set_config(no_screen);
  EXPECT_EQ(call("glasses_state").reply->outcome()->json,
            R"({"connected":true,"model":"One Pro","screen":false})");
}

// The attached device's id is passed to the recenter call.
TEST_F(Commands, RecenterReachesAnAttachedDevice) {
  attach_device("XR-1");
  EXPECT_EQ(call("recenter").reply->outcome()->json, "null");
  EXPECT_THAT(fakes_.log->calls(), ElementsAre("recenter_device(XR-1)"));
}

struct AddMonitorCase {
  vexa::env::Machine machine;
  bool driver_present;
  std::vector<std::string> calls;
};

// On ARM64 nothing is called and the reply is still null. Otherwise the driver check comes first:
// with the driver present a monitor job is submitted, and without it the driver install starts.
TEST_F(Commands, AddMonitorPostsAJobInstallsTheDriverOrRefusesArm64) {
  using vexa::env::Machine;
  const AddMonitorCase cases[] = {
      {Machine::X64, true, {"vda_device_present", "submit_add_monitor"}},
      {Machine::X64, false, {"vda_device_present", "start_driver_install"}},
      // A failed architecture query counts as not ARM64.
      {Machine::Other, false, {"vda_device_present", "start_driver_install"}},
      {Machine::Arm64, true, {}},
      {Machine::Arm64, false, {}},
  };
  for (const AddMonitorCase& c : cases) {
    // The fixture is shared by all rows, so the log is cleared before each one.
    fakes_.log->clear();
    machine_ = c.machine;
    fakes_.workspace->set_vda_present(c.driver_present);
    EXPECT_EQ(call("add_monitor").reply->outcome()->json, "null");
    EXPECT_EQ(fakes_.log->calls(), c.calls) << static_cast<int>(c.machine) << c.driver_present;
  }
}

// Before anything is published, the reply comes from the loaded state after checking for a
// published copy; once a copy exists, only that check runs and its compact text is returned.
TEST_F(Commands, MonitorsRepliesThePublishedCopyOnceThereIsOne) {
  EXPECT_EQ(call("monitors").reply->outcome()->json, kMonitorsState);
  Json published = json(kMonitorsState);
  published["room"] = 2;
  fakes_.workspace->set_published_monitors_state(published);
  fakes_.log->clear();
  EXPECT_EQ(call("monitors").reply->outcome()->json, vexa::json::compact(published));
  EXPECT_THAT(fakes_.log->calls(), ElementsAre("published_monitors_state"));
}

// quit only sets exit code 0 and replies. Stopping the remote host and writing the attached
// device's bias file wait for the ExitRequested run event, in that order.
TEST_F(Commands, QuitEndsTheLoopWithZeroAndTheExitEventCleansUp) {
  const auto device = attach_device("XR-1");
  const Outcome out = call("quit");
  EXPECT_EQ(out.reply->outcome()->json, "null");
  EXPECT_EQ(app_.exit_code(), 0);
  EXPECT_THAT(fakes_.log->calls(), IsEmpty());  // the clean-up waits for the run event

  webshell::RunEvent exit_requested;
  exit_requested.kind = webshell::RunEvent::Kind::ExitRequested;
  windows::on_run_event(app_, exit_requested);
  EXPECT_THAT(fakes_.log->calls(), ElementsAre("stop_remote_host", "write_bias_file(XR-1)"));
}

// install_update leaves the reply unsettled and passes it to the updater. The first answer from
// another thread wins; the later ok is dropped, so there is one delivery and it is an error.
TEST_F(Commands, InstallUpdateRepliesLaterFromAnotherThreadExactlyOnce) {
  const Outcome out = call("install_update");
  ASSERT_TRUE(out.known);
  EXPECT_FALSE(out.reply->settled());
  auto handed_on = fakes_.updater->take_install_replies();
  ASSERT_EQ(handed_on.size(), 1u);

  // Joined before the checks so both answers have been attempted when deliveries() is read.
  std::jthread runtime([reply = handed_on[0]] {
    reply->error(vexa::json::compact(Json("actualización: no se pudo instalar: firma")));
    reply->ok("null");
  });
  runtime.join();
  EXPECT_EQ(out.reply->deliveries(), 1);
  EXPECT_FALSE(out.reply->outcome()->ok);
  EXPECT_EQ(out.reply->outcome()->json, R"("actualización: no se pudo instalar: firma")");
}

// Each feature's command reaches its own service, and that service's failure reaches the page as
// the command's error, its text unchanged.
TEST_F(Commands, AFeaturesFailureIsTheCommandsError) {
  // script refers to the fake that owns the command, so each row injects its failure into the
  // right service.
  struct FeatureCase {
    std::string_view command;
    std::string_view args;
    fakes::Script& script;
    std::string_view recorded;
  };
  const FeatureCase cases[] = {
      {"pcvr_status", "{}", fakes_.pcvr->script(), "pcvr_status"},
      {"pcvr_open_steamvr", "{}", fakes_.pcvr->script(), "pcvr_open_steamvr"},
      {"pcvr_open_dashboard", "{}", fakes_.pcvr->script(), "pcvr_open_dashboard"},
      {"pcvr_get_steamvr", "{}", fakes_.pcvr->script(), "pcvr_get_steamvr"},
      {"mocap_status", "{}", fakes_.mocap->script(), "mocap_status"},
      {"mocap_camera", R"({"name":"C920"})", fakes_.mocap->script(), "mocap_camera(C920)"},
      {"mocap_calibrate", "{}", fakes_.mocap->script(), "mocap_calibrate"},
      {"mocap_moved", "{}", fakes_.mocap->script(), "mocap_moved"},
      {"update_ready", "{}", fakes_.updater->script(), "update_ready"},
  };
  for (const FeatureCase& c : cases) {
    SCOPED_TRACE(c.command);
    // Quotes and a non-ASCII letter check that the text reaches the page unchanged apart from JSON
    // escaping.
    const std::string text = fmt::format("{}: la cámara \"C920\" no responde", c.command);
    c.script.set(c.command, vexa::fail_text(text));
    // Cleared per row so the log holds exactly the one call this command made.
    fakes_.log->clear();
    const Outcome out = call(c.command, c.args);
    ASSERT_TRUE(out.known);
    ASSERT_TRUE(out.reply->outcome());
    EXPECT_FALSE(out.reply->outcome()->ok);
    EXPECT_EQ(out.reply->outcome()->json, vexa::json::compact(Json(text)));
    EXPECT_THAT(fakes_.log->calls(), ElementsAre(std::string(c.recorded)));
  }
}

// Goes through invoke_handler with the window label rather than dispatch: full size gives
// 1200x780, compact gives minimum 400x540 and size 440x600.
TEST(CommandsProduct, SizesTheMainWindowFromTheContext) {
  webshell::FakeApp app;
  ASSERT_TRUE(app.create_window(main_window_config()));
  auto reply = std::make_shared<RecordingReply>();
  ASSERT_TRUE(invoke_handler(app, "set_compact", R"({"compact":false})", "main", reply));
  EXPECT_EQ(reply->outcome()->json, "null");
  auto window = *app.window("main");
  EXPECT_EQ(std::pair(window.width, window.height), std::pair(1200.0, 780.0));

  ASSERT_TRUE(invoke_handler(app, "set_compact", R"({"compact":true})", "main",
                             std::make_shared<RecordingReply>()));
  window = *app.window("main");
  EXPECT_EQ(std::pair(window.min_width, window.min_height), std::pair(400.0, 540.0));
  EXPECT_EQ(std::pair(window.width, window.height), std::pair(440.0, 600.0));
}

}  // namespace
}  // namespace vexaro::commands
