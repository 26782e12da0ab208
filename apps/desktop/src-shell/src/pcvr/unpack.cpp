/*
 * Unpacks a streamer archive with tar.exe and checks what it left before the folder is used.
 * unpack_archive spawns tar and hands it to watch_child, whose keep_going callback walks the
 * folder again with measure_unpacked on every look, so extraction is killed once the bytes or
 * entries pass the machine's limits. A last full walk must then finish within bounds. The walk
 * collects symlinks without following them; links_stay_inside checks that each collected link
 * resolves inside its own tree, and unpacked_streamer_root refuses a root or dashboard that is
 * itself a link.
 */
#include "pcvr/unpack.h"

#include <string>
#include <vector>

#include "pcvr/install.h"

namespace vexaro::pcvr {
namespace {

namespace fs = std::filesystem;

// `place` lies in `tree` or is `tree` itself; both are compared as written.
bool lies_in(const fs::path& place, const fs::path& tree) {
  // lexically_relative gives an empty path when no relative path exists, and one starting with
  // ".." when `place` is outside: with tree /a/b, /a/b/c gives "c" (inside), /a/x gives "../x"
  // (outside), and /a/b gives "." (inside).
  const fs::path relative = place.lexically_relative(tree);
  return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

std::optional<int> watch_child(vexa::process::Child& child, vexa::Clock& clock,
                               std::stop_token stop, std::chrono::milliseconds period,
                               int failed_looks, const std::function<bool()>& keep_going) {
  int failed = 0;
  while (true) {
    // An empty outer value means the state could not be read; an empty inner value means the child
    // still runs.
    const auto look = child.try_wait();
    if (look && *look) return **look;
    // The counter resets on every good look, so only consecutive failures count: with failed_looks
    // 3, fail, fail, ok, fail leaves it at 1.
    failed = look ? 0 : failed + 1;
    // keep_going runs only while the child is alive; for an unpack each call is a full walk of the
    // folder.
    if (stop.stop_requested() || failed >= failed_looks || !keep_going()) {
      // Waiting after the kill reaps the child, and the empty result makes callers treat the run
      // as failed.
      child.kill();
      (void)child.wait();
      return std::nullopt;
    }
    (void)clock.sleep_for(period, stop);
  }
}

// Returns early with complete false on any error; an error opening the folder leaves the loop
// unrun.
UnpackedTree measure_unpacked(const fs::path& folder, const UnpackLimits& limits) {
  UnpackedTree tree;
  std::error_code ec;
  // Links are listed, never followed.
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    ++tree.entries;
    // symlink_status reads the entry itself, so a link's target is never sized or entered.
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return tree;
    // Links are only gathered here for links_stay_inside; they still count as entries.
    if (fs::is_symlink(status)) {
      tree.links.push_back(it->path());
    } else if (fs::is_regular_file(status)) {
      const std::uintmax_t size = it->file_size(ec);
      if (ec) return tree;
      tree.bytes += size;
    }
    // The bounds are checked after each entry, so with an entry limit of 100 the walk stops at the
    // 101st.
    if (tree.bytes > limits.bytes || tree.entries > limits.entries) {
      tree.over = true;
      return tree;
    }
  }
  // Only an iteration that ended without error counts as complete.
  tree.complete = !ec;
  return tree;
}

bool links_stay_inside(const std::vector<fs::path>& links, const fs::path& unpacked,
                       const fs::path& root) {
  std::error_code ec;
  // Both trees are resolved to real paths first, since weakly_canonical results are compared
  // against them; either failing rejects every link.
  const fs::path unpacked_real = fs::canonical(unpacked, ec);
  if (ec) return false;
  const fs::path root_real = fs::canonical(root, ec);
  if (ec) return false;
  for (const fs::path& link : links) {
    const fs::path target = fs::read_symlink(link, ec);
    // Any rooted target, such as "C:\x" or "\x", is rejected before it is followed.
    if (ec || target.has_root_path()) return false;
    // The system follows every link on the way, so ".." after a link leads where it would.
    const fs::path leads_to = fs::weakly_canonical(link.parent_path() / target, ec);
    // weakly_canonical resolves the existing prefix through links and leaves a missing tail
    // lexical.
    if (ec || leads_to.empty()) return false;
    // The link's own place picks its tree: with root unpacked/s, a link at unpacked/s/bin/x aimed
    // at ../../o resolves to unpacked/o and fails, since it left the root.
    const bool in_root = lies_in(link.lexically_normal(), root.lexically_normal());
    const fs::path& tree = in_root ? root_real : unpacked_real;
    if (!lies_in(leads_to, tree)) return false;
  }
  return true;
}

std::expected<UnpackedTree, FailReason> unpack_archive(Pcvr& pcvr, const fs::path& archive,
                                                       const fs::path& unpacked) {
  const UnpackLimits& limits = pcvr.machine().unpack;
  const std::vector<std::string> args{"-xf", archive.string(), "-C", unpacked.string()};
  auto started = pcvr.machine().programs->spawn("tar.exe", args, {});
  // A failed spawn is reported like a failed extraction.
  if (!started) return std::unexpected(FailReason::Extract);
  // Measured while tar.exe writes, so that an archive that never ends is cut off near the bound.
  const std::optional<int> code =
      watch_child(**started, *pcvr.machine().clock, pcvr.stop_token(), limits.look,
                  limits.failed_looks, [&] { return !measure_unpacked(unpacked, limits).over; });
  // Catches both a killed tar (no code) and a nonzero exit.
  if (code != 0) return std::unexpected(FailReason::Extract);
  // A final walk is needed because the last look may have come before tar's last writes.
  UnpackedTree tree = measure_unpacked(unpacked, limits);
  if (tree.over || !tree.complete) return std::unexpected(FailReason::Extract);
  // The tree, with its links, goes to the caller for the link checks.
  return tree;
}

std::optional<fs::path> unpacked_streamer_root(const fs::path& unpacked) {
  const std::optional<fs::path> root =
      has_dashboard(unpacked) ? std::optional(unpacked) : find_streamer_root(unpacked);
  if (!root) return std::nullopt;
  // A link here would put a folder or program from outside the archive in the streamer's place.
  std::error_code ec;
  const fs::file_status root_status = fs::symlink_status(*root, ec);
  // The root must be a real folder, not a link to one.
  if (ec || !fs::is_directory(root_status)) return std::nullopt;
  const fs::file_status dashboard_status = fs::symlink_status(*root / kDashboardExe, ec);
  // A missing dashboard passes here; only a linked one is refused.
  if (ec || fs::is_symlink(dashboard_status)) return std::nullopt;
  return root;
}

}  // namespace vexaro::pcvr
