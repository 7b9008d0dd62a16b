/*
 * Checks that doubles print in plain decimal notation with the fewest digits that identify them.
 */
#include "velk/base/number_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>

namespace velk {
namespace {

TEST(DecimalText, ShortestDigitsWithoutExponent) {
  const std::pair<double, std::string> cases[] = {
      {97.0, "97"},     {95.5, "95.5"},   {69.5, "69.5"},   {0.1, "0.1"},     {-0.0, "-0"},
      {1e-7, "0.0000001"}, {1e21, "1000000000000000000000"}, {1.0 / 3, "0.3333333333333333"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"}, {-std::numeric_limits<double>::infinity(), "-inf"}};
  // Comparing texts rather than doubles lets NaN be checked and tells "-0" from "0".
  for (const auto& [d, text] : cases) EXPECT_EQ(decimal_text(d), text);
  // "0." and 323 zeros and the digit 5 make 2 + 323 + 1 = 326.
  EXPECT_EQ(decimal_text(5e-324).size(), 326u);  // the smallest double in full
}

}  // namespace
}  // namespace velk
