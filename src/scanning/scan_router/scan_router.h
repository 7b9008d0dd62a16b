// The scan router: plans a content-scan request (size, first bytes, origin)
// and decides whether a synchronous scan is deferred.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velk {

enum class ContentKind { Executable, Archive, Other };

// Files above this size from background callers are not scanned synchronously.
inline constexpr std::uint64_t kSyncScanLimitBytes = 52'428'800;

struct RouteRequest {
  std::string path;
  std::uint64_t size_bytes = 0;
  ContentKind kind = ContentKind::Other;
  std::uint8_t source = 1;  // 1: size check, 3: route with header
};

struct RoutePlan {
  bool known = false;
  bool deferred = false;
};

ContentKind sniff_content_kind(std::span<const std::uint8_t> prefix);
ContentKind sniff_content_kind(std::string_view prefix);
// The bytes followed by the size as 8 little-endian bytes.
std::string reputation_key(std::string_view bytes, std::uint64_t size);
RoutePlan plan_route(const RouteRequest& request, std::string_view key);
RoutePlan route_with_header(std::string_view path, std::uint64_t size, std::string_view header);
// True when a synchronous content scan of `size` bytes for `origin` is deferred.
bool route_scan_request(std::uint8_t origin, std::uint64_t size);

}  // namespace velk
