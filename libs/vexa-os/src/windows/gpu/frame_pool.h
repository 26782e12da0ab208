#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "vexa_os/facade/d3d11.h"

namespace vexa_os::windows::gpu {

// The textures of one delivered frame, all of the capture's options size.
struct FrameSet {
  std::shared_ptr<facade::Texture> bgra;   // scaled desktop with the pointer drawn in
  std::shared_ptr<facade::Texture> nv12;   // the same picture for the encoder
  std::shared_ptr<facade::RenderTargetView> target_view;  // of bgra
};

// Thread: any (internally locked).
// Spare frame sets of one capture set-up, shared by the capture and its frames.
class FramePool {
 public:
  static constexpr std::size_t kMaxSpare = 4;
  // The last spare set, or none when there is none.
  [[nodiscard]] std::optional<FrameSet> take();
  // Keeps the set when fewer than four are spare; otherwise it is released.
  void give_back(FrameSet set);
  [[nodiscard]] std::size_t spare() const;

 private:
  mutable std::mutex mutex_;
  std::vector<FrameSet> spare_;
};

}  // namespace vexa_os::windows::gpu
