/*
 * Drives the window, tray and exit handlers of window_events against a fake application. Each test
 * starts from the fixture's state: a glasses link and fake services managed as states, a visible
 * "main" window, a hidden "popover" window and the "vexa-tray" icon. It then feeds one run event,
 * tray click, menu id or second-instance call and checks window visibility and focus, the tray's
 * visibility, the requested exit code, or the calls the fake services logged.
 */
#include "app/window_events.h"

#include <gtest/gtest.h>

#include "glasses/link.h"
#include "support/fake_services.h"
#include "webshell/fake_app.h"

namespace vexaro::windows {
namespace {

using webshell::ButtonState;
using webshell::MouseButton;
using webshell::TrayIconEvent;

class WindowsTest : public ::testing::Test {
 protected:
  // The link and the services are managed before any window or tray exists, so a handler that
  // looks up either state finds it.
  void SetUp() override {
    app_.manage(std::make_shared<link::GlassesLink>());
    app_.manage(std::make_shared<Services>(fakes_.services()));
    webshell::WindowConfig main;
    main.label = "main";
    ASSERT_TRUE(app_.create_window(main).has_value());
    webshell::WindowConfig popover;
    popover.label = "popover";
    popover.visible = false;
    ASSERT_TRUE(app_.create_window(popover).has_value());
    ASSERT_TRUE(app_.create_tray({"vexa-tray", "", {}, false}).has_value());
  }
  // Dereferences the window without a check, so it only serves labels that still exist; the test
  // that destroys the popover uses has_window instead.
  bool visible(std::string_view label) { return app_.window(label)->visible; }

  webshell::FakeApp app_;
  fakes::FakeServices fakes_;
};

TEST_F(WindowsTest, ClosingMainHidesItAndOpenBringsItBack) {
  bool prevented = false;
  // The last member is the callback a handler calls to keep the window open; prevented records
  // whether it ran.
  webshell::RunEvent close{webshell::RunEvent::Kind::CloseRequested, 0, "main",
                           [&] { prevented = true; }};
  on_run_event(app_, close);
  EXPECT_TRUE(prevented);
  EXPECT_FALSE(visible("main"));
  on_tray_menu_event(app_, "open");
  EXPECT_TRUE(visible("main"));
  EXPECT_TRUE(app_.window("main")->focused);
}

TEST_F(WindowsTest, ClosingThePopoverIsNotPrevented) {
  bool prevented = false;
  webshell::RunEvent close{webshell::RunEvent::Kind::CloseRequested, 0, "popover",
                           [&] { prevented = true; }};
  on_run_event(app_, close);
  EXPECT_FALSE(prevented);
}

TEST_F(WindowsTest, OnlyAReleasedLeftClickTogglesThePopover) {
  struct Case {
    TrayIconEvent event;
    bool toggles;
  };
  const Case cases[] = {
      {{TrayIconEvent::Kind::Click, MouseButton::Left, ButtonState::Down}, false},
      {{TrayIconEvent::Kind::Click, MouseButton::Right, ButtonState::Up}, false},
      {{TrayIconEvent::Kind::Click, MouseButton::Middle, ButtonState::Up}, false},
      {{TrayIconEvent::Kind::DoubleClick, MouseButton::Left, ButtonState::Up}, false},
      {{TrayIconEvent::Kind::Enter, MouseButton::Left, ButtonState::Up}, false},
      {{TrayIconEvent::Kind::Click, MouseButton::Left, ButtonState::Up}, true},
  };
  // The cases run in order on one popover, each starting from the state the last one left. Only
  // the last case toggles it, so the popover ends visible and focused, and one more released left
  // click hides it again.
  for (const auto& c : cases) {
    const bool before = visible("popover");
    on_tray_icon_event(app_, c.event);
    EXPECT_EQ(visible("popover") != before, c.toggles);
  }
  EXPECT_TRUE(visible("popover"));
  EXPECT_TRUE(app_.window("popover")->focused);
  on_tray_icon_event(app_, {TrayIconEvent::Kind::Click, MouseButton::Left, ButtonState::Up});
  EXPECT_FALSE(visible("popover"));
}

TEST_F(WindowsTest, ClicksDoNothingOnceThePopoverIsGone) {
  app_.destroy_window("popover");
  // Passing means the click on a missing popover neither fails nor creates the window again.
  on_tray_icon_event(app_, {TrayIconEvent::Kind::Click, MouseButton::Left, ButtonState::Up});
  EXPECT_FALSE(app_.has_window("popover"));
}

TEST_F(WindowsTest, TrayVisibility) {
  (void)app_.show_window("popover");
  // The popover was shown first, so this checks that showing the icon does not hide it, while
  // hiding the icon below hides the popover, and showing the icon again does not bring the popover
  // back.
  set_tray_visible(app_, true);
  EXPECT_TRUE(visible("popover"));  // showing the icon leaves the popover alone
  set_tray_visible(app_, false);
  EXPECT_FALSE(app_.tray("vexa-tray")->visible);
  EXPECT_FALSE(visible("popover"));
  set_tray_visible(app_, true);
  EXPECT_TRUE(app_.tray("vexa-tray")->visible);
  EXPECT_FALSE(visible("popover"));
}

TEST_F(WindowsTest, QuitItemAsksForExitZeroAndOtherIdsDoNothing) {
  // Menu ids match exactly: "Quit" leaves no exit code, and only "quit" asks for 0.
  on_tray_menu_event(app_, "Quit");
  EXPECT_FALSE(app_.exit_code().has_value());
  on_tray_menu_event(app_, "quit");
  EXPECT_EQ(app_.exit_code(), 0);
}

TEST_F(WindowsTest, SecondInstanceShowsAndFocusesMain) {
  (void)app_.hide_window("main");
  on_second_instance(app_, {"--x"}, "/tmp");
  EXPECT_TRUE(visible("main"));
  EXPECT_TRUE(app_.window("main")->focused);
}

TEST_F(WindowsTest, ExitStopsTheHostAndWritesTheBiasOnlyWithADevice) {
  webshell::RunEvent exit{webshell::RunEvent::Kind::ExitRequested, 0, "", nullptr};
  // With no glasses device set, an exit request only stops the remote host.
  on_run_event(app_, exit);
  EXPECT_EQ(fakes_.log->calls(), std::vector<std::string>{"stop_remote_host"});

  // The log is cleared so that the counts below cover only the exit with a device.
  fakes_.log->clear();
  app_.state<link::GlassesLink>().set_device(std::make_shared<link::GlassesDevice>());
  on_app_exit(app_);
  ASSERT_EQ(fakes_.log->count("stop_remote_host"), 1u);
  EXPECT_EQ(fakes_.log->count("write_bias_file"), 1u);
}

}  // namespace
}  // namespace vexaro::windows
