/*
 * Copies the first argc entries of argv, argv[0] included, into strings.
 */
#include "velk/platform/program_arguments.h"

namespace velk::platform {

std::vector<std::string> program_arguments(int argc, char** argv) { return {argv, argv + argc}; }

}  // namespace velk::platform
