// velk-fanotify-helper: writes the file-access helper's status record
// ("run") or prints it ("status"), and exits with the helper's code.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "protection/fanotify_helper/fanotify_helper.h"
#include "velk/platform/program_arguments.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = velk::platform::program_arguments(argc, argv);
  if (!args.empty()) args.erase(args.begin());
  const int code = velk::fanotify_helper_main(args, std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  return code;
}
