// lock-holder PATH: takes the lock file PATH, writes "held" on standard output
// and keeps the lock until it is killed; writes "busy" and exits 3 when
// another holder has it.
#include <chrono>
#include <cstdio>
#include <thread>

#include "support/lock_file.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto lock = velk::LockFile::acquire(argv[1], "busy", 1);
  std::puts(lock.ok() ? "held" : "busy");
  std::fflush(stdout);
  if (!lock.ok()) return 3;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
