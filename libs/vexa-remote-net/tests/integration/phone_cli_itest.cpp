// The test phone's command line against a running host, through a whole session that uses input,
// sound and a display stream together, as a person runs it.
#include <gtest/gtest.h>

#include <regex>

#include "host_fixture.h"
#include "phone_cli_run.h"

namespace vexa_remote_net::testing {
namespace {

class PhoneCliSessionTest : public HostFixture {
 protected:
  // The emulated desktop runs on real time, so that its frames stream.
  PhoneCliSessionTest() : HostFixture(&vexa::SystemClock::get()) {}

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
                                                          " --stream 1:1280x720@30 --seconds 2"));
  EXPECT_EQ(session.status, 0) << session.out;
  EXPECT_NE(session.out.find("packets: "), std::string::npos) << session.out;
  std::smatch report;
  ASSERT_TRUE(std::regex_search(session.out, report, std::regex(R"(display 1: 1280x720 codec \d+ · (\d+) frames)")))
      << session.out;
  EXPECT_GT(std::stoi(report[1]), 0) << session.out;
  EXPECT_NE(session.out.find("session ended (reason 0)"), std::string::npos) << session.out;
  ASSERT_TRUE(run_until([&] { return events_.count(7) == 1; }));  // PhoneDisconnected
  EXPECT_EQ(machine_.input().typed(), u"hola");
}

}  // namespace
}  // namespace vexa_remote_net::testing
