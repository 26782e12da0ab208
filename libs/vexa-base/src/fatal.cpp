#include "vexa/base/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace vexa {

void fatal(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace vexa
