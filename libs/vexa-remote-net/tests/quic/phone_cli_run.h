#pragma once

// Runs the test phone's command line through the shell, as a person would.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vexa_remote_net::testing {

struct CliRun {
  int status = -1;  // the exit code; 128 + N when signal N ended it
  std::string out;
};

inline CliRun run_cli(const std::string& command) {
  CliRun result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buffer;
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) result.out.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result.status = 128 + WTERMSIG(status);
  return result;
}

// The test phone running, its standard output and error read as they come; its standard input
// is what `type` writes, none when nothing is typed. Killed, if still running, when this goes.
class CliProcess {
 public:
  explicit CliProcess(std::vector<std::string> args) {
    int fds[2];
    int input[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // A socket rather than a pipe, so that typing to a phone that has gone raises no SIGPIPE.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    ::close(input[0]);
    out_fd_ = fds[0];
    in_fd_ = input[1];
  }
  ~CliProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    end_input();
  }
  CliProcess(const CliProcess&) = delete;
  CliProcess& operator=(const CliProcess&) = delete;

  // Reads until `text` has come; false when the output ended first or `patience` (which only
  // guards a hang) ran out.
  bool wait_for(const std::string& text, std::chrono::milliseconds patience) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (out_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || out_fd_ < 0) return false;
      pollfd ready{out_fd_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      std::array<char, 4096> buffer;
      const ssize_t n = ::read(out_fd_, buffer.data(), buffer.size());
      if (n <= 0) return false;
      out_.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return true;
  }

  // Writes `text` to its standard input, as a person types it; false when it no longer reads.
  bool type(const std::string& text) {
    return in_fd_ >= 0 && ::send(in_fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  void end_input() {
    if (in_fd_ >= 0) ::close(in_fd_);
    in_fd_ = -1;
  }

  // Still running: it has not exited nor been killed.
  [[nodiscard]] bool running() {
    reap(WNOHANG);
    return pid_ > 0;
  }

  // Reads its output until it has exited; its exit code (128 + N when signal N ended it), none
  // when `patience` (which only guards a hang) ran out first.
  std::optional<int> wait_exit(std::chrono::milliseconds patience) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (out_fd_ >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd ready{out_fd_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      std::array<char, 4096> buffer;
      const ssize_t n = ::read(out_fd_, buffer.data(), buffer.size());
      if (n <= 0) {
        ::close(out_fd_);
        out_fd_ = -1;
      } else {
        out_.append(buffer.data(), static_cast<std::size_t>(n));
      }
    }
    // Its output ended: it has exited, or is about to (a program that closed its output and
    // hangs is given up on at the same time).
    while (running()) {
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return exit_;
  }

  [[nodiscard]] const std::string& out() const { return out_; }

 private:
  void reap(int options) {
    if (pid_ <= 0) return;
    int status = 0;
    if (::waitpid(pid_, &status, options) != pid_) return;
    pid_ = -1;
    if (WIFEXITED(status)) exit_ = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) exit_ = 128 + WTERMSIG(status);
  }

  pid_t pid_ = -1;
  std::optional<int> exit_;
  int out_fd_ = -1;
  int in_fd_ = -1;
  std::string out_;
};

}  // namespace vexa_remote_net::testing
