// How count-kmers-mpi's windows travel to the rank that counts them: in runs
// of windows for one table of that rank. A run begins with the table (its
// index among the rank's) and its number of windows, 2 bytes each; then its
// windows, each its code as an offset in the table's range (the range's
// first code is implied) beside its sum in a short code that holds one
// window's full weight, together in the fewest whole bytes. A table's range
// fixes the leading bits of its codes, so the more tables a job has the
// fewer bytes a window takes: at k = 31 with 384 tables (4 ranks of -j 3),
// 10 bytes for nine windows in ten and 11 for the rest, whose tables span
// more codes. A sum too large for the short code (only windows summed
// before they are sent could have one) is written as the short code's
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
  // The bytes of a run's table and count.
  static constexpr size_t run_header = 4;

  uint64_t base = 0;  // the first code of the table's range
  int bits = 0;       // of an offset in the range
  int sum_bits = 1;
  uint64_t escape = 1;  // the short sum of all ones: the sum follows
  int width = 1;        // bytes of a window without its escape

  static int bits_of(uint64_t v) { return v ? 64 - __builtin_clzll(v) : 0; }

  // For the windows of table g of `tables`, which cut the codes as
  // count-kmers --part g+1/tables does (the ranks' tables one after the
  // other: rank I's part is the tables of I, in order).
  static WindowCode of_table(int k, const weight_units& units, uint64_t g, uint64_t tables) {
    WindowCode c;
    const int shift = 2 * (k - std::min(k, 8));
    const uint64_t from = uint64_t(ck::range_start(k, g, tables)) << shift;
    const uint64_t to = uint64_t(ck::range_start(k, g + 1, tables)) << shift;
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

  static unsigned char* put_header(unsigned char* o, uint32_t table, uint32_t n) {
    const uint16_t h[2] = {uint16_t(table), uint16_t(n)};
    memcpy(o, h, sizeof h);
    return o + sizeof h;
  }
  static const unsigned char* get_header(const unsigned char* p, uint32_t* table, uint32_t* n) {
    uint16_t h[2];
    memcpy(h, p, sizeof h);
    *table = h[0];
    *n = h[1];
    return p + sizeof h;
  }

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
