#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>

#include "pcvr.h"

// Watching the programs of the install, which end at once when PC VR stops.
namespace vexaro::pcvr {

// Waits for `child` to end, looking every `period`. Between looks `keep_going` may end the wait.
// The child is killed and reaped when `stop` is requested, when its state could not be read
// `failed_looks` times in a row, or when `keep_going` answers false. Its exit code, or none when
// it was killed.
[[nodiscard]] std::optional<int> watch_child(vexa::process::Child& child, vexa::Clock& clock,
                                             std::stop_token stop,
                                             std::chrono::milliseconds period, int failed_looks,
                                             const std::function<bool()>& keep_going);

// Unpacks `archive` into the empty folder `unpacked` with tar.exe, killing it when PC VR stops;
// none on success, else "extract".
[[nodiscard]] std::optional<FailReason> unpack_archive(Pcvr& pcvr,
                                                       const std::filesystem::path& archive,
                                                       const std::filesystem::path& unpacked);

}  // namespace vexaro::pcvr
