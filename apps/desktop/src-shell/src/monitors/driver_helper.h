#pragma once

#include <string>
#include <vector>

namespace vexaro {

// The elevated "--display-driver" helper: the arguments after the switch; returns the exit code,
// 0 done, 1 failed, 2 too few arguments.
int driver_setup_main(const std::vector<std::string>& args);

}  // namespace vexaro
