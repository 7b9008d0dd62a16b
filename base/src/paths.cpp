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

bool path_components_less(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto ia = a.begin(), ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    const int c = path_utf8(*ia).compare(path_utf8(*ib));
    if (c != 0) return c < 0;
  }
  return ia == a.end() && ib != b.end();
}

}  // namespace velk
