#pragma once

#include <string_view>

namespace vexa {

// Ends the process for a broken internal invariant: prints the text to stderr and aborts.
[[noreturn]] void fatal(std::string_view text);

}  // namespace vexa
