// Fatal stops once the heap gives nothing more: operator new is replaced for this whole binary (so
// it has a binary of its own) and starts failing when a test says so.

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "vexa/base/fatal.h"

namespace {

std::atomic<bool> g_new_fails{false};

void* allocate(std::size_t size) {
  if (!g_new_fails.load(std::memory_order_relaxed)) {
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  }
  throw std::bad_alloc();
}

}  // namespace

// Every unaligned form: a block of the sanitizers' own operator new must never reach free().
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return g_new_fails.load(std::memory_order_relaxed) ? nullptr : std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

namespace vexa {
namespace {

void say(std::string_view text) { (void)!::write(STDERR_FILENO, text.data(), text.size()); }

// Tells what it heard without allocating; or, as a reporter that copies the text would, tries to
// allocate after saying it heard.
class HeapFreeReports final : public FatalReports {
 public:
  explicit HeapFreeReports(bool allocates) : allocates_(allocates) {}
  void fatal_stop(std::string_view text) noexcept override {
    say("reportado: [");
    say(text);
    say("]\n");
    if (allocates_) kept_ = std::string(text) + " (guardado)";
  }

 private:
  bool allocates_;
  std::string kept_;
};

struct Case {
  const char* name;
  void (*body)();  // runs on a thread of its own, with operator new failing
  bool reports_allocate;
  const char* heard;
};

// The exception is made while the heap still works; only what comes after its throw finds none.
[[noreturn]] void throw_runtime_error() {
  std::runtime_error error("la cola se vació dos veces y el montón también");
  g_new_fails = true;
  throw error;
}

const Case kCases[] = {
    {"UncaughtException", throw_runtime_error, false,
     "^reportado: \\[excepción no capturada: la cola se vació dos veces y el montón también\\]\n"
     "excepción no capturada: la cola se vació dos veces y el montón también\n$"},
    {"UncaughtInteger",
     [] {
       g_new_fails = true;
       throw 7;
     },
     false, "^reportado: \\[excepción no capturada\\]\nexcepción no capturada\n$"},
    {"BareTerminate",
     [] {
       g_new_fails = true;
       std::terminate();
     },
     false, "^reportado: \\[std::terminate sin excepción\\]\nstd::terminate sin excepción\n$"},
    // The reporter's own allocation throws out of its noexcept hook: std::terminate once more, on
    // the thread that is already stopping.
    {"ReporterThatAllocates", throw_runtime_error, true,
     "^reportado: \\[excepción no capturada: la cola se vació dos veces y el montón también\\]\n"
     "excepción no capturada: la cola se vació dos veces y el montón también\n"
     "std::terminate dentro de la parada\n$"},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class FatalNoHeapDeathTest : public ::testing::TestWithParam<Case> {};

TEST_P(FatalNoHeapDeathTest, AnUncaughtExceptionIsHeardPrintedAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Case& c = GetParam();
  EXPECT_EXIT(
      {
        HeapFreeReports reports(c.reports_allocate);
        install_fatal_reports(&reports);
        stop_fatally_on_terminate();
        // Only guards a hang.
        ::alarm(60);
        std::thread(c.body).join();
      },
      ::testing::KilledBySignal(SIGABRT), c.heard);
}

INSTANTIATE_TEST_SUITE_P(Stops, FatalNoHeapDeathTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& row) { return std::string(row.param.name); });

// fatal() alone, with no handler of std::terminate installed by anyone: the text is heard and
// printed, also when the reporter's own allocation throws out of its noexcept hook.
struct FatalCase {
  const char* name;
  bool reports_allocate;
  const char* heard;
};

void PrintTo(const FatalCase& c, std::ostream* out) { *out << c.name; }

const FatalCase kFatalCases[] = {
    {"QuietReporter", false, "^reportado: \\[estado roto: monitores a medias\\]\nestado roto: monitores a medias\n$"},
    {"ReporterThatAllocates", true,
     // Then a line about the second stop: whether the runtime still holds the reporter's
     // exception by then is its own affair.
     "^reportado: \\[estado roto: monitores a medias\\]\nestado roto: monitores a medias\n"
     "(excepción no capturada: std::bad_alloc|std::terminate sin excepción)\n$"},
};

class FatalWithoutHeapDeathTest : public ::testing::TestWithParam<FatalCase> {};

TEST_P(FatalWithoutHeapDeathTest, TheTextIsHeardPrintedAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const FatalCase& c = GetParam();
  EXPECT_EXIT(
      {
        HeapFreeReports reports(c.reports_allocate);
        install_fatal_reports(&reports);
        ::alarm(60);
        g_new_fails = true;
        fatal("estado roto: monitores a medias");
      },
      ::testing::KilledBySignal(SIGABRT), c.heard);
}

INSTANTIATE_TEST_SUITE_P(Stops, FatalWithoutHeapDeathTest, ::testing::ValuesIn(kFatalCases),
                         [](const ::testing::TestParamInfo<FatalCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace vexa
