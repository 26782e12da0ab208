/*
 * Checks that a Reply settles once under racing threads and that App keeps one shared state per
 * type.
 */
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "webshell/fake_app.h"

namespace webshell {
namespace {

TEST(Reply, SettlesExactlyOnceAcrossThreads) {
  auto reply = std::make_shared<RecordingReply>();
  std::vector<std::jthread> racers;
  for (int i = 0; i < 8; ++i)
    racers.emplace_back([reply, i] {
      if (i % 2) reply->ok("null");
      else reply->error("\"x\"");
    });
  // Clearing the vector joins every jthread, so all racers have finished before the counts are
  // read.
  racers.clear();
  EXPECT_EQ(reply->deliveries(), 1);
  EXPECT_TRUE(reply->settled());
}

TEST(App, StatesAreFoundByType) {
  FakeApp app;
  struct Counter {
    int value = 4;
  };
  EXPECT_FALSE(app.has_state<Counter>());
  app.manage(std::make_shared<Counter>());
  EXPECT_EQ(app.state<Counter>().value, 4);
  EXPECT_DEATH(app.manage(std::make_shared<Counter>()), "estado registrado dos veces");
  struct Missing {};
  EXPECT_DEATH((void)app.state<Missing>(), "estado no registrado");
}

}  // namespace
}  // namespace webshell
