/*
 * Runs a downloaded installer from an anonymous, sealed memory file instead of a path on disk.
 * prepare writes the bytes into a memfd, seals it and maps it read-only. SealedInstaller keeps the
 * descriptor and the mapping, exposes the mapped bytes for a last check, and start forks and execs
 * straight from the descriptor. A close-on-exec pipe tells the parent whether the exec itself
 * succeeded.
 */
#include "updater_installer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace vexaro::updater {
namespace {

// Once F_SEAL_SEAL is set no seal can be added or removed; the write, grow and shrink seals freeze
// the file's contents and size.
constexpr unsigned kSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
// What the installer sees as its own name.
constexpr const char* kProgramName = "vexaro-installer";

// An owned file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

std::string system_error(std::string_view what, int error) {
  return fmt::format("{}: {}", what, std::strerror(error));
}

class SealedInstaller final : public PreparedInstaller {
 public:
  SealedInstaller(Fd file, const std::uint8_t* mapped, size_t size)
      : file_(std::move(file)), mapped_(mapped), size_(size) {}
  ~SealedInstaller() override { ::munmap(const_cast<std::uint8_t*>(mapped_), size_); }
  SealedInstaller(const SealedInstaller&) = delete;
  SealedInstaller& operator=(const SealedInstaller&) = delete;

  std::span<const std::uint8_t> bytes() const override { return {mapped_, size_}; }

  vexa::Status start(std::span<const std::string> args) override {
    // Everything the child needs is made before the fork: after it, only async-signal-safe calls.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(kProgramName));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
      return vexa::fail_text(system_error("the installer could not be started", errno));
    Fd report_read(report[0]), report_write(report[1]);
    sigset_t all;
    // A full signal set, used in the child to unblock every signal so the installer does not
    // inherit this thread's blocked mask.
    sigfillset(&all);

    const pid_t child = ::fork();
    if (child < 0) return vexa::fail_text(system_error("the installer could not be started", errno));
    if (child == 0) {
      ::setsid();
      ::pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
      // The file stays open across exec, so that a script's interpreter can read it.
      ::fcntl(file_.get(), F_SETFD, 0);
      ::fexecve(file_.get(), argv.data(), environ);
      // errno is saved at once, before any other call can change it; the child sends the code to
      // the parent and exits with 127.
      const int error = errno;
      (void)!::write(report_write.get(), &error, sizeof error);
      ::_exit(127);
    }
    // The parent must close its write end, or read would never see end-of-file after a successful
    // exec and would block for ever.
    report_write.reset();
    // The report pipe closes without a word when exec succeeds (it is close-on-exec).
    int error = 0;
    ssize_t got;
    do {
      got = ::read(report_read.get(), &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    // End-of-file with no bytes means the exec succeeded; the child is left running in its own
    // session and is not waited for.
    if (got == 0) return {};
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A short or failed read carries no usable code, so EIO is reported instead.
    return vexa::fail_text(
        system_error("the installer could not be started", got == sizeof error ? error : EIO));
  }

 private:
  Fd file_;
  const std::uint8_t* mapped_;
  size_t size_;
};

class SealedInstallerStarter final : public InstallerStarter {
 public:
  vexa::Result<std::unique_ptr<PreparedInstaller>> prepare(
      std::span<const std::uint8_t> installer) override {
    const auto failed = [](int error) {
      return vexa::fail_text(system_error("the installer file could not be prepared", error));
    };
    // An empty installer is refused before any file is made; mapping a length of zero would fail
    // anyway.
    if (installer.empty()) return vexa::fail("the installer file could not be prepared: it is empty");
    Fd file(::memfd_create(kProgramName, MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!file) return failed(errno);
    // write may take fewer bytes than asked, so the loop resumes at done; EINTR retries, and a
    // zero-byte write is turned into EIO so the loop cannot spin.
    for (size_t done = 0; done < installer.size();) {
      const ssize_t wrote = ::write(file.get(), installer.data() + done, installer.size() - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) return failed(wrote < 0 ? errno : EIO);
      done += static_cast<size_t>(wrote);
    }
    if (::fcntl(file.get(), F_ADD_SEALS, kSeals) != 0) return failed(errno);
    // Mapped only after sealing, so the mapped bytes are exactly what fexecve will run from the
    // same file.
    void* mapped = ::mmap(nullptr, installer.size(), PROT_READ, MAP_SHARED, file.get(), 0);
    if (mapped == MAP_FAILED) return failed(errno);
    return std::make_unique<SealedInstaller>(std::move(file), static_cast<const std::uint8_t*>(mapped),
                                             installer.size());
  }
};

}  // namespace

std::shared_ptr<InstallerStarter> sealed_installer_starter() {
  return std::make_shared<SealedInstallerStarter>();
}

}  // namespace vexaro::updater
