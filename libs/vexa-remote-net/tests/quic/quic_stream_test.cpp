#include "vexa_remote_net/quic_stream.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "quic_link.h"
#include "vexa_remote_net/framed.h"

namespace vexa_remote_net {
namespace {

using testing::pattern;

Bytes frame_of(const Bytes& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  Bytes frame(4 + body.size());
  for (std::size_t i = 0; i < 4; ++i) frame[i] = static_cast<std::uint8_t>(n >> (8 * i));
  std::copy(body.begin(), body.end(), frame.begin() + 4);
  return frame;
}

// Coroutines are free functions: GCC 12 cannot compile some coroutine lambdas.
asio::awaitable<void> write_frames(QuicSendStream& out, const std::vector<Bytes>& bodies,
                                   bool& written) {
  for (const Bytes& body : bodies) {
    const Bytes frame = frame_of(body);
    auto status = co_await framed::write_frame(out, frame);
    if (!status) co_return;
  }
  if (!out.finish()) co_return;
  const bool acknowledged = co_await out.acknowledged();
  written = acknowledged;
}

asio::awaitable<void> read_frames(QuicRecvStream& in, std::vector<framed::FrameResult>& frames,
                                  bool& ended) {
  for (;;) {
    auto frame = co_await framed::read_frame(in);
    const bool last = !frame || !frame->has_value();
    frames.push_back(std::move(frame));
    if (last) break;
  }
  ended = true;
}

// Reads until the end or a failure and keeps what ended the reading.
asio::awaitable<void> read_until_end(QuicRecvStream& in,
                                     std::optional<vexa::Result<std::size_t>>& result) {
  std::vector<std::uint8_t> sink;
  for (;;) {
    auto got = co_await in.read_some(sink, 64);
    if (!got || *got == 0) {
      result = got;
      co_return;
    }
  }
}

using QuicStreamTest = testing::QuicLink;

TEST_F(QuicStreamTest, FramesCrossAStreamUnderFlowControlAndEndCleanly) {
  auto* phone = connect_pair();
  ASSERT_NE(phone, nullptr);
  auto id = phone->connection().open_bidi_stream();
  ASSERT_TRUE(id);
  // Larger than the host's stream window: the writer must wait for the reader.
  const std::vector<Bytes> bodies = {pattern(10, 1), {}, pattern(12 * 1024 * 1024, 2), pattern(3, 3)};

  bool written = false;
  QuicSendStream out(phone->shared_connection(), *id);
  asio::co_spawn(io_, write_frames(out, bodies, written), asio::detached);

  std::optional<std::int64_t> accepted;
  ASSERT_TRUE(run_until([&] { return (accepted = host_->accept_bidi_stream()).has_value(); }));
  std::vector<framed::FrameResult> frames;
  bool ended = false;
  QuicRecvStream in(host_, *accepted);
  asio::co_spawn(io_, read_frames(in, frames, ended), asio::detached);

  ASSERT_TRUE(run_until([&] { return ended && written; }));
  ASSERT_EQ(frames.size(), bodies.size() + 1);
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    ASSERT_TRUE(frames[i] && frames[i]->has_value()) << i;
    EXPECT_EQ(**frames[i], bodies[i]) << i;
  }
  ASSERT_TRUE(frames.back());
  EXPECT_FALSE(frames.back()->has_value()) << "a clean end between frames";
}

TEST_F(QuicStreamTest, ResetAndLostConnectionAreReadFailures) {
  auto* phone = connect_pair();
  ASSERT_NE(phone, nullptr);
  auto id = phone->connection().open_uni_stream();
  ASSERT_TRUE(id);
  const std::uint8_t some[] = {1, 2};
  ASSERT_TRUE(phone->connection().write(*id, some));
  std::optional<std::int64_t> accepted;
  ASSERT_TRUE(run_until([&] { return (accepted = host_->accept_uni_stream()).has_value(); }));
  ASSERT_TRUE(run_until([&] { return host_->readable(*accepted) == 2; }));
  phone->connection().reset_stream(*id, 7);

  std::optional<vexa::Result<std::size_t>> result;
  QuicRecvStream in(host_, *accepted);
  // Everything before the reset may or may not be read first; then the failure.
  asio::co_spawn(io_, read_until_end(in, result), asio::detached);
  ASSERT_TRUE(run_until([&] { return result.has_value(); }));
  ASSERT_FALSE(*result);
  EXPECT_NE(result->error().find("código 7"), std::string::npos) << result->error();

  // A reader waiting on a stream of a connection that goes away is told so.
  auto second = phone->connection().open_bidi_stream();
  ASSERT_TRUE(second);
  ASSERT_TRUE(phone->connection().write(*second, some));
  std::optional<std::int64_t> waiting;
  ASSERT_TRUE(run_until([&] { return (waiting = host_->accept_bidi_stream()).has_value(); }));
  QuicRecvStream idle(host_, *waiting);
  std::optional<vexa::Result<std::size_t>> lost;
  asio::co_spawn(io_, read_until_end(idle, lost), asio::detached);
  phone->connection().close(0, "bye");
  ASSERT_TRUE(run_until([&] { return lost.has_value(); }));
  ASSERT_FALSE(*lost);
  EXPECT_NE(lost->error().find("bye"), std::string::npos) << lost->error();
}

// The host opens a stream of its own for every display stream a phone asks for, and a phone may
// ask again and again: each one the host is done with, however it ended, leaves nothing behind.
TEST_F(QuicStreamTest, AStreamOfTheHostsLeavesNothingOnceBothEndsAreDoneWithIt) {
  struct Ending {
    const char* name;
    bool reset;            // abandoned instead of finished
    bool let_go_at_once;   // the handle goes before the phone has acknowledged anything
  };
  for (const auto& ending : {Ending{"finished, let go once acknowledged", false, false},
                             Ending{"finished, let go at once", false, true},
                             Ending{"reset, let go at once", true, true}}) {
    SCOPED_TRACE(ending.name);
    auto* phone = connect_pair();
    ASSERT_NE(phone, nullptr);
    Connection& client = phone->connection();
    const Bytes chunk = pattern(3000, 9);
    const auto one_stream = [&] {
      vexa::Result<std::int64_t> id = vexa::fail("none yet");
      ASSERT_TRUE(run_until([&] { return (id = host_->open_uni_stream()).has_value(); }));
      std::optional<std::int64_t> accepted;
      {
        QuicSendStream out(host_, *id);
        ASSERT_TRUE(host_->write(*id, chunk));
        ASSERT_TRUE(run_until([&] { return (accepted = client.accept_uni_stream()).has_value(); }));
        if (ending.reset) {
          host_->reset_stream(*id, 0);
        } else {
          ASSERT_TRUE(out.finish());
        }
        if (!ending.let_go_at_once) {
          ASSERT_TRUE(run_until([&] { return host_->unacknowledged(*id) == 0; }));
        }
      }
      const Bytes read = read_to_end(client, *accepted);
      if (!ending.reset) {
        ASSERT_EQ(read, chunk);
      }
    };
    for (int i = 0; i < 20; ++i) ASSERT_NO_FATAL_FAILURE(one_stream());
    const std::size_t held = host_->held_bytes();
    for (int i = 0; i < 400; ++i) ASSERT_NO_FATAL_FAILURE(one_stream());
    // A few may wait for the phone's last acknowledgements; each kept stream would hold some
    // hundreds of bytes.
    EXPECT_TRUE(run_until([&] { return host_->held_bytes() < held + 16384; }))
        << held << " → " << host_->held_bytes() << " bytes";
    host_.reset();
  }
}

}  // namespace
}  // namespace vexa_remote_net
