/*
 * Tests the helpers behind a display stream: stream_size fits a phone's requested size to the
 * display, stream_fps clamps the frame rate, stream_codecs picks the codecs both sides can use,
 * and take_stream_stats_line turns a five-second window of counters into one log line.
 */
#include "host/display_stream.h"

#include <gtest/gtest.h>

#include <array>

namespace vexa_remote_net::host {
namespace {

namespace wire = vexa_remote::wire;

TEST(StreamSize, FitsTheRequestIntoTheDisplayEvenAndNeverLarger) {
  struct Case {
    std::uint32_t dw, dh;
    std::uint16_t w, h;
    StreamSize expected;
  };
  // In the table the result keeps the display's orientation and aspect and stays even: 2560x1440
  // asked for 1170x2532 gives height 1170 and width 1170*2560/1440 = 2080, and 683 wide on
  // 1366x768 drops to 682.
  for (const auto& c : std::to_array<Case>({{1920, 1080, 1280, 720, {1280, 720}},
                                           {1920, 1080, 720, 1280, {1280, 720}},
                                           {1920, 1080, 3840, 2160, {1920, 1080}},
                                           {1920, 1080, 10, 10, {64, 36}},
                                           {1366, 768, 683, 384, {682, 384}},
                                           {2560, 1440, 1170, 2532, {2080, 1170}},
                                           {1080, 1920, 1280, 720, {720, 1280}},
                                           {1, 1, 64, 64, {2, 2}},
                                           {0, 0, 64, 64, {2, 2}}})) {
    EXPECT_EQ(stream_size(c.dw, c.dh, c.w, c.h), c.expected) << c.dw << "x" << c.dh << " " << c.w << "x" << c.h;
  }
}

TEST(StreamFps, KeepsTheRateWithinOneTo120) {
  EXPECT_EQ(stream_fps(0), 1);
  EXPECT_EQ(stream_fps(60), 60);
  EXPECT_EQ(stream_fps(200), 120);
}

TEST(StreamCodecs, KeepsThePhonesOrderOfWhatTheHostEncodesAndTilesLast) {
  using C = wire::Codec;
  using O = vexa_os::Codec;
  struct Case {
    std::vector<C> phone;
    std::vector<O> hardware;
    std::vector<C> expected;
  };
  // Hevc comes first in the first case even though the hardware lists H264 first, Tiles moves to
  // the end in the second, and Tiles only appears when the phone offers it.
  for (const auto& c : std::vector<Case>{{{C::Hevc, C::H264, C::Tiles}, {O::H264, O::Hevc}, {C::Hevc, C::H264, C::Tiles}},
                                         {{C::Tiles, C::H264}, {O::H264}, {C::H264, C::Tiles}},
                                         {{C::Av1}, {O::H264, O::Hevc}, {}},
                                         {{C::Tiles}, {O::H264}, {C::Tiles}},
                                         {{C::H264, C::Hevc}, {}, {}}}) {
    EXPECT_EQ(stream_codecs(c.phone, c.hardware), c.expected);
  }
}

}  // namespace
}  // namespace vexa_remote_net::host

namespace vexa_remote_net::host {
namespace {

TEST(StreamStatsLine, ComesOncePerFiveSecondsWithAFrameAndNamesTheLastError) {
  StreamStats stats;
  EXPECT_FALSE(take_stream_stats_line(stats, 2, 1000000));  // starts the window
  EXPECT_FALSE(take_stream_stats_line(stats, 2, 9000000));  // no frame yet: never
  stats.frames = 4;
  stats.bitrate = 2500000;
  stats.total_wait = 8000;
  stats.max_wait = 3500;
  stats.total_compress = 20000;
  stats.max_compress = 9000;
  stats.held_by_window = 1;
  stats.sharp_batches = 2;
  // Averages are totals divided by frames: wait 8000/4 = 2000 us shows as 2.0 ms, and compress
  // 20000/4 = 5000 us shows as 5.0 ms.
  EXPECT_EQ(take_stream_stats_line(stats, 2, 9000000),
            "monitor 2: 2.5 Mb/s · 4 cuadros · espera 2.0 ms (máx 3.5) · comprime 5.0 ms (máx 9.0) · frenados por "
            "la ventana 1, por el ritmo 0 · tandas nítidas 2 · no salieron 0");
  EXPECT_EQ(stats.window_start, 9000000U);
  EXPECT_EQ(stats.frames, 0U);
  stats.frames = 1;
  stats.not_sent = 3;
  stats.last_error = "sin cuadro";
  // The window restarted at 9000000, so 13999999 is one microsecond short of five seconds, and
  // 14000000 is the first time that qualifies.
  EXPECT_FALSE(take_stream_stats_line(stats, 2, 13999999));
  const auto line = take_stream_stats_line(stats, 2, 14000000);
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->ends_with("no salieron 3 (sin cuadro)")) << *line;
}

}  // namespace
}  // namespace vexa_remote_net::host
