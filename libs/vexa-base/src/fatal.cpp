#include "vexa/base/fatal.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <string>

namespace vexa {
namespace {

std::atomic<FatalReports*> g_reports{nullptr};
// Set by the first fatal stop: a second one (from the reports themselves, or from another thread
// meanwhile) only prints and aborts.
std::atomic_flag g_reporting = ATOMIC_FLAG_INIT;
// The first stop's text while its reports run, so that a second stop prints it too.
std::atomic<const std::string_view*> g_first_text{nullptr};

// Writes as much of `text` as standard error takes now and drops the rest: a process that stops
// must end even when nobody reads its standard error (a full pipe, a terminal on hold). Standard
// error's file description is shared with other processes, so it is polled rather than made
// non-blocking. A writable pipe has room for PIPE_BUF bytes at once, so no piece waits.
void print_without_waiting(std::string_view text) {
  while (!text.empty()) {
    pollfd out{STDERR_FILENO, POLLOUT, 0};
    if (::poll(&out, 1, 0) != 1 || (out.revents & POLLOUT) == 0) return;
    const ssize_t written =
        ::write(STDERR_FILENO, text.data(), std::min<size_t>(text.size(), PIPE_BUF));
    if (written <= 0) return;
    text.remove_prefix(static_cast<size_t>(written));
  }
}

void print_line(std::string_view text) {
  print_without_waiting(text);
  print_without_waiting("\n");
}

[[noreturn]] void stop_on_terminate() noexcept {
  std::string text = "std::terminate sin excepción";
  if (const std::exception_ptr current = std::current_exception()) {
    text = "excepción no capturada";
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& error) {
      text += ": ";
      text += error.what();
    } catch (...) {
      // Not a std::exception: nothing more to say about it.
    }
  }
  fatal(text);
}

}  // namespace

void install_fatal_reports(FatalReports* reports) { g_reports.store(reports); }

void uninstall_fatal_reports(const FatalReports* reports) {
  FatalReports* installed = g_reports.load();
  if (installed == reports) g_reports.compare_exchange_strong(installed, nullptr);
}

FatalReports* installed_fatal_reports() { return g_reports.load(); }

void stop_fatally_on_terminate() { std::set_terminate(stop_on_terminate); }

void fatal(std::string_view text) {
  // A reader that went away must not end the process before it aborts.
  sigset_t broken_pipe;
  sigemptyset(&broken_pipe);
  sigaddset(&broken_pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &broken_pipe, nullptr);
  if (!g_reporting.test_and_set()) {
    g_first_text.store(&text);
    if (FatalReports* reports = g_reports.load()) reports->fatal_stop(text);
  } else if (const std::string_view* first = g_first_text.load()) {
    print_line(*first);
  }
  print_line(text);
  std::abort();
}

}  // namespace vexa
