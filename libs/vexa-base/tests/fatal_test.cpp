#include "vexa/base/fatal.h"

#include <unistd.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace vexa {
namespace {

// Tells what it heard on standard error, where the death test reads it, and stops fatally itself
// once asked to, as a broken reporter might.
class EchoReports final : public FatalReports {
 public:
  explicit EchoReports(bool stops_itself = false) : stops_itself_(stops_itself) {}
  void fatal_stop(std::string_view text) noexcept override {
    const std::string heard = "reportado: [" + std::string(text) + "]\n";
    (void)!::write(2, heard.data(), heard.size());
    if (stops_itself_) fatal("el reporte también falló");
  }

 private:
  bool stops_itself_;
};

TEST(FatalDeathTest, TheInstalledReportsHearTheTextBeforeTheProcessEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        EchoReports reports;
        install_fatal_reports(&reports);
        fatal("estado roto: monitor 3");
      },
      "estado roto: monitor 3\nreportado: \\[estado roto: monitor 3\\]\n");
  // A reporter that stops fatally while it reports ends the process too, heard once.
  EXPECT_DEATH(
      {
        EchoReports reports(true);
        install_fatal_reports(&reports);
        fatal("primero");
      },
      "reportado: \\[primero\\]\nel reporte también falló\n$");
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
