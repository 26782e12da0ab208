// The test phone's command line, as a person runs it against a running host.

#include <gtest/gtest.h>

#include "host_fixture.h"
#include "phone_cli_run.h"

namespace vexa_remote_net::testing {
namespace {

CliRun run(const std::string& command) { return run_cli(command); }

class PhoneCliTest : public HostFixture {};

TEST_F(PhoneCliTest, HelpGoesToStandardOutput) {
  const auto help = run(std::string(VEXA_PHONE_CLI) + " --help 2>/dev/null");
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("uso: vexa-phone")) << help.out;
  EXPECT_NE(help.out.find("--clipboard-read"), std::string::npos);
}

TEST_F(PhoneCliTest, SessionStepsReachThePcAndThePhoneReadsItsClipboard) {
  auto config = this->config();
  config.pairing_code = "123456";
  start(config);
  // `timeout` only guards a hang.
  const std::string command = "echo 123456 | timeout 60 " + std::string(VEXA_PHONE_CLI) + " --session --port " +
                              std::to_string(host_->port()) + " --dir " + (phones_dir_.path() / "cli").string() +
                              " --move 1,0.5,0.5 --click 1,0.5,0.5,1 --key 4 --text 'ñu' --clipboard-set 'del teléfono'"
                              " --clipboard-read --audio --wait 300 2>&1";
  const auto session = run(command);
  EXPECT_EQ(session.status, 0) << session.out;
  // The PC clipboard, which now holds the phone's text, comes back at the next check.
  EXPECT_NE(session.out.find("portapapeles del PC (13 B): del teléfono"), std::string::npos) << session.out;
  EXPECT_NE(session.out.find("sonido: Opus 48000 Hz, 2 canales, 240 muestras por paquete"), std::string::npos)
      << session.out;
  EXPECT_NE(session.out.find("paquetes: "), std::string::npos) << session.out;
  EXPECT_NE(session.out.find("sesión terminada (motivo 0)"), std::string::npos) << session.out;
  ASSERT_TRUE(run_until([&] { return events_.count(7) == 1; }));  // PhoneDisconnected
  EXPECT_EQ(machine_.input().typed(), u"ñu");
  EXPECT_TRUE(machine_.input().keys().empty());
  EXPECT_EQ(machine_.clipboard().text(), u"del teléfono");
}

}  // namespace
}  // namespace vexa_remote_net::testing
