// velk-daemon: the background protection program. It begins its start-up log
// (velk-daemon.log), runs the resident entry, the same that ostel runs with
// "--resident", with the arguments after the program name, and exits with
// its code.
#include <cstdlib>
#include <string>
#include <vector>

#include "bin/velk-daemon/daemon_log.h"
#include "protection/resident/resident.h"
#include "velk/platform/program_arguments.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = velk::platform::program_arguments(argc, argv);
  velk::daemon_startup_log_init(args);
  if (!args.empty()) args.erase(args.begin());
  std::exit(velk::resident_main(args));
}
