/*
 * Emulates the current user's registry as a JSON file that maps lowercased key paths to lowercased
 * value names, each holding a type number and its data as hex text. Every read and write reloads
 * the whole file under the mutex, and set() writes the whole state back atomically, so nothing is
 * cached between calls. Key objects from create_current_user_key pass each call through the
 * CallLog first, which can make creating a key, querying a value or setting one fail.
 */
#include "vexa_os/emulated/registry.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "vexa/base/atomic_file.h"
#include "vexa/base/json.h"
#include "windows/wide_text.h"

namespace vexa_os::emulated {
namespace {

constexpr std::string_view kLogTarget = "vexa_os::emulated";

// Names match after UTF-8 conversion and ASCII lowercasing, so non-ASCII letters stay
// case-sensitive.
std::string folded(std::u16string_view text) {
  std::string out = windows::utf16_to_utf8(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return out;
}

std::string hex(const std::vector<std::uint8_t>& data) {
  std::string out;
  // Two lowercase digits per byte: {0x0A, 0xFF} becomes "0aff".
  for (const auto byte : data) out += fmt::format("{:02x}", byte);
  return out;
}

// Lowercase hex pairs as hex() writes them; none for any other text.
std::optional<std::vector<std::uint8_t>> unhex(const std::string& text) {
  const auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  // An odd length or any uppercase digit rejects the text: "0a" gives {10}, while "0A" gives
  // nothing.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = digit(text[i]);
    const int low = digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return out;
}

bool is_value(const vexa::json::Json& value) {
  // A value needs exactly type and data; an extra member makes the whole file damaged.
  if (!value.is_object() || value.size() != 2 || !value.contains("type") || !value.contains("data")) return false;
  const auto& type = value["type"];
  const auto& data = value["data"];
  return type.is_number_unsigned() && type.get<std::uint64_t>() <= UINT32_MAX && data.is_string() &&
         unhex(data.get<std::string>());
}

// The stored keys and values; a file that holds anything else is set aside, and the machine goes
// on as a fresh one.
vexa::json::Json load_state(const std::filesystem::path& file) {
  const auto text = vexa::read_stored(file, kLogTarget);
  if (!text) return vexa::json::Json::object();
  auto state = vexa::json::parse_strict(*text);
  // Every key and value is checked here, before any is used.
  const bool valid = state && state->is_object() && std::all_of(state->begin(), state->end(), [](const auto& key) {
    return key.is_object() && std::all_of(key.begin(), key.end(), is_value);
  });
  if (!valid) {
    vexa::keep_damaged(file, state ? "no es un registro válido" : state.error(), kLogTarget);
    return vexa::json::Json::object();
  }
  return std::move(*state);
}

class Key final : public facade::RegistryKey {
 public:
  Key(Registry& registry, std::u16string path) : registry_(registry), path_(std::move(path)) {}
  bool query_value(std::u16string_view name) override {
    // When the call log fails the call, the value is reported as missing.
    if (registry_.calls().enter(Call::RegQueryValue, windows::utf16_to_utf8(name))) return false;
    return registry_.value(path_, name).has_value();
  }
  bool set_value(std::u16string_view name, std::uint32_t type,
                 std::span<const std::uint8_t> data) override {
    if (registry_.calls().enter(Call::RegSetValue, windows::utf16_to_utf8(name))) return false;
    // The bytes are copied into the stored value.
    registry_.set(path_, name, RegistryValue{type, {data.begin(), data.end()}});
    return true;
  }

 private:
  Registry& registry_;
  std::u16string path_;
};

}  // namespace

Registry::Registry(std::filesystem::path state_dir, CallLog& calls)
    : file_(std::move(state_dir) / "registry.json"), calls_(calls) {}

std::optional<RegistryValue> Registry::value(std::u16string_view key,
                                             std::u16string_view name) const {
  std::lock_guard lock(mutex_);
  const auto state = load_state(file_);
  const auto k = state.find(folded(key));
  if (k == state.end()) return std::nullopt;
  const auto v = k->find(folded(name));
  if (v == k->end()) return std::nullopt;
  // load_state has already checked every value, so the type fits 32 bits and the data is valid
  // hex.
  return RegistryValue{(*v)["type"].get<std::uint32_t>(), *unhex((*v)["data"].get<std::string>())};
}

void Registry::set(std::u16string_view key, std::u16string_view name, RegistryValue value) {
  std::lock_guard lock(mutex_);
  vexa::json::Json state = load_state(file_);
  // A later set of the same name in any ASCII case replaces the earlier value, type and data
  // together.
  state[folded(key)][folded(name)] = {{"type", value.type}, {"data", hex(value.data)}};
  (void)vexa::write_file_atomic(file_, vexa::json::pretty(state));
}

std::unique_ptr<facade::RegistryKey> Registry::create_current_user_key(std::u16string_view path) {
  // Gives nullptr when the call log fails the call; otherwise the key holds only its path, and
  // nothing is stored until a value is set.
  if (calls_.enter(Call::RegCreateKey, windows::utf16_to_utf8(path))) return nullptr;
  return std::make_unique<Key>(*this, std::u16string(path));
}

}  // namespace vexa_os::emulated
