// The letters of every byte of a 2-bit k-mer code, first base first: the
// printers of count lines write a code four letters at a time from it.
// Header only.
#pragma once

namespace common {

struct Quads {
  char v[256][4];
};

inline constexpr Quads quad_letters = [] {
  Quads q{};
  for (unsigned b = 0; b < 256; ++b)
    for (unsigned i = 0; i < 4; ++i) q.v[b][i] = "ACGT"[(b >> (6 - 2 * i)) & 3];
  return q;
}();

}  // namespace common
