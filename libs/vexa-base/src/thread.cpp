/*
 * Names threads and lowers their priority. The full name is kept in a thread-local string while
 * the OS gets at most its first 15 bytes. spawn_named and WorkerHandle::spawn name each new thread
 * before running its body, and turn a thread that cannot start into an error result. WorkerHandle
 * stops its jthread when destroyed or assigned over: it requests a stop, then joins, or detaches
 * when it is that thread itself.
 */
#include "vexa/base/thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <system_error>

namespace vexa {
namespace {

thread_local std::string t_name;

void name_os_thread(std::string_view name) {
  // pthread names hold 16 bytes including the terminator, so 15 are kept; t_name still holds the
  // whole name.
  const std::string os_name(name.substr(0, 15));
  pthread_setname_np(pthread_self(), os_name.c_str());
}

}  // namespace

void set_current_thread_name(std::string_view name) {
  t_name = std::string(name);
  name_os_thread(name);
}

void lower_current_thread_priority() {
  // On Linux the nice value is per thread; below normal, as Windows's THREAD_PRIORITY_BELOW_NORMAL.
  constexpr int kBelowNormal = 10;
  // Adds 10 to the thread's current nice value, capped at 19, the highest nice value: a thread at
  // 12 goes to 19, not 22.
  const int nice = std::min(current_thread_nice() + kBelowNormal, 19);
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice);  // best effort
}

int current_thread_nice() {
  // getpriority may return -1 as a real value, so only errno, cleared first, tells a failure
  // apart; on failure the thread counts as 0.
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  return errno == 0 ? nice : 0;
}

std::string current_thread_name() {
  // A thread never named through set_current_thread_name falls back to its OS name, at most 15
  // bytes.
  if (!t_name.empty()) return t_name;
  char buffer[16] = {};
  pthread_getname_np(pthread_self(), buffer, sizeof buffer);
  return buffer;
}

Result<std::thread> spawn_named(std::string name, std::function<void()> body) {
  try {
    return std::thread([name = std::move(name), body = std::move(body)] {
      set_current_thread_name(name);
      body();
    });
  } catch (const std::system_error& error) {
    return fail("{}: {}", name, error.what());
  }
}

Result<WorkerHandle> WorkerHandle::spawn(std::string name,
                                         std::function<void(std::stop_token)> body) {
  WorkerHandle handle;
  handle.name_ = name;
  try {
    handle.thread_ = std::jthread([name = std::move(name), body = std::move(body)](
                                      std::stop_token stop) {
      set_current_thread_name(name);
      body(std::move(stop));
    });
  } catch (const std::system_error& error) {
    return fail("{}: {}", handle.name_, error.what());
  }
  return handle;
}

WorkerHandle& WorkerHandle::operator=(WorkerHandle&& other) noexcept {
  if (this != &other) {
    stop();
    name_ = std::move(other.name_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

WorkerHandle::~WorkerHandle() { stop(); }

void WorkerHandle::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  // std::jthread cannot join itself, so a worker dropping its own handle detaches after the stop
  // request instead.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

}  // namespace vexa
