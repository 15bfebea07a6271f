// Reals from files and preferences turned into ints without undefined behaviour.
#ifndef TARVANE_LIB_NUMBERS_H
#define TARVANE_LIB_NUMBERS_H

#include <climits>
#include <cmath>

// value truncated towards zero, held to the int range; NaN gives 0.
inline int truncate_to_int(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return INT_MAX;
  if (value <= -2147483648.0) return INT_MIN;
  return static_cast<int>(value);
}

#endif
