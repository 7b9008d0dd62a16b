#include "velk/base/paths.h"

#include "velk/base/text.h"

namespace velk {

std::filesystem::path utf8_path(std::string_view utf8) {
  if (!is_valid_utf8(utf8)) return std::filesystem::path(utf8);
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string path_utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace velk
