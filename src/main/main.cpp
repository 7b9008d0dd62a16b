/*
 * Passes the platform's argument list to program_main and returns its exit code.
 */
#include <string>
#include <vector>

#include "main/program_main.h"
#include "velk/platform/program_arguments.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = velk::platform::program_arguments(argc, argv);
  return velk::program_main(args);
}
