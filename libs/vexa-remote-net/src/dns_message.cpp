/*
 * Builds and parses DNS wire messages. encode writes the 12-byte header, the questions and three
 * record sections, always writing names out label by label. decode walks a packet with Reader,
 * which follows compression pointers while reading names. PTR and SRV record data is kept with its
 * target names written out, so data built by ptr_data or srv_data compares byte for byte with data
 * decoded from a packet. Helpers check, compare and print names and pack or unpack PTR, SRV and
 * TXT data; any parse failure yields nullopt rather than a partial result.
 */
#include "vexa_remote_net/dns_message.h"

#include <algorithm>

#include <fmt/format.h>

namespace vexa_remote_net::dns {
namespace {

// Top bit of the 16-bit class field; above kClassIn it carries cache_flush on records and
// unicast_response on questions.
constexpr std::uint16_t kTopBit = 0x8000;
// Caps the compression pointers followed within one name, so a pointer loop ends in failure
// instead of spinning.
constexpr int kMaxPointerJumps = 32;

// Big-endian (network order): 0x1234 becomes the bytes 0x12, 0x34.
void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  put16(out, static_cast<std::uint16_t>(value >> 16));
  put16(out, static_cast<std::uint16_t>(value));
}

// Writes each label as a length byte and its bytes, then the root zero byte, with no compression,
// e.g. {"a","bc"} gives 01 'a' 02 'b' 'c' 00; label sizes are taken as given here and are tested
// in check_name.
void put_name(std::vector<std::uint8_t>& out, const Name& name) {
  for (const std::string& label : name) {
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  }
  out.push_back(0);
}

// The class is always kClassIn, with the top bit set for cache_flush; the data length goes out as
// 16 bits ahead of the raw data.
void put_record(std::vector<std::uint8_t>& out, const Record& record) {
  put_name(out, record.name);
  put16(out, record.type);
  put16(out, static_cast<std::uint16_t>(kClassIn | (record.cache_flush ? kTopBit : 0)));
  put32(out, record.ttl);
  put16(out, static_cast<std::uint16_t>(record.data.size()));
  out.insert(out.end(), record.data.begin(), record.data.end());
}

// Folds only ASCII A–Z, so same_name leaves every other byte as it is.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Reads a packet front to back; names may point backwards into it.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> packet) : packet_(packet) {}

  // Big-endian read; fails without moving when fewer than two bytes remain.
  std::optional<std::uint16_t> u16() {
    if (pos_ + 2 > packet_.size()) return std::nullopt;
    const auto value = static_cast<std::uint16_t>(packet_[pos_] << 8 | packet_[pos_ + 1]);
    pos_ += 2;
    return value;
  }
  // Both halves are read before checking, so a short read can still have consumed the high half.
  std::optional<std::uint32_t> u32() {
    const auto high = u16();
    const auto low = u16();
    if (!high || !low) return std::nullopt;
    return static_cast<std::uint32_t>(*high) << 16 | *low;
  }
  // Returns a view into the packet; fails without moving when n bytes are not left.
  std::optional<std::span<const std::uint8_t>> bytes(std::size_t n) {
    if (pos_ + n > packet_.size()) return std::nullopt;
    auto out = packet_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  std::optional<Name> name() { return read_name_at(pos_); }
  [[nodiscard]] std::size_t position() const { return pos_; }
  // A name at `at` that must end by `end` (inside record data).
  std::optional<Name> name_in(std::size_t at, std::size_t end) {
    const std::size_t saved = pos_;
    pos_ = at;
    auto out = read_name_at(pos_);
    // Only the position just past the name's inline bytes, or past its first pointer, is checked
    // against end; pointer targets may lie anywhere in the packet.
    const bool fits = pos_ <= end;
    pos_ = saved;
    if (!fits) return std::nullopt;
    return out;
  }
 private:
  // Follows pointers; `pos` moves past the name as it stands at its first position.
  std::optional<Name> read_name_at(std::size_t& pos) {
    Name name;
    std::size_t at = pos;
    // Counts the root byte; each label adds its length plus one, matching check_name, e.g. a.b
    // counts 1 + 2 + 2 = 5.
    std::size_t wire_length = 1;
    int jumps = 0;
    bool jumped = false;
    for (;;) {
      if (at >= packet_.size()) return std::nullopt;
      const std::uint8_t length = packet_[at];
      // Top bits 11 mark a pointer: the low six bits and the next byte form a 14-bit packet
      // offset, e.g. C0 0C points to offset 12.
      if ((length & 0xC0) == 0xC0) {
        if (at + 1 >= packet_.size() || ++jumps > kMaxPointerJumps) return std::nullopt;
        const std::size_t target = static_cast<std::size_t>(length & 0x3F) << 8 | packet_[at + 1];
        // Only the first pointer moves the caller's position, to just past its two bytes; later
        // jumps leave it alone.
        if (!jumped) pos = at + 2;
        jumped = true;
        at = target;
        continue;
      }
      // Length bytes with top bits 01 or 10 are neither labels nor pointers and are refused.
      if ((length & 0xC0) != 0) return std::nullopt;
      if (length == 0) {
        if (!jumped) pos = at + 1;
        return name;
      }
      wire_length += length + 1U;
      // Rejects a label that runs past the packet, or a name longer than kMaxName once written
      // out, counted across all jumps.
      if (at + 1 + length > packet_.size() || wire_length > kMaxName) return std::nullopt;
      name.emplace_back(reinterpret_cast<const char*>(packet_.data() + at + 1), length);
      at += 1 + length;
    }
  }

  std::span<const std::uint8_t> packet_;
  std::size_t pos_ = 0;
};

// Of the class field only the top bit is kept, as unicast_response; the rest is not checked.
std::optional<Question> read_question(Reader& reader) {
  auto name = reader.name();
  const auto type = reader.u16();
  const auto klass = reader.u16();
  if (!name || !type || !klass) return std::nullopt;
  return Question{std::move(*name), *type, (*klass & kTopBit) != 0};
}

std::optional<Record> read_record(Reader& reader) {
  auto name = reader.name();
  const auto type = reader.u16();
  const auto klass = reader.u16();
  const auto ttl = reader.u32();
  const auto length = reader.u16();
  if (!name || !type || !klass || !ttl || !length) return std::nullopt;
  const std::size_t start = reader.position();
  // Consumed here so the reader moves past the data even when a PTR or SRV name is re-read below.
  const auto raw = reader.bytes(*length);
  if (!raw) return std::nullopt;
  Record record{std::move(*name), *type, (*klass & kTopBit) != 0, *ttl, {}};
  const std::size_t end = start + *length;
  // Names inside the data may be compressed; keep them written out so the data compares as is.
  if (*type == type::kPtr) {
    const auto target = reader.name_in(start, end);
    if (!target) return std::nullopt;
    record.data = ptr_data(*target);
  } else if (*type == type::kSrv) {
    // SRV data is priority, weight and port (six bytes) followed by a name of at least its root
    // byte, so fewer than seven bytes cannot hold it.
    if (*length < 7) return std::nullopt;
    const auto target = reader.name_in(start + 6, end);
    if (!target) return std::nullopt;
    // The six fixed bytes are copied, and the target is written out in full after them.
    record.data.assign(raw->begin(), raw->begin() + 6);
    put_name(record.data, *target);
  } else {
    record.data.assign(raw->begin(), raw->end());
  }
  return record;
}

}  // namespace

// Equal only when both names have the same number of labels and each pair of labels matches,
// ignoring ASCII case.
bool same_name(const Name& a, const Name& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const std::string& x, const std::string& y) {
    return std::equal(x.begin(), x.end(), y.begin(), y.end(), [](char p, char q) { return lower(p) == lower(q); });
  });
}

// Refuses empty labels, labels over kMaxLabel, and names whose wire length, counted as in Reader,
// exceeds kMaxName.
vexa::Status check_name(const Name& name) {
  std::size_t wire_length = 1;
  for (const std::string& label : name) {
    if (label.empty()) return vexa::fail("etiqueta DNS vacía en «{}»", name_text(name));
    if (label.size() > kMaxLabel)
      return vexa::fail("la etiqueta DNS «{}» pasa de {} bytes", label, kMaxLabel);
    wire_length += label.size() + 1;
  }
  if (wire_length > kMaxName) return vexa::fail("el nombre DNS «{}» pasa de {} bytes", name_text(name), kMaxName);
  return {};
}

// Each label is followed by a dot, and dots and backslashes inside it are escaped, e.g.
// {"a.b","c"} gives a\.b.c.; the empty (root) name prints as a single dot.
std::string name_text(const Name& name) {
  std::string text;
  for (const std::string& label : name) {
    for (char c : label) {
      if (c == '.' || c == '\\') text.push_back('\\');
      text.push_back(c);
    }
    text.push_back('.');
  }
  return text.empty() ? "." : text;
}

std::vector<std::uint8_t> ptr_data(const Name& target) {
  std::vector<std::uint8_t> out;
  put_name(out, target);
  return out;
}

std::vector<std::uint8_t> srv_data(std::uint16_t priority, std::uint16_t weight, std::uint16_t port, const Name& target) {
  std::vector<std::uint8_t> out;
  put16(out, priority);
  put16(out, weight);
  put16(out, port);
  put_name(out, target);
  return out;
}

// Strings longer than 255 bytes are cut to 255; an empty list becomes one zero byte, which
// read_txt_data returns as a single empty string.
std::vector<std::uint8_t> txt_data(const std::vector<std::string>& strings) {
  std::vector<std::uint8_t> out;
  for (const std::string& s : strings) {
    out.push_back(static_cast<std::uint8_t>(std::min<std::size_t>(s.size(), 255)));
    out.insert(out.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(s.size(), 255)));
  }
  if (out.empty()) out.push_back(0);
  return out;
}

// The Reader spans only the data, so pointers resolve within it, and the name must fill the data
// exactly.
std::optional<Name> read_ptr_data(std::span<const std::uint8_t> data) {
  Reader reader(data);
  auto name = reader.name();
  if (!name || reader.position() != data.size()) return std::nullopt;
  return name;
}

// Splits the data into length-prefixed strings; empty data gives an empty list, and a length that
// runs past the end fails the whole parse.
std::optional<std::vector<std::string>> read_txt_data(std::span<const std::uint8_t> data) {
  std::vector<std::string> strings;
  for (std::size_t at = 0; at < data.size();) {
    const std::size_t length = data[at];
    if (at + 1 + length > data.size()) return std::nullopt;
    strings.emplace_back(reinterpret_cast<const char*>(data.data() + at + 1), length);
    at += 1 + length;
  }
  return strings;
}

// Section counts are the vector sizes cast to 16 bits; records follow in answer, authority,
// additional order, the order decode reads them in.
std::vector<std::uint8_t> encode(const Message& message) {
  std::vector<std::uint8_t> out;
  put16(out, message.id);
  put16(out, message.flags);
  put16(out, static_cast<std::uint16_t>(message.questions.size()));
  put16(out, static_cast<std::uint16_t>(message.answers.size()));
  put16(out, static_cast<std::uint16_t>(message.authorities.size()));
  put16(out, static_cast<std::uint16_t>(message.additionals.size()));
  for (const Question& q : message.questions) {
    put_name(out, q.name);
    put16(out, q.type);
    put16(out, static_cast<std::uint16_t>(kClassIn | (q.unicast_response ? kTopBit : 0)));
  }
  for (const auto* section : {&message.answers, &message.authorities, &message.additionals}) {
    for (const Record& record : *section) put_record(out, record);
  }
  return out;
}

// Fails if the 12-byte header, any question or any record is short or malformed; bytes after the
// last record are not checked.
std::optional<Message> decode(std::span<const std::uint8_t> packet) {
  Reader reader(packet);
  Message message;
  const auto id = reader.u16();
  const auto flags = reader.u16();
  const auto questions = reader.u16();
  const auto answers = reader.u16();
  const auto authorities = reader.u16();
  const auto additionals = reader.u16();
  if (!id || !flags || !questions || !answers || !authorities || !additionals) return std::nullopt;
  message.id = *id;
  message.flags = *flags;
  for (int i = 0; i < *questions; ++i) {
    auto q = read_question(reader);
    if (!q) return std::nullopt;
    message.questions.push_back(std::move(*q));
  }
  // Pairs each header count with its section so one loop reads the three record sections in order.
  const std::pair<std::uint16_t, std::vector<Record>*> sections[] = {
      {*answers, &message.answers}, {*authorities, &message.authorities}, {*additionals, &message.additionals}};
  for (const auto& [count, section] : sections) {
    for (int i = 0; i < count; ++i) {
      auto record = read_record(reader);
      if (!record) return std::nullopt;
      section->push_back(std::move(*record));
    }
  }
  return message;
}

}  // namespace vexa_remote_net::dns
