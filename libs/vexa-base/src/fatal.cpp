#include "vexa/base/fatal.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string_view>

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

// Text put together in place: a stop may come from a heap that gives nothing more, where any
// allocation would throw again inside the stop. What does not fit is cut at a character's start.
class FixedText {
 public:
  void append(std::string_view piece) {
    size_t n = std::min(piece.size(), sizeof(bytes_) - size_);
    while (n > 0 && n < piece.size() && (static_cast<unsigned char>(piece[n]) & 0xC0) == 0x80) --n;
    std::memcpy(bytes_ + size_, piece.data(), n);
    size_ += n;
  }
  [[nodiscard]] std::string_view view() const { return {bytes_, size_}; }

 private:
  char bytes_[1024];
  size_t size_ = 0;
};

// Set while this thread runs the handler: whatever ends in std::terminate again meanwhile (the
// reports throwing out of their noexcept hook, say) stops at once instead of going round again.
thread_local bool t_in_terminate = false;

[[noreturn]] void stop_on_terminate() noexcept {
  if (t_in_terminate) fatal("std::terminate dentro de la parada");
  t_in_terminate = true;
  FixedText text;
  // The exception in hand is rethrown as it is: std::rethrow_exception would allocate.
  if (std::current_exception()) {
    text.append("excepción no capturada");
    try {
      throw;
    } catch (const std::exception& error) {
      text.append(": ");
      text.append(error.what());
    } catch (...) {
      // Not a std::exception: nothing more to say about it.
    }
  } else {
    text.append("std::terminate sin excepción");
  }
  fatal(text.view());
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
  // Reports that throw out of their noexcept hook (out of memory, say) end in std::terminate:
  // through our handler, which needs no heap and comes back here to print, never the runtime's.
  std::set_terminate(stop_on_terminate);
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
