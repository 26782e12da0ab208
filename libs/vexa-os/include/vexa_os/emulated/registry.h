#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vexa_os/emulated/call_log.h"
#include "vexa_os/facade/registry.h"

namespace vexa_os::emulated {

struct RegistryValue {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
  friend bool operator==(const RegistryValue&, const RegistryValue&) = default;
};

// Thread: any (internally locked).
// HKEY_CURRENT_USER of the emulated machine, kept in "registry.json" in the state folder so that
// every process of the machine sees the same values. Key and value names compare without regard
// to ASCII case, as Windows compares them.
class Registry final : public facade::RegistryApi {
 public:
  Registry(std::filesystem::path state_dir, CallLog& calls);

  [[nodiscard]] std::optional<RegistryValue> value(std::u16string_view key,
                                                   std::u16string_view name) const;
  void set(std::u16string_view key, std::u16string_view name, RegistryValue value);

  // --- facade::RegistryApi ---
  [[nodiscard]] std::unique_ptr<facade::RegistryKey> create_current_user_key(
      std::u16string_view path) override;

  [[nodiscard]] CallLog& calls() { return calls_; }

 private:
  std::filesystem::path file_;
  CallLog& calls_;
  mutable std::mutex mutex_;
};

}  // namespace vexa_os::emulated
