#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vexa/base/result.h"

// DNS messages as multicast DNS uses them: questions with the unicast-response bit, records with
// the cache-flush bit. Names are lists of labels, so a label may hold any byte, dots included.
// Names are written without compression; compressed names are read. Pure; thread-compatible.
namespace vexa_remote_net::dns {

using Name = std::vector<std::string>;  // labels, the root left out

namespace type {
inline constexpr std::uint16_t kA = 1;
inline constexpr std::uint16_t kPtr = 12;
inline constexpr std::uint16_t kTxt = 16;
inline constexpr std::uint16_t kAaaa = 28;
inline constexpr std::uint16_t kSrv = 33;
inline constexpr std::uint16_t kAny = 255;
}  // namespace type

inline constexpr std::uint16_t kClassIn = 1;
inline constexpr std::size_t kMaxLabel = 63;
inline constexpr std::size_t kMaxName = 255;  // on the wire, with the length bytes and the root
inline constexpr std::uint16_t kResponseFlags = 0x8400;  // response, authoritative

struct Question {
  Name name;
  std::uint16_t type = 0;
  bool unicast_response = false;  // the top bit of the class
};

struct Record {
  Name name;
  std::uint16_t type = 0;
  bool cache_flush = false;  // the top bit of the class
  std::uint32_t ttl = 0;
  // Uncompressed: names inside PTR and SRV data are written out in full, also after reading.
  std::vector<std::uint8_t> data;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  [[nodiscard]] bool is_response() const { return (flags & 0x8000) != 0; }
};

// ASCII letters compare without case, as DNS names do.
[[nodiscard]] bool same_name(const Name& a, const Name& b);
// A valid name: labels of 1 to 63 bytes, at most 255 bytes on the wire. The text says what is wrong.
[[nodiscard]] vexa::Status check_name(const Name& name);
// "a.b.local." style text for logs and errors; dots inside a label are written "\.".
[[nodiscard]] std::string name_text(const Name& name);

[[nodiscard]] std::vector<std::uint8_t> ptr_data(const Name& target);
[[nodiscard]] std::vector<std::uint8_t> srv_data(std::uint16_t priority, std::uint16_t weight, std::uint16_t port,
                                                 const Name& target);
// One length-prefixed string each (at most 255 bytes); no strings gives the one empty string.
[[nodiscard]] std::vector<std::uint8_t> txt_data(const std::vector<std::string>& strings);

// The PTR target of a record's data.
[[nodiscard]] std::optional<Name> read_ptr_data(std::span<const std::uint8_t> data);
// The strings of TXT data.
[[nodiscard]] std::optional<std::vector<std::string>> read_txt_data(std::span<const std::uint8_t> data);

[[nodiscard]] std::vector<std::uint8_t> encode(const Message& message);
// Nothing when the packet is malformed (cut short, bad labels, pointer loops).
[[nodiscard]] std::optional<Message> decode(std::span<const std::uint8_t> packet);

}  // namespace vexa_remote_net::dns
