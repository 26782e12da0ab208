#include "vexa/base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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
  Fd file{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, permissions)};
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

Result<std::string> read_file(const std::filesystem::path& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return fail("{}: {}", path.string(), errno_text());
  // A read error (a folder, a failing disk) is an error, never an empty file.
  std::string content;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("{}: {}", path.string(), errno_text());
    }
    if (n == 0) break;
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

}  // namespace vexa
