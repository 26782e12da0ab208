#pragma once

#include <chrono>

#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace vexa_remote_net::host {

// One waiter's wake-up: notify() before or during a wait ends that wait, and is never lost.
// Thread: the io_context's.
class Wake {
 public:
  explicit Wake(const asio::any_io_executor& executor)
      : timer_(executor, asio::steady_timer::time_point::max()) {}

  void notify() {
    pending_ = true;
    timer_.cancel();
  }

  // Completes on a notify or at `deadline`; true when notified.
  asio::awaitable<bool> wait_until(asio::steady_timer::time_point deadline) {
    if (!pending_ && asio::steady_timer::clock_type::now() < deadline) {
      timer_.expires_at(deadline);
      std::error_code ignored;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    const bool notified = pending_;
    pending_ = false;
    co_return notified;
  }

  asio::awaitable<void> wait() { co_await wait_until(asio::steady_timer::time_point::max()); }

 private:
  asio::steady_timer timer_;
  bool pending_ = false;
};

}  // namespace vexa_remote_net::host
