/*
 * Passes the command-line arguments, without the program name, to vexaro::run.
 */
#include <string>
#include <vector>

#include "app/lib.h"

int main(int argc, char** argv) {
  return vexaro::run(std::vector<std::string>(argv + 1, argv + argc));
}
