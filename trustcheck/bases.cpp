#include "bases.h"

#include <cstddef>
#include <iterator>

#include "codes.h"

namespace trustcheck_cli {

uint64_t reverse_complement(uint64_t code, int k) {
  uint64_t x = ~code;
  x = ((x >> 2) & 0x3333333333333333ULL) | ((x & 0x3333333333333333ULL) << 2);
  x = ((x >> 4) & 0x0F0F0F0F0F0F0F0FULL) | ((x & 0x0F0F0F0F0F0F0F0FULL) << 4);
  return __builtin_bswap64(x) >> (64 - 2 * k);
}

namespace {

void add_bases(uint64_t code, int k, Bases& b) {
  const unsigned at = trustset_codes::at_pairs(code, k);
  b.at += at;
  b.cg += unsigned(k) - at;
}

// Hands each 64-bit block of a set (bit j of block i is code 64i + j) to f,
// through boost::to_block_range.
template <class F>
struct BlockSink {
  using iterator_category = std::output_iterator_tag;
  using value_type = void;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = void;
  F* f;
  BlockSink& operator*() { return *this; }
  BlockSink& operator++() { return *this; }
  BlockSink operator++(int) { return *this; }
  BlockSink& operator=(uint64_t block) {
    (*f)(block);
    return *this;
  }
};

}  // namespace

Bases canonical_bases(const trustset& set, bool closed) {
  Bases b;
  const int k = trustset::k;
  // A code above its reverse complement counts only when that is missing.
  // Those tests land at random places of the set: they are gathered and
  // made in a loop of their own, without branches on the answers, so that
  // many of them are in flight at once.
  constexpr size_t batch = 1024;
  uint64_t upper[batch], rcs[batch];
  size_t n = 0;
  auto test_upper = [&] {
    uint64_t missing_at = 0, missing = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t gone = !set.bits.test(rcs[i]);
      missing_at += gone * trustset_codes::at_pairs(upper[i], k);
      missing += gone;
    }
    b.at += missing_at;
    b.cg += missing * uint64_t(k) - missing_at;
    n = 0;
  };
  uint64_t first = 0;  // code of the block's bit 0
  auto each_block = [&](uint64_t block) {
    for (; block; block &= block - 1) {
      const uint64_t c = first + uint64_t(__builtin_ctzll(block)), rc = reverse_complement(c, k);
      if (c <= rc) {
        add_bases(c, k, b);
        continue;
      }
      if (closed) continue;
      upper[n] = c;
      rcs[n] = rc;
      if (++n == batch) test_upper();
    }
    first += 64;
  };
  boost::to_block_range(set.bits, BlockSink<decltype(each_block)>{&each_block});
  test_upper();
  return b;
}

Bases canonical_bases(const compactset& set, bool) {
  Bases b;
  const int k = set.kmer_len();
  set.each_code([&](uint64_t c) {
    const uint64_t rc = set.reverse_complement(c);
    if (c <= rc || !set.check(rc)) add_bases(c, k, b);
  });
  return b;
}


}  // namespace trustcheck_cli
