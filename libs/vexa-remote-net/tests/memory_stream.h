#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "vexa_remote_net/recv_stream.h"
#include "vexa_remote_net/send_stream.h"

// In-memory byte streams for tests.
namespace vexa_remote_net::testing {

// Thread: thread-compatible.
// Delivers scripted bytes in pieces of at most `piece` bytes, then finishes the stream, or fails
// with `failure` when one is given. Records what the reader's buffer looked like.
class MemoryRecvStream final : public RecvStream {
 public:
  explicit MemoryRecvStream(std::vector<std::uint8_t> bytes, std::size_t piece = std::numeric_limits<std::size_t>::max(),
                            std::optional<std::string> failure = std::nullopt)
      : bytes_(std::move(bytes)), piece_(piece), failure_(std::move(failure)) {}

  asio::awaitable<vexa::Result<std::size_t>> read_some(std::vector<std::uint8_t>& out, std::size_t max) override {
    ++reads_;
    if (max == 0) zero_max_asked_ = true;
    if (pos_ == bytes_.size()) {
      if (failure_) co_return vexa::fail_text(*failure_);
      co_return 0;
    }
    const std::size_t n = std::min({max, piece_, bytes_.size() - pos_});
    out.insert(out.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(pos_),
               bytes_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    peak_capacity_ = std::max(peak_capacity_, out.capacity());
    co_return n;
  }

  // Bytes handed to the reader so far.
  [[nodiscard]] std::size_t consumed() const { return pos_; }
  // The largest capacity the reader's buffer had after an append.
  [[nodiscard]] std::size_t peak_capacity() const { return peak_capacity_; }
  [[nodiscard]] std::size_t reads() const { return reads_; }
  [[nodiscard]] bool zero_max_asked() const { return zero_max_asked_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t piece_;
  std::optional<std::string> failure_;
  std::size_t pos_ = 0;
  std::size_t peak_capacity_ = 0;
  std::size_t reads_ = 0;
  bool zero_max_asked_ = false;
};

// Thread: thread-compatible.
// Keeps what is written, one entry per write; fails every write with `failure` when one is given.
class MemorySendStream final : public SendStream {
 public:
  explicit MemorySendStream(std::optional<std::string> failure = std::nullopt) : failure_(std::move(failure)) {}

  asio::awaitable<vexa::Status> write_all(std::span<const std::uint8_t> bytes) override {
    if (failure_) co_return vexa::fail_text(*failure_);
    writes_.emplace_back(bytes.begin(), bytes.end());
    co_return vexa::Status{};
  }

  [[nodiscard]] const std::vector<std::vector<std::uint8_t>>& writes() const { return writes_; }

 private:
  std::optional<std::string> failure_;
  std::vector<std::vector<std::uint8_t>> writes_;
};

// Runs one coroutine to completion on a fresh io_context and returns its result.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context context;
  std::optional<T> result;
  asio::co_spawn(
      context, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(task)); },
      [](const std::exception_ptr& error) {
        if (error) std::rethrow_exception(error);
      });
  context.run();
  return std::move(*result);
}

}  // namespace vexa_remote_net::testing
