/*
 * Tests for thread naming and priority, worker handles, log capture and the manual clock. Each
 * test spawns threads where it needs them, hands values back through promises or atomics, and
 * joins the threads before it checks anything.
 */
#include "vexa/base/thread.h"

#include <atomic>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "vexa/base/clock.h"
#include "vexa/base/log.h"

namespace vexa {
namespace {

// The name is 23 characters long. The test expects current_thread_name on the spawned thread to
// return all of it.
TEST(SpawnNamed, KeepsFullNameForLogs) {
  std::promise<std::string> seen;
  auto thread = spawn_named("vexa-monitor-1234567890", [&] { seen.set_value(current_thread_name()); });
  ASSERT_TRUE(thread.has_value());
  thread->join();
  EXPECT_EQ(seen.get_future().get(), "vexa-monitor-1234567890");
}

// A thread lowers its own priority and then spawns a child, while the test thread spawns a
// sibling. The child should inherit the lowered nice value, but the sibling and the test thread
// should keep the starting value.
TEST(ThreadPriority, LoweredThreadRunsBelowItsStarterAndPassesItOnAlone) {
  struct Seen {
    int lowered = 0, child = 0;
  };
  const int mine = current_thread_nice();
  std::promise<Seen> seen;
  auto thread = spawn_named("vexa-fondo", [&] {
    Seen s;
    lower_current_thread_priority();
    s.lowered = current_thread_nice();
    auto child = spawn_named("vexa-fondo-hijo", [&] { s.child = current_thread_nice(); });
    if (child) child->join();
    seen.set_value(s);
  });
  ASSERT_TRUE(thread.has_value());
  std::promise<int> other;
  auto sibling = spawn_named("vexa-otro", [&] { other.set_value(current_thread_nice()); });
  ASSERT_TRUE(sibling.has_value());
  thread->join();
  sibling->join();
  const Seen s = seen.get_future().get();
  // Below normal unless this process already runs at the lowest priority.
  if (mine < 19) {
    // A higher nice value means a lower priority, so lowering the priority must raise the value
    // above `mine`.
    EXPECT_GT(s.lowered, mine);
  }
  EXPECT_EQ(s.child, s.lowered);
  EXPECT_EQ(other.get_future().get(), mine);
  EXPECT_EQ(current_thread_nice(), mine);
}

// Without a stop, the worker would sleep for 30 s at a time. The stop token passed to sleep_for
// cuts that sleep short. `ended` is true right after the scope closes, which shows the handle's
// destructor requested the stop and joined before it returned.
TEST(WorkerHandle, DropStopsAndJoins) {
  std::atomic<bool> ended = false;
  {
    auto worker = WorkerHandle::spawn("vexa-test", [&](std::stop_token stop) {
      while (!stop.stop_requested()) SystemClock::get().sleep_for(std::chrono::seconds(30), stop);
      ended = true;
    });
    ASSERT_TRUE(worker.has_value());
    EXPECT_TRUE(worker->running());
  }
  EXPECT_TRUE(ended);
}

// The handle is moved into `holder` before `go` is set, so the worker replaces the only handle to
// its own thread. The test passes only if that drop returns within 10 s.
TEST(WorkerHandle, DroppedOnItsOwnThreadDoesNotJoinItself) {
  auto holder = std::make_shared<WorkerHandle>();
  std::promise<void> released;
  std::promise<void> go;
  auto go_future = go.get_future().share();
  auto worker = WorkerHandle::spawn("vexa-self", [holder, go_future, &released](std::stop_token) {
    go_future.wait();
    *holder = WorkerHandle();  // drops the handle of this very thread
    released.set_value();
  });
  ASSERT_TRUE(worker.has_value());
  *holder = std::move(*worker);
  go.set_value();
  EXPECT_EQ(released.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(LogCapture, SeesTextsOnlyWhileInstalled) {
  // This is logged before any sink exists, so the sink's single record can only be the warning
  // logged inside the scope.
  log::warn("vexa::t", "antes {}", 1);
  {
    log::CaptureSink sink(log::Level::Info);
    log::warn("vexa::t", "falló {}", "x");
    // Debug is below the sink's Info level, so it is not captured and the record count stays at 1.
    log::debug("vexa::t", "detalle");
    EXPECT_TRUE(sink.contains("vexa::t", "falló x"));
    EXPECT_EQ(sink.records().size(), 1u);
  }
  // Once the sink is destroyed, the test expects no level to be enabled, not even Error.
  EXPECT_FALSE(log::enabled(log::Level::Error));
}

TEST(ManualClock, SleepAdvancesVirtualTime) {
  ManualClock clock;
  const auto start = clock.now();
  // The 33 ms of sleep moves the virtual time and is also counted in slept(). The 1 s from advance
  // moves the time only, so the clock reads 33 + 1000 = 1033 ms while slept() stays at 33 ms.
  clock.sleep_for(std::chrono::milliseconds(33));
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(clock.now() - start, std::chrono::milliseconds(1033));
  EXPECT_EQ(clock.slept(), std::chrono::milliseconds(33));
}

}  // namespace
}  // namespace vexa
