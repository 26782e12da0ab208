#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "vexa/base/result.h"

namespace vexa_remote_net::host {

// A thread for calls that may take seconds (adding a monitor, changing a mode, typing a long text,
// joining a thread that may still be busy), so that the host's thread goes on serving every phone
// meanwhile. Calls run one at a time, in order.
// Thread: run() from the host's thread, post() from any; the calls run on the thread `name`.
class PlatformWorker {
 public:
  [[nodiscard]] static vexa::Result<std::unique_ptr<PlatformWorker>> start(std::string name);
  // Lets queued calls finish, then joins.
  ~PlatformWorker();
  PlatformWorker(const PlatformWorker&) = delete;
  PlatformWorker& operator=(const PlatformWorker&) = delete;

  // Runs `call` on the worker and resumes the caller on its own executor with the result. Takes a
  // named callable: GCC 12 may destroy a temporary argument of an awaited coroutine twice.
  template <class Call>
  asio::awaitable<std::invoke_result_t<Call&>> run(Call& call) {
    using R = std::invoke_result_t<Call&>;
    if constexpr (std::is_void_v<R>) {
      co_await asio::co_spawn(io_, [&call]() -> asio::awaitable<void> {
        call();
        co_return;
      }, asio::use_awaitable);
    } else {
      std::optional<R> result;
      co_await asio::co_spawn(io_, [&call, &result]() -> asio::awaitable<void> {
        result.emplace(call());
        co_return;
      }, asio::use_awaitable);
      co_return std::move(*result);
    }
  }

  // Runs `call` on the worker without waiting for it.
  template <class Call>
  void post(Call call) {
    asio::post(io_, std::move(call));
  }

 private:
  PlatformWorker() = default;

  asio::io_context io_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
};

}  // namespace vexa_remote_net::host
