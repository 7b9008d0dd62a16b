// A second process over the resident's shared files.
//   count RUNTIME DIR NAME N   makes N files DIR/NAME-<i>, counts each as a hit and
//                              prints each outcome
//   count-forever RUNTIME DIR  makes files and counts them until it is killed
//   status RUNTIME ...         writes a running status with its own id, says
//                              "written" and waits to be killed
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include <velk/platform/process_identity.h>

#include "protection/resident/resident_counts.h"
#include "protection/resident/resident_status.h"

namespace fs = std::filesystem;

namespace {

fs::path make_file(const fs::path& dir, const std::string& name) {
  const fs::path p = dir / name;
  std::ofstream(p, std::ios::binary) << name;
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string_view mode = argv[1];
  const fs::path runtime = argv[2];
  if (mode == "count" && argc == 6) {
    // One line per file: "new", "known" or "not counted".
    const int n = std::atoi(argv[5]);
    for (int i = 0; i < n; ++i) {
      const auto outcome =
          velk::count_hit_outcome(runtime, make_file(argv[3], std::string(argv[4]) + "-" + std::to_string(i)));
      std::puts(outcome == velk::CountOutcome::New     ? "new"
                : outcome == velk::CountOutcome::Known ? "known"
                                                       : "not counted");
    }
    return 0;
  }
  if (mode == "count-forever" && argc == 4) {
    for (long i = 0;; ++i) (void)velk::count_hit(runtime, make_file(argv[3], "f-" + std::to_string(i)));
  }
  if (mode == "status") {
    velk::ResidentStatus s = velk::default_resident_status();
    s.running = true;
    s.pid = velk::platform::process_identity().pid();
    s.state = "healthy";
    if (!velk::write_resident_status(runtime, s)) return 1;
    std::puts("written");
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  return 2;
}
