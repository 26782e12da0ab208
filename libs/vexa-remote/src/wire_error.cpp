/*
 * Turns a WireError into a Spanish message: the length for TooLarge, the fault description
 * otherwise.
 */
#include "vexa_remote/wire_error.h"

#include <fmt/format.h>

namespace vexa_remote::wire {

std::string WireError::text() const {
  switch (kind_) {
    case Kind::TooLarge:
      return fmt::format("mensaje de {} B: pasa el máximo", length_);
    case Kind::Unreadable:
      return fmt::format("mensaje ilegible: {}", description_);
  }
  // Reached only for a kind outside the enumerators.
  return fmt::format("mensaje ilegible: {}", description_);
}

}  // namespace vexa_remote::wire
