#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

namespace vexa_remote_net::host {

// Runs `action` after `timeout` unless disarmed first. A wait that must not last for ever is
// bounded by an action that ends it (closing the connection ends every read and write on it), so
// no wait is ever cancelled halfway. Thread: the executor's.
class Deadline {
 public:
  Deadline(const asio::any_io_executor& executor, std::chrono::milliseconds timeout, std::function<void()> action)
      : timer_(std::make_shared<asio::steady_timer>(executor, timeout)) {
    timer_->async_wait([timer = timer_, action = std::move(action)](const std::error_code& error) {
      if (!error) action();
    });
  }
  ~Deadline() { disarm(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void disarm() { timer_->cancel(); }

 private:
  std::shared_ptr<asio::steady_timer> timer_;
};

}  // namespace vexa_remote_net::host
