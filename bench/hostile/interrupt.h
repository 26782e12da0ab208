#pragma once

#include <chrono>

// Ctrl-C and SIGTERM end the bench early but in order: the driver's waits see them, and on the way
// out it stops the attack, lets the phones go and ends the host's process.
namespace hostile {

// Installs the handlers; call once, before any thread starts.
void catch_interrupts();
[[nodiscard]] bool interrupted();
// Sleeps for `duration`, less once interrupted; false when interrupted.
bool pause_for(std::chrono::milliseconds duration);

}  // namespace hostile
