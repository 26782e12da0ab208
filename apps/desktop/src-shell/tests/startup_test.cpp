/*
 * Tests how the desktop entry point picks its path and how it fails. run takes the arguments and a
 * Startup of two callables, one making the webshell context and one building the application from
 * it. An exact --display-driver first argument goes to the driver helper without calling either. A
 * throwing context ends with 101 before the builder runs. A failing builder or bad updater plug-in
 * settings end the process with an error message, and otherwise run returns the application's loop
 * result. Other tests cover the helper's argument and log rules, crash-report DSN parsing and the
 * shape of the updater's plug-in map.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "context.h"
#include "crash_reporter.h"
#include "driver_helper.h"
#include "lib.h"
#include "updater_minisign.h"
#include "vexa/base/atomic_file.h"
#include "vexa/base/json.h"
#include "webshell/fake_app.h"

namespace vexaro {
namespace {

// Matching is exact and case-sensitive on the first argument only; a later position, a trailing
// space or an =value suffix does not count.
TEST(Startup, OnlyTheExactFirstArgumentIsTheHelperSwitch) {
  EXPECT_TRUE(is_display_driver_run({"--display-driver"}));
  EXPECT_TRUE(is_display_driver_run({"--display-driver", "install", "/pkg"}));
  EXPECT_FALSE(is_display_driver_run({}));
  EXPECT_FALSE(is_display_driver_run({"x", "--display-driver"}));
  EXPECT_FALSE(is_display_driver_run({"--Display-Driver"}));
  EXPECT_FALSE(is_display_driver_run({"--display-driver "}));
  EXPECT_FALSE(is_display_driver_run({"--display-driver=install"}));
}

TEST(DriverHelper, TooFewArgumentsWritesNothing) {
  const auto log = std::filesystem::path(::testing::TempDir()) / "few.log";
  std::filesystem::remove(log);
  // With no log path among the arguments nothing is written; both calls return 2, apart from the 1
  // of an unknown verb.
  EXPECT_EQ(driver_setup_main({}), 2);
  EXPECT_EQ(driver_setup_main({"install"}), 2);
  EXPECT_FALSE(std::filesystem::exists(log));
}

TEST(DriverHelper, UnknownWordFailsWithOneLogLine) {
  const auto log = std::filesystem::path(::testing::TempDir()) / "unknown.log";
  std::filesystem::remove(log);
  // Verbs are matched case-sensitively, and extra words after the log path do not change the
  // outcome; each failing call adds one line naming the verb to the log at the third argument.
  EXPECT_EQ(driver_setup_main({"Install", "/pkg", log.string(), "extra"}), 1);
  EXPECT_EQ(driver_setup_main({"remove", "/pkg", log.string()}), 1);
  // The second line follows the first, so the log is appended to, not replaced.
  EXPECT_EQ(vexa::read_file(log).value(), "Install: no sé hacer Install\nremove: no sé hacer remove\n");
}

TEST(CrashReporter, DsnParsing) {
  // Accepted form: https, a 32-character lowercase hex key before the @, the host, then a numeric
  // project id; each rejected text below breaks one of these parts.
  const auto dsn = crash::parse_dsn(
      "https://0123456789abcdef0123456789abcdef@o12345.ingest.example.invalid/4505123456789");
  ASSERT_TRUE(dsn.has_value());
  EXPECT_EQ(dsn->public_key, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(dsn->host, "o12345.ingest.example.invalid");
  EXPECT_EQ(dsn->project_id, "4505123456789");
  for (const char* bad : {"", "http://0123456789abcdef0123456789abcdef@h/1",
                          "https://0123456789ABCDEF0123456789abcdef@h/1", "https://abc@h/1",
                          "https://0123456789abcdef0123456789abcdef@h/x",
                          "https://0123456789abcdef0123456789abcdef@h"})
    EXPECT_FALSE(crash::parse_dsn(bad).has_value()) << bad;
  // The built-in DSN gives a disabled reporter, and an unparsable DSN still keeps the release text
  // it was given.
  EXPECT_FALSE(crash::Reporter::start(crash::kDsn, crash::kRelease).enabled());
  EXPECT_EQ(crash::Reporter::start("nonsense", "0.1.0").release(), "0.1.0");
}

}  // namespace
}  // namespace vexaro

namespace vexaro {
namespace {

using vexa::json::Json;

TEST(Startup, ContextThatFailsEndsWith101BeforeAnyWindow) {
  // This is set only if the builder runs; it must stay false because a context failure stops run
  // first.
  bool built = false;
  Startup startup{
      []() -> webshell::Context { throw std::runtime_error("context"); },
      [&](webshell::Context, webshell::Handlers)
          -> vexa::Result<std::unique_ptr<webshell::Application>> {
        built = true;
        return vexa::fail("unused");
      }};
  ::testing::internal::CaptureStderr();
  // The exception from the context factory is caught and turned into exit code 101 with a single
  // stderr line.
  EXPECT_EQ(run({}, startup), 101);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "vexaro: the application context failed during creation\n");
  EXPECT_FALSE(built);
}

TEST(Startup, ApplicationThatCannotBeBuiltIsFatal) {
  Startup startup{generate_context,
                  [](webshell::Context, webshell::Handlers)
                      -> vexa::Result<std::unique_ptr<webshell::Application>> {
                    return vexa::fail("sin pantalla");
                  }};
  // --display-driverx is not the helper switch, so run goes on to build, and the builder's failure
  // text ends up in the death message.
  EXPECT_DEATH(run({"--display-driverx"}, startup), "error while running Vexaro: sin pantalla");
}

// Stands in for the shell: its loop ends at once with code 7.
class LoopOnlyApplication final : public webshell::Application {
 public:
  webshell::App& app() override { return app_; }
  int run() override { return 7; }

 private:
  webshell::FakeApp app_;
};

// Keeps the real context but swaps its plug-in map, and builds an application whose loop returns
// 7, so only the map decides whether run reaches the loop.
Startup startup_with_plugins(webshell::PluginSettings plugins) {
  return Startup{[plugins] {
                   webshell::Context context = generate_context();
                   context.plugins = plugins;
                   return context;
                 },
                 [](webshell::Context, webshell::Handlers)
                     -> vexa::Result<std::unique_ptr<webshell::Application>> {
                   return std::make_unique<LoopOnlyApplication>();
                 }};
}

// A text as a death test's pattern matches it, letter for letter.
std::string literally(std::string_view text) {
  std::string pattern;
  for (const char c : text) {
    // Each regex metacharacter gets a backslash, so the dots and other such characters in error
    // texts match as themselves.
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

// A start-up whose data folders are the test's own.
class StartupWithFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    // One folder per test name keeps tests apart, and removing it first drops leftovers from an
    // earlier run; APPDATA and LOCALAPPDATA then point into it.
    const auto folders = std::filesystem::path(::testing::TempDir()) /
                         ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(folders);
    ::setenv("APPDATA", (folders / "roaming").c_str(), 1);
    ::setenv("LOCALAPPDATA", (folders / "local").c_str(), 1);
  }
  // Both variables are cleared so that later tests do not see them.
  void TearDown() override {
    ::unsetenv("APPDATA");
    ::unsetenv("LOCALAPPDATA");
  }
};

// Settings the updater plug-in cannot be built from stop the start-up before the event loop.
TEST_F(StartupWithFolders, AnUpdaterMapThePlugInCannotTakeIsFatal) {
  // The threadsafe style re-runs the test binary for each death check, so the child runs SetUp
  // again and sees the same environment.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Json good = plugin_settings().at("updater");
  // Copies the good updater map and replaces one key, so each row breaks exactly one thing; the
  // last row gives an empty map instead.
  const auto with = [&](std::string_view key, Json value) {
    Json changed = good;
    changed[std::string(key)] = std::move(value);
    return webshell::PluginSettings{{"updater", changed}};
  };
  struct Row {
    webshell::PluginSettings plugins;
    std::string_view error;
  };
  const Row rows[] = {
      {with("endpoints", Json::array({"http://updates.vexaro.invalid/desktop/latest.json"})),
       "the update address must use HTTPS: http://updates.vexaro.invalid/desktop/latest.json"},
      {with("pubkey", "AAAA"), "the update public key is not a minisign public key"},
      {with("windows", Json{{"installMode", "quiet"}}), "unknown install mode \"quiet\""},
      {with("endpoints", "https://updates.vexaro.invalid/desktop/latest.json"),
       "the updater's settings have no list of texts \"endpoints\""},
      {with("windows", Json::object()), "the updater's settings have no text \"windows\".\"installMode\""},
      {{}, "the application context has no settings for the updater"},
  };
  for (const Row& row : rows) {
    // Escaped because EXPECT_DEATH reads its pattern as a regex, and the expected texts contain
    // dots.
    EXPECT_DEATH(run({}, startup_with_plugins(row.plugins)),
                 literally(fmt::format("error while running Vexaro: {}", row.error)));
  }
}

// With the product's map the start-up gets as far as the event loop.
TEST_F(StartupWithFolders, TheProductsMapStartsTheLoop) {
  // 7 is the loop result of LoopOnlyApplication, so getting it shows the product's updater
  // settings were accepted.
  EXPECT_EQ(run({}, startup_with_plugins(plugin_settings())), 7);
}

// The context's plug-in map holds the updater's settings alone, in the form the updater takes.
TEST(Context, ThePlugInMapHoldsTheUpdatersSettings) {
  const webshell::PluginSettings plugins = generate_context().plugins;
  ASSERT_EQ(plugins.size(), 1u);
  const Json& settings = plugins.at("updater");
  ASSERT_TRUE(settings.is_object());
  std::vector<std::string> keys;
  for (const auto& [key, value] : settings.items()) keys.push_back(key);
  // The keys are compared as an ordered list, so both the set of keys and their iteration order
  // must match.
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));
  ASSERT_TRUE(settings["endpoints"].is_array());
  ASSERT_EQ(settings["endpoints"].size(), 1u);
  const std::string endpoint = settings["endpoints"][0].get<std::string>();
  EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
  EXPECT_TRUE(endpoint.ends_with("/desktop/latest.json")) << endpoint;
  const std::string pubkey = settings["pubkey"].get<std::string>();
  // The key text has a fixed length of 152 characters and must load as a minisign public key.
  EXPECT_EQ(pubkey.size(), 152u);
  EXPECT_TRUE(updater::minisign::PublicKey::from_base64_file(pubkey));
  EXPECT_EQ(settings["windows"], (Json{{"installMode", "passive"}}));
}

TEST(Startup, HelperModeBuildsNothing) {
  // The context factory fails the test if it is called, and the builder is null. Getting 2, the
  // helper's answer to too few words, shows that run went to the helper before building anything.
  Startup startup{[]() -> webshell::Context {
                    ADD_FAILURE() << "context built in helper mode";
                    return {};
                  },
                  nullptr};
  EXPECT_EQ(run({"--display-driver", "install"}, startup), 2);
}

}  // namespace
}  // namespace vexaro
