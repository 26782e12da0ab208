#pragma once

// A writer of the paired-phone file for HostPeers whose first write waits until the test lets it
// go, as a disk that takes its time would; later writes go straight through.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "vexa_remote_net/host_peers.h"
#include "vexa_remote_net/phones.h"

namespace vexa_remote_net::testing {

// Thread: any (internally locked).
class HeldWrite : public std::enable_shared_from_this<HeldWrite> {
 public:
  [[nodiscard]] static std::shared_ptr<HeldWrite> create() { return std::shared_ptr<HeldWrite>(new HeldWrite); }

  // For HostPeers::set_writer_for_tests; it keeps this alive.
  [[nodiscard]] HostPeers::Writer writer() {
    return [self = shared_from_this()](const phones::PeerStore& store) { return self->write(store); };
  }

  // Whether the first write came and waits, within `guard` (which only bounds a hang).
  [[nodiscard]] bool wait_held(std::chrono::milliseconds guard) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, guard, [&] { return held_; });
  }

  // Lets the held write, and any to come, go on. Again: nothing more.
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

  // Releases when it goes, so that no test leaves a write waiting, whatever way it ends.
  struct ReleaseOnExit {
    std::shared_ptr<HeldWrite> write;
    ~ReleaseOnExit() { write->release(); }
  };

 private:
  HeldWrite() = default;

  vexa::Status write(const phones::PeerStore& store) {
    {
      std::unique_lock lock(mutex_);
      if (!held_) {
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
      }
    }
    return phones::write_phones(store);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
};

}  // namespace vexa_remote_net::testing
