#pragma once

// Drives the running app from a test's own thread: scripts in a window's page and tasks on the
// event loop, each bounded so that a stuck page or loop fails the test instead of hanging it.

#include <chrono>
#include <future>
#include <memory>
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

  // Runs `body` (an async function's body) in window `label` and gives its JSON result, or
  // {"page_error": text}. A call that found no page to finish in runs again once there is one,
  // within the page guard.
  nlohmann::json eval(std::string_view label, std::string_view body) {
    const auto give_up = std::chrono::steady_clock::now() + kPageGuard;
    for (;;) {
      auto result = eval_once(label, body);
      if (!no_page(result) || std::chrono::steady_clock::now() > give_up) return result;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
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

  // WebKit's answer to a call whose page went away under it: a page load replaced the page it
  // ran in, or the window's web process was not running, as it may not be yet when a loaded
  // machine starts it slowly, or ended.
  static bool no_page(const nlohmann::json& result) {
    if (!result.contains("page_error") || !result["page_error"].is_string()) return false;
    const auto error = result["page_error"].get<std::string>();
    return error.find("no longer reachable") != std::string::npos ||
           error == "Unsupported result type";
  }

  webshell::App& app_;
  std::string prelude_;
};

}  // namespace vexaro::testing
