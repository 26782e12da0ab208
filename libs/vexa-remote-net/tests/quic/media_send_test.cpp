// GCC 12 wrongly reports asio's coroutine frame allocation as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>

#include "host/display_stream.h"
#include "host/media_queue.h"
#include "quic_link.h"

namespace vexa_remote_net::testing {
namespace {

using host::MediaQueue;

// Where the media send task is when its display stream aborts (its capture could not start): still
// waiting for the phone to let it open a stream, or in the middle of a chunk, waiting for flow
// credit. The phone never grants either: it allows `streams` streams of the host's and a small
// window on each, and reads nothing.
struct AbortCase {
  const char* name;
  std::uint64_t streams;
  std::size_t queued;  // bytes of the chunk queued behind the first one; 0: none
};

class MediaSendAbortTest : public QuicLink, public ::testing::WithParamInterface<AbortCase> {};

TEST_P(MediaSendAbortTest, EndsTheTaskAtOnceAndGivesBackWhatWasLent) {
  const AbortCase& c = GetParam();
  auto options = phone_options();
  options.transport.max_streams_uni = c.streams;
  options.transport.stream_window = 0x4000;
  auto* phone = start_phone(std::move(options));
  ASSERT_NE(phone, nullptr);
  host_ = next_host_connection();
  ASSERT_NE(host_, nullptr);
  ASSERT_TRUE(run_until([&] {
    return phone->connection().state() == ConnectionState::Established &&
           host_->state() == ConnectionState::Established;
  }));
  Connection& phone_side = phone->connection();

  auto queue = std::make_shared<MediaQueue>(io_.get_executor());
  if (c.queued > 0) {
    ASSERT_TRUE(queue->put(pattern(c.queued, 2)));
  }
  bool ended = false;
  asio::co_spawn(io_, host::media_send_task(host_, pattern(64, 1), queue),
                 [&](const std::exception_ptr&) { ended = true; });
  std::optional<std::int64_t> stream;
  if (c.streams > 0) {
    // The phone has all the stream's window, and the task still holds most of the chunk.
    ASSERT_TRUE(run_until([&] {
      if (!stream) stream = phone_side.accept_uni_stream();
      return stream && phone_side.readable(*stream) >= 0x4000 && host_->unsent(*stream) > 0;
    }));
  } else {
    io_.poll();  // the task runs up to its wait for a stream
  }
  ASSERT_FALSE(ended);

  queue->abort();
  ASSERT_TRUE(run_until([&] { return ended; }));
  // The stream thread is never held by a task that has gone.
  EXPECT_FALSE(queue->put(pattern(64, 3)));
  if (stream) {
    // The stream is reset, so the phone reads its end and the host may open another in its place.
    read_to_end(phone_side, *stream);
    EXPECT_EQ(phone_side.read_state(*stream), StreamReadState::Reset);
    EXPECT_TRUE(run_until([&] { return host_->open_uni_stream().has_value(); }));
  }
}

INSTANTIATE_TEST_SUITE_P(
    States, MediaSendAbortTest,
    ::testing::Values(AbortCase{"WaitingForAStream", 0, 0},
                      AbortCase{"WaitingForFlowCreditInAChunk", 1, 0x300000}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace vexa_remote_net::testing
