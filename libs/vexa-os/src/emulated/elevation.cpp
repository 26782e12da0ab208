/*
 * Emulates an elevated ShellExecuteEx. Each request is first entered in the call log, which can
 * script a failure, and then shaped by the current elevation policy. Batch files are read and run
 * to their end at once through the process table, and the result is an already-ended handle. Any
 * other file is spawned as a POSIX child with its standard streams on /dev/null. It is wrapped in
 * ChildProcess, which turns waitpid results into Windows wait results and exit codes.
 */
#include "vexa_os/emulated/elevation.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <csignal>
#include <vector>

#include "emulated/system_messages.h"
#include "vexa/base/atomic_file.h"
#include "vexa_os/windows/command_line.h"
#include "windows/wide_text.h"

extern char** environ;

namespace vexa_os::emulated {
namespace {

// Returned by wait when the call log fails the call or waitpid reports anything but this child.
constexpr std::uint32_t kWaitFailed = 0xFFFFFFFF;
constexpr std::uint32_t kStillActive = 259;

// The NTSTATUS a Windows process that crashed the same way ends with.
std::uint32_t crash_status(int signal) {
  // Each other signal, for example SIGKILL or SIGTERM, falls to the default status.
  switch (signal) {
    case SIGSEGV:
    case SIGBUS: return 0xC0000005;  // access violation
    case SIGILL: return 0xC000001D;  // illegal instruction
    case SIGFPE: return 0xC0000094;  // integer divide by zero
    case SIGABRT: return 3;          // abort()
    default: return 0xC000013A;      // ended from outside
  }
}

// status_ caches the raw wait status from the first successful waitpid. Later waits then return at
// once, and exit_code can decode it without reaping again.
class ChildProcess final : public facade::ProcessHandle {
 public:
  ChildProcess(CallLog& calls, pid_t pid) : calls_(calls), pid_(pid) {}
  // WNOHANG keeps destruction from ever blocking on a running child.
  ~ChildProcess() override {
    // Closing the handle does not end the process; reap it if it already ended.
    if (!status_) (void)::waitpid(pid_, nullptr, WNOHANG);
  }

  // A finite timeout is one non-blocking poll, not a timed wait. For example, wait(5000) on a
  // running child returns 0x102 immediately.
  std::uint32_t wait(std::uint32_t milliseconds) override {
    if (calls_.enter(Call::WaitForSingleObject)) return kWaitFailed;
    if (status_) return facade::kWaitObject0;
    int status = 0;
    pid_t done = 0;
    if (milliseconds == facade::kInfinite) {
      do {
        // Retrying on EINTR keeps a signal that arrives during the blocking wait from being
        // reported as a failed wait.
        done = ::waitpid(pid_, &status, 0);
      } while (done < 0 && errno == EINTR);
    } else {
      done = ::waitpid(pid_, &status, WNOHANG);
      if (done == 0) return 0x102;  // WAIT_TIMEOUT
    }
    // On error nothing is cached, so a later wait tries waitpid again.
    if (done != pid_) return kWaitFailed;
    status_ = status;
    return facade::kWaitObject0;
  }

  // The status comes only from a previous successful wait, so an ended but unwaited child still
  // reads kStillActive. For example, exit(2) gives 2 and death by SIGABRT gives 3.
  std::optional<std::uint32_t> exit_code() override {
    if (calls_.enter(Call::GetExitCodeProcess)) return std::nullopt;
    if (!status_) return kStillActive;
    if (WIFEXITED(*status_)) return static_cast<std::uint32_t>(WEXITSTATUS(*status_));
    return crash_status(WTERMSIG(*status_));
  }

 private:
  CallLog& calls_;
  pid_t pid_;
  std::optional<int> status_;
};


// A batch file that cmd already ran to its end.
class EndedBatch final : public facade::ProcessHandle {
 public:
  // The batch ran synchronously inside shell_execute_ex, so waiting never blocks and the code is
  // fixed.
  explicit EndedBatch(std::uint32_t code) : code_(code) {}
  std::uint32_t wait(std::uint32_t) override { return facade::kWaitObject0; }
  std::optional<std::uint32_t> exit_code() override { return code_; }

 private:
  std::uint32_t code_;
};

// Lowercases ASCII letters only, so "RUN.BAT" and "x.Cmd" both match. A file with no extension
// yields an empty string and is not a batch.
bool is_batch(const std::string& file) {
  std::string ext = std::filesystem::path(file).extension().string();
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return ext == ".bat" || ext == ".cmd";
}

}  // namespace

Elevation::Elevation(CallLog& calls, ProcessTable& processes)
    : calls_(calls), processes_(processes) {}

void Elevation::set_policy(ElevationPolicy policy) {
  std::lock_guard lock(mutex_);
  policy_ = policy;
}

facade::Win32Result<std::unique_ptr<facade::ProcessHandle>> Elevation::shell_execute_ex(
    const facade::ShellExecuteInfo& info) {
  const std::string file = windows::utf16_to_utf8(info.file);
  const std::string parameters = windows::utf16_to_utf8(info.parameters);
  // The log entry is verb, file and parameters joined by single spaces. A scripted failure returns
  // the scripted code, or access denied when none is scripted.
  if (calls_.enter(Call::ShellExecuteEx,
                   windows::utf16_to_utf8(info.verb) + " " + file + " " + parameters)) {
    const auto code = calls_.scripted_code(Call::ShellExecuteEx);
    return std::unexpected(
        facade::Win32Error{code ? static_cast<std::uint32_t>(*code) : facade::kErrorAccessDenied});
  }
  // The policy is copied under the lock and the lock is released, so set_policy never waits on a
  // spawn or a batch run.
  ElevationPolicy policy;
  {
    std::lock_guard lock(mutex_);
    policy = policy_;
  }
  if (policy == ElevationPolicy::Decline)
    return std::unexpected(facade::Win32Error{facade::kErrorCancelled});
  // Success with a null handle, not an error.
  if (policy == ElevationPolicy::NoProcessHandle) return std::unique_ptr<facade::ProcessHandle>();
  if (is_batch(file)) {
    auto text = vexa::read_file(file);
    if (!text) return std::unexpected(facade::Win32Error{facade::kErrorFileNotFound});
    // The batch text is run to completion here, and only its exit code is kept for the handle.
    const auto ran = processes_.run_batch(*text, true);
    return std::unique_ptr<facade::ProcessHandle>(
        std::make_unique<EndedBatch>(static_cast<std::uint32_t>(ran.exit_code)));
  }

  // argv holds pointers into the strings in args, so args must not change size and must outlive
  // the posix_spawn call. The file itself becomes argv[0].
  std::vector<std::string> args = windows::split_command_line(parameters);
  args.insert(args.begin(), file);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // The elevated process shows no console: its standard streams go nowhere.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawn, unlike posix_spawnp, does no PATH search, so file must be a usable path. A
  // nonzero result is an errno value, translated below.
  const int error = ::posix_spawn(&pid, file.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return std::unexpected(facade::Win32Error{win32_error_from_errno(error)});
  return std::unique_ptr<facade::ProcessHandle>(std::make_unique<ChildProcess>(calls_, pid));
}

// Delegates to the shared Win32 message table.
std::optional<std::string> Elevation::system_message(std::uint32_t hresult) {
  return win32_message(hresult);
}

}  // namespace vexa_os::emulated
