// Names that only look like system calls, and system calls in comments and
// texts: none of them is an offence. getenv("HOME") ::open(p)
#include <string>
#include "support/files.h"

struct Stream { int read(char*, int) { return 0; } int open() { return 0; } };

int g(Stream& s, Stream* t) {
  auto text = read_file("x");
  const char* words = "::open(path) and getenv(\"HOME\") and fork()";
  char c = 'a';
  (void)text; (void)words; (void)c;
  (void)fanotify_loop_status();  // a product row named after the interface, not the call
  return s.read(nullptr, 0) + t->open() + platform::open_for_read("p").ok();
}
