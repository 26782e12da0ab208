// The test phone's command line against a running host, through a whole session that uses input,
// sound and a display stream together, as a person runs it.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "host_fixture.h"
#include "phone_cli_run.h"
#include "vexa_remote_net/transport_settings.h"

namespace vexa_remote_net::testing {
namespace {

class PhoneCliSessionTest : public HostFixture {
 protected:
  // The emulated desktop runs on real time, so that its frames stream.
  PhoneCliSessionTest() : HostFixture(&vexa::SystemClock::get()) {}

  // A stream runs until its frames came (--frames): its --seconds lie beyond `timeout`, so a phone
  // that waited them out would fail the test rather than pass it.
  std::string phone(const std::string& args) const {
    // `timeout` only guards a hang.
    return "timeout 120 " + std::string(VEXA_PHONE_CLI) + " --port " + std::to_string(host_->port()) + " --dir " +
           (phones_dir_.path() / "cli").string() + " " + args + " 2>&1";
  }
};

TEST_F(PhoneCliSessionTest, StreamsWithSoundAndInputAndEndsCleanly) {
  auto config = this->config();
  config.pairing_code = "123456";
  start(config);
  const auto session = run_cli("echo 123456 | " + phone("--session --move 1,0.5,0.5 --click 1,0.5,0.5 --key 4"
                                                          " --text hola --audio --wait 300"
                                                          " --stream 1:1280x720@30 --frames 1 --seconds 600"));
  EXPECT_EQ(session.status, 0) << session.out;
  EXPECT_NE(session.out.find("packets: "), std::string::npos) << session.out;
  std::smatch report;
  ASSERT_TRUE(std::regex_search(session.out, report, std::regex(R"(display 1: 1280x720 codec \d+ · (\d+) frames)")))
      << session.out;
  EXPECT_GT(std::stoi(report[1]), 0) << session.out;
  // Scaled, the desktop's frame-number barcode reads as some other number, so none is shown.
  EXPECT_EQ(session.out.find("last desktop frame seen"), std::string::npos) << session.out;
  EXPECT_NE(session.out.find("session ended (reason 0)"), std::string::npos) << session.out;
  ASSERT_TRUE(run_until([&] { return events_.count(7) == 1; }));  // PhoneDisconnected
  EXPECT_EQ(machine_.input().typed(), u"hola");
}

// At the display's own size the barcode reads as the desktop's frame number: frames at 60 Hz since
// the emulated PC started, a few seconds ago.
TEST_F(PhoneCliSessionTest, AStreamAtItsDisplaysOwnSizeShowsTheDesktopFrame) {
  auto config = this->config();
  config.pairing_code = "123456";
  start(config);
  const auto session = run_cli("echo 123456 | " + phone("--session --stream 1:1920x1080@30 --frames 1 --seconds 600"));
  EXPECT_EQ(session.status, 0) << session.out;
  ASSERT_NE(session.out.find(R"(1 "Display 1" 1920x1080)"), std::string::npos) << session.out;
  std::smatch seen;
  ASSERT_TRUE(std::regex_search(session.out, seen, std::regex(R"(last desktop frame seen: #(\d+))"))) << session.out;
  EXPECT_GT(std::stoul(seen[1]), 0u) << session.out;
  EXPECT_LT(std::stoul(seen[1]), 60u * 120) << session.out;  // within the phone's 120 s
}

// A monitor the PC brings up after the session's first list (the app brings up the saved ones so)
// is waited for: a step on it, and its stream, run once a later list holds it.
TEST_F(PhoneCliSessionTest, ADisplayThatALaterListHoldsIsWaitedFor) {
  auto config = this->config();
  config.pairing_code = "123456";
  start(config);
  // Its --seconds lie beyond the test's patience: a phone that waited them out fails the test.
  const struct {
    const char* phone;
    std::vector<std::string> args;
    // The id the emulated PC gives its next monitor: its graphics adapter's four outputs come
    // first, DISPLAY1 to DISPLAY4.
    std::uint32_t display;
    const char* says;
  } cases[] = {
      {"paso", {"--move", "5,0.5,0.5", "--seconds", "600"}, 5, "session ended (reason 0)"},
      {"flujo", {"--stream", "6:320x180@30", "--frames", "1", "--seconds", "600"}, 6, "display 6: 320x180 codec "},
  };
  // As the app's monitor jobs hold it, for the whole test.
  const auto monitors = platform_->virtual_displays();
  ASSERT_TRUE(monitors);
  for (const auto& c : cases) {
    std::vector<std::string> args{VEXA_PHONE_CLI, "--session", "--port", std::to_string(host_->port()), "--dir",
                                  (phones_dir_.path() / c.phone).string(), "--code", "123456"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CliProcess phone(args);
    const auto waiting = "waiting up to 600 s for display " + std::to_string(c.display) +
                         ", which the PC does not list yet";
    ASSERT_TRUE(phone.wait_for(waiting, kHostPatience)) << c.phone << "\n" << phone.out();
    const auto added = monitors->add_virtual_monitor(320, 180, 60, "Guardado");
    ASSERT_TRUE(added) << added.error();
    ASSERT_EQ(added->id, c.display);
    EXPECT_EQ(phone.wait_exit(std::chrono::seconds(120)), 0) << c.phone << "\n" << phone.out();
    EXPECT_NE(phone.out().find(c.says), std::string::npos) << c.phone << "\n" << phone.out();
    EXPECT_EQ(phone.out().find("has no display"), std::string::npos) << c.phone << "\n" << phone.out();
  }
}

// Tiles carry no capture age, so the tiles stream says so rather than an age of nothing.
TEST_F(PhoneCliSessionTest, ATilesStreamSaysItsAgeIsNotMeasured) {
  auto config = this->config();
  config.pairing_code = "123456";
  start(config);
  const auto session =
      run_cli(phone("--session --code 123456 --codec tiles --stream 1:1920x1080@30 --frames 1 --seconds 600"));
  EXPECT_EQ(session.status, 0) << session.out;
  std::smatch report;
  const std::regex line(R"(display 1: 1920x1080 codec \d+ · \d+ frames \([^)]*\) · \d+ key · (\d+) tile batches.*)");
  ASSERT_TRUE(std::regex_search(session.out, report, line)) << session.out;
  EXPECT_GT(std::stoi(report[1]), 0) << session.out;
  EXPECT_NE(report[0].str().find(" · age not measured · "), std::string::npos) << session.out;
  EXPECT_EQ(session.out.find("age p50"), std::string::npos) << session.out;
}

// A person may take longer to read the code off the screen than the connection's idle timeout; the
// phone goes on answering the PC meanwhile, so the code still pairs.
TEST_F(PhoneCliSessionTest, ACodeTypedAfterTheIdleTimeoutStillPairs) {
  auto config = this->config();
  config.pairing_code = "123456";
  start(config);
  CliProcess phone({VEXA_PHONE_CLI, "--session", "--port", std::to_string(host_->port()), "--dir",
                    (phones_dir_.path() / "slow").string()});
  ASSERT_TRUE(phone.wait_for("Code the PC shows: ", kHostPatience)) << phone.out();
  const auto idle = TransportSettings{}.idle_timeout;
  std::this_thread::sleep_for(idle + idle / 4);
  ASSERT_TRUE(phone.type("123 456\n")) << phone.out();
  phone.end_input();
  EXPECT_TRUE(phone.wait_for("session ended (reason 0)", kHostPatience)) << phone.out();
}

}  // namespace
}  // namespace vexa_remote_net::testing
