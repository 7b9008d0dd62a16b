// Fuzz entry: the first byte picks the reader. Even: the benign profile
// reader on the remaining bytes; a profile it accepts must name the embedder
// and keep the centroid bound. Odd: the command-word splitter; every word
// must be a non-empty piece of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "velk/mosk/profile.h"
#include "velk/mosk/ransom.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0) {
    const auto profile = velk::mosk::parse_benign_profile(rest, "wl-hash-v1");
    if (profile) {
      if (profile->embedder != "wl-hash-v1") std::abort();
      if (profile->centroid.size() > velk::mosk::kBenignProfileMaxCentroid) std::abort();
      const std::vector<float> embedding(profile->centroid.size(), 1.0f);
      (void)velk::mosk::unlike_benign(*profile, embedding);
    }
    return 0;
  }
  for (std::string_view w : velk::mosk::command_words(rest)) {
    if (w.empty() || w.data() < rest.data() || w.data() + w.size() > rest.data() + rest.size()) std::abort();
  }
  return 0;
}
