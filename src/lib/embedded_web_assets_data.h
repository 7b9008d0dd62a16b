#pragma once
// Layout of the generated asset table (see tools/embed_web_assets.mjs).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/embedded_web_assets.h"

namespace velk::app::detail {

struct AssetEntry {
  std::string_view key;
  const unsigned char* data;  // one Brotli stream
  std::size_t size;           // stored bytes
  std::size_t unpacked_size;  // bytes of the file
};

struct PageCspHashes {
  std::string_view page;
  const CspSourceHash* hashes;
  std::size_t count;
};

// Entries in index order: the entry of a key sits at its perfect-hash slot.
extern const AssetEntry kAssetEntries[];
extern const std::size_t kAssetEntryCount;
// One seed per bucket; bucket count equals kAssetEntryCount.
extern const std::uint32_t kAssetDisplacements[];

extern const CspSourceHash kGlobalCspHashes[];
extern const std::size_t kGlobalCspHashCount;
extern const PageCspHashes kPageCspHashes[];
extern const std::size_t kPageCspHashCount;

}  // namespace velk::app::detail
