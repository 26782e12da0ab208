#pragma once

#include <memory>

#include "services.h"

namespace vexaro {

// The services as they stand before their subsystems are built into the program: command bodies
// answer an error naming the command and thread bodies wait for their stop. The remote host is
// built into the program, so there is none here.
[[nodiscard]] Services unported_services();

}  // namespace vexaro
