#include <filesystem>
namespace fs = std::filesystem;

// A path as a type and its pure parts are fine; operations are not.
bool f(const fs::path& p, std::error_code& ec) {
  fs::path q = p.parent_path() / "x";
  if (!fs::exists(q, ec)) return false;
  for (const auto& e : fs::directory_iterator(p, ec)) (void)e;
  return std::filesystem::is_directory(std::filesystem::symlink_status(q, ec));
}
// fs::remove_all(p) in a comment is not an offence, nor "fs::exists(p)".
