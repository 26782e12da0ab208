#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>

#include "pcvr.h"

// Watching the programs of the install, which end at once when PC VR stops, and bounding what an
// unpack may write.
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
};
[[nodiscard]] UnpackedTree measure_unpacked(const std::filesystem::path& folder,
                                            const UnpackLimits& limits);

// Unpacks `archive` into the empty folder `unpacked` with tar.exe, killing it at the machine's
// bounds or when PC VR stops; none on success, else "extract".
[[nodiscard]] std::optional<FailReason> unpack_archive(Pcvr& pcvr,
                                                       const std::filesystem::path& archive,
                                                       const std::filesystem::path& unpacked);

}  // namespace vexaro::pcvr
