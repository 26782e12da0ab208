#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "vexa_remote/wire_reader.h"

namespace vexa_remote::wire {

// Thread: thread-compatible value.
// The error of the message layer.
class WireError {
 public:
  enum class Kind {
    TooLarge,    // a frame announced more bytes than a reader accepts
    Unreadable,  // the bytes do not decode as the expected message
  };

  [[nodiscard]] static WireError too_large(std::size_t length) { return WireError(Kind::TooLarge, length, {}); }
  [[nodiscard]] static WireError unreadable(std::string description) {
    return WireError(Kind::Unreadable, 0, std::move(description));
  }
  [[nodiscard]] static WireError unreadable(DecodeFault fault) { return unreadable(std::string(describe(fault))); }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The announced length of TooLarge; 0 for Unreadable.
  [[nodiscard]] std::size_t length() const { return length_; }
  // Why the bytes do not decode (Unreadable); empty for TooLarge.
  [[nodiscard]] const std::string& description() const { return description_; }
  // "mensaje de {} B: pasa el máximo" or "mensaje ilegible: {}".
  [[nodiscard]] std::string text() const;

  bool operator==(const WireError&) const = default;

 private:
  WireError(Kind kind, std::size_t length, std::string description)
      : kind_(kind), length_(length), description_(std::move(description)) {}

  Kind kind_;
  std::size_t length_;
  std::string description_;
};

}  // namespace vexa_remote::wire
