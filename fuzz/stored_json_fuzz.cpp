// Feeds arbitrary text to the readers of the stored files: the strict JSON reader that every
// loader goes through, and the reader of the monitor set ("espacio.json").
//
// Checks, besides the sanitizers' own (a writer recursing past the stack, a type error thrown out
// of a reader): what the reader accepts, both writers write, and the compact text reads back to
// the same compact text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vexa/base/json.h"
#include "vexa_render/monitors/saved_space.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto parsed = vexa::json::parse_strict(text)) {
    const std::string compact = vexa::json::compact(*parsed);
    const auto again = vexa::json::parse_strict(compact);
    check(again.has_value());
    check(vexa::json::compact(*again) == compact);
    check(vexa::json::parse_strict(vexa::json::pretty(*parsed)).has_value());
  }
  if (const auto space = vexa_render::monitors::parse_saved_space(text)) {
    check(vexa_render::monitors::parse_saved_space(vexa_render::monitors::saved_space_text(*space)).has_value());
  }
  return 0;
}
