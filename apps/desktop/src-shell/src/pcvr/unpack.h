#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <vector>

#include "pcvr/pcvr.h"

// Watching the programs of the install, and the unpacked streamer before it is moved into place:
// an archive may not write without bound, nor leave links that lead out of its own folder.
namespace vexaro::pcvr {

// Waits for `child` to end, looking every `period`. Between looks `keep_going` may end the wait.
// The child is killed and reaped when `stop` is requested, when its state could not be read
// `failed_looks` times in a row, or when `keep_going` answers false. Its exit code, or none when
// it was killed.
[[nodiscard]] std::optional<int> watch_child(vexa::process::Child& child, vexa::Clock& clock,
                                             std::stop_token stop,
                                             std::chrono::milliseconds period, int failed_looks,
                                             const std::function<bool()>& keep_going);

// What an unpacked folder holds, counted until a limit is passed.
struct UnpackedTree {
  std::uint64_t bytes = 0;    // sizes of the regular files
  std::uint64_t entries = 0;  // files, folders, links and anything else
  bool over = false;          // a limit was passed; the walk stopped there
  bool complete = false;      // the whole folder was read
  std::vector<std::filesystem::path> links;
};
[[nodiscard]] UnpackedTree measure_unpacked(const std::filesystem::path& folder,
                                            const UnpackLimits& limits);

// True when each link leads, through any links on its way, to a place inside its own tree: the
// streamer root `root` for a link inside it, else the unpacked folder `unpacked`. Absolute
// targets and links that cannot be read or followed count as leading out.
[[nodiscard]] bool links_stay_inside(const std::vector<std::filesystem::path>& links,
                                     const std::filesystem::path& unpacked,
                                     const std::filesystem::path& root);

// Unpacks `archive` into the empty folder `unpacked` with tar.exe, killing it at the machine's
// bounds or when PC VR stops. What the folder then holds, or "extract".
[[nodiscard]] std::expected<UnpackedTree, FailReason> unpack_archive(
    Pcvr& pcvr, const std::filesystem::path& archive, const std::filesystem::path& unpacked);

// The streamer root of an unpacked folder: the folder itself when it holds the dashboard, else
// `find_streamer_root`. None when there is none, or when the root or its dashboard is a link.
[[nodiscard]] std::optional<std::filesystem::path> unpacked_streamer_root(
    const std::filesystem::path& unpacked);

}  // namespace vexaro::pcvr
