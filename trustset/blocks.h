// Internal to the trustset module: between the set's 64-bit blocks (bit j of
// block i is code 64i + j) and the bytes of a packed bitmap file (code 8i + j
// is bit 7 - j of byte i). Not installed; programs use trustset.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace trustset_blocks {

// Bits reversed within each byte: turns a 64-bit block (lowest code in bit 0)
// into eight file bytes (lowest code in bit 7), and back.
inline uint64_t reverse_bits_in_bytes(uint64_t x) {
  x = ((x >> 1) & 0x5555555555555555ULL) | ((x & 0x5555555555555555ULL) << 1);
  x = ((x >> 2) & 0x3333333333333333ULL) | ((x & 0x3333333333333333ULL) << 2);
  x = ((x >> 4) & 0x0F0F0F0F0F0F0F0FULL) | ((x & 0x0F0F0F0F0F0F0F0FULL) << 4);
  return x;
}

// Block <-> bytes in file order (byte 0 holds the block's lowest codes).
inline uint64_t to_file_order(uint64_t x) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  x = __builtin_bswap64(x);
#endif
  return x;
}

// Output iterator for boost::to_block_range that hands each block to f.
template <class F>
struct BlockSink {
  using iterator_category = std::output_iterator_tag;
  using value_type = void;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = void;
  F f;
  BlockSink& operator*() { return *this; }
  BlockSink& operator++() { return *this; }
  BlockSink operator++(int) { return *this; }
  BlockSink& operator=(uint64_t block) {
    f(block);
    return *this;
  }
};
template <class F>
BlockSink<F> block_sink(F f) {
  return BlockSink<F>{f};
}

// Turns n blocks of file bytes into set order, in place, and tallies their 1
// bits for a set of k-mer length k: `ones` gains their number, `at` the A+T
// bases of their codes. first is the number of b[0] among the set's blocks.
// Uses AVX2 or the popcount instruction where the processor has them.
void convert_blocks(uint64_t* b, size_t n, uint64_t first, int k, uint64_t& at, uint64_t& ones);

}  // namespace trustset_blocks
