#include "vexa/base/fatal.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

namespace vexa {
namespace {

// Tells what it heard on `out` (standard error, where the death test reads it, unless given
// another), and stops fatally itself once asked to, as a broken reporter might.
class EchoReports final : public FatalReports {
 public:
  explicit EchoReports(bool stops_itself = false, int out = STDERR_FILENO)
      : stops_itself_(stops_itself), out_(out) {}
  void fatal_stop(std::string_view text) noexcept override {
    const std::string heard = "reportado: [" + std::string(text) + "]\n";
    (void)!::write(out_, heard.data(), heard.size());
    if (stops_itself_) fatal("el reporte también falló");
  }

 private:
  bool stops_itself_;
  int out_;
};

TEST(FatalDeathTest, TheInstalledReportsHearTheTextBeforeItIsPrinted) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        EchoReports reports;
        install_fatal_reports(&reports);
        fatal("estado roto: monitor 3");
      },
      "^reportado: \\[estado roto: monitor 3\\]\nestado roto: monitor 3\n$");
  // A reporter that stops fatally while it reports ends the process too, heard once, and both
  // texts are printed.
  EXPECT_DEATH(
      {
        EchoReports reports(true);
        install_fatal_reports(&reports);
        fatal("primero");
      },
      "^reportado: \\[primero\\]\nprimero\nel reporte también falló\n$");
}

// Standard error is a pipe that nobody reads and that is full: the reports still hear of the stop
// and the process aborts. What the reports heard goes to the death test's own pipe. The alarm
// only guards against a hang: it ends a stop that waits for the reader.
TEST(FatalDeathTest, AFullStandardErrorNeitherHidesTheStopNorHoldsItUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const int heard = ::dup(STDERR_FILENO);
        int unread[2];
        if (heard < 0 || ::pipe2(unread, O_NONBLOCK) != 0) std::_Exit(3);
        const std::string block(4096, 'x');
        while (::write(unread[1], block.data(), block.size()) > 0) {
        }
        if (::write(unread[1], "x", 1) > 0) std::_Exit(4);
        // Full; from now on a write to it waits, as a writer to a shared pipe would.
        ::fcntl(unread[1], F_SETFL, 0);
        ::dup2(unread[1], STDERR_FILENO);
        EchoReports reports(false, heard);
        install_fatal_reports(&reports);
        ::alarm(60);
        fatal("estado roto: nadie lee");
      },
      ::testing::KilledBySignal(SIGABRT), "^reportado: \\[estado roto: nadie lee\\]\n$");
}

// An exception that nobody catches ends the process as a fatal stop with the exception's text;
// one of an unknown type, and a bare std::terminate, are named as such.
TEST(FatalDeathTest, AnUncaughtExceptionIsAFatalStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    void (*body)();
    const char* heard;
  };
  const Case cases[] = {
      {[] { throw std::runtime_error("la cola se vació dos veces"); },
       "^reportado: \\[excepción no capturada: la cola se vació dos veces\\]\n"
       "excepción no capturada: la cola se vació dos veces\n$"},
      {[] { throw 7; }, "^reportado: \\[excepción no capturada\\]\nexcepción no capturada\n$"},
      {[] { std::terminate(); },
       "^reportado: \\[std::terminate sin excepción\\]\nstd::terminate sin excepción\n$"},
      // A text longer than the stop keeps is cut, never in the middle of a character.
      {[] {
         std::string long_text;
         for (int i = 0; i < 2000; ++i) long_text += "é";
         throw std::runtime_error(long_text);
       },
       "^reportado: \\[excepción no capturada: (é){100,600}\\]\nexcepción no capturada: (é){100,600}\n$"},
  };
  for (const Case& c : cases) {
    EXPECT_DEATH(
        {
          EchoReports reports;
          install_fatal_reports(&reports);
          stop_fatally_on_terminate();
          std::thread(c.body).join();
        },
        c.heard)
        << c.heard;
  }
}

TEST(FatalDeathTest, WithoutReportsItOnlyPrints) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        EchoReports reports;
        install_fatal_reports(&reports);
        uninstall_fatal_reports(&reports);
        fatal("sin reporte");
      },
      "^sin reporte\n$");
}

TEST(Fatal, OnlyTheInstalledReportsUninstallThemselves) {
  EchoReports first;
  EchoReports second;
  install_fatal_reports(&first);
  uninstall_fatal_reports(&second);
  EXPECT_EQ(installed_fatal_reports(), &first);
  uninstall_fatal_reports(&first);
  EXPECT_EQ(installed_fatal_reports(), nullptr);
}

}  // namespace
}  // namespace vexa
