#include "vexa_os/emulated/registry.h"

#include <algorithm>

#include <fmt/format.h>

#include "vexa/base/atomic_file.h"
#include "vexa/base/json.h"
#include "windows/wide_text.h"

namespace vexa_os::emulated {
namespace {

std::string folded(std::u16string_view text) {
  std::string out = windows::utf16_to_utf8(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return out;
}

std::string hex(const std::vector<std::uint8_t>& data) {
  std::string out;
  for (const auto byte : data) out += fmt::format("{:02x}", byte);
  return out;
}

std::vector<std::uint8_t> unhex(const std::string& text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

class Key final : public facade::RegistryKey {
 public:
  Key(Registry& registry, std::u16string path) : registry_(registry), path_(std::move(path)) {}
  bool query_value(std::u16string_view name) override {
    if (registry_.calls().enter(Call::RegQueryValue, windows::utf16_to_utf8(name))) return false;
    return registry_.value(path_, name).has_value();
  }
  bool set_value(std::u16string_view name, std::uint32_t type,
                 std::span<const std::uint8_t> data) override {
    if (registry_.calls().enter(Call::RegSetValue, windows::utf16_to_utf8(name))) return false;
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
  const auto text = vexa::read_file(file_);
  if (!text) return std::nullopt;
  const auto state = vexa::json::parse_strict(*text);
  if (!state || !state->is_object()) return std::nullopt;
  const auto k = state->find(folded(key));
  if (k == state->end() || !k->is_object()) return std::nullopt;
  const auto v = k->find(folded(name));
  if (v == k->end() || !v->is_object()) return std::nullopt;
  return RegistryValue{v->value("type", 0u), unhex(v->value("data", std::string()))};
}

void Registry::set(std::u16string_view key, std::u16string_view name, RegistryValue value) {
  std::lock_guard lock(mutex_);
  vexa::json::Json state = vexa::json::Json::object();
  if (const auto text = vexa::read_file(file_)) {
    if (auto parsed = vexa::json::parse_strict(*text); parsed && parsed->is_object()) {
      state = std::move(*parsed);
    }
  }
  state[folded(key)][folded(name)] = {{"type", value.type}, {"data", hex(value.data)}};
  (void)vexa::write_file_atomic(file_, vexa::json::pretty(state));
}

std::unique_ptr<facade::RegistryKey> Registry::create_current_user_key(std::u16string_view path) {
  if (calls_.enter(Call::RegCreateKey, windows::utf16_to_utf8(path))) return nullptr;
  return std::make_unique<Key>(*this, std::u16string(path));
}

}  // namespace vexa_os::emulated
