// FIFOs planted where a product reads or writes a file, and a guard that
// proves a call never waits on one. This machine's build only.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

namespace velk::testing {

// Makes a FIFO (mode 0600) at `path`; false when it cannot.
bool make_fifo(const std::filesystem::path& path);

// Runs `body` on a thread of its own and answers whether it returned within
// `limit`. When it has not, every FIFO in `fifos` is opened from the other
// side again and again until `body` returns, which frees a reader or a
// writer blocked on it, so that a failing test still ends.
bool returns_without_blocking(const std::function<void()>& body, const std::vector<std::filesystem::path>& fifos,
                              std::chrono::seconds limit = std::chrono::seconds(20));

}  // namespace velk::testing
