#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexa {

// A few named threads that share out the parts of one job with the thread that runs it, for work
// that parts can do side by side (the PNG tiles of one batch). The pool belongs to one thread,
// which calls run(); its threads are joined by the destructor, never left detached.
// Thread: run() from one thread at a time; construct and destroy on that thread.
class TaskPool {
 public:
  // `helpers` threads named `name` (none when 0 or when a thread cannot be started: run() then
  // does every part itself).
  TaskPool(const std::string& name, std::size_t helpers);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Calls part(i) once for each i in [0, count), on the helpers and on the calling thread, and
  // returns when every call has returned. `part` must not throw.
  void run(std::size_t count, const std::function<void(std::size_t)>& part);

  [[nodiscard]] std::size_t helpers() const { return threads_.size(); }

 private:
  void helper();
  // Takes parts of the current job until none is left; true when this thread finished the last.
  bool work(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable wake_;  // helpers: a job came or the pool ends
  std::condition_variable done_;  // run(): the last part returned
  const std::function<void(std::size_t)>* part_ = nullptr;
  std::size_t count_ = 0;
  std::size_t next_ = 0;      // next part to hand out
  std::size_t finished_ = 0;  // parts that returned
  std::uint64_t job_ = 0;     // counts jobs, so that a helper joins each one once
  bool ending_ = false;
  std::vector<std::thread> threads_;
};

// The cores this process may run on (its affinity), at least 1.
[[nodiscard]] std::size_t usable_cores();

}  // namespace vexa
