#include "vexa/base/fatal.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace vexa {
namespace {

std::atomic<FatalReports*> g_reports{nullptr};
// Set by the first fatal stop: a second one (from the reports themselves, or from another thread
// meanwhile) only prints and aborts.
std::atomic_flag g_reporting = ATOMIC_FLAG_INIT;

}  // namespace

void install_fatal_reports(FatalReports* reports) { g_reports.store(reports); }

void uninstall_fatal_reports(const FatalReports* reports) {
  FatalReports* installed = g_reports.load();
  if (installed == reports) g_reports.compare_exchange_strong(installed, nullptr);
}

FatalReports* installed_fatal_reports() { return g_reports.load(); }

void fatal(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
  if (!g_reporting.test_and_set()) {
    if (FatalReports* reports = g_reports.load()) reports->fatal_stop(text);
  }
  std::abort();
}

}  // namespace vexa
