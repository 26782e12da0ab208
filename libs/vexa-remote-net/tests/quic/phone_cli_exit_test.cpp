// The test phone's exit status, as a person or a test script reads it, against a running host:
// what was asked and did not happen ends the run non-zero with the line that says so, and a value
// outside the range the help gives is refused before the phone connects.

#include <gtest/gtest.h>

#include <filesystem>

#include "forwarding_platform.h"
#include "host_fixture.h"
#include "phone_cli_run.h"

namespace vexa_remote_net::testing {
namespace {

// A PC whose sound does not start.
class SilentPlatform : public ForwardingPlatform {
 public:
  using ForwardingPlatform::ForwardingPlatform;
  vexa::Result<vexa::WorkerHandle> start_audio(vexa_os::AudioSink) override {
    return vexa::fail("sin dispositivo de audio");
  }
};

class PhoneCliExitTest : public HostFixture {
 protected:
  void SetUp() override {
    auto config = this->config();
    config.pairing_code = "123456";
    start(config, {}, platform());
  }
  virtual std::shared_ptr<vexa_os::HostPlatform> platform() { return platform_; }

  // The phone against the running host, in the folder of `phone`, its output and error together;
  // `timeout` only guards a hang.
  CliRun phone(const std::string& phone, const std::string& args) const {
    return run_cli("timeout 60 " + std::string(VEXA_PHONE_CLI) + " --port " + std::to_string(host_->port()) +
                   " --dir " + (phones_dir_.path() / phone).string() + " " + args + " </dev/null 2>&1");
  }
};

class SilentPcExitTest : public PhoneCliExitTest {
 protected:
  std::shared_ptr<vexa_os::HostPlatform> platform() override { return std::make_shared<SilentPlatform>(platform_); }
};

// Where the last of `parts` ends when they come in this order; npos when they do not.
std::size_t find_in_order(const std::string& text, const std::vector<std::string>& parts) {
  std::size_t at = 0;
  for (const auto& part : parts) {
    at = text.find(part, at);
    if (at == std::string::npos) return at;
    at += part.size();
  }
  return at;
}

TEST_F(PhoneCliExitTest, HelpListsTheExitStatus) {
  const auto help = run_cli(std::string(VEXA_PHONE_CLI) + " --help 2>/dev/null");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(find_in_order(help.out, {"Exit status:\n", "  0  everything asked happened\n",
                                     "  1  something asked did not happen", "said\n     in a line on standard error\n",
                                     "  2  a wrong argument, said before the help: nothing was sent\n",
                                     "  3  the PC ended the session in order"}),
            std::string::npos)
      << help.out;
}

// A wrong argument (a value outside the range the help gives, a code that is not six digits, an
// option the run does not use): named on standard error, before the help, before the phone makes
// its certificate or connects to the PC that runs (whose code it is given, so that a phone that
// went on would run its session).
TEST_F(PhoneCliExitTest, WrongArgumentsAreNamedAndRefusedBeforeConnecting) {
  const struct {
    const char* args;
    const char* says;
  } cases[] = {
      {"--session --code 12345", "--code takes the six digits the PC shows, not \"12345\""},
      {"--session --code 12a456", "--code takes the six digits the PC shows, not \"12a456\""},
      {"--session --code", "--code: unknown option or missing value"},
      {"--add 1280", "--add does not take \"1280\""},
      {"--session --no-cert", "--session and --mocap need the phone's certificate"},
      {"--host nowhere", "--host does not take \"nowhere\": an IP address"},
      {"--session --host 10.0.0.300", "--host does not take \"10.0.0.300\": an IP address"},
      {"--session --move 1,2,0.5", "--move does not take \"1,2,0.5\": DISPLAY,X,Y with X and Y from 0 to 1"},
      {"--session --move 1,0.5,-0.1", "--move does not take \"1,0.5,-0.1\""},
      {"--session --move 1,nan,0.5", "--move does not take \"1,nan,0.5\""},
      {"--session --move 1,0.5", "--move does not take \"1,0.5\""},
      {"--session --move 1,0.5,0.5,1", "--move does not take \"1,0.5,0.5,1\""},
      {"--session --move -1,0.5,0.5", "--move does not take \"-1,0.5,0.5\""},
      {"--session --move 1,0.5,0.5x", "--move does not take \"1,0.5,0.5x\""},
      {"--session --pointer 1,1.5,0", "--pointer does not take \"1,1.5,0\": DISPLAY,X,Y with X and Y from 0 to 1"},
      {"--session --click 1,0.5,0.5,5", "--click does not take \"1,0.5,0.5,5\": DISPLAY,X,Y[,BUTTON] with BUTTON "
                                        "from 0 to 4"},
      {"--session --click 1,0.5,0.5,1,2", "--click does not take \"1,0.5,0.5,1,2\""},
      {"--session --wheel 1,0.5,0.5,inf,0", "--wheel does not take \"1,0.5,0.5,inf,0\": DISPLAY,X,Y,DX,DY with DX "
                                            "and DY numbers of notches"},
      {"--session --wheel 1,2,0.5,0,1", "--wheel does not take \"1,2,0.5,0,1\""},
      {"--session --key 0x100", "--key does not take \"0x100\": a usage of the HID keyboard page, 4 to 0xE7"},
      {"--session --key 4x", "--key does not take \"4x\""},
      {"--session --key 0", "--key does not take \"0\""},
      {"--session --text \"$(printf 'a\\377b')\"", "--text does not take \"a\377b\": UTF-8 text"},
      {"--session --clipboard-set \"$(printf '\\300\\200')\"", "--clipboard-set does not take"},
      {"--session --name \"$(printf '\\355\\240\\200')\"", "--name does not take"},
      {"--session --limit 0", "--limit does not take \"0\": a number from 1 to 255"},
      {"--session --limit 256", "--limit does not take \"256\""},
      {"--session --add 0x720", "--add does not take \"0x720\": WxH, each from 1 to 65535"},
      {"--session --add 1280x720x1", "--add does not take \"1280x720x1\""},
      {"--session --stream 1:1280x720@0", "--stream does not take \"1:1280x720@0\": ID[:WxH[@FPS]], W and H from 1 "
                                          "to 65535, FPS from 1 to 120"},
      {"--session --stream 1:1280x720@121", "--stream does not take \"1:1280x720@121\""},
      {"--session --stream 1:1280", "--stream does not take \"1:1280\""},
      {"--session --stream 1:", "--stream does not take \"1:\""},
      {"--session --stream x1", "--stream does not take \"x1\""},
      {"--session --stream 1 --seconds 0", "--seconds does not take \"0\": a number from 1 to 3600"},
      {"--session --wait -1", "--wait does not take \"-1\": milliseconds from 0 to 3600000"},
      {"--session --wait 3600001", "--wait does not take \"3600001\""},
      {"--port 0", "--port does not take \"0\": a port from 1 to 65535"},
      {"--port 65536", "--port does not take \"65536\""},
      {"--port 80x", "--port does not take \"80x\""},
      {"--alpn ''", "--alpn does not take \"\": 1 to 255 bytes"},
      {"--mocap --pings -1", "--pings does not take \"-1\": a number from 0 to 1000"},
      {"--session --codec av1", "--codec does not take \"av1\": h264, hevc or tiles"},
      // Options the run does not use.
      {"--stream 1", "--stream needs --session"},
      {"--move 1,0.5,0.5", "--move needs --session"},
      {"--code 123456", "--code needs --session or --mocap"},
      {"--mocap --stream 1", "--stream is not used with --mocap"},
      {"--session --pings 3", "--pings is not used with --session"},
      {"--session --frame hola", "--frame is not used with --session"},
      {"--mocap --wait 10", "--wait is not used with --mocap"},
      {"--session --mocap", "--session and --mocap are two runs: give one of them"},
      // Options of a part of the session that the run does not have.
      {"--session --frames 3", "--frames is not used without --stream"},
      {"--session --codec tiles", "--codec is not used without --stream"},
      {"--session --no-ack", "--no-ack is not used without --stream"},
      {"--session --seconds 5", "--seconds is not used without --stream or a step on a display"},
      {"--session --key 4 --text hola --seconds 5", "--seconds is not used without --stream or a step on a display"},
      {"--session --wait 10", "--wait is not used without --audio or --clipboard-read"},
      {"--session --stream 1 --move 1,0.5,0.5 --wait 10", "--wait is not used without --audio or --clipboard-read"},
  };
  for (const auto& c : cases) {
    std::string args = c.args;
    if (args.starts_with("--session ") && args.find("--code") == std::string::npos) {
      args.insert(10, "--code 123456 ");
    }
    const auto result = phone("refused", args);
    EXPECT_EQ(result.status, 2) << c.args << "\n" << result.out;
    EXPECT_TRUE(result.out.starts_with(std::string("vexa-phone: ") + c.says)) << c.args << "\n" << result.out;
    EXPECT_NE(result.out.find("usage: vexa-phone"), std::string::npos) << c.args << "\n" << result.out;
    EXPECT_EQ(result.out.find("fingerprint"), std::string::npos) << c.args << "\n" << result.out;
  }
  EXPECT_FALSE(std::filesystem::exists(phones_dir_.path() / "refused"));
  // No phone said Hello.
  EXPECT_FALSE(events_.last<he::PairingCode>());
  EXPECT_FALSE(events_.last<he::PhoneConnected>());
}

// What the PC cannot do: said in one line, which names what was asked; the rest of the run is not
// sent (the text after it is never typed), the session is ended in order, and the phone exits 1. A
// display the PC does not list is first waited for, up to --seconds, in case a later list has it.
TEST_F(PhoneCliExitTest, WhatThePcCannotDoEndsTheRunWithOne) {
  const struct {
    const char* args;
    std::vector<std::string> says;  // in this order
  } cases[] = {
      {"--stream 7 --seconds 1",
       {"waiting up to 1 s for display 7, which the PC does not list yet (its list: 1)\n",
        "--stream 7: the PC has no display 7 (its list: 1)\n"}},
      {"--text hola --stream 7:1280x720@30 --seconds 1",
       {"waiting up to 1 s for display 7", "--stream 7:1280x720@30: the PC has no display 7 (its list: 1)\n"}},
      {"--move 9,0.5,0.5 --text hola --seconds 1",
       {"waiting up to 1 s for display 9", "--move 9,0.5,0.5: the PC has no display 9 (its list: 1)\n"}},
      {"--move 1,0.5,0.5 --click 9,0.5,0.5,1 --text hola --seconds 1",
       {"waiting up to 1 s for display 9", "--click 9,0.5,0.5,1: the PC has no display 9 (its list: 1)\n"}},
      {"--wheel 0,0.5,0.5,0,1 --text hola --seconds 1",
       {"waiting up to 1 s for display 0", "--wheel 0,0.5,0.5,0,1: the PC has no display 0 (its list: 1)\n"}},
      {"--pointer 4294967295,0,1 --text hola --seconds 1",
       {"waiting up to 1 s for display 4294967295",
        "--pointer 4294967295,0,1: the PC has no display 4294967295 (its list: 1)\n"}},
      {"--limit 1 --add 1280x720 --text hola",
       {"--add 1280x720: the PC added no monitor: it has no room for another (--limit 1 counts the PC's own "
        "displays)\n"}},
  };
  for (const auto& c : cases) {
    const auto result = phone("falla", std::string("--session --code 123456 ") + c.args);
    EXPECT_EQ(result.status, 1) << c.args << "\n" << result.out;
    auto says = c.says;
    says.emplace_back("session ended (reason 0)\n");
    EXPECT_NE(find_in_order(result.out, says), std::string::npos) << c.args << "\n" << result.out;
    EXPECT_EQ(machine_.input().typed(), u"") << c.args << "\n" << result.out;
  }
  // The same run without the step the PC cannot take ends with 0.
  const auto done = phone("falla", "--session --move 1,0.5,0.5 --click 1,0.5,0.5,1 --text hola");
  EXPECT_EQ(done.status, 0) << done.out;
  EXPECT_EQ(machine_.input().typed(), u"hola") << done.out;
}

TEST_F(SilentPcExitTest, SoundThePcDoesNotHaveEndsTheRunWithOne) {
  const auto result = phone("oye", "--session --code 123456 --audio --wait 100 --text hola");
  EXPECT_EQ(result.status, 1) << result.out;
  EXPECT_NE(find_in_order(result.out, {"--audio: the PC has no sound\n", "session ended (reason 0)\n"}),
            std::string::npos)
      << result.out;
}

// The PC ends motion capture before its first messages: said with the PC's reason, and since the
// PC ended it in order, the phone exits 3.
TEST_F(PhoneCliExitTest, MotionCaptureThePcEndsEndsTheRunWithThree) {
  CliProcess phone({VEXA_PHONE_CLI, "--mocap", "--port", std::to_string(host_->port()), "--dir",
                    (phones_dir_.path() / "mocap").string(), "--code", "123456"});
  ASSERT_TRUE(run_until([&] { return events_.last<he::MocapStarted>().has_value(); })) << phone.out();
  events_.last<he::MocapStarted>()->link->close_sending();
  EXPECT_EQ(phone.wait_exit(std::chrono::seconds(60)), 3) << phone.out();
  EXPECT_NE(phone.out().find("Mocap: the PC ended the session (reason 0)\n"), std::string::npos) << phone.out();
}

// Without --session or --mocap: a datagram that cannot leave, a connection the PC closes, each said
// and ending with 1; a plain look at the PC ends with 0.
TEST_F(PhoneCliExitTest, APlainRunThatCouldNotSendOrWasClosedEndsWithOne) {
  const struct {
    std::string args;
    int status;
    const char* says;
  } cases[] = {
      {"--wait 0", 0, "protocol: vexaro-desk/1\n"},
      {"--datagram " + std::string(2000, 'x') + " --wait 0", 1, "--datagram (2000 B): not sent: larger than the "},
      {"--frame hola --wait 60000", 1, "the PC closed: code "},
  };
  for (const auto& c : cases) {
    const auto result = phone("mira", c.args);
    EXPECT_EQ(result.status, c.status) << c.args << "\n" << result.out;
    EXPECT_NE(result.out.find(c.says), std::string::npos) << c.args << "\n" << result.out;
  }
}

}  // namespace
}  // namespace vexa_remote_net::testing
