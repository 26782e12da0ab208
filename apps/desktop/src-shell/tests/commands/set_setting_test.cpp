/*
 * Checks the side effects of set_setting, one setting at a time. Every call saves the whole
 * settings record to the store's file and sends it as a settings event, even when the value is
 * unchanged. menuBar shows or hides the tray icon, and hiding also hides the popover. remote
 * starts or stops the host after the event. follow reaches the glasses only when a device is
 * attached. The fixture gives the store a file in a temporary directory, together with the link,
 * the faked services, a popover window and the tray.
 */
#include <gtest/gtest.h>

#include "commands/set_setting.h"
#include "core/events.h"
#include "glasses/link.h"
#include "settings/settings.h"
#include "support/fake_services.h"
#include "vexa/base/atomic_file.h"
#include "vexa/base/temp_dir.h"
#include "webshell/fake_app.h"

namespace vexaro::settings {
namespace {

class SetSettingTest : public ::testing::Test {
 protected:
  // SetUp rather than the constructor, so the ASSERTs on creating the window and the tray can stop
  // the test.
  void SetUp() override {
    app_.manage(std::make_shared<Store>(Settings{}, file_));
    app_.manage(std::make_shared<link::GlassesLink>());
    app_.manage(std::make_shared<Services>(fakes_.services()));
    webshell::WindowConfig popover;
    popover.label = "popover";
    ASSERT_TRUE(app_.create_window(popover).has_value());
    ASSERT_TRUE(app_.create_tray({"vexa-tray", "", {}, false}).has_value());
  }
  // value() assumes the text deserialises; every call here passes a valid setting.
  void set(const char* json) { commands::set_setting(app_, deserialize_setting(json).value()); }
  // All settings event payloads sent so far, in send order.
  std::vector<std::string> payloads() {
    std::vector<std::string> out;
    for (const auto& e : app_.events_named(events::kSettings)) out.push_back(e.payload);
    return out;
  }

  vexa::testing::TempDir dir_{"vexaro-set-setting"};
  // Declared after dir_ because it is built from dir_.path(), and members initialise in
  // declaration order.
  std::filesystem::path file_ = dir_.path() / "workspace.json";
  webshell::FakeApp app_;
  fakes::FakeServices fakes_;
};

TEST_F(SetSettingTest, EachCallSavesAndSendsTheWholeRecord) {
  set(R"({"anchor":"space"})");
  set(R"({"anchor":"space"})");  // same value: every step still runs
  ASSERT_EQ(payloads().size(), 2u);
  EXPECT_NE(payloads()[0].find(R"("anchor":"space")"), std::string::npos);
  EXPECT_EQ(payloads()[0], payloads()[1]);
  // The file is written with a space after each colon, while the event payload is compact.
  EXPECT_NE(vexa::read_file(file_).value().find("\"anchor\": \"space\""), std::string::npos);
  // anchor touches no service.
  EXPECT_TRUE(fakes_.log->calls().empty());
}

// Showing the icon again does not bring the popover back.
TEST_F(SetSettingTest, MenuBarShowsOrHidesTheIconAndHidingHidesThePopover) {
  set(R"({"menuBar":false})");
  EXPECT_FALSE(app_.tray("vexa-tray")->visible);
  EXPECT_FALSE(app_.window("popover")->visible);
  set(R"({"menuBar":true})");
  EXPECT_TRUE(app_.tray("vexa-tray")->visible);
  EXPECT_FALSE(app_.window("popover")->visible);
}

// Setting remote true twice starts the host twice; false stops it, and the stored value ends
// false.
TEST_F(SetSettingTest, RemoteStartsAndStopsTheHostAfterTheEvent) {
  // The page already has the new record when the host starts.
  std::vector<size_t> events_at_start;
  // Records how many settings events existed when the host started; 1 and 2 show each event was
  // sent before its start.
  fakes_.remote->on_start([&](webshell::App&) {
    events_at_start.push_back(app_.events_named(events::kSettings).size());
  });
  set(R"({"remote":true})");
  set(R"({"remote":true})");
  set(R"({"remote":false})");
  EXPECT_EQ(events_at_start, (std::vector<size_t>{1, 2}));
  EXPECT_EQ(fakes_.log->calls(), (std::vector<std::string>{"start_remote_host",
                                                           "start_remote_host",
                                                           "stop_remote_host"}));
  EXPECT_FALSE(app_.state<Store>().snapshot().remote);
}

// Without a device the event is still sent but set_follow is not called; after a device is
// attached, one change gives one call.
TEST_F(SetSettingTest, FollowReachesOnlyAnAttachedDevice) {
  set(R"({"follow":true})");
  EXPECT_EQ(fakes_.log->count("set_follow"), 0u);
  EXPECT_EQ(payloads().size(), 1u);
  app_.state<link::GlassesLink>().set_device(std::make_shared<link::GlassesDevice>());
  set(R"({"follow":false})");
  EXPECT_EQ(fakes_.log->count("set_follow"), 1u);
}

}  // namespace
}  // namespace vexaro::settings
