#include "vexa/base/atomic_file.h"

#include "vexa/base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace vexa {
namespace {

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string errno_text() { return std::strerror(errno); }

}  // namespace

std::filesystem::path temp_sibling(const std::filesystem::path& target) {
  std::filesystem::path tmp = target;
  tmp.replace_extension("tmp");
  return tmp;
}

Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                         FileMode mode) {
  return write_file_atomic(target, bytes, mode,
                           [](const std::filesystem::path& from, const std::filesystem::path& to) {
                             std::error_code ec;
                             std::filesystem::rename(from, to, ec);
                             return ec;
                           });
}

Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                         FileMode mode, const RenameFn& rename) {
  std::error_code ec;
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), ec);
  const std::filesystem::path tmp = temp_sibling(target);
  const mode_t permissions = mode == FileMode::Secret ? 0600 : 0666;
  // The sibling's name is fixed, so whatever is there (a leftover of a crash, or a link that would
  // send the bytes elsewhere) goes, and the new one is created afresh, never through a link.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail("{}: {}", tmp.string(), errno_text());
  Fd file{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions)};
  if (file.fd < 0) return fail("{}: {}", tmp.string(), errno_text());
  // An existing sibling keeps its old mode through O_CREAT; a secret must not.
  if (mode == FileMode::Secret && ::fchmod(file.fd, 0600) != 0)
    return fail("{}: {}", tmp.string(), errno_text());
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(file.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("{}: {}", tmp.string(), errno_text());
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(file.fd) != 0) return fail("{}: {}", tmp.string(), errno_text());
  ec = rename(tmp, target);
  if (ec) return fail("{}: {}", target.string(), ec.message());
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // Non-blocking, so that a FIFO in the file's place cannot hold the caller.
  Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) return fail("{}: {}", path.string(), errno_text());
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return fail("{}: {}", path.string(), errno_text());
  if (!S_ISREG(info.st_mode)) return fail("{}: no es un archivo", path.string());
  const auto too_large = [&] { return fail("{}: tiene más de {} bytes", path.string(), max_bytes); };
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) return too_large();
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("{}: error de lectura: {}", path.string(), errno_text());
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (static_cast<std::size_t>(n) > max_bytes - content.size()) return too_large();
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

Result<std::filesystem::path> create_private_dir(const std::filesystem::path& parent,
                                                 std::string_view prefix) {
  std::string pattern = (parent / prefix).string() + "XXXXXX";
  // mkdtemp makes the folder 0700 and fails rather than reuse an existing name.
  if (::mkdtemp(pattern.data()) == nullptr) return fail("{}: {}", pattern, errno_text());
  return std::filesystem::path(pattern);
}

std::filesystem::path damaged_sibling(const std::filesystem::path& file) {
  std::filesystem::path damaged = file;
  damaged += ".damaged";
  return damaged;
}

Status keep_damaged(const std::filesystem::path& file, std::string_view why, std::string_view log_target) {
  // An earlier damaged copy is the user's too: the next free name, never a replacement.
  std::filesystem::path damaged = damaged_sibling(file);
  for (int n = 2; ::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, damaged.c_str(), RENAME_NOREPLACE) != 0;
       ++n) {
    if (errno != EEXIST || n > 1000) {
      const std::string error = errno_text();
      log::warn(log_target, "{} está dañado ({}) y no se pudo apartar: {}", file.string(), why, error);
      return fail("{}: {}", file.string(), error);
    }
    damaged = file;
    damaged += fmt::format(".{}.damaged", n);
  }
  log::warn(log_target, "{} está dañado ({}); se guardó como {}", file.string(), why, damaged.string());
  return {};
}

std::optional<std::string> read_stored(const std::filesystem::path& file, std::string_view log_target,
                                       std::size_t max_bytes) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) return std::nullopt;
  auto text = read_file(file, max_bytes);
  if (!text) {
    (void)keep_damaged(file, text.error(), log_target);
    return std::nullopt;
  }
  return std::move(*text);
}

}  // namespace vexa
