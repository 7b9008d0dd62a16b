// The command-line arguments of this process as UTF-8 text, the program
// name first.
//
// Windows: the process's UTF-16 command line (GetCommandLineW) split as the C
// runtime splits it (CommandLineToArgvW); main's own argv holds the text in the
// ANSI code page, which loses what it cannot spell. This machine: argv as given.
#pragma once

#include <string>
#include <vector>

namespace velk::platform {

std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace velk::platform
