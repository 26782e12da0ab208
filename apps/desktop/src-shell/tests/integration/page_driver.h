#pragma once

// Drives the running app from a test's own thread: scripts in a window's page and tasks on the
// event loop, each bounded so that a stuck page or loop fails the test instead of hanging it.

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vexa/base/result.h"
#include "webshell/app.h"
#include "webshell/testing_probe.h"

namespace vexaro::testing {

inline constexpr auto kPageGuard = std::chrono::seconds(60);

// `until(check, what)` polls `check` in the page until it gives a true value; bounded so that a
// broken page fails.
inline constexpr std::string_view kUntil = R"js(
const until = async (check, what) => {
  for (let i = 0; i < 600; ++i) {
    const value = check();
    if (value) return value;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error('timeout: ' + what);
};
)js";

class PageDriver {
 public:
  // `prelude` goes before every script: the helpers its scripts use.
  explicit PageDriver(webshell::App& app, std::string prelude = std::string(kUntil))
      : app_(app), prelude_(std::move(prelude)) {}

  // Runs `body` (an async function's body) in window `label` once the window has a loaded page,
  // and gives its JSON result, or {"page_error": text}. Only the wait for the page is tried again,
  // within the page guard: the body runs again only when a page load cut it off, so that a body
  // whose result WebKit cannot convert fails at once instead of doing its work many times.
  nlohmann::json eval(std::string_view label, std::string_view body) {
    const auto give_up = std::chrono::steady_clock::now() + kPageGuard;
    for (;;) {
      if (auto no_page_yet = wait_for_page(label, give_up)) return std::move(*no_page_yet);
      auto result = eval_once(label, body);
      if (!cut_off(result) || std::chrono::steady_clock::now() > give_up) return result;
    }
  }

  // Runs `task` on the event loop and gives its value.
  template <class F>
  auto on_loop(F task) -> decltype(task()) {
    auto promise = std::make_shared<std::promise<decltype(task())>>();
    auto future = promise->get_future();
    app_.post([task, promise] { promise->set_value(task()); });
    if (future.wait_for(kPageGuard) != std::future_status::ready) ADD_FAILURE() << "loop stuck";
    return future.get();
  }

 private:
  nlohmann::json eval_once(std::string_view label, std::string_view body) {
    auto promise = std::make_shared<std::promise<vexa::Result<std::string>>>();
    auto future = promise->get_future();
    app_.post([this, label = std::string(label), text = prelude_ + std::string(body), promise] {
      webshell::evaluate_for_tests(app_, label, text, [promise](vexa::Result<std::string> result) {
        promise->set_value(std::move(result));
      });
    });
    if (future.wait_for(kPageGuard) != std::future_status::ready) return nlohmann::json("sin respuesta");
    auto result = future.get();
    if (!result) return nlohmann::json{{"page_error", result.error()}};
    if (result->empty()) return nlohmann::json();
    return nlohmann::json::parse(*result);
  }

  // Polls a probe without side effects until the window's page has loaded; nothing then, else
  // what the last try gave.
  std::optional<nlohmann::json> wait_for_page(std::string_view label,
                                              std::chrono::steady_clock::time_point give_up) {
    for (;;) {
      auto loaded = eval_once(label, "return document.readyState === 'complete';");
      if (loaded == nlohmann::json(true)) return std::nullopt;
      if (!loaded.is_boolean() && !no_page(loaded)) return loaded;
      if (std::chrono::steady_clock::now() > give_up) {
        return loaded.is_boolean() ? nlohmann::json{{"page_error", "la página no cargó"}} : loaded;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  static std::string page_error(const nlohmann::json& result) {
    if (!result.is_object() || !result.contains("page_error") || !result["page_error"].is_string())
      return {};
    return result["page_error"].get<std::string>();
  }

  // WebKit's answer to a call whose page a page load replaced while it ran.
  static bool cut_off(const nlohmann::json& result) {
    return page_error(result).find("no longer reachable") != std::string::npos;
  }

  // WebKit's answers to a call with no page to run in: the page was cut off, or the window's web
  // process is not running, as it may not be yet when a loaded machine starts it slowly. The
  // second text also stands for a result that cannot be converted, which the probe never gives.
  static bool no_page(const nlohmann::json& result) {
    return cut_off(result) || page_error(result) == "Unsupported result type";
  }

  webshell::App& app_;
  std::string prelude_;
};

}  // namespace vexaro::testing
