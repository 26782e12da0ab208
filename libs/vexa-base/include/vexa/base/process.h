#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vexa/base/result.h"

// Child processes: a program, its arguments as a list (never a shell line), a working folder and
// the Windows "no window" flag.
namespace vexa::process {

struct Options {
  std::optional<std::filesystem::path> cwd;  // none: the caller's working folder
  // CREATE_NO_WINDOW. Only a Windows console program shows a window; it is kept so that the
  // emulated machine and tests can tell a windowed start.
  bool no_window = true;
};

// What a waited-for program wrote and how it ended.
struct Output {
  int exit_code = 0;  // a process ended by a signal gives 128 + the signal
  std::string out;
  std::string err;
};

// A started program. Dropping it neither ends nor waits for it.
// Thread: thread-compatible.
class Child {
 public:
  virtual ~Child() = default;
  // The exit code once it ended, none while it runs; an error when the look itself failed.
  [[nodiscard]] virtual Result<std::optional<int>> try_wait() = 0;
  [[nodiscard]] virtual Result<int> wait() = 0;
  // Ends it at once (TerminateProcess); a program that already ended is left alone.
  virtual void kill() = 0;
};

// Thread: any.
class Runner {
 public:
  virtual ~Runner() = default;
  // Starts `program` with its standard streams closed, without waiting. The error says why it
  // could not start.
  [[nodiscard]] virtual Result<std::unique_ptr<Child>> spawn(std::string_view program,
                                                             std::span<const std::string> args,
                                                             const Options& options) = 0;
  // Runs `program` with standard input closed, captures both outputs and waits for its end.
  [[nodiscard]] virtual Result<Output> run(std::string_view program,
                                           std::span<const std::string> args,
                                           const Options& options) = 0;
};

// Real programs of this machine: a name without a slash is looked up in PATH.
// Thread: any.
class PosixRunner final : public Runner {
 public:
  [[nodiscard]] Result<std::unique_ptr<Child>> spawn(std::string_view program,
                                                     std::span<const std::string> args,
                                                     const Options& options) override;
  [[nodiscard]] Result<Output> run(std::string_view program, std::span<const std::string> args,
                                   const Options& options) override;
};

// A program that has already ended with `exit_code`, for runners that answer in-process.
[[nodiscard]] std::unique_ptr<Child> ended_child(int exit_code);

}  // namespace vexa::process
