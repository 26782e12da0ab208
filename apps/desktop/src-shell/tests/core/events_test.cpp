/*
 * Checks the shell's event names against its naming rule, the pairing state's compact JSON form,
 * and settings emitted from several threads at once. The thread test never runs the event loop, so
 * the emits can neither wait on it nor post work to it.
 */
#include "core/events.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "settings/settings.h"
#include "webshell/fake_app.h"

namespace vexaro::events {
namespace {

// Each named event passes the rule; a space, a non-ASCII letter or an empty name fails it.
TEST(EventNames, AllPassTheShellsRule) {
  for (auto name : {kMonitors, kSettings, kRemote, kMocap, kPcvr, kUpdate, kTracking, kPose})
    EXPECT_TRUE(valid_event_name(name)) << name;
  EXPECT_FALSE(valid_event_name("vexa://a b"));
  EXPECT_FALSE(valid_event_name("vexa://ñ"));
  EXPECT_FALSE(valid_event_name(""));
}

// Keys always appear in the same order, and empty optionals are written as null rather than left
// out.
TEST(PairingState, CompactInKeyOrder) {
  EXPECT_EQ(serialize_pairing_state(PairingState{}),
            R"({"on":false,"asking":null,"code":null,"connected":[],"error":null})");
  // Fields in order: on, asking, code, connected, error. Quotes come out escaped, and the
  // non-ASCII letter is written as it is.
  PairingState s{true, "Pixel \"8\"", "123 456", {"a", "b"}, "falló"};
  EXPECT_EQ(serialize_pairing_state(s),
            R"({"on":true,"asking":"Pixel \"8\"","code":"123 456","connected":["a","b"],)"
            R"("error":"falló"})");
}

// Senders on worker threads never wait for the event loop, which here does not run at all, and
// each thread's events keep their order.
TEST(EmitSettings, FromManyThreadsInPerThreadOrder) {
  webshell::FakeApp app;
  app.manage(std::make_shared<settings::Store>(settings::Settings{}, std::nullopt));
  // 4 threads times 200 emits gives 800 events.
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  {
    // The jthreads join when this block ends, so every event is recorded before it is read.
    std::vector<std::jthread> senders;
    for (int t = 0; t < kThreads; ++t)
      senders.emplace_back([&app, t] {
        for (int i = 0; i < kEach; ++i) {
          settings::Settings s;
          // Each record carries its thread and index, so per-thread order can be checked after the
          // payload is parsed back.
          s.pcvr_granted = {std::to_string(t), std::to_string(i)};
          ASSERT_TRUE(settings::emit_settings(app, s).has_value());
        }
      });
  }
  const auto sent = app.events_named(kSettings);
  ASSERT_EQ(sent.size(), size_t{kThreads * kEach});
  // The next index expected from each thread; any event out of order within a thread fails the
  // check.
  std::vector<int> next(kThreads, 0);
  for (const auto& event : sent) {
    // Settings events are broadcast, with no target window.
    EXPECT_FALSE(event.target.has_value());
    const auto parsed = settings::parse_settings(event.payload);
    ASSERT_TRUE(parsed.has_value());
    const int t = std::stoi(parsed->pcvr_granted[0]);
    EXPECT_EQ(std::stoi(parsed->pcvr_granted[1]), next[t]++);
  }
  // Nothing was posted to the event loop to run.
  EXPECT_EQ(app.run_posted(), 0u);
}

}  // namespace
}  // namespace vexaro::events
