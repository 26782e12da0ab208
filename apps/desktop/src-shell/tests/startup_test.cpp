#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crash_reporter.h"
#include "driver_helper.h"
#include "lib.h"
#include "vexa/base/atomic_file.h"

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
  const auto log = std::filesystem::path(::testing::TempDir()) / "few.log";
  std::filesystem::remove(log);
  EXPECT_EQ(driver_setup_main({}), 2);
  EXPECT_EQ(driver_setup_main({"install"}), 2);
  EXPECT_FALSE(std::filesystem::exists(log));
}

TEST(DriverHelper, UnknownWordFailsWithOneLogLine) {
  const auto log = std::filesystem::path(::testing::TempDir()) / "unknown.log";
  std::filesystem::remove(log);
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

}  // namespace
}  // namespace vexaro

namespace vexaro {
namespace {

TEST(Startup, ContextThatFailsEndsWith101BeforeAnyWindow) {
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

TEST(Startup, ApplicationThatCannotBeBuiltIsFatal) {
  Startup startup{generate_context,
                  [](webshell::Context, webshell::Handlers)
                      -> vexa::Result<std::unique_ptr<webshell::Application>> {
                    return vexa::fail("sin pantalla");
                  }};
  EXPECT_DEATH(run({"--display-driverx"}, startup), "error while running Vexaro: sin pantalla");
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
