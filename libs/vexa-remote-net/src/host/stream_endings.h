#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "host/display_stream.h"

namespace vexa_remote_net::host {

// What a stream thread's end report names: its display and its stream. The stream is named by its
// control's ownership, not its address: while the report lives, no newer stream's control can
// share that ownership, even when it takes the old one's address.
struct EndReport {
  std::uint32_t display = 0;
  std::weak_ptr<const StreamControl> control;
};

// The stopped display streams of a session whose threads have not ended yet, at most one a
// display, and the open that waits for each, so that two captures of one display never run at
// once. Thread: the host's.
class StreamEndings {
 public:
  // A new stream: what its thread's end report gives back.
  [[nodiscard]] EndReport started(std::uint32_t display, const std::shared_ptr<StreamControl>& control) const;
  // The stream was stopped and its thread has not ended yet; its control is kept until then.
  void stopping(const EndReport& report, std::shared_ptr<StreamControl> control);
  [[nodiscard]] bool ending(std::uint32_t display) const { return ending_.contains(display); }
  [[nodiscard]] bool empty() const { return ending_.empty(); }
  // `params` waits for the end of its display's ending stream; a later open replaces it.
  void wait(StreamParams params);
  void drop_wait(std::uint32_t display) { waiting_.erase(display); }
  void drop_waits() { waiting_.clear(); }
  // A stream thread has ended: true when it was its display's ending stream, which is then
  // forgotten.
  [[nodiscard]] bool ended(const EndReport& report);
  // The open that waited for the display, to start now.
  [[nodiscard]] std::optional<StreamParams> take_wait(std::uint32_t display);

 private:
  std::map<std::uint32_t, std::shared_ptr<StreamControl>> ending_;
  std::map<std::uint32_t, StreamParams> waiting_;
};

}  // namespace vexa_remote_net::host
