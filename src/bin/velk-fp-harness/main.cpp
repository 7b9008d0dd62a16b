// velk-fp-harness: scans a clean corpus with the rules and reports every
// match as a false-positive candidate (see
// scanning/yara_fp_harness/fp_harness.h); exits with its code.
#include <cstdlib>
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "scanning/yara_fp_harness/fp_harness.h"
#include "velk/platform/program_arguments.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = velk::platform::program_arguments(argc, argv);
  const std::span<const std::string> rest = args.empty() ? std::span<const std::string>() : std::span(args).subspan(1);
  const int code = velk::fp_harness::fp_harness_main(rest, std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  std::exit(code);
}
