/*
 * Keeps a downloaded installer in an anonymous memory file, seals it against any change and runs
 * it directly from that descriptor. SealedInstallerStarter::create makes a memory file of the
 * given capacity and maps it writable. MemoryInstallerFile::append copies bytes into the mapping,
 * and seal trims the file to what was written, seals it and maps it read-only into a
 * SealedInstaller. SealedInstaller::start forks and execs the sealed file, and learns of an exec
 * failure through a close-on-exec pipe. prepare runs create, append and seal on a buffer that is
 * already in memory.
 */
#include "updater/installer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

// The child process passes the parent's environment on to the installer.
extern char** environ;

namespace vexaro::updater {
namespace {

// No more seals, no change of size and no writes: the bytes that bytes() shows are the bytes that
// start runs.
constexpr unsigned kSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
// What the installer sees as its own name.
constexpr const char* kProgramName = "vexaro-installer";

// An owned file descriptor.
class Fd {
 public:
  // -1 means no descriptor is held.
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    // reset closes the descriptor held before taking the other's.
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
  // Unmaps the read-only view; file_ then closes the descriptor.
  ~SealedInstaller() override { ::munmap(const_cast<std::uint8_t*>(mapped_), size_); }
  SealedInstaller(const SealedInstaller&) = delete;
  SealedInstaller& operator=(const SealedInstaller&) = delete;

  std::span<const std::uint8_t> bytes() const override { return {mapped_, size_}; }

  vexa::Status start(std::span<const std::string> args) override {
    // Everything the child needs is made before the fork: after it, only async-signal-safe calls.
    std::vector<char*> argv;
    // The installer sees kProgramName as argv[0]; the given args follow, and the array ends with
    // null as exec requires.
    argv.push_back(const_cast<char*>(kProgramName));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    int report[2];
    // Both ends are close-on-exec, so a successful exec leaves the parent reading end-of-file.
    if (::pipe2(report, O_CLOEXEC) != 0)
      return vexa::fail_text(system_error("the installer could not be started", errno));
    Fd report_read(report[0]), report_write(report[1]);
    sigset_t all;
    // The set is filled before the fork so that the child only has to call pthread_sigmask.
    sigfillset(&all);

    const pid_t child = ::fork();
    if (child < 0) return vexa::fail_text(system_error("the installer could not be started", errno));
    // The child starts a new session and unblocks every signal, because it inherits the forking
    // thread's mask across exec. It also clears close-on-exec on the memory file, which was
    // created with MFD_CLOEXEC.
    if (child == 0) {
      ::setsid();
      ::pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
      // The file stays open across exec, so that a script's interpreter can read it.
      ::fcntl(file_.get(), F_SETFD, 0);
      ::fexecve(file_.get(), argv.data(), environ);
      // errno is saved before write can change it; the child exits with 127 after sending it.
      const int error = errno;
      (void)!::write(report_write.get(), &error, sizeof error);
      ::_exit(127);
    }
    // The parent's write end must be closed, or the read below would never see end-of-file.
    report_write.reset();
    // The report pipe closes without a word when exec succeeds (it is close-on-exec).
    int error = 0;
    ssize_t got;
    do {
      got = ::read(report_read.get(), &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    // End-of-file means the exec succeeded; the child keeps running as the installer and is not
    // waited for.
    if (got == 0) return {};
    int status = 0;
    // After a failed exec, the child is reaped, with waitpid retried when interrupted.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A partial report gives EIO instead of a garbled error number.
    return vexa::fail_text(
        system_error("the installer could not be started", got == sizeof error ? error : EIO));
  }

 private:
  Fd file_;
  const std::uint8_t* mapped_;
  size_t size_;
};

std::string prepare_error(int error) {
  return system_error("the installer file could not be prepared", error);
}

// A memory file written through a mapping as large as the capacity, of which only the written
// pages take memory.
class MemoryInstallerFile final : public InstallerFile {
 public:
  MemoryInstallerFile(Fd file, std::uint8_t* mapped, size_t capacity)
      : file_(std::move(file)), mapped_(mapped), capacity_(capacity) {}
  ~MemoryInstallerFile() override { unmap(); }
  MemoryInstallerFile(const MemoryInstallerFile&) = delete;
  MemoryInstallerFile& operator=(const MemoryInstallerFile&) = delete;

  vexa::Status append(std::span<const std::uint8_t> bytes) override {
    // mapped_ is null once the file has been sealed.
    if (mapped_ == nullptr) return vexa::fail("the installer file is sealed");
    // size_ never exceeds capacity_, so the subtraction is safe: with a capacity of 10 and 8
    // written, appending 3 bytes fails.
    if (bytes.size() > capacity_ - size_)
      return vexa::fail("the installer is over the limit of {} bytes", capacity_);
    std::copy(bytes.begin(), bytes.end(), mapped_ + size_);
    size_ += bytes.size();
    return {};
  }

  vexa::Result<std::unique_ptr<PreparedInstaller>> seal() override {
    if (mapped_ == nullptr) return vexa::fail("the installer file is sealed");
    // An empty file cannot be sealed and run.
    if (size_ == 0) return vexa::fail("the installer file could not be prepared: it is empty");
    // A write seal needs every writable mapping gone.
    unmap();
    // The file is shrunk from its capacity to the written size before F_SEAL_SHRINK forbids that.
    if (::ftruncate(file_.get(), static_cast<off_t>(size_)) != 0 ||
        ::fcntl(file_.get(), F_ADD_SEALS, kSeals) != 0)
      return vexa::fail_text(prepare_error(errno));
    void* sealed = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, file_.get(), 0);
    if (sealed == MAP_FAILED) return vexa::fail_text(prepare_error(errno));
    // file_ is moved out and mapped_ is already null, so later calls to append and seal fail.
    return std::make_unique<SealedInstaller>(std::move(file_), static_cast<const std::uint8_t*>(sealed),
                                             size_);
  }

 private:
  void unmap() {
    if (mapped_ != nullptr) ::munmap(mapped_, capacity_);
    // Set to null so that a second call, from seal and then the destructor, does nothing.
    mapped_ = nullptr;
  }

  Fd file_;
  std::uint8_t* mapped_;
  size_t capacity_;
  size_t size_ = 0;
};

class SealedInstallerStarter final : public InstallerStarter {
 public:
  vexa::Result<std::unique_ptr<InstallerFile>> create(std::uint64_t capacity) override {
    // Close-on-exec keeps other children from inheriting the file; sealing must be allowed when
    // the file is made.
    Fd file(::memfd_create(kProgramName, MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!file) return vexa::fail_text(prepare_error(errno));
    // mmap rejects a length of 0.
    if (capacity == 0) capacity = 1;  // a mapping is never empty
    if (::ftruncate(file.get(), static_cast<off_t>(capacity)) != 0)
      return vexa::fail_text(prepare_error(errno));
    void* mapped = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_SHARED, file.get(), 0);
    if (mapped == MAP_FAILED) return vexa::fail_text(prepare_error(errno));
    return std::make_unique<MemoryInstallerFile>(std::move(file), static_cast<std::uint8_t*>(mapped),
                                                 capacity);
  }
};

}  // namespace

vexa::Result<std::unique_ptr<PreparedInstaller>> InstallerStarter::prepare(
    std::span<const std::uint8_t> installer) {
  // The capacity equals the installer's size, so the append fills it exactly. An empty installer
  // fails at seal.
  auto file = create(installer.size());
  if (!file) return std::unexpected(file.error());
  if (auto appended = (*file)->append(installer); !appended) return std::unexpected(appended.error());
  return (*file)->seal();
}

std::shared_ptr<InstallerStarter> sealed_installer_starter() {
  return std::make_shared<SealedInstallerStarter>();
}

}  // namespace vexaro::updater
