/*
 * A byte stream in memory whose reader waits until the writer has written or finished, so that two
 * coroutines on one io_context can talk through it. The pipe, its Reader and its Writer share one
 * State through shared_ptr, so ends handed out keep working after the MemoryPipe itself is gone. A
 * write appends to the queue and cancels the timer; a read parks on that timer until there are
 * bytes or the stream is finished.
 */
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/redirect_error.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "vexa_remote_net/recv_stream.h"
#include "vexa_remote_net/send_stream.h"

// An in-memory byte stream whose reader waits for the writer, so that two coroutines on one
// io_context can talk as host and phone. Thread: the io_context's.
namespace vexa_remote_net::testing {

class MemoryPipe {
 public:
  struct State {
    explicit State(asio::io_context& io) : wake(io) {}
    std::deque<std::uint8_t> bytes;
    bool finished = false;
    std::optional<std::string> write_failure;  // what every write gets
    // Serves only as a wakeup: readers wait on it with no expiry, and a cancel from a write or
    // from finish() ends the wait.
    asio::steady_timer wake;
  };

  explicit MemoryPipe(asio::io_context& io) : state_(std::make_shared<State>(io)) {}

  class Reader final : public RecvStream {
   public:
    explicit Reader(std::shared_ptr<MemoryPipe::State> state) : state_(std::move(state)) {}
    asio::awaitable<vexa::Result<std::size_t>> read_some(std::vector<std::uint8_t>& out, std::size_t max) override {
      // Checked again after each wake, since a cancel can come without new bytes; redirect_error
      // keeps the cancellation from throwing.
      while (state_->bytes.empty() && !state_->finished) {
        state_->wake.expires_at(asio::steady_timer::time_point::max());
        std::error_code cancelled;
        co_await state_->wake.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
      }
      std::size_t n = 0;
      // Returns up to `max` bytes; 0 only once the stream is finished and empty, which means its
      // end.
      while (n < max && !state_->bytes.empty()) {
        out.push_back(state_->bytes.front());
        state_->bytes.pop_front();
        ++n;
      }
      co_return n;
    }

   private:
    std::shared_ptr<MemoryPipe::State> state_;
  };

  class Writer final : public SendStream {
   public:
    explicit Writer(std::shared_ptr<MemoryPipe::State> state) : state_(std::move(state)) {}
    asio::awaitable<vexa::Status> write_all(std::span<const std::uint8_t> bytes) override {
      // A closed stream refuses writes before any set failure is looked at.
      if (state_->finished) co_return vexa::fail("flujo cerrado");
      if (state_->write_failure) co_return vexa::fail_text(*state_->write_failure);
      state_->bytes.insert(state_->bytes.end(), bytes.begin(), bytes.end());
      // A cancel with nobody waiting does nothing, and nothing is lost, because a reader checks
      // the queue before it waits.
      state_->wake.cancel();
      co_return vexa::Status{};
    }

   private:
    std::shared_ptr<MemoryPipe::State> state_;
  };

  [[nodiscard]] Reader reader() const { return Reader(state_); }
  [[nodiscard]] Writer writer() const { return Writer(state_); }
  // The writer's end: the reader sees the end of the stream after the bytes.
  void finish() {
    state_->finished = true;
    state_->wake.cancel();
  }
  // Only later writes fail; bytes already queued can still be read.
  void fail_writes(std::string text) { state_->write_failure = std::move(text); }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vexa_remote_net::testing
