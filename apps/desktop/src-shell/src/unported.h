#pragma once

#include <memory>

#include "services.h"

namespace vexaro {

// The services as they stand before their subsystems are built into the program: command bodies
// answer an error naming the command and thread bodies wait for their stop. The workspace and the
// remote host are built into the program, so there are none here.
[[nodiscard]] Services unported_services();

}  // namespace vexaro
