#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

// The host alone in a process of its own, so that its memory is measured without the phones'.
namespace hostile {

// The child's side: runs the host over an emulated PC with data in `folder` and the fixed pairing
// code 123456, writes "port N" on its standard output and runs until its standard input ends. With
// `page`, the host shows one code at a time, as the app's page does.
int run_host(const std::filesystem::path& folder, bool page);

// The driver's side. Thread: the driver's.
class HostProcess {
 public:
  // Starts `self` (this program) with --host (and --page with `page`); none when it did not report
  // its port.
  [[nodiscard]] static std::optional<HostProcess> start(const std::filesystem::path& self,
                                                        const std::filesystem::path& folder, bool page = false);
  HostProcess(HostProcess&& other) noexcept;
  HostProcess& operator=(HostProcess&&) = delete;
  // Closes the child's input and waits for it to end; kills it when it has not ended in 10 s.
  ~HostProcess();

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  HostProcess(pid_t pid, int input, std::uint16_t port) : pid_(pid), input_(input), port_(port) {}
  pid_t pid_ = -1;
  int input_ = -1;  // the write end of the child's standard input
  std::uint16_t port_ = 0;
};

// Resident and proportional set size of a process, in MiB (from /proc/PID/smaps_rollup).
struct Memory {
  double rss = 0;
  double pss = 0;
};
[[nodiscard]] Memory memory_of(pid_t pid);

// The memory of a process sampled every 100 ms on a thread of its own, for its peak between the
// samples the driver takes. Thread: any (internally locked).
class MemoryPeak {
 public:
  explicit MemoryPeak(pid_t pid);
  ~MemoryPeak();
  MemoryPeak(const MemoryPeak&) = delete;
  MemoryPeak& operator=(const MemoryPeak&) = delete;

  // A sample now, which also counts towards the peak.
  Memory sample();
  [[nodiscard]] Memory peak() const;
  // Starts the peak afresh.
  void reset();

 private:
  const pid_t pid_;
  mutable std::mutex mutex_;
  Memory peak_;  // guarded by mutex_
  std::jthread thread_;
};

// User and system CPU time a process has used so far, in seconds (from /proc/PID/stat).
[[nodiscard]] double cpu_seconds_of(pid_t pid);

}  // namespace hostile
