/*
 * Exercises MediaQueue with put called from plain threads and take awaited in coroutines on an
 * io_context run in small slices. Covers a full queue blocking the producer, close, cancel, abort
 * and a gone receiver.
 */
#include "host/media_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace vexa_remote_net::host {
namespace {

// One-byte chunk carrying n, so the order of takes can be read from front().
std::vector<std::uint8_t> chunk(std::uint8_t n) { return {n}; }

// Runs the io_context until `done`; the queue's wake-ups arrive as posts.
void run_until(asio::io_context& io, const std::function<bool()>& done) {
  for (int i = 0; i < 100000 && !done(); ++i) {
    // run_for leaves the context stopped once it runs out of work, so it must be restarted before
    // each slice; the count bounds a hang to about 100 s.
    io.restart();
    io.run_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(done());
}

TEST(MediaQueue, FullQueueBlocksTheProducerUntilOneIsTaken) {
  asio::io_context io;
  auto queue = std::make_shared<MediaQueue>(io.get_executor());
  for (std::uint8_t i = 0; i < MediaQueue::kCapacity; ++i) ASSERT_TRUE(queue->put(chunk(i)));
  std::atomic<bool> put_done = false;
  std::thread producer([&] {
    EXPECT_TRUE(queue->put(chunk(99)));
    put_done = true;
  });
  std::optional<std::vector<std::uint8_t>> taken;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { taken = co_await queue->take(); }, asio::detached);
  run_until(io, [&] { return taken.has_value(); });
  producer.join();
  EXPECT_TRUE(put_done);
  EXPECT_EQ(*taken, chunk(0));

  // Closed: the rest comes out in order, then the end.
  queue->close();
  // After chunk 0 was taken the queue holds 1 to kCapacity-1 plus 99, so the closed queue still
  // yields kCapacity chunks in put order, then an empty take ends the loop.
  std::vector<std::uint8_t> order;
  bool ended = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    while (auto next = co_await queue->take()) order.push_back(next->front());
    ended = true;
  }, asio::detached);
  run_until(io, [&] { return ended; });
  ASSERT_EQ(order.size(), MediaQueue::kCapacity);
  EXPECT_EQ(order.front(), 1);
  EXPECT_EQ(order.back(), 99);
}

TEST(MediaQueue, CancelFreesAProducerBlockedBehindAReceiverThatNeverTakes) {
  asio::io_context io;
  auto queue = std::make_shared<MediaQueue>(io.get_executor());
  for (std::uint8_t i = 0; i < MediaQueue::kCapacity; ++i) ASSERT_TRUE(queue->put(chunk(i)));
  std::atomic<int> result = -1;
  std::thread producer([&] { result = queue->put(chunk(16)) ? 1 : 0; });
  // The io_context is never run, so only cancel can wake the blocked producer; its put fails, as
  // does every later put.
  queue->cancel();
  producer.join();
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(queue->put(chunk(17)));
}

TEST(MediaQueue, GoneReceiverFailsThePutAndAbortEndsTheReceiver) {
  asio::io_context io;
  auto queue = std::make_shared<MediaQueue>(io.get_executor());
  ASSERT_TRUE(queue->put(chunk(1)));
  queue->abort();
  bool ended = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // Abort ends the receiver even with chunk 1 still queued.
    EXPECT_FALSE(co_await queue->take());
    ended = true;
  }, asio::detached);
  run_until(io, [&] { return ended; });
  queue->receiver_gone();
  EXPECT_FALSE(queue->put(chunk(2)));
}

}  // namespace
}  // namespace vexa_remote_net::host
