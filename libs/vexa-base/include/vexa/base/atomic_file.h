#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "vexa/base/result.h"

namespace vexa {

enum class FileMode {
  Normal,  // the process's default permissions
  Secret,  // owner read and write only (0600), set before any byte is written
};

// The sibling that a write goes through: the target's extension replaced by "tmp".
[[nodiscard]] std::filesystem::path temp_sibling(const std::filesystem::path& target);

// Creates the folder, writes `bytes` to the temporary sibling, flushes it to disk and renames it
// over `target`. A failure before the rename leaves `target` untouched.
[[nodiscard]] Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                       FileMode mode = FileMode::Normal);

// The last step of a write; tests substitute one that fails.
using RenameFn = std::function<std::error_code(const std::filesystem::path& from,
                                               const std::filesystem::path& to)>;
[[nodiscard]] Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                       FileMode mode, const RenameFn& rename);

// Creates a new folder in `parent` that only the current user can enter ("<prefix>XXXXXX"), for a
// file that must not be swapped by another user between its write and its use.
[[nodiscard]] Result<std::filesystem::path> create_private_dir(const std::filesystem::path& parent,
                                                               std::string_view prefix);

// The most a stored file that the program reads at start may hold: what it writes stays far below.
inline constexpr std::size_t kMaxStoredFileBytes = std::size_t{1} << 20;

// Reads a whole regular file. Anything else in its place (a folder, a FIFO, a device) is refused
// without waiting on it, and so is a file of more than `max_bytes`, before it is held.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path,
                                            std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// Where a stored file that failed to load is kept: its name with ".damaged" appended.
[[nodiscard]] std::filesystem::path damaged_sibling(const std::filesystem::path& file);

// Moves a stored file that failed to load to its damaged sibling, or to "<name>.2.damaged" and so on
// when earlier copies are there, so that no later write destroys what the user had, and logs one
// line under `log_target` naming it and `why`. Fails when the file could not be moved.
Status keep_damaged(const std::filesystem::path& file, std::string_view why, std::string_view log_target);

// A stored file's text for a loader: none when nothing is there; what is there but cannot be read,
// or holds more than `max_bytes`, is kept as damaged and gives none too.
[[nodiscard]] std::optional<std::string> read_stored(const std::filesystem::path& file,
                                                     std::string_view log_target,
                                                     std::size_t max_bytes = kMaxStoredFileBytes);

}  // namespace vexa
