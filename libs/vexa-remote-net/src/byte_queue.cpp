/*
 * A first-in, first-out byte queue kept as a deque of blocks of at least kBlock bytes. append
 * fills the last block up to its reserved capacity before opening another. read copies from the
 * front block, starting at front_offset_. size_ counts the bytes not yet read.
 */
#include "vexa_remote_net/byte_queue.h"

#include <algorithm>
#include <cstring>

namespace vexa_remote_net {

void ByteQueue::append(std::span<const std::uint8_t> bytes) {
  size_ += bytes.size();
  while (!bytes.empty()) {
    if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) {
      // A new block is reserved at least as large as the whole remaining append, so one large
      // append lands in a single block.
      blocks_.emplace_back().reserve(std::max(kBlock, bytes.size()));
    }
    auto& block = blocks_.back();
    const std::size_t n = std::min(bytes.size(), block.capacity() - block.size());
    block.insert(block.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    bytes = bytes.subspan(n);
  }
}

std::size_t ByteQueue::read(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size() && done < size_) {
    auto& block = blocks_.front();
    // A read may span several blocks; each turn copies what is left of the front block or what
    // `out` still has room for, whichever is smaller.
    const std::size_t n = std::min(out.size() - done, block.size() - front_offset_);
    std::memcpy(out.data() + done, block.data() + front_offset_, n);
    done += n;
    front_offset_ += n;
    if (front_offset_ == block.size()) {
      // The last block keeps taking bytes while it has room; the others go.
      if (blocks_.size() == 1) {
        block.clear();
      } else {
        blocks_.pop_front();
      }
      front_offset_ = 0;
    }
  }
  size_ -= done;
  return done;
}

std::size_t ByteQueue::footprint() const {
  std::size_t bytes = 0;
  // Counts each block's reserved capacity plus the vector object itself, so a mostly drained queue
  // still reports the memory it holds.
  for (const auto& block : blocks_) bytes += block.capacity() + sizeof(block);
  return bytes;
}

void ByteQueue::clear() {
  blocks_.clear();
  front_offset_ = 0;
  size_ = 0;
}

}  // namespace vexa_remote_net
