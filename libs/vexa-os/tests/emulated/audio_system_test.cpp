#include "vexa_os/emulated/audio_system.h"

#include <chrono>

#include <gtest/gtest.h>

#include "emulated_pc.h"

namespace vexa_os::emulated {
namespace {

// A capture asks for the default output every second for as long as it runs: every query is
// counted, and only the newest times are held.
TEST(AudioSystem, CountsEveryDefaultQueryButHoldsOnlyTheNewestTimes) {
  testing::EmulatedPc pc;
  AudioSystem& audio = pc.machine.audio();
  const vexa::Instant start = pc.clock.now();
  const std::size_t queries = AudioSystem::kKeptTimes + 100;
  for (std::size_t i = 0; i < queries; ++i) {
    ASSERT_TRUE(audio.default_endpoint());
    pc.clock.advance(std::chrono::seconds(1));
  }

  EXPECT_EQ(audio.default_queries(), queries);
  const auto times = audio.wait_default_queries(queries);
  ASSERT_EQ(times.size(), AudioSystem::kKeptTimes);
  EXPECT_EQ(times.front() - start, std::chrono::seconds(100));
  EXPECT_EQ(times.back() - start, std::chrono::seconds(queries - 1));
}

}  // namespace
}  // namespace vexa_os::emulated
