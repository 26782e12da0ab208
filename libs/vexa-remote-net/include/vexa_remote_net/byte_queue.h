#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace vexa_remote_net {

// Bytes waiting to be read, in blocks: appending fills the last block before a new one is made,
// and reading frees whole blocks, so each byte is copied once in and once out.
// Thread: the owner's.
class ByteQueue {
 public:
  void append(std::span<const std::uint8_t> bytes);
  // Moves up to out.size() bytes out; answers how many.
  std::size_t read(std::span<std::uint8_t> out);
  void clear();
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  // The memory its blocks take, read or not.
  [[nodiscard]] std::size_t footprint() const;

 private:
  static constexpr std::size_t kBlock = 64 * 1024;
  std::deque<std::vector<std::uint8_t>> blocks_;
  std::size_t front_offset_ = 0;  // bytes of blocks_.front() already read
  std::size_t size_ = 0;
};

}  // namespace vexa_remote_net
