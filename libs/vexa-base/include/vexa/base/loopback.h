#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "vexa/base/result.h"

// TCP to a local program's server on 127.0.0.1, with bounded waits.
namespace vexa::loopback {

// Thread: thread-compatible. Closes the connection when dropped.
class Connection {
 public:
  // Connects to 127.0.0.1:`port`, waiting at most `timeout`.
  [[nodiscard]] static Result<Connection> open(std::uint16_t port,
                                               std::chrono::milliseconds timeout);
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&&) = delete;
  ~Connection();

  [[nodiscard]] Status send_all(std::string_view bytes);
  // Reads until what arrived holds "\r\n" or `limit` bytes, the peer closes, or `timeout` has
  // passed since the call; what arrived so far, which may be nothing.
  [[nodiscard]] std::string read_line(std::size_t limit, std::chrono::milliseconds timeout);

 private:
  explicit Connection(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace vexa::loopback
