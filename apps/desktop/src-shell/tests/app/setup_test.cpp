#include "app/setup.h"

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "glasses/link.h"
#include "settings/settings.h"
#include "support/fake_services.h"
#include "vexa/base/atomic_file.h"
#include "vexa/base/log.h"
#include "vexa/base/temp_dir.h"
#include "webshell/fake_app.h"

namespace vexaro {
namespace {

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("APPDATA", roaming_.c_str(), 1);
    app_.manage(std::make_shared<link::GlassesLink>());
    app_.manage(std::make_shared<Services>(fakes_.services()));
    webshell::WindowConfig main;
    main.label = "main";
    ASSERT_TRUE(app_.create_window(main).has_value());
  }
  void TearDown() override {
    stop_setup_workers(app_);
    ::unsetenv("APPDATA");
  }
  std::filesystem::path workspace_file() const {
    return roaming_ / "app.vexaro.desktop" / "workspace.json";
  }

  vexa::testing::TempDir temp_{"vexaro-setup"};
  std::filesystem::path roaming_ = temp_.path();
  webshell::FakeApp app_;
  fakes::FakeServices fakes_;
};

TEST_F(SetupTest, NoFileGivesDefaultsAndWritesNothing) {
  ASSERT_TRUE(setup(app_).has_value());
  EXPECT_EQ(app_.state<settings::Store>().snapshot(), settings::Settings{});
  EXPECT_FALSE(std::filesystem::exists(workspace_file()));
  EXPECT_EQ(app_.state<link::GlassesLink>().folder(), roaming_ / "app.vexaro.desktop" / "gafas");
  const auto popover = app_.window("popover");
  ASSERT_TRUE(popover.has_value());
  EXPECT_EQ(popover->config.url, "index.html?view=popover");
  EXPECT_FALSE(popover->visible);
  EXPECT_TRUE(popover->config.transparent && popover->config.always_on_top &&
              popover->config.skip_taskbar && !popover->config.decorations &&
              !popover->config.resizable);
  EXPECT_EQ(popover->width, 360);
  EXPECT_EQ(popover->height, 580);
  const auto tray = app_.tray("vexa-tray");
  ASSERT_TRUE(tray.has_value());
  EXPECT_TRUE(tray->visible);
  EXPECT_EQ(tray->config.tooltip, "Vexaro \u2014 Your screens, floating in the real world");
  ASSERT_EQ(tray->config.menu.size(), 2u);
  EXPECT_EQ(tray->config.menu[0].id, "open");
  EXPECT_EQ(tray->config.menu[1].text, "Quit Vexaro");
  EXPECT_FALSE(tray->config.menu_on_left_click);
  EXPECT_EQ(fakes_.log->count("start_remote_host"), 0u);
}

TEST_F(SetupTest, MenuBarOffHidesTheNewIconAndRemoteOnStartsTheHost) {
  ASSERT_TRUE(vexa::write_file_atomic(workspace_file(), R"({"menuBar": false, "remote": true})")
                  .has_value());
  ASSERT_TRUE(setup(app_).has_value());
  EXPECT_FALSE(app_.tray("vexa-tray")->visible);
  EXPECT_FALSE(app_.window("popover")->visible);
  EXPECT_EQ(fakes_.log->count("start_remote_host"), 1u);
  // The host starts on the main thread, before the update checker's thread exists.
  const auto entries = fakes_.log->entries();
  const auto host = std::find_if(entries.begin(), entries.end(),
                                 [](const auto& e) { return e.call == "start_remote_host"; });
  ASSERT_NE(host, entries.end());
  for (auto e = entries.begin(); e != host; ++e) {
    EXPECT_NE(e->call, "run_update_checker");
    EXPECT_NE(e->call, "watch_pcvr");
  }
}

// What the user had stays beside the file, named in one log line, before any save writes over it.
TEST_F(SetupTest, ADamagedFileGivesDefaultsAndIsKeptBesideItself) {
  using namespace std::string_literals;
  for (const std::string& text : {"{\"menuBar\": false,,}"s, "{\"menuBar\": false}\0"s, "{\"menuBar\": 1}"s}) {
    SCOPED_TRACE(text);
    std::filesystem::remove(vexa::damaged_sibling(workspace_file()));
    ASSERT_TRUE(vexa::write_file_atomic(workspace_file(), text).has_value());
    vexa::log::CaptureSink sink;
    // After the capture, so that the workers it keeps, which write in it, end first.
    webshell::FakeApp app;
    app.manage(std::make_shared<link::GlassesLink>());
    app.manage(std::make_shared<Services>(fakes_.services()));
    ASSERT_TRUE(setup(app).has_value());
    stop_setup_workers(app);
    EXPECT_TRUE(app.state<settings::Store>().snapshot().menu_bar);
    EXPECT_EQ(vexa::read_file(vexa::damaged_sibling(workspace_file())).value(), text);
    EXPECT_FALSE(std::filesystem::exists(workspace_file()));
    const auto records = sink.records();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].message.rfind(workspace_file().string() + " está dañado (", 0), 0U);
  }
}

// A FIFO or a folder in the file's place is no settings file: start-up neither waits on it nor
// reads it as empty.
TEST_F(SetupTest, WhatIsNoFileInTheFilesPlaceIsSetAside) {
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "fifo" : "folder");
    webshell::FakeApp app;
    std::filesystem::create_directories(workspace_file().parent_path());
    if (fifo) {
      ASSERT_EQ(::mkfifo(workspace_file().c_str(), 0600), 0);
    } else {
      std::filesystem::create_directories(workspace_file());
    }
    app.manage(std::make_shared<link::GlassesLink>());
    app.manage(std::make_shared<Services>(fakes_.services()));
    ASSERT_TRUE(setup(app).has_value());
    stop_setup_workers(app);
    EXPECT_EQ(app.state<settings::Store>().snapshot(), settings::Settings{});
    EXPECT_TRUE(std::filesystem::exists(vexa::damaged_sibling(workspace_file())));
    std::filesystem::remove_all(vexa::damaged_sibling(workspace_file()));
  }
}

TEST_F(SetupTest, NoWindowIconMeansOneNoticeAndNoIcon) {
  app_.set_default_window_icon(false);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(setup(app_).has_value());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("[vexa] "));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_FALSE(app_.tray("vexa-tray").has_value());
}

TEST_F(SetupTest, WorkersRunOnTheirNamedThreads) {
  ASSERT_TRUE(setup(app_).has_value());
  for (const char* body : {"poll_tracking", "watch_glasses", "run_update_checker", "watch_pcvr"})
    ASSERT_TRUE(fakes_.log->wait_for(body));
  std::map<std::string, std::string> threads;
  for (const auto& e : fakes_.log->entries()) threads[e.call] = e.thread;
  EXPECT_EQ(threads["poll_tracking"], "vexa-tracking");
  EXPECT_EQ(threads["watch_glasses"], "vexa-gafas");
  EXPECT_EQ(threads["run_update_checker"], "vexa-actualizar");
  EXPECT_EQ(threads["watch_pcvr"], "vexa-pcvr-mirar");
}

TEST_F(SetupTest, StoppingTheWorkersAlsoStopsPcvrsOwnThreads) {
  ASSERT_TRUE(setup(app_).has_value());
  stop_setup_workers(app_);
  EXPECT_EQ(fakes_.log->count("pcvr.stop"), 1u);
}

TEST_F(SetupTest, PopoverThatCannotBeCreatedFailsSetup) {
  app_.fail_window_creation(true);
  EXPECT_FALSE(setup(app_).has_value());
}

// Workers that run until they are told to stop (as the real ones do) end when the loop has ended,
// before the app and its services are destroyed.
TEST(SetupWorkers, StopWhenToldAndAreJoined) {
  webshell::FakeApp app;
  app.manage(std::make_shared<link::GlassesLink>());
  // The updater's and PC VR's thread bodies return only when stopped, as the product's do.
  fakes::FakeServices fakes;
  fakes.updater->hold_thread_until_stopped();
  fakes.pcvr->hold_thread_until_stopped();
  app.manage(std::make_shared<Services>(fakes.services()));
  webshell::WindowConfig main;
  main.label = "main";
  ASSERT_TRUE(app.create_window(main).has_value());
  ASSERT_TRUE(setup(app).has_value());
  stop_setup_workers(app);  // would wait for ever if a worker never heard of the stop
  stop_setup_workers(app);  // nothing left to stop
}

}  // namespace
}  // namespace vexaro
