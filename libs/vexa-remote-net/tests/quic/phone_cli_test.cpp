// The test phone's command line, as a person runs it against a running host.

#include <gtest/gtest.h>

#include <regex>

#include "faulty_platform.h"
#include "gated_platform.h"
#include "host_fixture.h"
#include "phone_cli_run.h"

namespace vexa_remote_net::testing {
namespace {

CliRun run(const std::string& command) { return run_cli(command); }

// A whole run of the phone: connecting, pairing, its steps. Only guards a hang.
constexpr std::chrono::milliseconds kPhoneRun{60000};

class PhoneCliTest : public HostFixture {
 protected:
  ~PhoneCliTest() override {
    // The host's threads use these until they end.
    gate_.open();
    stop_host();
  }

  // A session with the code "123456", its phone in its own folder, and `args` after.
  std::vector<std::string> session(const std::string& phone, std::vector<std::string> args) const {
    std::vector<std::string> all{VEXA_PHONE_CLI, "--session", "--port", std::to_string(host_->port()), "--dir",
                                 (phones_dir_.path() / phone).string(), "--code", "123456"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }

  host::HostConfig coded_config() const {
    auto config = this->config();
    config.pairing_code = "123456";
    return config;
  }

  // The codes the PC showed for `phone`.
  std::size_t codes_shown(const std::string& phone) const {
    std::size_t n = 0;
    for (const auto& event : events_.all()) {
      if (const auto* shown = std::get_if<he::PairingCode>(&event)) n += shown->phone_name == phone ? 1 : 0;
    }
    return n;
  }

  StreamFaults faults_;
  Gate gate_;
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

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// An option's description in the help, its lines joined by single blanks.
std::string described(const std::string& help, const std::string& option) {
  const auto start = help.find("\n  " + option);
  if (start == std::string::npos) return "";
  std::string text;
  for (std::size_t at = start + 1;;) {
    const auto end = help.find('\n', at);
    const std::string line = help.substr(at, end - at);
    // The next option, or the end of the block, ends the description.
    if (at != start + 1 && (line.empty() || line.find_first_not_of(' ') == 2)) break;
    text += " " + line.substr(std::min(line.find_first_not_of(' '), line.size()));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return std::regex_replace(text, std::regex(" +"), " ");
}

TEST_F(PhoneCliTest, HelpGoesToStandardOutputAndNamesTheDefaults) {
  const auto help = run(std::string(VEXA_PHONE_CLI) + " --help 2>/dev/null");
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("usage: vexa-phone")) << help.out;
  for (const char* part : {"--clipboard-read", "--host ADDR", "the PC's IP address (default 127.0.0.1)",
                           "--port PORT", "the PC's UDP port (default 47820)", "--dir FOLDER", "--add WxH",
                           "--stream ID[:WxH[@FPS]]", "(default 1920x1080@60)", "--code CODE"}) {
    EXPECT_NE(help.out.find(part), std::string::npos) << part << "\n" << help.out;
  }
  EXPECT_EQ(help.out.find("AxB"), std::string::npos) << help.out;
}

// Each option says what it does and what it is when not given; the synopsis and the order of the
// steps say how the run goes.
TEST_F(PhoneCliTest, HelpGivesTheOptionsDefaultsAndTheOrderOfARun) {
  const auto help = run(std::string(VEXA_PHONE_CLI) + " --help 2>/dev/null").out;
  const struct {
    const char* option;
    const char* says;
  } cases[] = {
      {"--alpn TEXT", "(default vexaro-desk/1, the PC's)"},
      {"--no-cert", "(default: the phone's certificate from --dir)"},
      {"--frame TEXT", "(default: none, and no stream)"},
      {"--datagram TEXT", "(default: none)"},
      {"--wait MS", "(default 1000)"},
      {"--click DISPLAY,X,Y[,BUTTON]", "presses and releases BUTTON (default 0): 0 left"},
      {"--limit N", "the PC's own displays counted (default 3"},
      {"--add WxH", "the PC chooses its size"},
      {"--audio", "after the steps"},
      {"--no-ack", "(default: each acknowledged)"},
      {"--frames N", "ends the streams once each has shown N frames, 1 to 100000 (default: they run --seconds)"},
      {"--clipboard-read", "else it waits --wait MS"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(described(help, c.option).find(c.says), std::string::npos)
        << c.option << ": " << described(help, c.option) << "\n" << help;
  }
  // --wait is a session's option too (--audio, --clipboard-read); --audio is not a step.
  const auto session = help.find("vexa-phone --session [--code CODE]");
  ASSERT_NE(session, std::string::npos) << help;
  const auto next = help.find("vexa-phone --session ...", session);
  EXPECT_NE(help.substr(session, next - session).find("[--wait MS]"), std::string::npos) << help;
  const auto steps = help.find("STEP, in the order given");
  ASSERT_NE(steps, std::string::npos) << help;
  EXPECT_EQ(help.find("--audio", steps), std::string::npos) << help;
}

// The code given on the command line pairs, with nothing on standard input; a wrong one says, as
// a typed one does, how many tries the code on show has left; a pairing that stops says why.
TEST_F(PhoneCliTest, CodeFromTheCommandLinePairsAndAStoppedPairingSaysWhy) {
  auto config = this->config();
  config.pairing_code = "123456";
  start(config);
  const struct {
    const char* phone;
    const char* args;
    int status;
    std::vector<std::string> says;  // in this order
  } cases[] = {
      {"given", "--code 123456", 0, {"session ended (reason 0)"}},
      {"spaced", "--code '123 456'", 0, {"session ended (reason 0)"}},
      {"wrong",
       "--code 654321",
       1,
       {"the PC did not take that code: 2 tries left for this code\n",
        "pairing stopped: the PC did not take the code given with --code"}},
      {"untyped", "", 1, {"pairing stopped: standard input closed before a code was typed; pass --code CODE"}},
  };
  for (const auto& c : cases) {
    const std::string command = "timeout 60 " + std::string(VEXA_PHONE_CLI) + " --session --port " +
                                std::to_string(host_->port()) + " --name " + c.phone + " --dir " +
                                (phones_dir_.path() / c.phone).string() + " " + c.args + " </dev/null 2>&1";
    const auto session = run(command);
    EXPECT_EQ(session.status, c.status) << c.phone << "\n" << session.out;
    EXPECT_NE(find_in_order(session.out, c.says), std::string::npos) << c.phone << "\n" << session.out;
  }
  // The paired phones are known: they start again without any code.
  const auto again = run("timeout 60 " + std::string(VEXA_PHONE_CLI) + " --session --port " +
                         std::to_string(host_->port()) + " --dir " + (phones_dir_.path() / "given").string() +
                         " </dev/null 2>&1");
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_NE(again.out.find(", already paired"), std::string::npos) << again.out;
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
  EXPECT_NE(session.out.find("PC clipboard (13 B): del teléfono"), std::string::npos) << session.out;
  EXPECT_NE(session.out.find("sound: Opus 48000 Hz, 2 channels, 240 samples per packet"), std::string::npos)
      << session.out;
  EXPECT_NE(session.out.find("packets: "), std::string::npos) << session.out;
  EXPECT_NE(session.out.find("session ended (reason 0)"), std::string::npos) << session.out;
  ASSERT_TRUE(run_until([&] { return events_.count(7) == 1; }));  // PhoneDisconnected
  EXPECT_EQ(machine_.input().typed(), u"ñu");
  EXPECT_TRUE(machine_.input().keys().empty());
  EXPECT_EQ(machine_.clipboard().text(), u"del teléfono");
}

// What the phone says comes out line by line while it runs, even into a pipe, so a run that dies
// keeps it.
TEST_F(PhoneCliTest, OutputComesAsItIsWrittenIntoAPipe) {
  auto config = this->config();
  config.pairing_code = "123456";
  start(config);
  // Listens for a minute after the display list; the list must come out before that.
  CliProcess phone({VEXA_PHONE_CLI, "--session", "--port", std::to_string(host_->port()), "--dir",
                    (phones_dir_.path() / "cli").string(), "--code", "123456", "--audio", "--wait", "60000"});
  EXPECT_TRUE(phone.wait_for("displays:", kHostPatience)) << phone.out();
  EXPECT_TRUE(phone.running()) << phone.out();
}

// A typed line that is not a code is answered on the phone and never reaches the PC; a wrong code
// says how many tries the PC still takes with the code it shows, and one it locked brings a new one.
TEST_F(PhoneCliTest, TypedCodesAreCheckedOnThePhoneAndWrongOnesSayTheTriesLeft) {
  auto config = this->config();
  config.pairing_code = "647227";
  start(config);
  const struct {
    const char* phone;
    const char* typed;
    std::vector<std::string> says;  // in this order
    std::size_t refused_lines;
    std::size_t codes_shown;
  } cases[] = {
      {"slips", "12ab\n\n64 7227\n654321\n000000\n647 227\n",
       {"the PC did not take that code: 2 tries left for this code",
        "the PC did not take that code: 1 try left for this code", "session ended (reason 0)"},
       3, 1},
      {"locked", "111111\n222222\n333333\n647227\n",
       {"the PC did not take that code: 2 tries left for this code",
        "the PC did not take that code: 1 try left for this code",
        "the PC did not take that code and takes no more tries of it: a new code is asked for",
        "the PC shows a new code", "session ended (reason 0)"},
       0, 2},
  };
  for (const auto& c : cases) {
    CliProcess phone({VEXA_PHONE_CLI, "--session", "--port", std::to_string(host_->port()), "--name", c.phone,
                      "--dir", (phones_dir_.path() / c.phone).string()});
    ASSERT_TRUE(phone.type(c.typed)) << c.phone;
    phone.end_input();
    EXPECT_EQ(phone.wait_exit(kPhoneRun), 0) << c.phone << "\n" << phone.out();
    EXPECT_NE(find_in_order(phone.out(), c.says), std::string::npos) << c.phone << "\n" << phone.out();
    EXPECT_EQ(occurrences(phone.out(), "not a code: type the six digits the PC shows, such as 647 227\n"),
              c.refused_lines)
        << c.phone << "\n" << phone.out();
    EXPECT_EQ(codes_shown(c.phone), c.codes_shown) << c.phone;
  }
}

// The PC sends its clipboard when it changes: the phone prints what comes, and says so when nothing
// came in --wait MS.
TEST_F(PhoneCliTest, ClipboardReadPrintsWhatThePcSendsOrThatNothingChanged) {
  start(coded_config());
  const auto alone = run("timeout 60 " + std::string(VEXA_PHONE_CLI) + " --session --port " +
                         std::to_string(host_->port()) + " --dir " + (phones_dir_.path() / "solo").string() +
                         " --code 123456 --clipboard-read --wait 200 </dev/null 2>&1");
  EXPECT_EQ(alone.status, 0) << alone.out;
  EXPECT_NE(find_in_order(alone.out, {"PC clipboard: no change in 200 ms (the PC sends its clipboard only when it "
                                      "changes)\n",
                                      "session ended (reason 0)"}),
            std::string::npos)
      << alone.out;

  const struct {
    const char16_t* copied;
    const char* says;
  } cases[] = {{u"hola", "PC clipboard (4 B): hola\n"}, {u"", "PC clipboard: empty\n"}};
  for (const auto& c : cases) {
    CliProcess phone(session("copia", {"--clipboard-read", "--wait", "60000"}));
    ASSERT_TRUE(phone.wait_for("displays:", kHostPatience)) << phone.out();
    machine_.clipboard().copy_text_elsewhere(c.copied);
    EXPECT_EQ(phone.wait_exit(kPhoneRun), 0) << phone.out();
    EXPECT_NE(find_in_order(phone.out(), {c.says, "session ended (reason 0)"}), std::string::npos) << phone.out();
  }
}

// A monitor the PC did not add is said, and so is an add the session ended before answering.
TEST_F(PhoneCliTest, AnAddThePcRefusedOrLeftUnansweredIsSaid) {
  start(coded_config(), {}, std::make_shared<GatedPlatform>(platform_, gate_));
  {
    // No room: the PC's own display already fills a limit of one.
    const auto full = run("timeout 60 " + std::string(VEXA_PHONE_CLI) + " --session --port " +
                          std::to_string(host_->port()) + " --dir " + (phones_dir_.path() / "lleno").string() +
                          " --code 123456 --limit 1 --add 1280x720 </dev/null 2>&1");
    EXPECT_EQ(full.status, 1) << full.out;
    EXPECT_NE(find_in_order(full.out, {"--add 1280x720: the PC added no monitor: it has no room for another (--limit "
                                       "1 counts the PC's own displays)\n",
                                       "session ended (reason 0)\n"}),
              std::string::npos)
        << full.out;
  }
  // The first add is held inside the PC while its session loses its end signal: the answer to the
  // first comes, the second is never read.
  CliProcess phone(session("espera", {"--add", "1280x720", "--add", "1280x720"}));
  ASSERT_TRUE(run_until([&] { return gate_.someone_waits(); })) << phone.out();
  host_->drop_session_end_for_tests();
  gate_.open();
  EXPECT_EQ(phone.wait_exit(kPhoneRun), 3) << phone.out();
  // The first add's answer lists the new monitor, the phone's own (kind 2).
  EXPECT_NE(
      find_in_order(phone.out(), {" kind 2 ", "--add 1280x720 got no answer: the PC ended the session (reason 0)\n"}),
      std::string::npos)
      << phone.out();
  EXPECT_EQ(phone.out().find("added no monitor"), std::string::npos) << phone.out();
}

// The PC ends a running session: the phone says why in one line and, since the PC ended it in
// order before the run was done, exits 3.
TEST_F(PhoneCliTest, ASessionThePcEndsIsSaidAndExitsThree) {
  const struct {
    const char* what;
    bool stop_host;  // else a newer session takes its place
    const char* says;
  } cases[] = {
      {"Stop sharing", true,
       "--audio: the PC ended the session (reason 4): its phone link was turned off (Stop sharing), or it is "
       "quitting\n"},
      {"a newer session", false, "--audio: the PC ended the session (reason 2): a newer session took its place\n"},
  };
  for (const auto& c : cases) {
    stop_host();
    start(coded_config());
    // Listens for a minute, unless the session ends first.
    CliProcess phone(session("escucha", {"--audio", "--wait", "60000"}));
    ASSERT_TRUE(phone.wait_for("sound: ", kHostPatience)) << c.what << "\n" << phone.out();
    if (c.stop_host) {
      host_->stop();
    } else {
      enter_session(connect("otro"), "Otro");
      // The phone's Start leaves while this thread serves its connection.
      ASSERT_TRUE(run_until([&] {
        const auto connected = events_.last<he::PhoneConnected>();
        return connected && connected->phone_name == "Otro";
      }));
    }
    EXPECT_EQ(phone.wait_exit(kPhoneRun), 3) << c.what << "\n" << phone.out();
    EXPECT_NE(find_in_order(phone.out(), {"packets: ", c.says}), std::string::npos) << c.what << "\n" << phone.out();
  }
}

// A stream that does not come is said, and the phone exits 1: a display the PC does not have up
// (refused before any stream is opened), and one it could not capture.
TEST_F(PhoneCliTest, AStreamThatDoesNotComeIsSaid) {
  faults_.fail_capture("sin duplicación");
  start(coded_config(), {}, std::make_shared<FaultyPlatform>(platform_, faults_));
  const struct {
    const char* stream;
    const char* seconds;
    std::vector<std::string> says;  // in this order
  } cases[] = {
      // A display not listed yet is waited for, up to --seconds, before it is said.
      {"9",
       "1",
       {"waiting up to 1 s for display 9, which the PC does not list yet (its list: 1)\n",
        "--stream 9: the PC has no display 9 (its list: 1)\n", "session ended (reason 0)"}},
      // The failure ends the wait; the minute only guards a hang.
      {"1", "60", {"display 1: the PC could not capture it, so its stream ended\n", "session ended (reason 0)"}},
  };
  for (const auto& c : cases) {
    CliProcess phone(session("mira", {"--stream", c.stream, "--seconds", c.seconds}));
    EXPECT_EQ(phone.wait_exit(kPhoneRun), 1) << c.stream << "\n" << phone.out();
    EXPECT_NE(find_in_order(phone.out(), c.says), std::string::npos) << c.stream << "\n" << phone.out();
  }
}

}  // namespace
}  // namespace vexa_remote_net::testing
