/*
 * Splits a numbered job across the calling thread and helper threads. run publishes the part and
 * count under the mutex and bumps job_; then the caller and the woken helpers claim indices from
 * next_ in work until none remain. The caller waits on done_ until finished_ reaches count_, and
 * each helper records the last job it joined, so one job wakes it once.
 */
#include "vexa/base/task_pool.h"

#include <sched.h>

#include "vexa/base/thread.h"

namespace vexa {

TaskPool::TaskPool(const std::string& name, std::size_t helpers) {
  for (std::size_t i = 0; i < helpers; ++i) {
    auto thread = spawn_named(name, [this] { helper(); });
    // A helper that cannot start ends the loop, so the pool may hold fewer threads than asked, or
    // none; run then does every part on the caller.
    if (!thread) break;
    threads_.push_back(std::move(*thread));
  }
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void TaskPool::run(std::size_t count, const std::function<void(std::size_t)>& part) {
  if (count == 0) return;
  std::unique_lock lock(mutex_);
  part_ = &part;
  count_ = count;
  next_ = 0;
  finished_ = 0;
  ++job_;
  if (!threads_.empty() && count > 1) wake_.notify_all();
  work(lock);
  done_.wait(lock, [&] { return finished_ == count_; });
  part_ = nullptr;
}

bool TaskPool::work(std::unique_lock<std::mutex>& lock) {
  bool last = false;
  while (part_ != nullptr && next_ < count_) {
    const std::size_t i = next_++;
    const auto* part = part_;
    lock.unlock();
    (*part)(i);
    lock.lock();
    // Only the thread that finishes the final part sees last as true, and in a helper that is what
    // wakes the waiting caller.
    last = ++finished_ == count_;
  }
  return last;
}

void TaskPool::helper() {
  std::uint64_t seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return ending_ || (job_ != seen && part_ != nullptr); });
    if (ending_) return;
    seen = job_;
    if (work(lock)) done_.notify_one();
  }
}

std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<std::size_t>(count) : 1;
}

}  // namespace vexa
