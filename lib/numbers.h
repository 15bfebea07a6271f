// Reals from files and preferences turned into integers without undefined behaviour.
#ifndef TARVANE_LIB_NUMBERS_H
#define TARVANE_LIB_NUMBERS_H

#include <cmath>
#include <limits>

// value truncated towards zero, held to the range of INTEGER; NaN gives 0.
template <typename INTEGER>
INTEGER truncate_to(double value) {
  constexpr INTEGER lowest = std::numeric_limits<INTEGER>::min();
  constexpr INTEGER highest = std::numeric_limits<INTEGER>::max();
  if (std::isnan(value)) return 0;
  // -lowest is a power of two, so it is exact as a double where highest may not be.
  if (value >= -static_cast<double>(lowest)) return highest;
  if (value <= static_cast<double>(lowest)) return lowest;
  return static_cast<INTEGER>(value);
}

inline int truncate_to_int(double value) { return truncate_to<int>(value); }

#endif
