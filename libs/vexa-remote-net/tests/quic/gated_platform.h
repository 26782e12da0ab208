/*
 * Lets a test hold the host inside a slow platform call. Gate is a one-way latch: each pass()
 * blocks until open(), and someone_waits() lets the test poll for a blocked caller. GatedPlatform
 * wraps each VirtualDisplays that the inner platform yields in a GatedDisplays that shares one
 * Gate by reference. The Gate must outlive the platform and every display object it handed out.
 */
#pragma once

// A HostPlatform over another one whose monitor additions wait at a gate that the test opens, so
// a test can hold the host in the middle of a slow platform call.

#include <condition_variable>
#include <memory>
#include <mutex>

#include "forwarding_platform.h"
#include "vexa_os/host_platform.h"

namespace vexa_remote_net::testing {

class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    // Notified after the lock is released, so woken waiters need not block on the mutex again.
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    // Never decremented, so someone_waits() stays true after a caller has gone through.
    ++waiting_;
    changed_.notify_all();
    // The predicate lets a caller go straight through once the gate is open, and it covers
    // spurious wakeups; the gate never closes again.
    changed_.wait(lock, [&] { return open_; });
  }
  [[nodiscard]] bool someone_waits() {
    std::lock_guard lock(mutex_);
    return waiting_ > 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int waiting_ = 0;
};

class GatedDisplays final : public ForwardingDisplays {
 public:
  GatedDisplays(std::unique_ptr<vexa_os::VirtualDisplays> inner, Gate& gate)
      : ForwardingDisplays(std::move(inner)), gate_(gate) {}
  vexa::Result<vexa_os::AddedMonitor> add_virtual_monitor(std::uint16_t width, std::uint16_t height,
                                                          std::uint8_t refresh, std::string_view name) override {
    gate_.pass();
    return ForwardingDisplays::add_virtual_monitor(width, height, refresh, name);
  }

 private:
  Gate& gate_;
};

class GatedPlatform final : public ForwardingPlatform {
 public:
  GatedPlatform(std::shared_ptr<vexa_os::HostPlatform> inner, Gate& gate)
      : ForwardingPlatform(std::move(inner)), gate_(gate) {}
  std::unique_ptr<vexa_os::VirtualDisplays> virtual_displays() override {
    auto inner = ForwardingPlatform::virtual_displays();
    // When the inner platform has no virtual displays, none are returned and nothing waits at the
    // gate.
    if (!inner) return nullptr;
    return std::make_unique<GatedDisplays>(std::move(inner), gate_);
  }

 private:
  Gate& gate_;
};

}  // namespace vexa_remote_net::testing
