/*
 * Builds the byte buffers sent to the virtual display driver and reads its add reply. Integers are
 * written and read little-endian one byte at a time, and text passes through printable_ascii, so
 * no layout depends on struct packing or host byte order.
 */
#include "windows/vdisplay/requests.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace vexa_os::windows::vdisplay {
namespace {

// The low byte goes first: 1280 (0x500) becomes 00 05 00 00.
void put_u32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

PrintableField printable_ascii(std::string_view text) {
  PrintableField field{};
  std::size_t kept = 0;
  for (const char c : text) {
    const auto byte = static_cast<std::uint8_t>(c);
    if (byte < 32 || byte > 126) continue;
    // The limit counts kept bytes only, so skipped bytes use up no room; every byte of a
    // multi-byte UTF-8 character is 128 or more, so "café" keeps "caf".
    if (kept == 13) break;
    field[kept++] = byte;
  }
  return field;
}

facade::Guid monitor_guid(std::uint32_t counter) {
  facade::Guid guid{};
  put_u32(guid.data(), 0x76657861);
  guid[4] = 0x6F;  // Data2 0x726F, little-endian
  guid[5] = 0x72;
  // Data3 is 0; Data4 is the counter as a 64-bit big-endian number.
  const std::uint64_t value = counter;
  // Counter 3 leaves bytes 8 to 14 at zero and sets byte 15 to 3; bytes 6 and 7 stay zero from the
  // value-initialisation.
  for (int i = 0; i < 8; ++i) guid[8 + i] = static_cast<std::uint8_t>(value >> (8 * (7 - i)));
  return guid;
}

// Counter 7 gives "VEXARO0007", ten bytes, inside the 13 that printable_ascii keeps.
std::string monitor_serial(std::uint32_t counter) { return fmt::format("VEXARO{:04}", counter); }

// Layout: width at 0, height at 4, refresh at 8, the 16-byte GUID at 12, the 14-byte name at 28
// and the 14-byte serial at 42, which ends exactly at 56.
AddRequest add_request(std::uint32_t width, std::uint32_t height, std::uint32_t refresh,
                       std::string_view name, std::uint32_t counter) {
  AddRequest request{};
  put_u32(&request[0], width);
  put_u32(&request[4], height);
  put_u32(&request[8], refresh == 0 ? 1 : refresh);
  const auto guid = monitor_guid(counter);
  std::copy(guid.begin(), guid.end(), request.begin() + 12);
  const auto name_field = printable_ascii(name);
  std::copy(name_field.begin(), name_field.end(), request.begin() + 28);
  const auto serial_field = printable_ascii(monitor_serial(counter));
  std::copy(serial_field.begin(), serial_field.end(), request.begin() + 42);
  return request;
}

std::array<std::uint8_t, 8> luid_bytes(facade::Luid luid) {
  std::array<std::uint8_t, 8> bytes{};
  put_u32(&bytes[0], luid.low_part);
  put_u32(&bytes[4], static_cast<std::uint32_t>(luid.high_part));
  return bytes;
}

std::uint32_t reply_target_id(const std::array<std::uint8_t, kAddReplySize>& reply) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= std::uint32_t{reply[8 + i]} << (8 * i);
  return value;
}

bool is_driver_monitor_path(std::string_view device_path, std::uint32_t target_id) {
  std::string upper(device_path);
  // Only ASCII a to z are raised, whatever the locale; the '#' after the number keeps target 1
  // from matching "UID15#".
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
  return upper.find("DISPLAY#SMK") != std::string::npos &&
         upper.find(fmt::format("UID{}#", target_id)) != std::string::npos;
}

}  // namespace vexa_os::windows::vdisplay
