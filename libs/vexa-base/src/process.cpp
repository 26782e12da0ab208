/*
 * Starts external programs with posix_spawnp, standard input on /dev/null and the outputs either
 * captured through pipes or sent to /dev/null. spawn returns a PosixChild to poll, wait for or
 * kill, while run reads both outputs until they close and then waits for the exit code. A child
 * caches its exit code once reaped, so later calls answer from the cache. EndedChild reports a
 * fixed code without any process.
 */
#include "vexa/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace vexa::process {
namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

// A normal exit gives its status; a signal gives 128 plus its number, so SIGKILL (9) gives 137;
// anything else gives 255.
int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

class PosixChild final : public Child {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid) {}
  ~PosixChild() override {
    // Reaps a program that already ended; one still running is left to run.
    if (!code_) (void)::waitpid(pid_, nullptr, WNOHANG);
  }

  Result<std::optional<int>> try_wait() override {
    if (code_) return code_;
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done < 0) return fail("waitpid: {}", std::strerror(errno));
    // Zero from waitpid means the child is still running, reported as an empty optional.
    if (done == 0) return std::optional<int>();
    code_ = exit_code_of(status);
    return code_;
  }

  Result<int> wait() override {
    if (code_) return *code_;
    int status = 0;
    pid_t done = 0;
    // Retried on EINTR so that a signal does not turn into a failed wait.
    do {
      done = ::waitpid(pid_, &status, 0);
    } while (done < 0 && errno == EINTR);
    if (done < 0) return fail("waitpid: {}", std::strerror(errno));
    code_ = exit_code_of(status);
    return *code_;
  }

  void kill() override {
    // Skipped once reaped, since the pid may then belong to another process.
    if (!code_) (void)::kill(pid_, SIGKILL);
  }

 private:
  pid_t pid_;
  std::optional<int> code_;
};

class EndedChild final : public Child {
 public:
  explicit EndedChild(int code) : code_(code) {}
  Result<std::optional<int>> try_wait() override { return std::optional<int>(code_); }
  Result<int> wait() override { return code_; }
  void kill() override {}

 private:
  int code_;
};

// Starts the program with standard input closed and the outputs on `out` and `err` (or closed).
Result<pid_t> start(std::string_view program, std::span<const std::string> args,
                    const Options& options, int out, int err) {
  std::string name(program);
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  // argv[0] is the program name as given; owned keeps the strings alive, because argv only points
  // into them.
  owned.push_back(name);
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);

  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
  if (out >= 0) {
    posix_spawn_file_actions_adddup2(&fa.actions, out, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa.actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (err >= 0) {
    posix_spawn_file_actions_adddup2(&fa.actions, err, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&fa.actions, options.cwd->c_str());
  pid_t pid = 0;
  // posix_spawnp searches PATH for a name without a slash and passes this process's environment
  // on.
  const int error = ::posix_spawnp(&pid, name.c_str(), &fa.actions, nullptr, argv.data(), environ);
  if (error != 0) return fail("no se pudo iniciar {}: {}", name, std::strerror(error));
  return pid;
}

}  // namespace

Result<std::unique_ptr<Child>> PosixRunner::spawn(std::string_view program,
                                                  std::span<const std::string> args,
                                                  const Options& options) {
  auto pid = start(program, args, options, -1, -1);
  if (!pid) return std::unexpected(pid.error());
  return std::unique_ptr<Child>(std::make_unique<PosixChild>(*pid));
}

Result<Output> PosixRunner::run(std::string_view program, std::span<const std::string> args,
                                const Options& options) {
  std::array<int, 2> out_pipe{};
  std::array<int, 2> err_pipe{};
  if (::pipe2(out_pipe.data(), O_CLOEXEC) != 0) return fail("pipe: {}", std::strerror(errno));
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  // Fd takes each pipe end at once, so an early return closes whatever was already opened.
  if (::pipe2(err_pipe.data(), O_CLOEXEC) != 0) return fail("pipe: {}", std::strerror(errno));
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  auto pid = start(program, args, options, out_write.fd, err_write.fd);
  // The parent's write ends must close, or the reads never see end of file and the loop below
  // never ends. The child's copies on 1 and 2 come from dup2, which clears the O_CLOEXEC flag the
  // pipes were made with.
  out_write.reset();
  err_write.reset();
  if (!pid) return std::unexpected(pid.error());
  PosixChild child(*pid);

  // Both outputs are drained together, so a program that fills one pipe never blocks.
  Output output;
  std::array<pollfd, 2> fds{pollfd{out_read.fd, POLLIN, 0}, pollfd{err_read.fd, POLLIN, 0}};
  std::array<std::string*, 2> sinks{&output.out, &output.err};
  std::array<char, 65536> buffer{};
  int open = 2;
  while (open > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      // A poll failure other than EINTR gives up reading, and the child is still waited for.
      break;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      // poll ignores a descriptor set to -1, so closed outputs drop out of the set.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n > 0) {
        sinks[i]->append(buffer.data(), static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // End of file or a read error takes that output out of the loop; an interrupted read is
        // tried again on the next round.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Reaps the child; with code_ then set, its destructor makes no second waitpid call.
  auto code = child.wait();
  if (!code) return std::unexpected(code.error());
  output.exit_code = *code;
  return output;
}

std::unique_ptr<Child> ended_child(int exit_code) { return std::make_unique<EndedChild>(exit_code); }

}  // namespace vexa::process
