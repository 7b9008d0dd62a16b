/*
 * Covers the router's deferral rule, its recognition of file kinds and its key format. The first
 * two tests run tables of cases through one call each and print the failing input; the third
 * checks a key byte by byte and a large request with a header.
 */
#include "scanning/scan_router/scan_router.h"

#include <gtest/gtest.h>

namespace velk {
namespace {

TEST(ScanRouter, DefersOnlyLargeBackgroundRequests) {
  struct Case {
    std::uint8_t origin;
    std::uint64_t size;
    bool deferred;
  };
  // Origins 5 and 6 stand on either side of the background boundary, and the two sizes on either
  // side of the limit.
  for (const Case& c : {Case{6, 52'428'801, true}, Case{6, 52'428'800, false}, Case{200, 1ULL << 40, true},
                        Case{5, 1ULL << 40, false}, Case{0, 52'428'801, false}, Case{3, 52'428'801, false}}) {
    EXPECT_EQ(route_scan_request(c.origin, c.size), c.deferred) << int(c.origin) << " " << c.size;
  }
}

TEST(ScanRouter, SniffsKindsByPrefix) {
  struct Case {
    std::string bytes;
    ContentKind kind;
  };
  // Several signatures appear both whole and one byte short. "\x7f" is a separate literal because
  // the E after it would be read as another hex digit.
  for (const Case& c : {Case{"M", ContentKind::Other}, Case{"MZ", ContentKind::Executable},
                        Case{"PK\x03", ContentKind::Other}, Case{"PK\x03\x04", ContentKind::Archive},
                        Case{"#!/bin/sh\n", ContentKind::Executable}, Case{"\x1f\x8b", ContentKind::Archive},
                        Case{"\x7f" "ELF", ContentKind::Executable}, Case{"\x7f" "EL", ContentKind::Other},
                        Case{"Rar!\x1a\x07", ContentKind::Archive}, Case{"Rar!\x1a", ContentKind::Other},
                        Case{"\xcf\xfa\xed\xfe", ContentKind::Executable},
                        Case{"\xca\xfe\xba\xbe", ContentKind::Executable}, Case{"hello", ContentKind::Other}}) {
    EXPECT_EQ(sniff_content_kind(std::string_view(c.bytes)), c.kind) << c.bytes;
  }
}

TEST(ScanRouter, KeyAppendsLittleEndianSizeAndHeaderRoutesAreNeverDeferred) {
  // The length 10 is passed because the literal contains zero bytes, at which a plain C string
  // would end.
  EXPECT_EQ(reputation_key("ab", 0x0102), std::string("ab\x02\x01\0\0\0\0\0\0", 10));
  const RoutePlan plan = route_with_header("/x", 1ULL << 40, "MZ");
  EXPECT_FALSE(plan.deferred);
  EXPECT_FALSE(plan.known);
}

}  // namespace
}  // namespace velk
