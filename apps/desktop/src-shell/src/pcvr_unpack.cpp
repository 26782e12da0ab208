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
    failed = look ? 0 : failed + 1;
    if (stop.stop_requested() || failed >= failed_looks || !keep_going()) {
      child.kill();
      (void)child.wait();
      return std::nullopt;
    }
    (void)clock.sleep_for(period, stop);
  }
}

std::optional<FailReason> unpack_archive(Pcvr& pcvr, const fs::path& archive,
                                         const fs::path& unpacked) {
  const UnpackLimits& limits = pcvr.machine().unpack;
  const std::vector<std::string> args{"-xf", archive.string(), "-C", unpacked.string()};
  auto started = pcvr.machine().programs->spawn("tar.exe", args, {});
  if (!started) return FailReason::Extract;
  const std::optional<int> code =
      watch_child(**started, *pcvr.machine().clock, pcvr.stop_token(), limits.look,
                  limits.failed_looks, [] { return true; });
  if (code != 0) return FailReason::Extract;
  return std::nullopt;
}

}  // namespace vexaro::pcvr
