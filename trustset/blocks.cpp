// The block converter of the packed bitmap reader: file bytes to set order
// with the A+T tally of their 1 bits, in AVX2 lanes, with the popcount
// instruction, or portably, as the processor allows.
#include "blocks.h"

#include "codes.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

namespace trustset_blocks {
namespace {

using trustset_codes::popcount64;

// Positions b of a 64-bit block whose 2-bit pair p (of the code's low six
// bits) is A or T: lowest pair, middle pair, top pair.
constexpr uint64_t low_pair_at_mask(int p) {
  uint64_t m = 0;
  for (int b = 0; b < 64; ++b) {
    unsigned pair = unsigned(b >> (2 * p)) & 3;
    if (pair == 0 || pair == 3) m |= uint64_t(1) << b;
  }
  return m;
}
constexpr uint64_t pair_at_mask[3] = {low_pair_at_mask(0), low_pair_at_mask(1),
                                      low_pair_at_mask(2)};

// The bits of a block index that hold a k-mer's pairs above its lowest
// three, which a 64-bit block's codes share.
inline uint64_t high_pairs_mask(int k) {
  const int high_pairs = k - 3;
  return high_pairs <= 0 ? 0 : high_pairs >= 32 ? ~uint64_t(0) : (uint64_t(1) << (2 * high_pairs)) - 1;
}

// Turns n blocks of file bytes into set order, in place, and tallies their 1
// bits: `ones` gains their number, `at` their A+T bases. first is the
// index of the first block in the set. Pop is the popcount to use.
template <uint64_t (*Pop)(uint64_t)>
inline __attribute__((always_inline)) void convert_blocks_with(uint64_t* b, size_t n,
                                                               uint64_t first, int k,
                                                               uint64_t& at, uint64_t& ones) {
  const int low_pairs = k < 3 ? k : 3;
  const uint64_t high_mask = high_pairs_mask(k);
  for (size_t i = 0; i < n; ++i) {
    // No test for empty blocks: in a sparse set they come at random and
    // the mispredicted branch costs more than the arithmetic.
    uint64_t m = reverse_bits_in_bytes(to_file_order(b[i]));
    b[i] = m;
    // The pairs above the lowest three are the same for the block's 64
    // codes; the lowest three vary with the bit.
    uint64_t block = first + i;
    uint64_t pop = Pop(m);
    ones += pop;
    at += pop * Pop(~(block ^ (block >> 1)) & 0x5555555555555555ULL & high_mask);
    for (int p = 0; p < low_pairs; ++p) at += Pop(m & pair_at_mask[p]);
  }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
inline uint64_t popcount_hw(uint64_t x) { return uint64_t(__builtin_popcountll(x)); }

__attribute__((target("popcnt"))) void convert_blocks_popcnt(uint64_t* b, size_t n,
                                                             uint64_t first, int k,
                                                             uint64_t& at, uint64_t& ones) {
  convert_blocks_with<popcount_hw>(b, n, first, k, at, ones);
}

// The 1 bits of each byte of v, as bytes, from a table of nibble counts.
__attribute__((target("avx2"))) inline __m256i byte_popcounts(__m256i v) {
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i counts = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4,  //
                                          0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  return _mm256_add_epi8(_mm256_shuffle_epi8(counts, _mm256_and_si256(v, nibble)),
                         _mm256_shuffle_epi8(counts, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble)));
}

// convert_blocks_with() four blocks at a time in AVX2 lanes: each byte's
// bits reversed through two nibble tables, each popcount from nibble
// counts summed per block. The rest of the blocks take the scalar path.
__attribute__((target("avx2,popcnt"))) void convert_blocks_avx2(uint64_t* b, size_t n, uint64_t first,
                                                               int k, uint64_t& at, uint64_t& ones) {
  const int low_pairs = k < 3 ? k : 3;
  const uint64_t high_mask = high_pairs_mask(k);
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  // A nibble reversed, in the high half of the byte for the low nibble.
  const __m256i rev_low = _mm256_setr_epi8(
      0x00, char(0x80), 0x40, char(0xc0), 0x20, char(0xa0), 0x60, char(0xe0), 0x10, char(0x90), 0x50,
      char(0xd0), 0x30, char(0xb0), 0x70, char(0xf0), 0x00, char(0x80), 0x40, char(0xc0), 0x20, char(0xa0),
      0x60, char(0xe0), 0x10, char(0x90), 0x50, char(0xd0), 0x30, char(0xb0), 0x70, char(0xf0));
  const __m256i rev_high = _mm256_setr_epi8(0x0, 0x8, 0x4, 0xc, 0x2, 0xa, 0x6, 0xe, 0x1, 0x9, 0x5, 0xd, 0x3, 0xb,
                                            0x7, 0xf, 0x0, 0x8, 0x4, 0xc, 0x2, 0xa, 0x6, 0xe, 0x1, 0x9, 0x5,
                                            0xd, 0x3, 0xb, 0x7, 0xf);
  __m256i low_masks[3];
  for (int p = 0; p < 3; ++p)
    low_masks[p] = _mm256_set1_epi64x(p < low_pairs ? static_cast<long long>(pair_at_mask[p]) : 0);
  const __m256i high_at = _mm256_set1_epi64x(static_cast<long long>(0x5555555555555555ULL & high_mask));
  const __m256i zero = _mm256_setzero_si256(), four = _mm256_set1_epi64x(4);
  __m256i block = _mm256_setr_epi64x(static_cast<long long>(first), static_cast<long long>(first + 1),
                                     static_cast<long long>(first + 2), static_cast<long long>(first + 3));
  __m256i ones_sum = zero, at_sum = zero;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    const __m256i m =
        _mm256_or_si256(_mm256_shuffle_epi8(rev_low, _mm256_and_si256(x, nibble)),
                        _mm256_shuffle_epi8(rev_high, _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(b + i), m);
    const __m256i pop = _mm256_sad_epu8(byte_popcounts(m), zero);
    const __m256i low = _mm256_add_epi8(_mm256_add_epi8(byte_popcounts(_mm256_and_si256(m, low_masks[0])),
                                                        byte_popcounts(_mm256_and_si256(m, low_masks[1]))),
                                        byte_popcounts(_mm256_and_si256(m, low_masks[2])));
    const __m256i gray = _mm256_xor_si256(block, _mm256_srli_epi64(block, 1));
    const __m256i high = _mm256_sad_epu8(byte_popcounts(_mm256_andnot_si256(gray, high_at)), zero);
    ones_sum = _mm256_add_epi64(ones_sum, pop);
    at_sum = _mm256_add_epi64(at_sum, _mm256_add_epi64(_mm256_sad_epu8(low, zero), _mm256_mul_epu32(pop, high)));
    block = _mm256_add_epi64(block, four);
  }
  alignas(32) uint64_t lanes[2][4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes[0]), ones_sum);
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes[1]), at_sum);
  ones += lanes[0][0] + lanes[0][1] + lanes[0][2] + lanes[0][3];
  at += lanes[1][0] + lanes[1][1] + lanes[1][2] + lanes[1][3];
  convert_blocks_with<popcount_hw>(b + i, n - i, first + i, k, at, ones);
}

#endif

}  // namespace

void convert_blocks(uint64_t* b, size_t n, uint64_t first, int k, uint64_t& at, uint64_t& ones) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  static const bool has_avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  static const bool has_popcnt = __builtin_cpu_supports("popcnt");
  if (has_avx2)
    convert_blocks_avx2(b, n, first, k, at, ones);
  else if (has_popcnt)
    convert_blocks_popcnt(b, n, first, k, at, ones);
  else
    convert_blocks_with<popcount64>(b, n, first, k, at, ones);
#else
  convert_blocks_with<popcount64>(b, n, first, k, at, ones);
#endif
}

}  // namespace trustset_blocks
