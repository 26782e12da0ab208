#pragma once

// Runs the test phone's command line through the shell, as a person would.

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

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

}  // namespace vexa_remote_net::testing
