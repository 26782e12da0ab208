#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>

// The host alone in a process of its own, so that its memory is measured without the phones'.
namespace hostile {

// The child's side: runs the host over an emulated PC with data in `folder` and the fixed pairing
// code 123456, writes "port N" on its standard output and runs until its standard input ends.
int run_host(const std::filesystem::path& folder);

// The driver's side. Thread: the driver's.
class HostProcess {
 public:
  // Starts `self` (this program) with --host; none when it did not report its port.
  [[nodiscard]] static std::optional<HostProcess> start(const std::filesystem::path& self,
                                                        const std::filesystem::path& folder);
  HostProcess(HostProcess&& other) noexcept;
  HostProcess& operator=(HostProcess&&) = delete;
  // Closes the child's input and waits for it to end.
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
// User and system CPU time a process has used so far, in seconds (from /proc/PID/stat).
[[nodiscard]] double cpu_seconds_of(pid_t pid);

}  // namespace hostile
