// The UTF-16 command line, split by CommandLineToArgvW and converted to UTF-8
// (an unpaired surrogate becomes U+FFFD).
#include "win_text.h"

#include <shellapi.h>

#include "velk/platform/program_arguments.h"

namespace velk::platform {

std::vector<std::string> program_arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return {argv, argv + argc};
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) out.push_back(win::narrow(wide[i]));
  ::LocalFree(wide);
  return out;
}

}  // namespace velk::platform
