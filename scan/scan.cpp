/*
 * Computes each letter's probability first, because the ratio table divides those values.
 */
#include "scan.h"

#include <cmath>

quality_tables::quality_tables(int offset_) : offset(offset_) {
  for (int b = 0; b < 256; ++b) {
    int q = static_cast<signed char>(b);
    double e = pow(10.0, static_cast<double>(static_cast<int64_t>(offset) - q) / 10.0);
    double p = 1 - e;
    // The floor keeps divisors above zero: letter 33 at offset 33 gives 0, stored as 0.25.
    prob[b] = p > 0.25 ? p : 0.25;
  }
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; ++b) ratio[a][b] = prob[a] / prob[b];
}
