/*
 * Checks the JSON text the page receives for the motion-capture status. It covers the empty
 * status, a status with every field set (including quote escaping and large counts), and the
 * two-way mapping between steps and their names. It also checks that a session's snapshot carries
 * a null step until the guide has made its first pass.
 */
#include "mocap/status.h"

#include <gtest/gtest.h>

#include "mocap/guide.h"
#include "support/mocap_fakes.h"

namespace vexaro::mocap {
namespace {

TEST(MocapStatusTest, EmptyStatusHasTheExactText) {
  EXPECT_EQ(
      serialize_mocap_status(empty_mocap_status()),
      R"({"phone":null,"permission":"","camera":null,"cameras":[],"fixedExposure":false,"step":null,)"
      R"("views":0,"fps":0,"seeing":false})");
}

TEST(MocapStatusTest, EveryFieldInThePageOrder) {
  // 255 and 4294967295, the largest unsigned 32-bit value, check that the counts are written as
  // plain integers, and the escaped quotes in the phone name must come out escaped in the text.
  MocapStatus status{
      "Pixel \"8\"", "granted",   "C920", {"C920", "Brio"}, true, MocapStep::LightFailed,
      255,           4294967295U, true};
  EXPECT_EQ(
      serialize_mocap_status(status),
      R"({"phone":"Pixel \"8\"","permission":"granted","camera":"C920","cameras":["C920","Brio"],)"
      R"("fixedExposure":true,"step":"light-failed","views":255,"fps":4294967295,"seeing":true})");
}

TEST(MocapStatusTest, StepNamesMapBothWays) {
  const char* names[] = {"camera", "lens",         "pair",  "no-phone", "power",
                         "light",  "light-failed", "place", "ready",    "learn"};
  // The ten named steps hold values 0 to 9 in the order of `names`, and each name must map back to
  // its own step.
  for (std::uint8_t value = 0; value < 10; ++value) {
    const auto step = static_cast<MocapStep>(value);
    ASSERT_EQ(step_name(step), names[value]);
    EXPECT_EQ(step_from_name(names[value]), step);
  }
  // None has no name, and the lookup is case-sensitive, so "Camera" matches nothing.
  EXPECT_EQ(step_name(MocapStep::None), std::nullopt);
  EXPECT_EQ(step_from_name("none"), std::nullopt);
  EXPECT_EQ(step_from_name("Camera"), std::nullopt);
}

TEST(MocapStatusTest, ASessionShowsNoStepUntilTheGuidesFirstPass) {
  testing::ContextFixture f;
  auto link = std::make_shared<testing::FakeLink>();
  auto session = f.session("Pixel 8", link);
  const std::string before = serialize_mocap_status(mocap_snapshot(*session));
  EXPECT_EQ(
      before,
      R"({"phone":"Pixel 8","permission":"granted","camera":null,"cameras":[],"fixedExposure":false,)"
      R"("step":null,"views":0,"fps":0,"seeing":false})");
  open_session(f.context, session);
  GuideMemory memory;
  // The pass runs after open_session with a fresh GuideMemory and the fixture's current time; with
  // no camera listed, the step it sets is "camera".
  guide_pass(f.context, *session, memory, f.clock.now());
  EXPECT_EQ(
      serialize_mocap_status(mocap_snapshot(*session)),
      R"({"phone":"Pixel 8","permission":"granted","camera":null,"cameras":[],"fixedExposure":false,)"
      R"("step":"camera","views":0,"fps":0,"seeing":false})");
}

}  // namespace
}  // namespace vexaro::mocap
