// The whole shell on a real display: the app's own context, handlers and embedded page in
// both windows. Runs under run_itest.sh (network namespace, Xvfb, session bus).

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/feature_services.h"
#include "app/lib.h"
#include "app/window_events.h"
#include "commands/dispatcher.h"
#include "core/services.h"
#include "glasses/link.h"
#include "page_driver.h"
#include "pcvr/pcvr.h"
#include "test_program.h"
#include "vexa/base/result.h"
#include "webshell/testing_probe.h"

extern char** environ;

namespace vexaro {
namespace {

using Json = nlohmann::json;

int run_second_start(const char* binary) {
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>(binary), nullptr};
  if (posix_spawn(&pid, binary, nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(Shell, RunsTheAppInBothWindows) {
  std::mutex mutex;
  std::vector<std::string> opened;
  std::vector<webshell::RunEvent::Kind> run_events;

  webshell::Handlers handlers = program_handlers();
  std::vector<std::thread> repliers;
  // The app's commands, and one more whose reply comes later from another thread.
  handlers.invoke = [&](webshell::App& app, std::string_view command, std::string_view args,
                        std::string_view window, webshell::ReplyHandle reply) {
    if (command != "eco_tarde") return invoke_handler(app, command, args, window, reply);
    std::lock_guard lock(mutex);
    repliers.emplace_back([reply, text = std::string(args)] { reply->ok(text); });
    return true;
  };
  handlers.on_run_event = [&](webshell::App& app, webshell::RunEvent& event) {
    {
      std::lock_guard lock(mutex);
      run_events.push_back(event.kind);
    }
    windows::on_run_event(app, event);
  };
  handlers.open_url = [&](std::string_view url) -> vexa::Status {
    std::lock_guard lock(mutex);
    opened.emplace_back(url);
    return {};
  };

  auto built = testing::build_program({.handlers = std::move(handlers)});
  ASSERT_TRUE(built.has_value()) << built.error();
  auto& app = (*built)->app();

  std::thread scenario([&] {
    testing::PageDriver driver(app);
    const auto stop = [&](int code) { app.request_exit(code); };

    // The embedded page in both windows, its module script run under the served policy.
    const auto main_page = driver.eval("main", R"js(
      // The bundle adds its style block before it renders the view: proof that the module
      // script ran under the served policy, whatever the view then shows.
      await until(() => document.getElementById('vexa-style'), 'main page script');
      localStorage.setItem('vexaro.prueba', '1');
      return {title: document.title, href: location.href, agent: navigator.userAgent,
              size: [innerWidth, innerHeight],
              bridge: typeof window.__VEXA_SHELL__, stored: localStorage.getItem('vexaro.prueba')};)js");
    EXPECT_EQ(main_page.value("title", ""), "Vexaro") << main_page;
    EXPECT_EQ(main_page.value("href", ""), "vexaro://app/index.html");
    EXPECT_NE(main_page.value("agent", "").find("Windows"), std::string::npos);
    EXPECT_EQ(main_page.value("bridge", ""), "object");
    EXPECT_EQ(main_page.value("stored", ""), "1");
    EXPECT_EQ(main_page.value("size", Json()), Json::parse("[440, 600]"));
    const auto popover_page = driver.eval("popover", R"js(
      await until(() => document.getElementById('vexa-style'), 'popover page script');
      return location.href;)js");
    EXPECT_EQ(popover_page, "vexaro://app/index.html?view=popover");
    if (::testing::Test::HasFailure()) return stop(1);

    // A command and its reply; an unknown command rejects with the dispatcher's text.
    EXPECT_EQ(driver.eval("main", "return await window.__VEXA_SHELL__.invoke('app_version', {});"),
              "0.1.0");
    EXPECT_EQ(driver.eval("popover", R"js(
      try { await window.__VEXA_SHELL__.invoke('Quit', {}); return 'resolved'; }
      catch (error) { return error; })js"),
              "Command Quit not found");

    EXPECT_EQ(driver.eval("main", "return await window.__VEXA_SHELL__.invoke('eco_tarde', {texto: '\u00e1 \"b\"', n: 0.1});"),
              Json::parse(R"({"texto": "\u00e1 \"b\"", "n": 0.1})"));

    // Replies reach the page with their keys in the order the commands wrote them.
    {
      auto& glasses = app.state<link::GlassesLink>();
      std::lock_guard lock(glasses.controls->mutex);
      glasses.controls->values = {{0, 5.0f, 0.0f, 8.0f}};
    }
    pcvr::set_status(static_cast<AppPcvr&>(*app.state<Services>().pcvr).pcvr(),
                     pcvr::Ready{pcvr::PhoneOs::Ios, "20.14.1", pcvr::SteamVr::Off, false});
    const auto keys = driver.eval("main", R"js(
      const shell = window.__VEXA_SHELL__;
      const controls = await shell.invoke('list_display_controls', {});
      const settings = await shell.invoke('get_settings', {});
      return {controls: Object.keys(controls[0]), pcvr: Object.keys(await shell.invoke('pcvr_status', {})),
              settings: Object.keys(settings), restore: Object.keys(settings.restore)};)js");
    EXPECT_EQ(keys, Json::parse(R"({
      "controls": ["id", "kind", "value", "min", "max", "inches"],
      "pcvr": ["kind", "phone", "version", "steamvr", "playing"],
      "settings": ["menuBar", "autoOpen", "follow", "anchor", "remote", "pauseUniversalControl",
                   "restore", "pcvrPhone", "pcvrGranted"],
      "restore": ["universalControl", "screenSize"]})")) << keys;

    // Events from this (worker) thread: to every window, and to "main" alone.
    const auto listen = R"js(
      window.__got = [];
      await window.__VEXA_SHELL__.listen('vexa://prueba', (e) => window.__got.push(e.payload));
      return true;)js";
    EXPECT_EQ(driver.eval("main", listen), true);
    EXPECT_EQ(driver.eval("popover", listen), true);
    EXPECT_TRUE(app.emit_to("main", "vexa://prueba", R"("solo main")").has_value());
    EXPECT_TRUE(app.emit_all("vexa://prueba", R"({"n":1,"texto":"</script>\"'"})").has_value());
    EXPECT_EQ(driver.eval("main", "return await until(() => window.__got.length >= 2 && window.__got, 'main events');"),
              Json::parse(R"(["solo main", {"n":1,"texto":"</script>\"'"}])"));
    // A later event to both that reaches the popover shows that nothing went before it.
    EXPECT_TRUE(app.emit_all("vexa://prueba", "2").has_value());
    EXPECT_EQ(driver.eval("popover", "return await until(() => window.__got.length >= 2 && window.__got, 'popover events');"),
              Json::parse(R"([{"n":1,"texto":"</script>\"'"}, 2])"));

    // The policy: the bundle ran, an inline script is refused.
    const auto inline_script = driver.eval("main", R"js(
      const directive = await new Promise((resolve) => {
        document.addEventListener('securitypolicyviolation', (e) => resolve(e.effectiveDirective), {once: true});
        const script = document.createElement('script');
        script.textContent = 'window.__inlineRan = true;';
        document.head.appendChild(script);
        // Only bounds a page that never reports it; a loaded machine may take its time.
        setTimeout(() => resolve('no violation'), 30000);
      });
      return {ran: window.__inlineRan === true, directive};)js");
    EXPECT_EQ(inline_script.value("ran", true), false) << inline_script;
    EXPECT_TRUE(inline_script.value("directive", "").starts_with("script-src")) << inline_script;

    // Grants: showing is allowed, resizing is not; the opener keeps to its scope.
    const auto grants = driver.eval("popover", R"js(
      const post = (m) => window.webkit.messageHandlers.vexa.postMessage(m);
      return [await post({kind: 'op', op: 'window:set-size', label: 'main'}),
              await post({kind: 'op', op: 'window:show', label: 'main'}),
              await post({kind: 'op', op: 'opener:open-url', url: 'file:///etc/passwd'}),
              await post({kind: 'op', op: 'opener:open-url', url: 'HTTPS://example.com/a'})];)js");
    // The raw answers carry the reply as JSON text, which the bridge parses.
    EXPECT_EQ(grants, Json::parse(R"([
      {"ok": false, "json": "\"window:set-size not allowed on window 'popover'\""},
      {"ok": true, "json": "null"},
      {"ok": false, "json": "\"la dirección no está en el ámbito del opener\""},
      {"ok": true, "json": "null"}])"));
    // A link that asks for a new window goes to the system; navigation away is refused.
    const auto link = driver.eval("main", R"js(
      const a = document.createElement('a');
      a.href = 'https://example.org/docs';
      a.target = '_blank';
      document.body.appendChild(a);
      a.click();
      a.remove();
      window.location.href = 'https://example.org/elsewhere';
      await new Promise((resolve) => setTimeout(resolve, 500));
      return location.href;)js");
    EXPECT_EQ(link, "vexaro://app/index.html");
    // The link reaches the system when the page's decision on it comes through, which a loaded
    // machine may hold up past the wait above.
    for (int tries = 0; tries < 600; ++tries) {
      {
        std::lock_guard lock(mutex);
        if (opened.size() >= 2) break;
      }
      (void)driver.eval("main", "await new Promise((r) => setTimeout(r, 50)); return true;");
    }
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(opened, (std::vector<std::string>{"HTTPS://example.com/a", "https://example.org/docs"}));
    }

    // Both windows on screen, for the picture.
    // The icon: a left press does nothing until its release toggles the popover.
    const auto popover_visible = [&] {
      return driver.on_loop([&] { return app.is_window_visible(windows::kPopover).value_or(false); });
    };
    const auto tray = [&](unsigned button, bool pressed) {
      return driver.on_loop([&] { return webshell::tray_button_for_tests(app, button, pressed).has_value(); });
    };
    EXPECT_FALSE(popover_visible());
    EXPECT_TRUE(tray(1, true));
    EXPECT_FALSE(popover_visible());
    EXPECT_TRUE(tray(1, false));
    EXPECT_TRUE(popover_visible());
    EXPECT_TRUE(tray(2, false));
    EXPECT_TRUE(popover_visible());
    EXPECT_TRUE(tray(1, false));
    EXPECT_FALSE(popover_visible());
    EXPECT_TRUE(tray(1, false));
    EXPECT_TRUE(popover_visible());
    EXPECT_EQ(driver.eval("popover", "return await until(() => innerWidth > 0 && [innerWidth, innerHeight], 'popover size');"),
              Json::parse("[360, 580]"));
    (void)app.center_window(windows::kMain);
    // Without a window manager the popover stays at the origin and "main" is centred. The
    // picture shows whatever the page draws; then each window must show a colour set in its
    // page (the popover's page was loaded while the window was hidden).
    // The pixel once it shows `colour`, or what it shows when the page guard is over.
    const auto shows = [&](int x, int y, std::uint32_t colour) {
      std::uint32_t pixel = 0;
      const auto give_up = std::chrono::steady_clock::now() + testing::kPageGuard;
      while (pixel != colour && std::chrono::steady_clock::now() < give_up) {
        (void)driver.eval("main", "await new Promise((r) => setTimeout(r, 100)); return true;");
        pixel = driver.on_loop([x, y] { return webshell::screen_pixel_for_tests(x, y); }).value_or(0);
      }
      return pixel;
    };
    (void)shows(640, 200, 0x0A0A0F);
    if (const char* shot = std::getenv("VEXARO_SCREENSHOT")) {
      const auto saved = driver.on_loop([shot] { return webshell::save_screen_for_tests(shot); });
      EXPECT_TRUE(saved.has_value()) << saved.error();
    }
    const auto paint = "document.body.style.visibility = 'hidden';"
                       "document.documentElement.style.background = 'rgb(32, 64, 96)'; return true;";
    EXPECT_EQ(driver.eval("main", paint), true);
    EXPECT_EQ(driver.eval("popover", paint), true);
    EXPECT_EQ(shows(180, 290, 0x204060), 0x204060u);
    EXPECT_EQ(shows(640, 200, 0x204060), 0x204060u);

    // Closing "main" only hides it; a second start shows it again and ends with 0.
    EXPECT_TRUE(driver.on_loop([&] {
      return webshell::close_window_for_tests(app, windows::kMain).has_value();
    }));
    EXPECT_EQ(driver.on_loop([&] { return app.is_window_visible(windows::kMain).value_or(true); }), false);
    const char* binary = std::getenv("VEXARO_BINARY");
    ASSERT_NE(binary, nullptr);
    EXPECT_EQ(run_second_start(binary), 0);
    EXPECT_EQ(driver.on_loop([&] { return app.is_window_visible(windows::kMain).value_or(false); }), true);

    // Closing the popover is not prevented: it is gone, and the icon's clicks find nothing.
    EXPECT_TRUE(driver.on_loop([&] {
      return webshell::close_window_for_tests(app, windows::kPopover).has_value();
    }));
    EXPECT_FALSE(driver.on_loop([&] { return app.has_window(windows::kPopover); }));
    EXPECT_TRUE(tray(1, false));
    EXPECT_FALSE(driver.on_loop([&] { return app.has_window(windows::kPopover); }));
    EXPECT_TRUE(app.emit_all("vexa://prueba", "3").has_value());
    EXPECT_EQ(driver.eval("main", "return await until(() => window.__got.length >= 4 && window.__got.at(-1), 'main event');"),
              3);

    // "Quit Vexaro" ends the loop with 0 after the exit clean-up.
    EXPECT_TRUE(driver.on_loop([&] { return webshell::tray_menu_for_tests(app, "quit").has_value(); }));
  });

  const int code = testing::run_program(**built);
  scenario.join();
  for (auto& replier : repliers) replier.join();
  EXPECT_EQ(code, 0);
  std::lock_guard lock(mutex);
  EXPECT_EQ(run_events.front(), webshell::RunEvent::Kind::Ready);
  EXPECT_EQ(run_events.back(), webshell::RunEvent::Kind::ExitRequested);
}

// A call into a loaded page runs once: one whose result WebKit cannot convert fails with WebKit's
// text, and the work it did before it returned (a click, here a count) happened once.
TEST(PageDriver, ACallWhoseResultCannotBeConvertedFailsAndRunsOnce) {
  auto built = testing::build_program();
  ASSERT_TRUE(built.has_value()) << built.error();
  auto& app = (*built)->app();
  std::thread scenario([&] {
    testing::PageDriver driver(app);
    EXPECT_EQ(driver.eval("main", R"js(
      await until(() => document.getElementById('vexa-style'), 'main page script');
      window.__runs = 0;
      return true;)js"),
              true);
    EXPECT_EQ(driver.eval("main", "window.__runs += 1; return () => window.__runs;"),
              Json::parse(R"({"page_error": "Unsupported result type"})"));
    EXPECT_EQ(driver.eval("main", "return window.__runs;"), 1);
    app.request_exit(::testing::Test::HasFailure() ? 1 : 0);
  });
  const int code = testing::run_program(**built);
  scenario.join();
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace vexaro
