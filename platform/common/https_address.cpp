/*
 * Accepts a URL by its scheme prefix alone.
 */
#include "velk/platform/https_client.h"

namespace velk::platform {

bool is_https_address(std::string_view url) { return url.size() > 8 && url.substr(0, 8) == "https://"; }

}  // namespace velk::platform
