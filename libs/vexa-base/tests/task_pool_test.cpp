#include "vexa/base/task_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vexa/base/thread.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;

// Parts that each wait until `width` of them run at the same time, so a job only finishes when
// the pool really runs that many side by side. Gives up after a while instead of hanging.
struct Together {
  explicit Together(std::size_t w) : width(w) {}
  bool arrive() {
    std::unique_lock lock(mutex);
    ++inside;
    all.notify_all();
    return all.wait_for(lock, 20s, [&] { return inside >= width; });
  }
  std::size_t width;
  std::mutex mutex;
  std::condition_variable all;
  std::size_t inside = 0;
};

TEST(TaskPool, RunsEachPartOnceSideBySideOnItsNamedThreadsAndTheCaller) {
  TaskPool pool("vexa-pool-test", 3);
  ASSERT_EQ(pool.helpers(), 3u);
  for (int job = 0; job < 20; ++job) {
    Together together(4);
    std::mutex mutex;
    std::vector<int> calls(9, 0);
    std::set<std::string> names;
    std::atomic<bool> met = true;
    pool.run(calls.size(), [&](std::size_t i) {
      if (i < 4 && !together.arrive()) met = false;
      std::lock_guard lock(mutex);
      ++calls[i];
      names.insert(current_thread_name());
    });
    EXPECT_TRUE(met) << job;
    EXPECT_EQ(calls, std::vector<int>(9, 1)) << job;
    EXPECT_EQ(names.count("vexa-pool-test"), 1u) << job;
    EXPECT_EQ(names.size(), 2u) << job;  // the helpers' name and the caller's
  }
}

TEST(TaskPool, WithoutHelpersTheCallerDoesEveryPartInOrder) {
  TaskPool pool("vexa-pool-test", 0);
  std::vector<std::size_t> order;
  pool.run(5, [&](std::size_t i) { order.push_back(i); });
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  pool.run(0, [&](std::size_t) { ADD_FAILURE(); });
}

// Counts, as it goes, each helper thread that has ended: a thread's thread-local objects are
// destroyed on the thread itself before it ends, so a join cannot return before this has run.
// (The thread's entry in /proc may outlive the join for a moment, so that cannot tell.) Ending
// takes a little while, so that a pool that let its threads go without joining them is caught.
std::atomic<int> g_ended{0};
struct EndOfThread {
  ~EndOfThread() {
    std::this_thread::sleep_for(20ms);
    ++g_ended;
  }
};
thread_local EndOfThread t_end_of_thread;

TEST(TaskPool, DestructionEndsItsThreads) {
  g_ended = 0;
  std::atomic<int> helpers_seen = 0;
  {
    TaskPool pool("vexa-pool-end", 2);
    Together together(3);
    pool.run(3, [&](std::size_t) {
      if (current_thread_name() == "vexa-pool-end") {
        (void)&t_end_of_thread;  // made on this helper, ended with it
        ++helpers_seen;
      }
      (void)together.arrive();
    });
    EXPECT_EQ(helpers_seen, 2);
    EXPECT_EQ(g_ended, 0);
  }
  // Joined: both helpers have ended by the time the destructor returns.
  EXPECT_EQ(g_ended, 2);
}

}  // namespace
}  // namespace vexa
