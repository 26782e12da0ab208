#include "host/stream_endings.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <cstddef>
#include <new>

#include "host/media_queue.h"

namespace vexa_remote_net::host {
namespace {

constexpr std::uint32_t kDisplay = 7;

// A display's stream ended by itself, and before its thread's end report was handled two opens of
// the display came in one turn: the first let go of the ended stream's control and started a new
// stream, whose control the allocator may place where the old one was (here it always is); the
// second stopped that new stream, whose capture is still running, and waits for its end. The old
// stream's report must not pass for the new stream's end: the waiting open would start a second
// capture of the display while the new one's still runs.
TEST(StreamEndings, AStaleEndReportNeverMatchesANewerStreamAtTheSameAddress) {
  asio::io_context io;
  const auto queue = std::make_shared<MediaQueue>(io.get_executor());
  alignas(StreamControl) std::byte place[sizeof(StreamControl)];
  const auto destroy = [](StreamControl* control) { control->~StreamControl(); };
  StreamEndings endings;

  std::shared_ptr<StreamControl> old_stream(new (place) StreamControl(queue), destroy);
  const EndReport old_report = endings.started(kDisplay, old_stream);
  old_stream->ended = true;
  old_stream.reset();  // the first open: the ended stream needs no wait

  std::shared_ptr<StreamControl> new_stream(new (place) StreamControl(queue), destroy);
  ASSERT_EQ(static_cast<void*>(new_stream.get()), static_cast<void*>(place));
  const EndReport new_report = endings.started(kDisplay, new_stream);
  endings.stopping(new_report, new_stream);  // the second open: the new stream still captures
  endings.wait(StreamParams{kDisplay, 640, 360, 30, {}});

  EXPECT_FALSE(endings.ended(old_report));
  EXPECT_TRUE(endings.ending(kDisplay));
  EXPECT_FALSE(endings.empty());

  // The new stream's own report lets the waiting open start.
  new_stream.reset();  // as its thread does, before the report
  EXPECT_TRUE(endings.ended(new_report));
  EXPECT_FALSE(endings.ending(kDisplay));
  const auto next = endings.take_wait(kDisplay);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->width, 640);
  EXPECT_FALSE(endings.take_wait(kDisplay));
}

}  // namespace
}  // namespace vexa_remote_net::host
