// velk-daemon: the background protection program. It runs the resident
// entry, the same that ostel runs with "--resident", with the arguments after
// the program name, and exits with its code.
#include <cstdlib>
#include <string>
#include <vector>

#include "protection/resident/resident.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::exit(velk::resident_main(args));
}
