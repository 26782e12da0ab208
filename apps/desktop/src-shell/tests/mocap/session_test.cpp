/*
 * Runs MocapBridge end to end against FakeLink phones, a StepClock that the guides sleep on, a
 * captured emit sink and a mocap file in a temporary directory. Each fixture test starts sessions
 * through the bridge and makes the phone speak. It then reads results back through the current
 * session's fields, the link's sent items, the emitted page payloads, the log and the file. settle
 * keeps the order: an answered probe shows that the earlier phone messages were taken in. The last
 * test reaches motion capture through the program's command dispatcher instead of the bridge.
 */
#include "mocap/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "app/feature_services.h"
#include "app/lib.h"
#include "commands/dispatcher.h"
#include "mocap/bridge.h"
#include "support/fake_services.h"
#include "support/mocap_fakes.h"
#include "vexa/base/atomic_file.h"
#include "vexa/base/line_sink.h"
#include "vexa/base/log.h"
#include "vexa/base/temp_dir.h"
#include "webshell/fake_app.h"

namespace vexaro::mocap {
namespace {

namespace msg = tarnu::mocap;
using testing::FakeLink;
using Bytes = std::vector<std::uint8_t>;

// The page's status when there is no session; the end and stop checks compare against it.
constexpr std::string_view kEmpty =
    R"({"phone":null,"permission":"","camera":null,"cameras":[],"fixedExposure":false,"step":null,)"
    R"("views":0,"fps":0,"seeing":false})";

// Same shape as kEmpty but with a phone, granted permission and a step name; the doubled braces
// are fmt escapes for literal braces.
std::string session_status(std::string_view phone, std::string_view step, int views = 0) {
  return fmt::format(
      R"({{"phone":"{}","permission":"granted","camera":null,"cameras":[],"fixedExposure":false,)"
      R"("step":"{}","views":{},"fps":0,"seeing":false}})",
      phone, step, views);
}

// Waits for `done` while letting the guides' sleeps go; only bounded against a hang.
bool wait_until(testing::StepClock& clock, const std::function<bool()>& done) {
  // The deadline uses the real clock, since the StepClock only moves when granted.
  const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Granting one step per loop lets a guide sleeping on the StepClock wake and move toward done.
    clock.grant(1);
    std::this_thread::yield();
  }
  return true;
}

class MocapBridgeTest : public ::testing::Test {
 protected:
  std::shared_ptr<MocapSession> current() {
    // The state's session pointer is read under its mutex, because the bridge replaces and clears
    // it.
    std::lock_guard lock(state_.mutex);
    return state_.session;
  }
  // The phone's messages up to here have been taken in once a ping is answered.
  void settle(FakeLink& link) {
    // Items are counted before the ping, so its answer is the one item after this count.
    const auto before = link.items().size();
    link.phone_says(msg::ClockProbe{});
    link.wait_sent(before + 1);
  }
  MocapSession& session() {
    auto session = current();
    if (!session) throw std::runtime_error("no current session");
    return *session;
  }
  SessionFields fields() {
    // Returns a copy, so later checks do not hold the session.
    return session().with_fields([](SessionFields& s) { return s; });
  }

  vexa::log::CaptureSink logs_{vexa::log::Level::Info};
  State state_;
  testing::StepClock clock_;
  testing::Emitted emitted_;
  vexa::testing::TempDir dir_{"vexaro-mocap"};
  std::filesystem::path file_ = dir_.path() / "mocap.json";
  // Declared last, so it is built after the state, clock, sink and file path it takes, and
  // destroyed first.
  MocapBridge bridge_{state_, clock_, BridgeSetup{file_, emitted_.sink(), {}}};
};

TEST_F(MocapBridgeTest, OpensAnswersPingsTakesInReportsAndEnds) {
  auto link = std::make_shared<FakeLink>();
  bridge_.start_session("Pixel 8", link);
  EXPECT_EQ(link->wait_sent(3),
            (std::vector<msg::MocapMessage>{msg::Hello{1, "es", "PC"}, msg::SessionMode{1},
                                            msg::GuideStep{0}}));
  // The first sleep shows the guide has finished its first pass, so its status has been emitted.
  ASSERT_TRUE(clock_.wait_sleeps(1));
  EXPECT_EQ(emitted_.all(), std::vector<std::string>{session_status("Pixel 8", "camera")});
  for (const auto& item : link->items()) EXPECT_EQ(item.kind, 0);

  // The probe's bytes come back as they are, with the receive and send times in microseconds.
  clock_.advance(std::chrono::microseconds(1234));
  // The clock has moved 1234 µs, which is 0x04D2; that is why D2 04 followed by six zeros appears
  // twice after the echoed bytes, once for each time. Only the first byte changes, from 4 to 5.
  link->phone_sends({4, 0, 0, 0xC0, 0x7F, 1, 0, 0xC0, 0xFF});
  link->wait_sent(4);
  EXPECT_EQ(link->items()[3].bytes, (Bytes{5, 0, 0, 0xC0, 0x7F, 1, 0, 0xC0, 0xFF, 0xD2, 4, 0, 0,
                                           0, 0, 0, 0,    0xD2, 4, 0, 0,    0,    0,    0, 0}));

  link->phone_says(msg::ControllerState{2, 2});
  link->phone_sends({13, 1, 4});
  // Two raw messages sit between the state and the counters; the settle after them shows the
  // session still answers.
  link->phone_sends({0xEE});
  link->phone_says(msg::Counters{});
  settle(*link);
  EXPECT_EQ(fields().controller_state, 4);
  EXPECT_FALSE(fields().controller_link_offered);
  // A later state replaces the earlier one, and an offer sets the offered flag.
  link->phone_says(msg::ControllerState{1, 3});
  link->phone_says(msg::ControllerOffer{});
  link->phone_says(msg::CameraReport{.views = 5});
  settle(*link);
  EXPECT_EQ(fields().controller_state, 3);
  EXPECT_TRUE(fields().controller_link_offered);
  EXPECT_EQ(fields().views, 5);
  EXPECT_FALSE(fields().station.phone_lens);

  // A calibration result, with no camera name to save it under.
  bridge_.camera_moved();
  EXPECT_TRUE(fields().moved);
  link->phone_says(msg::CameraReport{.views = 7,
                                     .focal = 900.5f,
                                     .width = 1280,
                                     .height = 720,
                                     .tilt = std::array<float, 2>{0.1f, -0.2f}});
  settle(*link);
  EXPECT_EQ(fields().station.phone_lens, (quorl::station::PhoneLens{900.5f, 1280, 720}));
  EXPECT_EQ(fields().station.tilt, (std::array<float, 2>{0.1f, -0.2f}));
  EXPECT_FALSE(fields().moved);
  EXPECT_EQ(fields().views, 0);
  // With no camera name, the result stays in the session and no file is written.
  EXPECT_FALSE(std::filesystem::exists(file_));

  // With a camera name the result is saved under it.
  session().with_fields([](SessionFields& s) { s.camera_name = "C920"; });
  link->phone_says(msg::CameraReport{.views = 2, .focal = 812.0f, .width = 640, .height = 480});
  settle(*link);
  SavedCamera expected;
  expected.focal = SavedFocal{812.0f, 640, 480};
  // The focal is saved with the width and height it was measured at.
  EXPECT_EQ(MocapFile(file_).load().cameras,
            (std::map<std::string, SavedCamera>{{"C920", expected}}));

  link->end();
  // The end emits the empty status as the second payload, clears the current session and logs the
  // phone's name.
  EXPECT_EQ(emitted_.wait(2).back(), kEmpty);
  EXPECT_EQ(current(), nullptr);
  EXPECT_TRUE(logs_.contains("vexa_app_lib::mocap", "mocap: Pixel 8 cerró Mocap"));
  EXPECT_EQ(emitted_.all().size(), 2U);
}

TEST_F(MocapBridgeTest, ASecondPhoneReplacesTheFirstWhoseEndLeavesItInPlace) {
  auto first = std::make_shared<FakeLink>();
  bridge_.start_session("Pixel 8", first);
  first->wait_sent(3);
  // Its guide has sent the page its status before the second phone comes.
  ASSERT_TRUE(clock_.wait_sleeps(1));
  // A weak pointer lets the test see when the first session is freed without keeping it alive.
  std::weak_ptr<MocapSession> first_session = current();
  session().with_camera([](auto& camera) { camera = std::make_shared<testing::TestCamera>(); });

  auto second = std::make_shared<FakeLink>();
  bridge_.start_session("Galaxy", second);
  ASSERT_TRUE(clock_.wait_sleeps(2));  // and so has the second one's
  EXPECT_EQ(session().phone(), "Galaxy");
  {
    const auto replaced = first_session.lock();
    ASSERT_TRUE(replaced);
    // Replacing the session drops the camera the first one held.
    EXPECT_FALSE(replaced->with_camera([](auto& camera) { return camera != nullptr; }));
  }

  // The first phone still talks to its own session until its link ends.
  first->phone_says(msg::ControllerOffer{});
  first->phone_says(msg::ClockProbe{});
  // The offer sends nothing and the probe is answered as the fourth item, so the old session still
  // serves its own link.
  EXPECT_EQ(first->wait_sent(4).size(), 4U);
  first->end();
  // The session is freed only after its link ends; the loop grants clock steps so its guide can
  // leave its sleep.
  ASSERT_TRUE(wait_until(clock_, [&] { return first_session.expired(); }));
  EXPECT_EQ(session().phone(), "Galaxy");
  EXPECT_EQ(bridge_.status(), vexa::json::parse_strict(session_status("Galaxy", "camera")).value());
  // The first phone's end emitted no empty status, because the Galaxy session stays current.
  for (const auto& payload : emitted_.all()) EXPECT_NE(payload, kEmpty);

  second->end();
  // Only the current session's end empties the page: three payloads, the last of them kEmpty.
  EXPECT_EQ(emitted_.wait(3).back(), kEmpty);
  EXPECT_EQ(current(), nullptr);
}

// The phone names itself: its control characters cannot start a line of their own in the log.
TEST_F(MocapBridgeTest, TheEndLineEscapesThePhonesControlCharacters) {
  vexa::testing::TempDir dir{"vexaro-mocap-log"};
  const auto file = dir.path() / "vexaro.log";
  auto link = std::make_shared<FakeLink>();
  {
    // Scoped so the sink is closed before the file is read.
    const vexa::log::LineSink log({.file = file, .stream_fd = -1}, vexa::log::Level::Info);
    // The name holds a carriage return, the two-byte U+0085 and a newline followed by text shaped
    // like a log prefix.
    bridge_.start_session("Tel\r\xc2\x85" "fono\n[vexa] falso", link);
    ASSERT_TRUE(clock_.wait_sleeps(1));  // the guide's first status has gone to the page
    link->end();
    EXPECT_EQ(emitted_.wait(2).back(), kEmpty);
  }
  const auto text = vexa::read_file(file);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_TRUE(text->ends_with(
      " INFO vexa_app_lib::mocap: mocap: Tel\\r\\u{85}fono\\n[vexa] falso cerró Mocap\n"))
      << *text;
  // A single newline in the whole file shows the escapes kept the end message on one line.
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 1) << *text;
  // The page still shows the name as the phone gave it.
  EXPECT_NE(emitted_.all().front().find("Tel\\r\xc2\x85" "fono\\n[vexa] falso"), std::string::npos)
      << emitted_.all().front();
}

// Once the bridge has stopped for the exit, a phone that opens motion capture is let go at once
// and nothing of a session starts.
TEST_F(MocapBridgeTest, AfterTheStopAPhoneIsLetGoAtOnce) {
  bridge_.stop();
  auto link = std::make_shared<FakeLink>();
  bridge_.start_session("Pixel 8", link);
  // The link is closed inside start_session, before any message is sent.
  EXPECT_TRUE(link->closed());
  EXPECT_TRUE(link->items().empty());
  EXPECT_EQ(current(), nullptr);
  EXPECT_TRUE(emitted_.all().empty());
}

TEST_F(MocapBridgeTest, CommandsWithoutASessionChangeOnlyTheChosenCamera) {
  EXPECT_EQ(vexa::json::compact(bridge_.status()), kEmpty);
  Saved saved;
  // A setting for another camera must survive the choice below.
  saved.cameras["Brio"].gain = 9;
  ASSERT_TRUE(MocapFile(file_).save(saved));
  bridge_.choose_camera("C920");
  saved.camera = "C920";
  EXPECT_EQ(MocapFile(file_).load(), saved);
  // With no session, calibrate and camera_moved leave the file as it was and emit nothing.
  bridge_.calibrate();
  bridge_.camera_moved();
  EXPECT_EQ(MocapFile(file_).load(), saved);
  EXPECT_TRUE(emitted_.all().empty());
}

TEST_F(MocapBridgeTest, CalibrateSendsTheStationsCommandForThePhone) {
  auto link = std::make_shared<FakeLink>();
  bridge_.start_session("Pixel 8", link);
  link->wait_sent(3);
  // Nothing known of the lens: nothing to send.
  bridge_.calibrate();
  session().with_fields([](SessionFields& s) {
    s.station.phone_lens = quorl::station::PhoneLens{900, 1280, 720};
    s.station.camera_image_width = 1920;
    s.station.fixed_exposure = true;
  });
  bridge_.calibrate();
  link->wait_sent(4);
  const auto items = link->items();
  ASSERT_EQ(items.size(), 4U);
  // These are the same bytes send_station_commands produced for configure(255, 0xFF) in the guide
  // tests, and calibrate also sets learning.
  EXPECT_EQ(items[3].bytes, (Bytes{10, 1, 1, 255, 0, 255}));
  EXPECT_TRUE(fields().station.learning);
}

TEST_F(MocapBridgeTest, ChoosingACameraResetsTheCurrentSessionsCamera) {
  auto link = std::make_shared<FakeLink>();
  bridge_.start_session("Pixel 8", link);
  link->wait_sent(3);
  session().with_camera([](auto& camera) { camera = std::make_shared<testing::TestCamera>(); });
  // Choosing a camera clears the live session's camera as well as saving the name.
  bridge_.choose_camera("C920");
  EXPECT_FALSE(session().with_camera([](auto& camera) { return camera != nullptr; }));
  EXPECT_EQ(MocapFile(file_).load().camera, "C920");
}

TEST(MocapProduct, TheProgramsMotionCaptureAnswersItsCommands) {
  webshell::FakeApp app;
  // The fake app manages a State and the Services, with mocap built by product_mocap, so the
  // dispatcher can find them.
  app.manage(std::make_shared<State>());
  fakes::FakeServices fakes;
  Services services = fakes.services();
  services.mocap = std::make_shared<AppMocap>(product_mocap(app));
  app.manage(std::make_shared<Services>(std::move(services)));
  vexa::ManualClock clock;
  const commands::CommandEnv env{clock, [] { return vexa::env::Machine::X64; }, std::nullopt};
  const auto call = [&](std::string_view command) {
    auto reply = std::make_shared<webshell::RecordingReply>();
    // Each command must be found and answered; the reply is read back from the recording.
    EXPECT_TRUE(commands::dispatch(env, app, command, "{}", reply));
    return reply->outcome();
  };
  const auto status = call("mocap_status");
  ASSERT_TRUE(status && status->ok);
  // With no session, the status command answers with the empty status and mocap_moved answers with
  // null.
  EXPECT_EQ(status->json, kEmpty);
  const auto moved = call("mocap_moved");
  ASSERT_TRUE(moved && moved->ok);
  EXPECT_EQ(moved->json, "null");
  // Neither command shows up in the fake services' log.
  EXPECT_EQ(fakes.log->count("mocap_status") + fakes.log->count("mocap_moved"), 0u);
}

}  // namespace
}  // namespace vexaro::mocap
