#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace vexa_os::facade {

inline constexpr std::uint32_t kRegSz = 1;

// Thread: any.
// An open registry key. Closed (RegCloseKey) when dropped.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  // RegQueryValueExW without reading the data: true when the value exists.
  [[nodiscard]] virtual bool query_value(std::u16string_view name) = 0;
  // RegSetValueExW with the value's type and raw data bytes.
  virtual bool set_value(std::u16string_view name, std::uint32_t type,
                         std::span<const std::uint8_t> data) = 0;
};

// Thread: any.
class RegistryApi {
 public:
  virtual ~RegistryApi() = default;
  // RegCreateKeyW under HKEY_CURRENT_USER; null when it fails.
  [[nodiscard]] virtual std::unique_ptr<RegistryKey> create_current_user_key(
      std::u16string_view path) = 0;
};

}  // namespace vexa_os::facade
