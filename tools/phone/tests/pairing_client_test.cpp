// GCC 12 wrongly reports asio's coroutine frame allocation as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "vexa_phone/pairing_client.h"

#include <unistd.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace vexa_phone {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    close_write();
    ::close(fds[0]);
  }
  void write(const std::string& text) { EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size())); }
  void close_write() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
  int fds[2] = {-1, -1};
};

// Asks `codes` for `count` codes in a row.
std::vector<std::optional<std::string>> ask(asio::io_context& io, const CodeSource& codes, int count) {
  std::vector<std::optional<std::string>> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < count; ++i) got.push_back(co_await codes());
  }, asio::detached);
  io.run_for(10s);  // only guards a hang
  return got;
}

TEST(TypedCodeTest, ReadsOneLinePerCodeWithoutBlanks) {
  Pipe input;
  // A line with no end in sight is held only so far, then taken in pieces.
  input.write("123 456\r\n 0 9 9 9 9 9\n" + std::string(5000, '8') + "\n7 7 7");
  input.close_write();
  std::ostringstream prompt;
  asio::io_context io;
  const auto got = ask(io, typed_code(input.fds[0], prompt), 6);
  const std::vector<std::optional<std::string>> expected{
      "123456", "099999", std::string(4096, '8'), std::string(904, '8'), "777", std::nullopt};
  EXPECT_EQ(got, expected);
  std::string prompts;
  for (int i = 0; i < 6; ++i) prompts += "Code the PC shows: ";
  EXPECT_EQ(prompt.str(), prompts);
}

// While the person types, the thread goes on with the connection's work.
TEST(TypedCodeTest, WaitingForTheCodeLeavesTheThreadFree) {
  Pipe input;
  std::ostringstream prompt;
  asio::io_context io;
  int ticks_before_code = 0;
  std::optional<std::string> code;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    for (int i = 0; !code; ++i) {
      if (i == 3) input.write("12");  // half typed: not a code yet
      if (i == 6) input.write("3 456\n");
      tick.expires_after(20ms);
      co_await tick.async_wait(asio::use_awaitable);
      if (!code) ++ticks_before_code;
    }
  }, asio::detached);
  const CodeSource codes = typed_code(input.fds[0], prompt);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { code = co_await codes(); }, asio::detached);
  io.run_for(10s);  // only guards a hang
  EXPECT_EQ(code, "123456");
  EXPECT_GE(ticks_before_code, 6);
}

}  // namespace
}  // namespace vexa_phone
