#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "vexa/base/log.h"

namespace vexa_remote_net::host {

// Failed handshakes, told in the log one line per window instead of one line each: a flood of
// them would otherwise push the log's history out within minutes. The first after a quiet window
// is told at once; those that follow within the window are summed into one line at its end.
// Thread: the host's.
class FailureTally {
 public:
  static constexpr std::chrono::seconds kWindow{10};

  explicit FailureTally(asio::io_context& io) : timer_(io) {}

  void add(std::string_view error_text) {
    if (!window_open_) {
      vexa::log::info(kLogTarget, "conexión fallida: {}", error_text);
      if (!stopped_) {
        window_open_ = true;
        arm();
      }
      return;
    }
    ++count_;
    last_.assign(error_text);
  }

  // Tells what is counted and lets the timer go, so that the host's loop can end; later failures
  // are told one line each.
  void stop() {
    flush();
    stopped_ = true;
    window_open_ = false;
    timer_.cancel();
  }

 private:
  static constexpr std::string_view kLogTarget = "vexa_remote_net::host";

  void arm() {
    timer_.expires_after(kWindow);
    timer_.async_wait([this](const std::error_code& error) {
      if (error || stopped_) return;
      if (count_ == 0) {
        window_open_ = false;
        return;
      }
      flush();
      arm();
    });
  }

  void flush() {
    if (count_ == 0) return;
    vexa::log::info(kLogTarget, "conexión fallida: {} ({} en los últimos {} s)", last_, count_, kWindow.count());
    count_ = 0;
  }

  asio::steady_timer timer_;
  bool window_open_ = false;
  bool stopped_ = false;
  std::size_t count_ = 0;
  std::string last_;
};

}  // namespace vexa_remote_net::host
