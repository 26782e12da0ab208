/*
 * Tracks, for each display, the stopped stream still ending and the open waiting for it. stopping
 * keeps the control alive, wait parks the newest open, ended matches a thread's report by
 * ownership, and take_wait then hands back the parked open.
 */
#include "host/stream_endings.h"

#include <utility>

namespace vexa_remote_net::host {

EndReport StreamEndings::started(std::uint32_t display, const std::shared_ptr<StreamControl>& control) const {
  return {display, control};
}

void StreamEndings::stopping(const EndReport& report, std::shared_ptr<StreamControl> control) {
  ending_.insert_or_assign(report.display, std::move(control));
}

void StreamEndings::wait(StreamParams params) {
  const std::uint32_t display = params.display;
  waiting_.insert_or_assign(display, std::move(params));
}

bool StreamEndings::ended(const EndReport& report) {
  const auto found = ending_.find(report.display);
  if (found == ending_.end()) return false;
  const auto& ending = found->second;
  // Only equivalent ownership matches, so a report from an older stream of the display leaves the
  // entry in place.
  if (ending.owner_before(report.control) || report.control.owner_before(ending)) return false;
  ending_.erase(found);
  return true;
}

std::optional<StreamParams> StreamEndings::take_wait(std::uint32_t display) {
  auto next = waiting_.find(display);
  if (next == waiting_.end()) return std::nullopt;
  StreamParams params = std::move(next->second);
  waiting_.erase(next);
  return params;
}

}  // namespace vexa_remote_net::host
