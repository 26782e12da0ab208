/*
 * Tests run_elevated against the emulated elevation service, which starts the requested program,
 * so exit codes come from real child processes. The same file tests Windows-style argument quoting
 * and splitting from command_line.h and the debug text of ElevationOutcome. The fixture joins
 * arguments with quote_argument into the single command line run_elevated takes. Elevation
 * policies and injected call failures on the emulated PC decide between the Exited, Declined and
 * Failed outcomes.
 */
#include "vexa_os/windows/elevation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulated_pc.h"
#include "vexa_os/windows/command_line.h"

namespace vexa_os::windows::elevation {
namespace {

using emulated::Call;
using emulated::ElevationPolicy;

// The runner has to split this string back into arguments;
// ArgumentsArriveWholeThroughTheCommandLine checks that round trip.
std::string command_line(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& arg : args) {
    if (!out.empty()) out.push_back(' ');
    out += quote_argument(arg);
  }
  return out;
}

class ElevatedRun : public ::testing::Test {
 protected:
  ElevationOutcome run(const std::string& file, const std::vector<std::string>& args) {
    return run_elevated(pc_.machine.elevation(), file, command_line(args));
  }
  testing::EmulatedPc pc_;
};

TEST_F(ElevatedRun, ReportsTheExitCode) {
  EXPECT_EQ(run("/bin/sh", {"-c", "exit 2"}), ElevationOutcome{Exited{2}});
  EXPECT_EQ(run("/bin/sh", {"-c", "exit 0"}), ElevationOutcome{Exited{0}});
  const auto details = pc_.machine.calls().details(Call::ShellExecuteEx);
  ASSERT_FALSE(details.empty());
  // The recorded ShellExecuteEx detail is the runas verb, then the file, then the command line;
  // only the argument containing a blank got quotes.
  EXPECT_EQ(details.front(), "runas /bin/sh -c \"exit 2\"");
}

TEST_F(ElevatedRun, ACrashIsTheCrashStatusAsAnUnsignedNumber) {
  // A child killed by SIGSEGV maps to status 0xC0000005. It is shown as the unsigned decimal
  // 3221225477, not a negative int.
  const ElevationOutcome outcome = run("/bin/sh", {"-c", "kill -SEGV $$"});
  EXPECT_EQ(outcome, ElevationOutcome{Exited{0xC0000005}});
  EXPECT_EQ(debug_text(outcome), "Exited(3221225477)");
}

TEST_F(ElevatedRun, ArgumentsArriveWholeThroughTheCommandLine) {
  // The child checks that it got exactly one argument, with its blank, quote and backslash.
  const std::string odd = R"(C:\Program Files\a "b"\)";
  // "sh" fills $0, so odd arrives as $1 and the script checks that it is the only argument.
  EXPECT_EQ(run("/bin/sh",
                {"-c", R"(test "$#" -eq 1 && test "$1" = 'C:\Program Files\a "b"\')", "sh", odd}),
            ElevationOutcome{Exited{0}});
}

TEST_F(ElevatedRun, FailuresAndRefusals) {
  EXPECT_EQ(run("/no/such/program", {}),
            ElevationOutcome{Failed{"El sistema no puede encontrar el archivo especificado."}});

  pc_.machine.elevation().set_policy(ElevationPolicy::Decline);
  EXPECT_EQ(run("/bin/true", {}), ElevationOutcome{Declined{}});

  pc_.machine.elevation().set_policy(ElevationPolicy::NoProcessHandle);
  EXPECT_EQ(run("/bin/true", {}), ElevationOutcome{Failed{"Windows no devolvió el proceso"}});

  pc_.machine.elevation().set_policy(ElevationPolicy::Accept);
  pc_.machine.calls().fail(Call::ShellExecuteEx);
  // Code 1223 from ShellExecuteEx counts as a refusal; the next failure, without a scripted code,
  // gives Failed with the system message.
  pc_.machine.calls().script_codes(Call::ShellExecuteEx, {1223});
  EXPECT_EQ(run("/bin/true", {}), ElevationOutcome{Declined{}});
  pc_.machine.calls().fail(Call::ShellExecuteEx);
  EXPECT_EQ(run("/bin/true", {}), ElevationOutcome{Failed{"Acceso denegado."}});

  // A failed wait and a failed exit-code read both end in the same Failed text.
  pc_.machine.calls().fail(Call::WaitForSingleObject);
  EXPECT_EQ(run("/bin/true", {}), ElevationOutcome{Failed{"no se supo cómo terminó"}});
  pc_.machine.calls().fail(Call::GetExitCodeProcess);
  EXPECT_EQ(run("/bin/true", {}), ElevationOutcome{Failed{"no se supo cómo terminó"}});
}

TEST(ElevationOutcome, DebugTexts) {
  EXPECT_EQ(debug_text(Exited{2}), "Exited(2)");
  EXPECT_EQ(debug_text(Declined{}), "Declined");
  EXPECT_EQ(debug_text(Failed{"a \"b\"\n\\ ñ\x01"}), R"(Failed("a \"b\"\n\\ ñ\u{1}"))");
}

TEST(CommandLine, QuotesAndSplitsAsWindowsDoes) {
  struct Row {
    std::string arg;
    std::string quoted;
  };
  // Each row quotes an argument and splits it back to the same single argument. Empty becomes a
  // pair of quotes, a trailing backslash is doubled before the closing quote, and n backslashes
  // before a quote become 2n+1 backslashes plus the quote.
  for (const Row& row : {Row{"plain", "plain"}, Row{"", "\"\""}, Row{"a b", "\"a b\""},
                         Row{R"(C:\x y\)", R"("C:\x y\\")"}, Row{R"(say "hi")", R"("say \"hi\"")"},
                         Row{R"(a\\"b)", R"("a\\\\\"b")"}}) {
    EXPECT_EQ(quote_argument(row.arg), row.quoted) << row.arg;
    EXPECT_EQ(split_command_line(row.quoted), std::vector<std::string>{row.arg}) << row.quoted;
  }
  // The second argument forces quotes even without a blank.
  EXPECT_EQ(quote_argument("C:\\pkg", true), "\"C:\\pkg\"");
  // Runs of blanks separate arguments, a doubled quote inside quotes yields one quote, and a
  // backslash not before a quote stays literal.
  EXPECT_EQ(split_command_line(R"(  one "two three"  "a""b" c\d)"),
            (std::vector<std::string>{"one", "two three", "a\"b", "c\\d"}));
}

}  // namespace
}  // namespace vexa_os::windows::elevation
