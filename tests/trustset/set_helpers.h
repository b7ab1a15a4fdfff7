// Shared helpers of the trusted-set tests.
#pragma once

#include <cstdint>
#include <vector>

#include "trustset.h"

// The codes whose bits are set, in increasing order (for small sets).
inline std::vector<uint64_t> set_codes(const trustset& set) {
  std::vector<uint64_t> codes;
  for (size_t c = set.bits.find_first(); c != set.bits.npos; c = set.bits.find_next(c))
    codes.push_back(c);
  return codes;
}
