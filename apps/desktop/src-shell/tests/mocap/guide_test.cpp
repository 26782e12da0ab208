/*
 * Checks the motion-capture guide, from its pure parts up to its passes over a live session.
 * station_progress and choose_step get hand-built inputs, and phone_camera_command gets single
 * station commands. GuidePassTest opens a session on a FakeLink and calls guide_pass at chosen
 * times after the guide's start, comparing only the messages each pass added. The last tests check
 * what reaches the page: emitted statuses, a replaced session that falls silent there, and a
 * status that a concurrent session end must not overtake.
 */
#include "mocap/guide.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/mocap_fakes.h"

namespace vexaro::mocap {
namespace {

namespace msg = tarnu::mocap;
using quorl::station::StationCommand;
using testing::ContextFixture;
using testing::FakeLink;

TEST(MocapGuideTest, StationProgress) {
  // Each case starts from a default Station, so only the fields the lambda sets count.
  const auto progress = [](auto edit) {
    quorl::station::Station station;
    edit(station);
    return station_progress(station);
  };
  const quorl::station::ColourTable colours{};
  EXPECT_EQ(progress([](auto&) {}), 0);
  EXPECT_EQ(progress([](auto& s) { s.learning = true; }), 2);
  // Learned colours with no lens count for nothing, while either lens source on its own gives 1.
  EXPECT_EQ(progress([&](auto& s) { s.learned_colours = colours; }), 0);
  EXPECT_EQ(progress([](auto& s) { s.saved_lens = 800.0f; }), 1);
  EXPECT_EQ(progress([](auto& s) { s.phone_lens = quorl::station::PhoneLens{900, 1280, 720}; }), 1);
  EXPECT_EQ(progress([&](auto& s) {
              // The comma operator runs all three assignments in one statement; with place set,
              // the same lens and colours give 3 rather than 4.
              s.saved_lens = 800.0f, s.place = true, s.learned_colours = colours;
            }),
            3);
  EXPECT_EQ(progress([&](auto& s) { s.saved_lens = 800.0f, s.learned_colours = colours; }), 4);
  EXPECT_EQ(progress([&](auto& s) {
              s.saved_lens = 800.0f, s.learning = true, s.learned_colours = colours;
            }),
            2);
}

TEST(MocapGuideTest, StepChoice) {
  struct Case {
    StepInputs in;
    MocapStep step;
  };
  // The parameters follow StepInputs' field order, which the failure message below also prints.
  const auto in = [](bool camera, std::uint8_t progress, std::uint8_t controller, bool offered,
                     bool waited, bool moved, bool tilt) {
    return StepInputs{camera, progress, controller, offered, waited, moved, tilt};
  };
  // Reading down the table: no camera gives Camera even when everything else is done, and progress
  // 0 with the controller at 2 gives Lens. Controller 0 or 3 gives Power. Controller 4 leaves the
  // choice to the offered and waited flags. With the controller at 2, progress 1 to 3 and the tilt
  // pick the step, and moved turns Learn into Ready.
  const Case cases[] = {
      {in(false, 4, 2, true, true, false, true), MocapStep::Camera},
      {in(true, 0, 2, true, true, false, true), MocapStep::Lens},
      {in(true, 1, 4, false, false, false, false), MocapStep::None},
      {in(true, 1, 4, false, true, false, false), MocapStep::NoPhone},
      {in(true, 1, 4, true, false, false, false), MocapStep::Pair},
      {in(true, 1, 0, false, false, false, false), MocapStep::Power},
      {in(true, 4, 3, true, true, false, true), MocapStep::Power},
      {in(true, 1, 2, false, false, false, false), MocapStep::Light},
      {in(true, 2, 2, false, false, false, false), MocapStep::LightFailed},
      {in(true, 3, 2, false, false, false, false), MocapStep::Place},
      {in(true, 4, 2, false, false, false, true), MocapStep::Learn},
      {in(true, 4, 2, false, false, false, false), MocapStep::Ready},
      {in(true, 4, 2, false, false, true, true), MocapStep::Ready},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_step(c.in), c.step)
        << c.in.camera << " U" << int(c.in.progress) << " ctrl" << int(c.in.controller_state)
        << " offered" << c.in.controller_link_offered << " waited" << c.in.waited << " moved"
        << c.in.moved << " tilt" << c.in.tilt;
  }
}

TEST(MocapGuideTest, StationCommandsForThePhone) {
  // configure(255, 0xFF) becomes tag 1 with values {255, 0, 255}, and a second argument of 0
  // clears the last value; exposure has no phone form at all.
  EXPECT_EQ(phone_camera_command(StationCommand::configure(255, 0xFF)),
            (msg::CameraCommand{1, std::array<std::uint8_t, 3>{255, 0, 255}}));
  EXPECT_EQ(phone_camera_command(StationCommand::configure(255, 0)),
            (msg::CameraCommand{1, std::array<std::uint8_t, 3>{255, 0, 0}}));
  EXPECT_EQ(phone_camera_command(StationCommand::exposure(40, 3)), std::nullopt);
  // A tag without its low bit carries no values; a last byte of 5 or more is 5.
  EXPECT_EQ(phone_camera_command(StationCommand{{4, 9, 9, 9, 200}}),
            (msg::CameraCommand{5, std::nullopt}));

  // Of the two commands only configure has a phone form, so exactly one item goes out, of kind 0.
  auto link = std::make_shared<FakeLink>();
  ContextFixture f;
  auto session = f.session("Pixel 8", link);
  const StationCommand commands[] = {StationCommand::exposure(40, 3),
                                     StationCommand::configure(255, 0xFF)};
  send_station_commands(*session, commands);
  const auto items = link->items();
  ASSERT_EQ(items.size(), 1U);
  EXPECT_EQ(items[0].kind, 0);
  EXPECT_EQ(items[0].bytes, (std::vector<std::uint8_t>{10, 1, 1, 255, 0, 255}));
}

class GuidePassTest : public ::testing::Test {
 protected:
  // open_session sends its two opening messages before any guide pass; waiting for them keeps them
  // out of what pass() returns. The camera is set so the passes below do not stop at the camera
  // step.
  GuidePassTest() {
    open_session(f_.context, session_);
    session_->with_camera([](auto& camera) { camera = std::make_shared<testing::TestCamera>(); });
    (void)link_->wait_sent(2);
  }
  // What one pass at `after` from the guide's start sends the phone.
  std::vector<msg::MocapMessage> pass(
      std::chrono::milliseconds after = std::chrono::milliseconds(0)) {
    // The link keeps everything it has sent, so counting before the pass lets the returned slice
    // hold only this pass's messages.
    const std::size_t before = link_->sent().size();
    // The time is given relative to guide_start, so each test chooses how long the guide has been
    // running.
    guide_pass(f_.context, *session_, memory_, session_->guide_start() + after);
    auto sent = link_->sent();
    return {sent.begin() + static_cast<long>(before), sent.end()};
  }
  void edit(const std::function<void(SessionFields&)>& change) { session_->with_fields(change); }

  ContextFixture f_;
  std::shared_ptr<FakeLink> link_ = std::make_shared<FakeLink>();
  std::shared_ptr<MocapSession> session_ = f_.session("Pixel 8", link_);
  GuideMemory memory_;
};

using Sent = std::vector<msg::MocapMessage>;

TEST_F(GuidePassTest, LadderFollowsTheLensAndReadySteps) {
  // A fresh pass sends the lens state with no focal known yet, followed by the step.
  EXPECT_EQ(pass(), (Sent{msg::Lens{true, std::nullopt}, msg::GuideStep{1}}));
  edit([](SessionFields& s) {
    s.station.phone_lens = quorl::station::PhoneLens{900, 1280, 720};
    s.station.learned_colours = quorl::station::ColourTable{};
    s.controller_state = 2;
  });
  // Lens to ready keeps the ladder on.
  EXPECT_EQ(pass(), (Sent{msg::GuideStep{8}}));
  // Dropping the controller to 0 switches the lens flag off along with the step; a second pass
  // with nothing changed sends nothing.
  edit([](SessionFields& s) { s.controller_state = 0; });
  EXPECT_EQ(pass(), (Sent{msg::Lens{false, std::nullopt}, msg::GuideStep{4}}));
  EXPECT_EQ(pass(), Sent{});
  // Ready again, now with the camera's image width known: the focal in camera pixels.
  edit([](SessionFields& s) {
    s.controller_state = 2;
    s.station.camera_image_width = 1920;
  });
  // The calibration focal of 900 at width 1280 is scaled to the camera's 1920 pixels: 1920 × 900 /
  // 1280 = 1350.
  EXPECT_EQ(pass(), (Sent{msg::Lens{true, 1920.0f * 900.0f / 1280.0f}, msg::GuideStep{8}}));
}

TEST_F(GuidePassTest, ASavedLensGivesTheLadderItsFocal) {
  edit([](SessionFields& s) {
    s.station.saved_lens = 812.5f;
    s.station.phone_lens = quorl::station::PhoneLens{900, 1280, 720};
    s.station.camera_image_width = 1920;
    s.station.learned_colours = quorl::station::ColourTable{};
    s.controller_state = 0;
  });
  // Without the controller at 2, no Lens message goes out, only the step.
  EXPECT_EQ(pass(), (Sent{msg::GuideStep{4}}));
  edit([](SessionFields& s) { s.controller_state = 2; });
  // The saved lens of 812.5 is sent as it is, in place of the 1350 that phone_lens and the camera
  // width would give.
  EXPECT_EQ(pass(), (Sent{msg::Lens{true, 812.5f}, msg::GuideStep{8}}));
}

TEST_F(GuidePassTest, AZeroCalibrationWidthGivesNoValue) {
  edit([](SessionFields& s) {
    // A calibration width of 0 cannot scale the focal, so the lens goes out switched on but with
    // no value.
    s.station.phone_lens = quorl::station::PhoneLens{900, 0, 0};
    s.station.camera_image_width = 1920;
    s.station.learned_colours = quorl::station::ColourTable{};
    s.controller_state = 2;
  });
  EXPECT_EQ(pass(), (Sent{msg::Lens{true, std::nullopt}, msg::GuideStep{8}}));
}

TEST_F(GuidePassTest, NoStepIsNeverSentAndTheNextRealStepIsSentAgain) {
  // With only a saved lens, the step at 2500 ms is None, which is stored but not sent; one
  // millisecond later a real step goes out.
  edit([](SessionFields& s) { s.station.saved_lens = 800.0f; });
  EXPECT_EQ(pass(std::chrono::milliseconds(2500)), Sent{});
  EXPECT_EQ(session_->with_fields([](SessionFields& s) { return s.step; }), MocapStep::None);
  EXPECT_EQ(pass(std::chrono::milliseconds(2501)), (Sent{msg::GuideStep{3}}));
  edit([](SessionFields& s) { s.controller_link_offered = true; });
  EXPECT_EQ(pass(std::chrono::milliseconds(3000)), (Sent{msg::GuideStep{2}}));
  edit([](SessionFields& s) { s.controller_link_offered = false; });
  EXPECT_EQ(pass(std::chrono::milliseconds(0)), Sent{});
  edit([](SessionFields& s) { s.controller_link_offered = true; });
  EXPECT_EQ(pass(std::chrono::milliseconds(0)), (Sent{msg::GuideStep{2}}));
}

TEST_F(GuidePassTest, LearnTurnsToReadyWhenTheCameraMoved) {
  edit([](SessionFields& s) {
    s.station.saved_lens = 800.0f;
    s.station.learned_colours = quorl::station::ColourTable{};
    // A tilt with the controller at 2 keeps the guide on its learn step and sends no Lens message.
    s.station.tilt = std::array<float, 2>{0.1f, 0.2f};
    s.controller_state = 2;
  });
  EXPECT_EQ(pass(), (Sent{msg::GuideStep{9}}));
  edit([](SessionFields& s) {
    s.station.tilt.reset();
    // Moved overrides the tilt rule, so the step turns to ready and the saved focal of 800 goes
    // out with it.
    s.moved = true;
  });
  EXPECT_EQ(pass(), (Sent{msg::Lens{true, 800.0f}, msg::GuideStep{8}}));
}

TEST(MocapGuideTest, AFreshSessionHereSaysCameraOnceAndEmitsOnChange) {
  ContextFixture f;
  auto link = std::make_shared<FakeLink>();
  auto session = f.session("Pixel 8", link);
  open_session(f.context, session);
  GuideMemory memory;
  // Repeated passes with nothing changed send the step only once and emit one status.
  for (int i = 0; i < 3; ++i) guide_pass(f.context, *session, memory, f.clock.now());
  EXPECT_EQ(link->sent(),
            (Sent{msg::Hello{1, "es", "PC"}, msg::SessionMode{1}, msg::GuideStep{0}}));
  ASSERT_EQ(f.emitted.all().size(), 1U);
  // A change that only the page shows emits a new status but sends the phone nothing.
  session->with_fields([](SessionFields& s) { s.views = 4; });
  guide_pass(f.context, *session, memory, f.clock.now());
  const auto emitted = f.emitted.all();
  ASSERT_EQ(emitted.size(), 2U);
  EXPECT_NE(emitted[1].find(R"("step":"camera","views":4,)"), std::string::npos) << emitted[1];
  EXPECT_EQ(link->sent().size(), 3U);
}

TEST(MocapGuideTest, AReplacedSessionsGuideLeavesThePageToTheNewOne) {
  ContextFixture f;
  auto old_link = std::make_shared<FakeLink>();
  auto old_session = f.session("Pixel 8", old_link);
  open_session(f.context, old_session);
  GuideMemory old_memory;
  guide_pass(f.context, *old_session, old_memory, f.clock.now());
  ASSERT_EQ(f.emitted.all().size(), 1U);

  open_session(f.context, f.session("Galaxy", std::make_shared<FakeLink>()));
  old_session->with_fields([](SessionFields& s) { s.views = 4; });
  guide_pass(f.context, *old_session, old_memory, f.clock.now());
  EXPECT_EQ(f.emitted.all().size(), 1U);
  // It still guides its own phone.
  EXPECT_EQ(old_link->sent().back(), msg::MocapMessage(msg::GuideStep{0}));
}

// The guide and the receiving task end on different threads; the page must get the status and
// the end in the order they took effect, or it would keep showing a phone that has gone.
TEST(MocapGuideTest, AStatusOnItsWayIsNeverOvertakenByItsSessionsEnd) {
  ContextFixture f;
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool release = false;
  std::vector<std::string> shown;
  // The emit callback blocks on its first payload until release is set, which holds the guide's
  // status in flight while the end runs.
  MocapContext context{f.state, f.clock, f.clock.now(),
                       [&](std::string payload) {
                         std::unique_lock lock(mutex);
                         if (!held) {
                           held = true;
                           changed.notify_all();
                           changed.wait(lock, [&] { return release; });
                         }
                         shown.push_back(std::move(payload));
                         changed.notify_all();
                       },
                       f.file};
  auto session = f.session("Pixel 8", std::make_shared<FakeLink>());
  open_session(context, session);

  // The guide's pass emits its status from this thread and stalls inside the callback.
  std::jthread guide([&] {
    GuideMemory memory;
    guide_pass(context, *session, memory, f.clock.now());
  });
  {
    std::unique_lock lock(mutex);
    // Once held is true, the status is in flight; the end starts only after that.
    ASSERT_TRUE(changed.wait_for(lock, testing::kPatience, [&] { return held; }));
  }
  std::jthread ending([&] { end_mocap_session(context, session); });
  {
    // Room for the end to overtake the status, were it able to; the order checked below must
    // hold however long this waits.
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return !shown.empty(); });
    release = true;
  }
  changed.notify_all();
  guide.join();
  ending.join();

  // Exactly two payloads arrive: the session's status first, then the empty status from its end.
  ASSERT_EQ(shown.size(), 2U);
  EXPECT_NE(shown[0].find(R"("phone":"Pixel 8")"), std::string::npos) << shown[0];
  EXPECT_EQ(shown[1], serialize_mocap_status(empty_mocap_status()));
}

}  // namespace
}  // namespace vexaro::mocap
