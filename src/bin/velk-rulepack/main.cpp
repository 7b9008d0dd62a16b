// velk-rulepack: builds a signed rule pack from folders of rule files (see
// scanning/rules_pack/rule_pack_builder.h) and exits with its code.
#include <cstdlib>
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "scanning/rules_pack/rule_pack_builder.h"
#include "velk/platform/program_arguments.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = velk::platform::program_arguments(argc, argv);
  const std::span<const std::string> rest = args.empty() ? std::span<const std::string>() : std::span(args).subspan(1);
  const int code = velk::rule_pack::rulepack_main(rest, std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  std::exit(code);
}
