// The program's own threads: naming the calling thread, so that debuggers,
// crash reports and process listings show which thread is which, and
// running work on a thread with a stack of a chosen size.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <system_error>

namespace velk::platform {

// Best effort: SetThreadDescription on Windows; here the name is cut to the
// 15 bytes the kernel keeps.
void name_this_thread(std::string_view name);

// Runs `body` on a new thread whose stack holds at least `stack_bytes`, and
// waits until it has ended. The error when the thread could not be made
// (body has not run then).
std::error_code run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& body);

}  // namespace velk::platform
