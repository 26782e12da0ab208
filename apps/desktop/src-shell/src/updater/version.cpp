#include "updater/version.h"

#include <algorithm>
#include <charconv>
#include <iterator>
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

// Tags that mark a pre-release in installer names, with or without a number after them.
constexpr std::string_view kPreReleaseTags[] = {"alpha", "beta",    "rc",     "pre",     "preview",
                                                 "dev",   "nightly", "canary", "snapshot"};

bool is_alphanumeric(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_pre_release_tag(std::string_view word) {
  while (!word.empty() && is_digit(word.back())) word.remove_suffix(1);
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  return std::any_of(std::begin(kPreReleaseTags), std::end(kPreReleaseTags),
                     [&](std::string_view tag) {
                       return std::equal(word.begin(), word.end(), tag.begin(), tag.end(),
                                         [&](char a, char t) { return lower(a) == t; });
                     });
}

// Whether a version that ends at `end` of `file` ends there, rather than going on as a longer or
// a pre-release version, which is another version. "_" and a space end it; a "." only as the
// extension's (at `extension`); a hyphen only before a word that is no pre-release: not a number,
// not a pre-release tag, and not joined by a dot to a further identifier ("-rc.1", "-x.7").
bool version_ends_at(std::string_view file, size_t end, size_t extension) {
  if (end >= file.size()) return false;
  const char next = file[end];
  if (next == '_' || next == ' ') return true;
  if (next == '.') return end == extension && end + 1 < file.size();
  if (next != '-') return false;
  size_t word_end = end + 1;
  while (word_end < file.size() && is_alphanumeric(file[word_end])) ++word_end;
  const std::string_view word = file.substr(end + 1, word_end - end - 1);
  if (word.empty() || is_digit(word.front()) || is_pre_release_tag(word)) return false;
  return word_end == file.size() || file[word_end] != '.' || word_end == extension;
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
    if (at == 0 || !separator(file[at - 1])) continue;
    if (version_ends_at(file, at + version.size(), extension)) return true;
  }
  return false;
}

}  // namespace vexaro::updater
