#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace vexa::testing {

// A fresh folder, `prefix` followed by "-" and six random characters, under the temporary folder
// ($TMPDIR, else /tmp) or under `parent`, removed with everything in it when this goes. The name is
// never reused, so the same test of another build or worktree may run at the same time. Throws
// std::system_error when the folder cannot be made. Thread: thread-compatible.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix)
      : TempDir(prefix, std::filesystem::temp_directory_path()) {}
  TempDir(std::string_view prefix, const std::filesystem::path& parent) {
    const std::string pattern = (parent / (std::string(prefix) + "-XXXXXX")).string();
    std::string name = pattern;  // mkdtemp fills in the Xs, even when it fails
    if (::mkdtemp(name.data()) == nullptr) {
      const int error = errno;
      throw std::system_error(error, std::generic_category(), "mkdtemp " + pattern);
    }
    path_ = std::move(name);
  }
  ~TempDir() {
    // What cannot be removed is left behind rather than ending the test from a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vexa::testing
