#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

// Building expected byte strings in wire tests.
namespace vexa_remote::wire::testing {

using Bytes = std::vector<std::uint8_t>;

// Concatenates pieces, each given as bytes or as text.
class ByteBuilder {
 public:
  ByteBuilder& operator<<(std::initializer_list<int> bytes) {
    for (int b : bytes) out_.push_back(static_cast<std::uint8_t>(b));
    return *this;
  }
  ByteBuilder& operator<<(std::string_view text) {
    out_.insert(out_.end(), text.begin(), text.end());
    return *this;
  }
  ByteBuilder& operator<<(const Bytes& bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  ByteBuilder& zeros(std::size_t n) {
    out_.insert(out_.end(), n, 0);
    return *this;
  }
  [[nodiscard]] Bytes bytes() const { return out_; }
  operator Bytes() const { return out_; }  // NOLINT(google-explicit-constructor)

 private:
  Bytes out_;
};

}  // namespace vexa_remote::wire::testing
