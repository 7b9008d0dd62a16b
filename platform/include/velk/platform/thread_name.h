// Naming the calling thread, so that debuggers, crash reports and process
// listings show which of the program's threads is which.
#pragma once

#include <string_view>

namespace velk::platform {

// Best effort: SetThreadDescription on Windows; here the name is cut to the
// 15 bytes the kernel keeps.
void name_this_thread(std::string_view name);

}  // namespace velk::platform
