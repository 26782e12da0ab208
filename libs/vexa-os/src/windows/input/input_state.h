#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace vexa_os::windows::input {

// Thread: any (internally locked).
// What the injectors of one HostPlatform pressed and did not release yet. Every injector the
// platform hands out shares it, so release_all on one releases what any other pressed. The lock
// is held only while the fields are read or changed, never across SendInput.
struct InputState {
  std::mutex mutex;
  std::vector<std::uint16_t> held_keys;  // HID usages in press order, each at most once
  std::uint32_t held_buttons = 0;        // bit 1 << PointerButton
};

}  // namespace vexa_os::windows::input
