#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/context.h"
#include "app/crash_reporter.h"
#include "app/lib.h"
#include "core/context.h"
#include "core/services.h"
#include "monitors/driver_helper.h"
#include "support/mocap_fakes.h"
#include "updater/minisign.h"
#include "vexa/base/atomic_file.h"
#include "vexa/base/fatal.h"
#include "vexa/base/json.h"
#include "vexa/base/temp_dir.h"
#include "webshell/fake_app.h"

namespace vexaro {
namespace {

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
  const vexa::testing::TempDir dir("vexaro-driver-helper");
  const auto log = dir.path() / "few.log";
  EXPECT_EQ(driver_setup_main({}), 2);
  EXPECT_EQ(driver_setup_main({"install"}), 2);
  EXPECT_FALSE(std::filesystem::exists(log));
}

TEST(DriverHelper, UnknownWordFailsWithOneLogLine) {
  const vexa::testing::TempDir dir("vexaro-driver-helper");
  const auto log = dir.path() / "unknown.log";
  EXPECT_EQ(driver_setup_main({"Install", "/pkg", log.string(), "extra"}), 1);
  EXPECT_EQ(driver_setup_main({"remove", "/pkg", log.string()}), 1);
  EXPECT_EQ(vexa::read_file(log).value(), "Install: no sé hacer Install\nremove: no sé hacer remove\n");
}

TEST(CrashReporter, DsnParsing) {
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
  EXPECT_FALSE(crash::Reporter::start(crash::kDsn, crash::kRelease)->enabled());
  EXPECT_EQ(crash::Reporter::start("nonsense", "0.1.0")->release(), "0.1.0");
}

TEST(CrashReporter, ErrorMessagesReachOnlyAnEnabledClientAndStayBounded) {
  const auto product = crash::Reporter::start(crash::kDsn, crash::kRelease);
  product->error_message("escritorio remoto: algo");
  EXPECT_TRUE(product->pending().empty());

  const auto enabled = crash::Reporter::start(
      "https://0123456789abcdef0123456789abcdef@o12345.ingest.example.invalid/4505123456789",
      crash::kRelease);
  ASSERT_TRUE(enabled->enabled());
  enabled->error_message("no se pudo crear el monitor: no cabe otro monitor");
  EXPECT_EQ(enabled->pending(),
            std::vector<std::string>{"no se pudo crear el monitor: no cabe otro monitor"});
  // A flood keeps the newest messages, each cut to its bound.
  for (std::size_t i = 0; i < 2 * crash::Reporter::kKeptMessages; ++i)
    enabled->error_message(std::to_string(i) + std::string(crash::Reporter::kMessageBytes, 'x'));
  const auto kept = enabled->pending();
  ASSERT_EQ(kept.size(), crash::Reporter::kKeptMessages);
  EXPECT_TRUE(kept.back().starts_with(std::to_string(2 * crash::Reporter::kKeptMessages - 1)));
  for (const auto& message : kept) EXPECT_EQ(message.size(), crash::Reporter::kMessageBytes);
}


// Hands each stop to the client and then tells on standard error what the client holds: it stands
// in for the service's view of the client.
class Relay final : public vexa::FatalReports {
 public:
  explicit Relay(std::shared_ptr<crash::Reporter> client) : client_(std::move(client)) {}
  void fatal_stop(std::string_view text) noexcept override {
    client_->fatal_stop(text);
    std::string told = fmt::format("oído: [{}] pendiente:", text);
    for (const auto& message : client_->pending()) told += " [" + message + "]";
    told += " fin\n";
    (void)!::write(2, told.data(), told.size());
  }

 private:
  std::shared_ptr<crash::Reporter> client_;
};

constexpr std::string_view kEnabledDsn =
    "https://0123456789abcdef0123456789abcdef@o12345.ingest.example.invalid/4505123456789";

// A fatal stop goes to the client before the process ends; the client holds it for the service
// only when its DSN parses, so this build's, with no DSN, sends nothing.
TEST(CrashReporterDeathTest, AFatalStopReachesTheClientWhichSendsItOnlyWithADsn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string_view dsn;
    std::string_view told;
  };
  const Case cases[] = {
      {crash::kDsn, "oído: \\[estado roto: pantalla 2\\] pendiente: fin"},
      {kEnabledDsn,
       "oído: \\[estado roto: pantalla 2\\] pendiente: \\[estado roto: pantalla 2\\] fin"},
  };
  for (const Case& c : cases) {
    EXPECT_DEATH(
        {
          Relay relay(crash::Reporter::start(c.dsn, crash::kRelease));
          vexa::install_fatal_reports(&relay);
          vexa::fatal("estado roto: pantalla 2");
        },
        std::string(c.told))
        << c.dsn;
  }
}

// Once the client hears of fatal stops, an exception that no thread catches is one of them.
TEST(CrashReporterDeathTest, AnUncaughtExceptionReachesTheClient) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        const auto client = crash::Reporter::start(kEnabledDsn, crash::kRelease);
        client->report_fatal_stops();
        Relay relay(client);
        vexa::install_fatal_reports(&relay);
        std::thread([] { throw std::out_of_range("monitor 9"); }).join();
      },
      "oído: \\[excepción no capturada: monitor 9\\] pendiente: "
      "\\[excepción no capturada: monitor 9\\] fin");
}

}  // namespace
}  // namespace vexaro

namespace vexaro {
namespace {

using ::testing::Contains;
using ::testing::Not;
using vexa::json::Json;

// The program's start and exit around a loop that is a test's scenario on the calling thread: the
// loop first runs the setup when asked, as the shell's does, then the scenario, then ends with 0.
class ScriptedApplication final : public webshell::Application {
 public:
  using Scenario = std::function<void(webshell::FakeApp&)>;
  ScriptedApplication(webshell::Handlers handlers, bool with_setup, Scenario scenario,
                      std::function<void()> going)
      : handlers_(std::move(handlers)),
        with_setup_(with_setup),
        scenario_(std::move(scenario)),
        going_(std::move(going)) {}
  // The application starts to go: what still runs now outlives the loop and meets the states'
  // end.
  ~ScriptedApplication() override { going_(); }

  webshell::App& app() override { return app_; }
  int run() override {
    if (with_setup_) {
      EXPECT_TRUE(handlers_.setup(app_).has_value());
    }
    scenario_(app_);
    return 0;
  }

 private:
  webshell::Handlers handlers_;
  bool with_setup_;
  Scenario scenario_;
  std::function<void()> going_;
  webshell::FakeApp app_;
};

// The names of the process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

// Folders of the program's own under a fresh temporary folder, for one test. The temporary
// folder is in there too: a death test's child runs the fixture again and ends without tidying up,
// so the folder it makes lands in this one.
class ProgramRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = ::getenv("TMPDIR")) old_tmpdir_ = old;
    std::filesystem::create_directories(root_ / "temp");
    ::setenv("APPDATA", (root_ / "roaming").c_str(), 1);
    ::setenv("LOCALAPPDATA", (root_ / "local").c_str(), 1);
    ::setenv("TMPDIR", (root_ / "temp").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("APPDATA");
    ::unsetenv("LOCALAPPDATA");
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  int run_with(bool with_setup, ScriptedApplication::Scenario scenario,
               std::function<void()> going = [] {}) {
    return run({}, Startup{generate_context, [&](webshell::Context, webshell::Handlers handlers)
                                                 -> vexa::Result<std::unique_ptr<webshell::Application>> {
                             return std::make_unique<ScriptedApplication>(
                                 std::move(handlers), with_setup, std::move(scenario), std::move(going));
                           }});
  }
  vexa::testing::TempDir temp_{"vexaro-program-run"};
  std::filesystem::path root_ = temp_.path();
  std::optional<std::string> old_tmpdir_;
};

// The tests that run the program keep its folders (and its log) under a temporary folder.
TEST_F(ProgramRunTest, ContextThatFailsEndsWith101BeforeAnyWindow) {
  bool built = false;
  Startup startup{
      []() -> webshell::Context { throw std::runtime_error("context"); },
      [&](webshell::Context, webshell::Handlers)
          -> vexa::Result<std::unique_ptr<webshell::Application>> {
        built = true;
        return vexa::fail("unused");
      }};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run({}, startup), 101);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "vexaro: the application context failed during creation\n");
  EXPECT_FALSE(built);
}

TEST_F(ProgramRunTest, ApplicationThatCannotBeBuiltIsFatal) {
  Startup startup{generate_context,
                  [](webshell::Context, webshell::Handlers)
                      -> vexa::Result<std::unique_ptr<webshell::Application>> {
                    return vexa::fail("sin pantalla");
                  }};
  EXPECT_DEATH(run({"--display-driverx"}, startup), "error while running Vexaro: sin pantalla");
}

// From the start of the program to its end, fatal stops go to the crash reporter's client, which
// in this build has no DSN.
TEST_F(ProgramRunTest, TheCrashReporterHearsOfFatalStopsWhileTheProgramRuns) {
  bool reporter_installed = false;
  bool reporter_enabled = true;
  Startup startup{
      [&]() -> webshell::Context {
        const auto* reporter = dynamic_cast<crash::Reporter*>(vexa::installed_fatal_reports());
        reporter_installed = reporter != nullptr;
        reporter_enabled = reporter != nullptr && reporter->enabled();
        throw std::runtime_error("context");
      },
      [&](webshell::Context, webshell::Handlers)
          -> vexa::Result<std::unique_ptr<webshell::Application>> { return vexa::fail("unused"); }};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run({}, startup), 101);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(reporter_installed);
  EXPECT_FALSE(reporter_enabled);
  EXPECT_EQ(vexa::installed_fatal_reports(), nullptr);
}

// Quitting while a phone's motion capture runs: its guide and its receiving task have ended once
// the loop is over, before the states they use go with the application.
TEST_F(ProgramRunTest, QuittingDuringMotionCaptureLeavesNoThreadOfItBehind) {
  auto link = std::make_shared<mocap::testing::FakeLink>();
  std::vector<std::string> left;
  const int code = run_with(
      false,
      [&](webshell::FakeApp& app) {
        app.state<Services>().mocap->start_mocap_session(app, "Pixel 8", link);
        // The guide's first pass has sent the phone its step and the page its status.
        link->wait_sent(3);
        const auto deadline = std::chrono::steady_clock::now() + mocap::testing::kPatience;
        while (app.events_named("vexa://mocap").empty() && std::chrono::steady_clock::now() < deadline)
          std::this_thread::yield();
        ASSERT_EQ(app.events_named("vexa://mocap").size(), 1U);
      },
      [&] { left = thread_names(); });
  EXPECT_EQ(code, 0);
  EXPECT_THAT(left, Not(Contains("mocap")));
  EXPECT_THAT(left, Not(Contains("mocap-sesion")));
}

// The log people read: the warning that names a damaged settings file reaches standard error and
// the log file in the application's folder of the local data folder.
TEST_F(ProgramRunTest, TheDamagedFileWarningReachesTheLogFileAndStandardError) {
  const auto workspace = root_ / "roaming" / "app.vexaro.desktop" / "workspace.json";
  ASSERT_TRUE(vexa::write_file_atomic(workspace, R"({"menuBar": 1})").has_value());
  const std::string warning = fmt::format(
      " WARN vexa_app_lib::settings: {} está dañado (no son ajustes válidos); se guardó como {}.damaged",
      workspace.string(), workspace.string());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_with(true, [](webshell::FakeApp&) {}), 0);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(warning + "\n"), std::string::npos) << err;

  const auto log = vexa::read_file(root_ / "local" / "app.vexaro.desktop" / "logs" / "vexaro.log");
  ASSERT_TRUE(log.has_value()) << log.error();
  EXPECT_NE(log->find(warning + "\n"), std::string::npos) << *log;
  // Nothing below info goes there.
  EXPECT_EQ(log->find(" DEBUG "), std::string::npos) << *log;
}

// Stands in for the shell: its loop ends at once with code 7.
class LoopOnlyApplication final : public webshell::Application {
 public:
  webshell::App& app() override { return app_; }
  int run() override { return 7; }

 private:
  webshell::FakeApp app_;
};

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
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

// Settings the updater plug-in cannot be built from stop the start-up before the event loop.
TEST_F(ProgramRunTest, AnUpdaterMapThePlugInCannotTakeIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Json good = plugin_settings().at("updater");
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
    EXPECT_DEATH(run({}, startup_with_plugins(row.plugins)),
                 literally(fmt::format("error while running Vexaro: {}", row.error)));
  }
}

// With the product's map the start-up gets as far as the event loop.
TEST_F(ProgramRunTest, TheProductsMapStartsTheLoop) {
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
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));
  ASSERT_TRUE(settings["endpoints"].is_array());
  ASSERT_EQ(settings["endpoints"].size(), 1u);
  const std::string endpoint = settings["endpoints"][0].get<std::string>();
  EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
  EXPECT_TRUE(endpoint.ends_with("/desktop/latest.json")) << endpoint;
  const std::string pubkey = settings["pubkey"].get<std::string>();
  EXPECT_EQ(pubkey.size(), 152u);
  EXPECT_TRUE(updater::minisign::PublicKey::from_base64_file(pubkey));
  EXPECT_EQ(settings["windows"], (Json{{"installMode", "passive"}}));
}

TEST(Startup, HelperModeBuildsNothing) {
  Startup startup{[]() -> webshell::Context {
                    ADD_FAILURE() << "context built in helper mode";
                    return {};
                  },
                  nullptr};
  EXPECT_EQ(run({"--display-driver", "install"}, startup), 2);
}

}  // namespace
}  // namespace vexaro
