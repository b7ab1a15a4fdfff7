// How count-kmers-mpi's windows travel to the rank that counts them: a
// window's code as its offset in that rank's range (the range's first code
// is implied) beside its sum in a short code that holds one window's full
// weight, together in the fewest whole bytes: 11 at k = 31 on 2 to 8
// ranks, 7 at k = 25. A sum too large for the short code (only windows
// summed before they are sent could be) is written as the short code's
// all-ones value and then in full in 8 bytes, so that the counts stay
// exact. This machine's byte order (the hosts of one job share it).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "count_kmers.h"

namespace ckmpi {

struct WindowCode {
  // Bytes past the end of a buffer that put() and get() may touch: they
  // move 16 bytes at a time.
  static constexpr size_t slack = 16;

  uint64_t base = 0;  // the range's first code
  int bits = 0;       // of an offset in the range
  int sum_bits = 1;
  uint64_t escape = 1;  // the short sum of all ones: the sum follows
  int width = 1;        // bytes of a window without its escape

  static int bits_of(uint64_t v) { return v ? 64 - __builtin_clzll(v) : 0; }

  // For the windows that rank `rank` of `ranks` counts: its range of codes
  // is count-kmers --part rank+1/ranks.
  static WindowCode of_rank(int k, const weight_units& units, int rank, int ranks) {
    WindowCode c;
    const int shift = 2 * (k - std::min(k, 8));
    const uint64_t from = uint64_t(ck::range_start(k, uint64_t(rank), uint64_t(ranks))) << shift;
    const uint64_t to = uint64_t(ck::range_start(k, uint64_t(rank) + 1, uint64_t(ranks))) << shift;
    c.base = from;
    c.bits = to > from ? bits_of(to - from - 1) : 0;
    // One window weighs at most one unit of 1.0 (scale): the escape lies
    // above it.
    c.sum_bits = std::min(bits_of(units.scale + 1), std::max(bits_of(units.count_mask), 1));
    c.escape = (uint64_t(1) << c.sum_bits) - 1;
    c.width = (c.bits + c.sum_bits + 7) / 8;
    return c;
  }
  // The most bytes one window takes.
  size_t most() const { return size_t(width) + 8; }

  // Writes e (its key - 1 in the range) at o; returns the end.
  unsigned char* put(unsigned char* o, const ck::Entry& e) const {
    const unsigned __int128 v =
        (unsigned __int128)(e.key - 1 - base) | ((unsigned __int128)(std::min(e.sum, escape)) << bits);
    memcpy(o, &v, sizeof v);
    o += width;
    if (e.sum >= escape) {
      memcpy(o, &e.sum, 8);
      o += 8;
    }
    return o;
  }
  // Reads a window at p into *e; returns the end.
  const unsigned char* get(const unsigned char* p, ck::Entry* e) const {
    unsigned __int128 v;
    memcpy(&v, p, sizeof v);
    p += width;
    e->key = base + uint64_t(v & ((((unsigned __int128)(1)) << bits) - 1)) + 1;
    e->sum = uint64_t(v >> bits) & escape;
    if (e->sum == escape) {
      memcpy(&e->sum, p, 8);
      p += 8;
    }
    return p;
  }
};

}  // namespace ckmpi
