/*
 * Lower-cases UTF-8 through ICU's case map, opened with an empty locale name. Ill-formed input is
 * repaired first, and that repaired text is returned unmapped if ICU fails.
 */
#include "velk/base/text.h"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <memory>

namespace velk {

std::string to_lower_full(std::string_view utf8) {
  const std::string input = utf8_lossy(utf8);
  if (input.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
  if (U_FAILURE(status)) return input;
  std::string out(input.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), input.data(),
                                           static_cast<int32_t>(input.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU returns the full length it needs, so the second attempt has room for the
      // text and its terminator.
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return input;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return input;
}

}  // namespace velk
