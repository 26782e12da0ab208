#pragma once

#include <string_view>

namespace vexa {

// What hears of a fatal stop before the process ends: the crash reporter's client.
// Thread: any; called on the stopping thread, at most once per process.
class FatalReports {
 public:
  virtual ~FatalReports() = default;
  // The process aborts when this returns; it must not stop fatally itself.
  virtual void fatal_stop(std::string_view text) noexcept = 0;
};

// Installs `reports` (borrowed; it must outlive its installation) to hear of every fatal stop.
void install_fatal_reports(FatalReports* reports);
// Uninstalls `reports` when it is the one installed.
void uninstall_fatal_reports(const FatalReports* reports);
[[nodiscard]] FatalReports* installed_fatal_reports();

// Ends the process for a broken internal invariant: hands the text to the installed reports, then
// prints it to stderr as far as stderr takes it without waiting, and aborts. Needs no heap.
[[noreturn]] void fatal(std::string_view text);

// From now on std::terminate (an exception that nobody caught, say) ends the process through
// fatal, with the exception's text (cut to 1 KiB; put together without the heap, which may be what
// ran out), so that the installed reports hear of it too.
void stop_fatally_on_terminate();

}  // namespace vexa
