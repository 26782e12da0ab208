// The update banner in the real shell: the checker thread of the setup finds a newer release on a
// loopback feed, the page shows it, and the page's install button gets the failure of an
// installer that cannot start while the program runs on. Runs under run_itest.sh (network
// namespace, Xvfb, session bus).

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/context.h"
#include "core/context.h"
#include "core/windows.h"
#include "page_driver.h"
#include "support/updater_fixture.h"
#include "test_program.h"
#include "updater/checker.h"
#include "webshell/testing_probe.h"

namespace vexaro {
namespace {

using Json = nlohmann::json;

// The checker's time. Its first wait, the 8 s that let the page come up before the first check,
// lasts until the test lets the check go; every later one lasts until the thread is stopped.
class HeldCheckClock final : public vexa::Clock {
 public:
  vexa::Instant now() const override { return std::chrono::steady_clock::now(); }
  vexa::WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  void sleep_for(std::chrono::nanoseconds) override {}
  bool sleep_for(std::chrono::nanoseconds, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    if (std::exchange(waited_, true)) {
      changed_.wait(lock, stop, [] { return false; });
      return false;
    }
    return changed_.wait(lock, stop, [this] { return checking_; });
  }
  void let_the_check_go() {
    {
      std::lock_guard lock(mutex_);
      checking_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool waited_ = false;
  bool checking_ = false;
};

TEST(UpdaterShell, ThePageShowsTheUpdateAndAFailedInstall) {
  using updater::testing::FeedServer;
  const updater::testing::MinisignKeys keys;
  FeedServer server;
  const std::string installer = "not a program\n";
  server.serve("/desktop/latest.json",
               {200, updater::testing::manifest("0.2.0", server.url("/Vexaro_0.2.0_x64-setup.exe"),
                                                keys.sign(installer, "Vexaro_0.2.0_x64-setup.exe")),
                ""});
  server.serve("/Vexaro_0.2.0_x64-setup.exe", {200, installer, ""});

  HeldCheckClock clock;
  std::mutex mutex;
  std::vector<int> exits;
  // The context's plug-in map, with the loopback feed and the test's key.
  webshell::PluginSettings plugins = plugin_settings();
  plugins.at("updater")["endpoints"] = vexa::json::Json::array({server.url("/desktop/latest.json")});
  plugins.at("updater")["pubkey"] = keys.public_key_setting();
  auto made = updater::product_updater_env(plugins);
  ASSERT_TRUE(made) << made.error();
  updater::UpdaterEnv env = std::move(*made);
  env.clock = &clock;
  env.exit_process = [&](int code) {
    std::lock_guard lock(mutex);
    exits.push_back(code);
  };

  auto built = testing::build_program({.updater = std::move(env)});
  ASSERT_TRUE(built.has_value()) << built.error();
  auto& app = (*built)->app();
  testing::PageDriver page(app);

  const auto drive = [&] {
    // The check goes once the page listens for its event, as the program's first wait lets it.
    // The main view sends its first queries and its subscriptions together: a view drawn from
    // those answers shows they went out, and a command sent now is answered after them, by which
    // time the page listens. Nothing is ready before the check.
    const auto before = page.eval("main", R"js(
      await until(() => document.querySelector('[data-phone], [data-body], [data-perm]'), 'the main view');
      return await window.__VEXA_SHELL__.invoke('update_ready', {});)js");
    EXPECT_EQ(before, Json()) << before;
    clock.let_the_check_go();
    const auto banner = page.eval("main", R"js(
      const banner = await until(() => document.querySelector('[data-update]'), 'update banner');
      return banner.textContent;)js");
    EXPECT_NE(banner.dump().find("0.2.0"), std::string::npos) << banner;
    EXPECT_EQ(server.hits("/Vexaro_0.2.0_x64-setup.exe"), 1);
    (void)app.center_window(windows::kMain);
    // The picture once the window has been drawn where it now is.
    (void)page.eval("main", "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;");
    if (const char* shot = std::getenv("VEXARO_SCREENSHOT")) {
      auto promise = std::make_shared<std::promise<vexa::Status>>();
      auto saved = promise->get_future();
      app.post([shot, promise] { promise->set_value(webshell::save_screen_for_tests(shot)); });
      ASSERT_EQ(saved.wait_for(testing::kPageGuard), std::future_status::ready);
      const auto status = saved.get();
      EXPECT_TRUE(status.has_value()) << status.error();
    }

    // The install button: the installer cannot start, the banner says so, the program runs on.
    const auto failed = page.eval("main", R"js(
      const buttons = document.querySelectorAll('[data-update] button');
      buttons[buttons.length - 1].click();
      return !!(await until(() => document.querySelector('[data-update] [data-failed]'), 'failure'));)js");
    EXPECT_EQ(failed, true);
    EXPECT_EQ(page.eval("main", "return await window.__VEXA_SHELL__.invoke('update_ready', {});"),
              "0.2.0");
    std::lock_guard lock(mutex);
    EXPECT_TRUE(exits.empty());
  };
  std::thread scenario([&] {
    drive();
    app.post([&app] { (void)webshell::tray_menu_for_tests(app, "quit"); });
  });

  // The checker's wait ends when the workers are stopped after the loop.
  const int code = testing::run_program(**built, [&] { scenario.join(); });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace vexaro
