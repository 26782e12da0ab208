#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "vexa/base/result.h"

namespace vexa {

// Starts a thread that carries `name` ("vexa-monitores", "vexa-captura-3"...). The full name is
// what current_thread_name() reports; the OS sees it cut to Linux's 15 characters.
[[nodiscard]] Result<std::thread> spawn_named(std::string name, std::function<void()> body);

// The name given to spawn_named, or the OS name for other threads.
[[nodiscard]] std::string current_thread_name();
void set_current_thread_name(std::string_view name);

// Puts the calling thread below normal scheduling priority, for work that can wait while
// latency-bound threads run when the cores are busy. Threads it starts afterwards inherit it.
void lower_current_thread_priority();
// The calling thread's nice value: higher is lower priority.
[[nodiscard]] int current_thread_nice();

// A running worker that stops when dropped: the destructor requests a stop and joins, except on
// the worker's own thread, where it detaches instead of joining itself.
// Thread: thread-compatible.
class WorkerHandle {
 public:
  WorkerHandle() = default;
  [[nodiscard]] static Result<WorkerHandle> spawn(std::string name,
                                                  std::function<void(std::stop_token)> body);
  WorkerHandle(WorkerHandle&&) noexcept = default;
  WorkerHandle& operator=(WorkerHandle&& other) noexcept;
  ~WorkerHandle();

  [[nodiscard]] bool running() const { return thread_.joinable(); }
  const std::string& name() const { return name_; }
  // Requests a stop and waits for the worker to end (see the destructor for its own thread).
  void stop();
  void request_stop() { thread_.request_stop(); }

 private:
  std::string name_;
  std::jthread thread_;
};

}  // namespace vexa
