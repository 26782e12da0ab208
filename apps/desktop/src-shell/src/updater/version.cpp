#include "updater/version.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace vexaro::updater {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A numeric part: digits only, no leading zero, within 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), is_digit)) return std::nullopt;
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Splits at each `separator`; every piece must be a non-empty identifier.
std::optional<std::vector<std::string_view>> identifiers(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  while (true) {
    const size_t end = text.find(separator);
    const std::string_view piece = text.substr(0, end);
    if (piece.empty() || !std::all_of(piece.begin(), piece.end(), is_identifier_char))
      return std::nullopt;
    out.push_back(piece);
    if (end == std::string_view::npos) return out;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

vexa::Result<Version> Version::parse(std::string_view text) {
  const auto invalid = [&] { return vexa::fail("invalid version \"{}\"", text); };
  std::string_view rest = text;
  if (const size_t plus = rest.find('+'); plus != std::string_view::npos) {
    if (!identifiers(rest.substr(plus + 1), '.')) return invalid();
    rest = rest.substr(0, plus);
  }
  std::string_view pre;
  if (const size_t dash = rest.find('-'); dash != std::string_view::npos) {
    pre = rest.substr(dash + 1);
    if (pre.empty()) return invalid();
    rest = rest.substr(0, dash);
  }
  const auto core = identifiers(rest, '.');
  if (!core || core->size() != 3) return invalid();
  Version version;
  std::uint64_t* const fields[] = {&version.major_, &version.minor_, &version.patch_};
  for (size_t i = 0; i < 3; ++i) {
    const auto number = parse_number((*core)[i]);
    if (!number) return invalid();
    *fields[i] = *number;
  }
  if (!pre.empty()) {
    const auto parts = identifiers(pre, '.');
    if (!parts) return invalid();
    for (const std::string_view part : *parts) {
      Identifier identifier;
      if (std::all_of(part.begin(), part.end(), is_digit)) {
        const auto number = parse_number(part);
        if (!number) return invalid();
        identifier.numeric = true;
        identifier.number = *number;
      } else {
        identifier.text = std::string(part);
      }
      version.pre_release_.push_back(std::move(identifier));
    }
  }
  return version;
}

std::strong_ordering Version::compare(const Identifier& a, const Identifier& b) {
  if (a.numeric != b.numeric)
    return a.numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  if (a.numeric) return a.number <=> b.number;
  return a.text.compare(b.text) <=> 0;
}

std::strong_ordering Version::operator<=>(const Version& other) const {
  if (const auto order = std::tie(major_, minor_, patch_) <=>
                         std::tie(other.major_, other.minor_, other.patch_);
      order != 0)
    return order;
  // A release ranks above any of its pre-releases.
  if (pre_release_.empty() != other.pre_release_.empty())
    return pre_release_.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  const size_t shared = std::min(pre_release_.size(), other.pre_release_.size());
  for (size_t i = 0; i < shared; ++i)
    if (const auto order = compare(pre_release_[i], other.pre_release_[i]); order != 0)
      return order;
  return pre_release_.size() <=> other.pre_release_.size();
}

bool names_version(std::string_view file, std::string_view version) {
  if (version.empty()) return false;
  const auto separator = [](char c) { return c == '_' || c == '-' || c == ' '; };
  const size_t extension = file.rfind('.');
  for (size_t at = file.find(version); at != std::string_view::npos;
       at = file.find(version, at + 1)) {
    const size_t end = at + version.size();
    if (at == 0 || !separator(file[at - 1]) || end >= file.size()) continue;
    if (separator(file[end]) || (end == extension && end + 1 < file.size())) return true;
  }
  return false;
}

}  // namespace vexaro::updater
