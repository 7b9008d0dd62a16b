/*
 * Asks the file system directly whether a path exists.
 */
#include <filesystem>
bool g(const std::filesystem::path& p) { return std::filesystem::exists(p); }
