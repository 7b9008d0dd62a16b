/*
 * Decides whether a content scan is put off, from the request's origin and size.
 * route_scan_request is the entry: origins 0 to 5 go through route_with_header, which marks the
 * request as source 3, and higher origins are planned as source 1. Both end in plan_route, which
 * looks the key up in the reputation set and then applies the size limit. sniff_content_kind fills
 * in the kind, which plan_route does not consult.
 */
#include "scanning/scan_router/scan_router.h"

#include <cstring>
#include <random>
#include <unordered_set>

namespace velk {
namespace {

// Keys are hashed with a per-process random seed so that outside input cannot
// aim at one bucket. Nothing adds keys today; the set stays empty.
struct SeededHash {
  std::size_t seed;
  std::size_t operator()(const std::string& s) const {
    // FNV-1a style mixing, with the seed folded into the starting value.
    std::size_t h = seed ^ 0xcbf29ce484222325ULL;
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ULL;
    return h;
  }
};

using ReputationSet = std::unordered_set<std::string, SeededHash>;

const ReputationSet& reputation_set() {
  // Built on the first call and shared from then on, so the seed stays the same for the life of
  // the process.
  static const ReputationSet set(0, SeededHash{static_cast<std::size_t>(std::random_device{}())});
  return set;
}

bool starts(std::string_view b, std::initializer_list<unsigned char> sig) {
  // Must come first: the loop indexes b without a bounds check.
  if (b.size() < sig.size()) return false;
  std::size_t i = 0;
  for (unsigned char c : sig)
    if (static_cast<unsigned char>(b[i++]) != c) return false;
  return true;
}

}  // namespace

ContentKind sniff_content_kind(std::string_view b) {
  const std::size_t n = b.size();
  if (n >= 4 && (starts(b, {0x50, 0x4B, 0x03, 0x04}) || starts(b, {0x50, 0x4B, 0x05, 0x06}) ||
                 starts(b, {0x50, 0x4B, 0x07, 0x08})))
    return ContentKind::Archive;
  if (n >= 6 && (starts(b, {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07}) || starts(b, {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C})))
    return ContentKind::Archive;
  if (n < 2) return ContentKind::Other;
  if (starts(b, {0x1F, 0x8B})) return ContentKind::Archive;
  if (starts(b, {0x4D, 0x5A})) return ContentKind::Executable;
  if (n >= 4 && starts(b, {0x7F, 0x45, 0x4C, 0x46})) return ContentKind::Executable;
  if (starts(b, {0x23, 0x21})) return ContentKind::Executable;
  if (n < 4) return ContentKind::Other;
  // Four-byte magics, each listed in both byte orders.
  for (auto sig : {std::initializer_list<unsigned char>{0xFE, 0xED, 0xFA, 0xCE}, {0xCE, 0xFA, 0xED, 0xFE},
                   {0xFE, 0xED, 0xFA, 0xCF}, {0xCF, 0xFA, 0xED, 0xFE}, {0xCA, 0xFE, 0xBA, 0xBE},
                   {0xBE, 0xBA, 0xFE, 0xCA}})
    if (starts(b, sig)) return ContentKind::Executable;
  return ContentKind::Other;
}

ContentKind sniff_content_kind(std::span<const std::uint8_t> prefix) {
  return sniff_content_kind(std::string_view(reinterpret_cast<const char*>(prefix.data()), prefix.size()));
}

std::string reputation_key(std::string_view bytes, std::uint64_t size) {
  std::string key(bytes);
  // Lowest byte first: 52'428'801 is 0x03200001 and gives 01 00 20 03 00 00 00 00. The key can
  // hold zero bytes, so its length must travel with it.
  for (int i = 0; i < 8; ++i) key.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
  return key;
}

RoutePlan plan_route(const RouteRequest& request, std::string_view key) {
  RoutePlan plan;
  const ReputationSet& set = reputation_set();
  plan.known = !set.empty() && set.count(std::string(key)) != 0;
  // Source 3 is never deferred, whatever its size. For the rest the limit itself still passes:
  // 52'428'800 is scanned, 52'428'801 is deferred.
  if (plan.known || request.source == 3) plan.deferred = false;
  else plan.deferred = request.size_bytes > kSyncScanLimitBytes;
  return plan;
}

RoutePlan route_with_header(std::string_view path, std::uint64_t size, std::string_view header) {
  RouteRequest r{std::string(path), size, sniff_content_kind(header), 3};
  return plan_route(r, reputation_key(header, size));
}

bool route_scan_request(std::uint8_t origin, std::uint64_t size) {
  if (origin <= 5) return route_with_header({}, size, {}).deferred;
  RouteRequest r{{}, size, ContentKind::Other, 1};
  return plan_route(r, reputation_key({}, size)).deferred;
}

}  // namespace velk
