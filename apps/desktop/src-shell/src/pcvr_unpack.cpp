/*
 * Unpacks an archive with tar.exe, polling it with watch_child while a keep_going callback walks
 * the folder again on every look, so the unpack is killed once the machine's byte or entry bounds
 * are passed. A last full walk then decides success. measure_unpacked counts every entry, sums
 * regular-file sizes, never follows links, and stops early on a passed bound or any read error.
 */
#include "pcvr_unpack.h"

#include <string>
#include <vector>

namespace vexaro::pcvr {

namespace fs = std::filesystem;

std::optional<int> watch_child(vexa::process::Child& child, vexa::Clock& clock,
                               std::stop_token stop, std::chrono::milliseconds period,
                               int failed_looks, const std::function<bool()>& keep_going) {
  int failed = 0;
  while (true) {
    const auto look = child.try_wait();
    if (look && *look) return **look;
    // Only consecutive failed looks count toward failed_looks; a good look resets the counter.
    failed = look ? 0 : failed + 1;
    if (stop.stop_requested() || failed >= failed_looks || !keep_going()) {
      child.kill();
      (void)child.wait();
      return std::nullopt;
    }
    (void)clock.sleep_for(period, stop);
  }
}

UnpackedTree measure_unpacked(const fs::path& folder, const UnpackLimits& limits) {
  UnpackedTree tree;
  std::error_code ec;
  // Links are counted, never followed.
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    ++tree.entries;
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return tree;
    // Only regular files add bytes; a link counts as one entry and its target is never measured.
    if (fs::is_regular_file(status)) {
      const std::uintmax_t size = it->file_size(ec);
      if (ec) return tree;
      tree.bytes += size;
    }
    if (tree.bytes > limits.bytes || tree.entries > limits.entries) {
      tree.over = true;
      return tree;
    }
  }
  // Complete only if the iteration ended without error.
  tree.complete = !ec;
  return tree;
}

std::optional<FailReason> unpack_archive(Pcvr& pcvr, const fs::path& archive,
                                         const fs::path& unpacked) {
  const UnpackLimits& limits = pcvr.machine().unpack;
  const std::vector<std::string> args{"-xf", archive.string(), "-C", unpacked.string()};
  auto started = pcvr.machine().programs->spawn("tar.exe", args, {});
  if (!started) return FailReason::Extract;
  // Measured while tar.exe writes, so that an archive that never ends is cut off near the bound.
  const std::optional<int> code =
      watch_child(**started, *pcvr.machine().clock, pcvr.stop_token(), limits.look,
                  limits.failed_looks, [&] { return !measure_unpacked(unpacked, limits).over; });
  // Fails for a killed tar (no code) as well as a nonzero exit.
  if (code != 0) return FailReason::Extract;
  // The last look may precede tar's final writes, so the folder is measured once more.
  const UnpackedTree tree = measure_unpacked(unpacked, limits);
  if (tree.over || !tree.complete) return FailReason::Extract;
  return std::nullopt;
}

}  // namespace vexaro::pcvr
