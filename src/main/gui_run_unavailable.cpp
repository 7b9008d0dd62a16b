// Stand-in for the window application until it is part of the build.
#include <cstdio>
#include <cstdlib>

#include "main/gui_run.h"
#include "startup_log/startup_log.h"

namespace velk {

void gui_run() {
  startup_log_write("window application is not built yet");
  std::fputs("VELK: the window application is not built yet\n", stderr);
  std::exit(1);
}

}  // namespace velk
