#pragma once

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace bench {

// A fresh folder under the temporary folder, removed with everything in it.
struct TempDir {
  TempDir() : path(std::filesystem::temp_directory_path() / fmt::format("vexa-bench-{}-{}", ::getpid(), next++)) {
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  static inline int next = 0;
  std::filesystem::path path;
};

}  // namespace bench
