#pragma once

#include <memory>

#include "services.h"

namespace vexaro {

// The services as they stand before their subsystems are built into the program: command bodies
// answer an error naming the command, thread bodies wait for their stop, and the remote host
// reports that it cannot start. The workspace is left empty: the shell builds the real one.
[[nodiscard]] Services unported_services();

}  // namespace vexaro
