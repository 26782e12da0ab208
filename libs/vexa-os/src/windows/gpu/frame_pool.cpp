/*
 * A mutex-guarded stack of spare frame sets. It is last in, first out, and capped at kMaxSpare, so
 * the pool holds at most four spare sets at once.
 */
#include "windows/gpu/frame_pool.h"

namespace vexa_os::windows::gpu {

std::optional<FrameSet> FramePool::take() {
  std::lock_guard lock(mutex_);
  if (spare_.empty()) return std::nullopt;
  FrameSet set = std::move(spare_.back());
  spare_.pop_back();
  return set;
}

void FramePool::give_back(FrameSet set) {
  std::lock_guard lock(mutex_);
  // A fifth set is dropped here, and its textures are released with it.
  if (spare_.size() < kMaxSpare) spare_.push_back(std::move(set));
}

std::size_t FramePool::spare() const {
  std::lock_guard lock(mutex_);
  return spare_.size();
}

}  // namespace vexa_os::windows::gpu
