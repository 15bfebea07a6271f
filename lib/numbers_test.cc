/*
 * Checks truncation towards zero and the clamping at both ends for int and long long, with
 * infinities and NaN among the inputs.
 */
#include "lib/numbers.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>

namespace {

// 2147483647.9 is still below 2^31 and reaches INT_MAX by truncation, while 2147483648.0 is
// clamped. For long long, the largest double below 2^63 is 2^63 - 1024 and must come through
// unchanged.
TEST(TruncateTo, HoldsEveryRealToTheRange) {
  const double inf = HUGE_VAL;
  struct INT_CASE {
    double value;
    int expected;
  } ints[] = {{0.9, 0},           {-0.9, 0},          {2147483646.9, 2147483646}, {2147483647.9, INT_MAX},
              {2147483648.0, INT_MAX}, {1e300, INT_MAX}, {inf, INT_MAX},          {-2147483648.5, INT_MIN},
              {-2147483647.9, -2147483647}, {-inf, INT_MIN}, {std::nan(""), 0}};
  for (const INT_CASE& c : ints) EXPECT_EQ(c.expected, truncate_to_int(c.value)) << c.value;

  struct LONG_CASE {
    double value;
    long long expected;
  } longs[] = {{3600.9, 3600},
               {9223372036854774784.0, 9223372036854774784LL},  // the largest double below 2^63
               {9223372036854775808.0, LLONG_MAX},
               {-9223372036854775808.0, LLONG_MIN},
               {-1e19, LLONG_MIN},
               {std::nan(""), 0}};
  for (const LONG_CASE& c : longs) EXPECT_EQ(c.expected, truncate_to<long long>(c.value)) << c.value;
}

}  // namespace
