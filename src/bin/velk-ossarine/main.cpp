// velk-ossarine: enrols the updater-signing password, reports whether it is
// enrolled, and signs release artefacts with it.
#include <iostream>
#include <string>
#include <vector>

#include "ossarine/cli.h"
#include "velk/platform/program_arguments.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = velk::platform::program_arguments(argc, argv);
  if (!args.empty()) args.erase(args.begin());
  const int code = velk::ossarine::ossarine_main(args, std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  return code;
}
