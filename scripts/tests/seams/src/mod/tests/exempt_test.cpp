/*
 * Makes direct process and environment calls from inside a tests directory.
 */
#include <unistd.h>
int h() { return ::getpid() + (std::getenv("X") != nullptr); }
