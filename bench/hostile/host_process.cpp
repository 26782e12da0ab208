#include "host_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_host.h"
#include "vexa/base/clock.h"

extern char** environ;

namespace hostile {

using namespace std::chrono_literals;

int run_host(const std::filesystem::path& folder, bool page) {
  vexa::SystemClock& clock = vexa::SystemClock::get();
  vexa_os::emulated::Machine machine(folder / "machine", clock);
  machine.process().set_environment("LOCALAPPDATA", (folder / "local").string());
  machine.process().set_environment("COMPUTERNAME", "BANCO");
  std::optional<bench::BenchHost> bench_host;
  try {
    bench_host.emplace(machine, folder / "host", bench::BenchHost::Wrap{},
                       [page](vexa_remote_net::host::HostConfig& config) { config.one_code_on_show = page; });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "host: %s\n", e.what());
    return 1;
  }
  auto& host = bench_host->host;
  std::printf("port %u\n", static_cast<unsigned>(host->port()));
  std::fflush(stdout);
  char byte = 0;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  host->stop();
  return 0;
}

std::optional<HostProcess> HostProcess::start(const std::filesystem::path& self, const std::filesystem::path& folder,
                                              bool page) {
  int to_child[2];
  int from_child[2];
  if (::pipe(to_child) != 0) return std::nullopt;
  if (::pipe(from_child) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, to_child[1]);
  posix_spawn_file_actions_addclose(&actions, from_child[0]);
  const std::string program = self.string();
  const std::string dir = folder.string();
  std::string flag = "--host";
  std::string page_flag = "--page";
  std::vector<char*> argv{const_cast<char*>(program.c_str()), flag.data(), const_cast<char*>(dir.c_str())};
  if (page) argv.push_back(page_flag.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (spawned != 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    return std::nullopt;
  }
  std::string line;
  char c = 0;
  while (::read(from_child[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(from_child[0]);
  unsigned port = 0;
  HostProcess process(pid, to_child[1], 0);
  if (std::sscanf(line.c_str(), "port %u", &port) != 1) return std::nullopt;
  process.port_ = static_cast<std::uint16_t>(port);
  return process;
}

HostProcess::HostProcess(HostProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), input_(std::exchange(other.input_, -1)), port_(other.port_) {}

HostProcess::~HostProcess() {
  if (input_ >= 0) ::close(input_);
  if (pid_ <= 0) return;
  int status = 0;
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
}

Memory memory_of(pid_t pid) {
  Memory m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    double kib = 0;
    fields >> key >> kib;
    if (key == "Rss:") m.rss = kib / 1024;
    if (key == "Pss:") m.pss = kib / 1024;
  }
  return m;
}

MemoryPeak::MemoryPeak(pid_t pid) : pid_(pid) {
  thread_ = std::jthread([this](const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      (void)sample();
      std::this_thread::sleep_for(100ms);
    }
  });
}

MemoryPeak::~MemoryPeak() {
  thread_.request_stop();
  thread_.join();
}

Memory MemoryPeak::sample() {
  const Memory m = memory_of(pid_);
  std::lock_guard lock(mutex_);
  peak_.rss = std::max(peak_.rss, m.rss);
  peak_.pss = std::max(peak_.pss, m.pss);
  return m;
}

Memory MemoryPeak::peak() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

void MemoryPeak::reset() {
  std::lock_guard lock(mutex_);
  peak_ = {};
}

double cpu_seconds_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks: the fields that follow start after its closing parenthesis.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace hostile
