#include <string>
#include <vector>

#include "main/program_main.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return velk::program_main(args);
}
