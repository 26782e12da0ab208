// The whole app on a real display with a pair of glasses attached through the link: their control
// service is a fake on 127.0.0.1, their device a stand-in whose reader stamps a fresh pose. The
// page reads the display controls from the service and shows them. Runs under run_itest.sh
// (network namespace with loopback only, Xvfb, session bus).

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/windows.h"
#include "glasses/link.h"
#include "page_driver.h"
#include "test_program.h"
#include "vexa/io/fake_glasses_service.h"
#include "webshell/testing_probe.h"

namespace vexaro {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

TEST(Glasses, ThePageShowsTheControlsReadFromTheGlasses) {
  vexa::io::testing::FakeGlassesService service;
  vexa::io::testing::script_known_glasses(service);

  auto built = testing::build_program();
  ASSERT_TRUE(built.has_value()) << built.error();
  auto& app = (*built)->app();
  testing::PageDriver page(app);

  // The test hook: the glasses answer on loopback, are connected and have a device attached.
  auto& glasses = app.state<link::GlassesLink>();
  auto config = glasses.config_snapshot();
  config.host = "127.0.0.1";
  config.command_port = service.port();
  glasses.set_config(config);
  auto device = std::make_shared<link::GlassesDevice>();
  device->started = std::chrono::steady_clock::now();
  device->tracker.pose = {1, 12.0f, -4.0f, 1.5f, 0.0f};
  glasses.set_device(device);
  {
    std::lock_guard lock(glasses.info->mutex);
    glasses.info->value.connected = true;
  }
  // The device's reader: a pose every 20 ms.
  std::jthread reader([device](std::stop_token stop) {
    while (!stop.stop_requested()) {
      device->last_pose_ns = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                               device->started)
              .count());
      std::this_thread::sleep_for(20ms);
    }
  });

  std::thread scenario([&] {
    // Connected glasses: the page asks for a refresh, and all nine queries reach the service.
    const auto arrival = page.eval("main", R"js(
      await until(() => document.body.textContent.includes('One Pro'), 'the glasses model');
      return true;)js");
    EXPECT_EQ(arrival, true) << arrival;
    EXPECT_TRUE(service.wait_for_requests(9));
    EXPECT_EQ(service.requests().size(), 9u);

    // The table is replaced once the last query's pause is over.
    const auto listed = page.eval("main", R"js(
      for (let i = 0; i < 600; ++i) {
        const list = await window.__VEXA_SHELL__.invoke('list_display_controls', {});
        if (list.length > 0) return list;
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
      return 'no controls';)js");
    ASSERT_TRUE(listed.is_array()) << listed;
    EXPECT_EQ(listed.size(), 5u);

    // The space opens: the page shows the brightness the glasses reported, and tracking.
    EXPECT_TRUE(app.emit_to("main", "vexa://space", "true").has_value());
    const auto slider = page.eval("main", R"js(
      const s = await until(() => document.querySelector('[role="slider"]'), 'the brightness slider');
      await until(() => window.__VEXA_SHELL__ && document.querySelector('[data-follow]'), 'the picture');
      return [s.getAttribute('aria-valuenow'), s.getAttribute('aria-valuemin'),
              s.getAttribute('aria-valuemax')];)js");
    EXPECT_EQ(slider, Json::parse(R"(["5", "0", "8"])")) << slider;
    // Tracking while the last pose is fresh: a reader held up on a loaded machine lets it lapse
    // for a moment, so the page waits for it.
    const auto tracking = page.eval("main", R"js(
      for (let i = 0; i < 600; ++i) {
        if (await window.__VEXA_SHELL__.invoke('tracking', {}) === true) return true;
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
      return false;)js");
    EXPECT_EQ(tracking, true);
    // Poses reach "main": the picture follows the head.
    const auto follows = page.eval("main", R"js(
      return await until(() => {
        const t = document.querySelector('[data-follow]').style.transform;
        return t && t !== 'none' && t;
      }, 'a pose');)js");
    EXPECT_TRUE(follows.is_string()) << follows;

    // A set clamps and is stored; nothing carries frames to the glasses on this platform.
    EXPECT_EQ(page.eval("main",
                   "return await window.__VEXA_SHELL__.invoke('set_display_control', "
                   "{id: 'brightness', value: 12});"),
              Json());
    EXPECT_EQ(page.eval("main", R"js(
      const list = await window.__VEXA_SHELL__.invoke('list_display_controls', {});
      return list[0].value;)js"),
              8.0);

    (void)page.eval("main", "await new Promise((r) => setTimeout(r, 300)); return true;");
    if (const char* shot = std::getenv("VEXARO_SCREENSHOT")) {
      (void)page.on_loop([&] { return app.center_window(windows::kMain).has_value(); });
      (void)page.eval("main", "await new Promise((r) => setTimeout(r, 500)); return true;");
      const auto saved = page.on_loop([shot] { return webshell::save_screen_for_tests(shot); });
      EXPECT_TRUE(saved.has_value()) << saved.error();
    }
    EXPECT_TRUE(page.on_loop([&] { return webshell::tray_menu_for_tests(app, "quit").has_value(); }));
  });

  const int code = testing::run_program(**built);
  scenario.join();
  reader.request_stop();
  EXPECT_EQ(code, 0);
  // Every request went to the fake on loopback.
  EXPECT_GE(service.connections(), 9);
}

}  // namespace
}  // namespace vexaro
