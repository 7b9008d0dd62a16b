/*
 * Gathers direct system calls, environment access, system headers and a _WIN32 conditional in one
 * file as samples of offences.
 */
#include <unistd.h>
#include <sys/stat.h>
#include <Windows.h>
#include "velk/base/text.h"

#ifdef _WIN32
#endif

int f(const char* p) {
  int fd = ::open(p, 0);
  const char* home = std::getenv("HOME");
  setenv("X", "1", 1);
  if (fork() == 0) return 1;
  pthread_create(nullptr, nullptr, nullptr, nullptr);
  fanotify_mark(fd, 0, 0, fd, p);
  return fd + (home != nullptr);
}
