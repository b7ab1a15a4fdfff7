// Internal to the trustset module: letter tables, the codes of a k-mer text,
// and the bit counts that the set, the loaders and the bitmap reader share.
// Not installed; programs use trustset.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace trustset_codes {

// kmer_letter.v[byte]: 0..3 for a, c, g, t in either case, 4 for anything else.
struct LetterTable {
  uint8_t v[256];
};
constexpr LetterTable kmer_letter = [] {
  LetterTable t{};
  for (unsigned c = 0; c < 256; ++c) t.v[c] = 4;
  const char* letters = "acgt";
  for (unsigned i = 0; i < 4; ++i) {
    t.v[static_cast<unsigned char>(letters[i])] = static_cast<uint8_t>(i);
    t.v[static_cast<unsigned char>(letters[i] - 'a' + 'A')] = static_cast<uint8_t>(i);
  }
  return t;
}();

// nt_value.v[byte]: what binary_nt returns, i.e. the nucleotide code of a, c,
// g, t in either case, or else the byte lower-cased in the POSIX locale, read
// as a signed character and widened to 32 bits.
struct NtTable {
  uint32_t v[256];
};
constexpr NtTable nt_value = [] {
  NtTable t{};
  for (unsigned c = 0; c < 256; ++c) {
    unsigned lower = (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
    int as_signed = lower < 128 ? int(lower) : int(lower) - 256;
    t.v[c] = static_cast<uint32_t>(as_signed);
  }
  for (unsigned c = 0; c < 256; ++c)
    if (kmer_letter.v[c] < 4) t.v[c] = kmer_letter.v[c];
  return t;
}();

// Forward code of n letters: any non-nucleotide repeats the last nucleotide
// (A before the first one).
inline uint64_t forward_code(const char* s, size_t n) {
  uint64_t code = 0, last = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned v = kmer_letter.v[static_cast<unsigned char>(s[i])];
    if (v < 4) last = v;
    code = (code << 2) | last;
  }
  return code;
}

// Reverse-complement code of n letters, scanned from the end: any
// non-nucleotide takes the complement of the nucleotide after it (T at the end).
inline uint64_t reverse_code(const char* s, size_t n) {
  uint64_t code = 0, last = 0;
  for (size_t i = n; i-- > 0;) {
    unsigned v = kmer_letter.v[static_cast<unsigned char>(s[i])];
    if (v < 4) last = v;
    code = (code << 2) | (3 - last);
  }
  return code;
}

// The forward and reverse-complement codes of n letters (n <= 32), in one
// pass; false, with the codes left undefined, when a letter is not a, c, g
// or t in either case.
inline bool acgt_codes(const char* s, size_t n, uint64_t* fwd, uint64_t* rev) {
  uint64_t f = 0, r = 0;
  unsigned seen = 0;  // 4, the one value with bit 2 set, marks another letter
  for (size_t i = 0; i < n; ++i) {
    const unsigned v = kmer_letter.v[static_cast<unsigned char>(s[i])];
    seen |= v;
    f = (f << 2) | (v & 3);
    r |= uint64_t(3 - (v & 3)) << (2 * i);
  }
  *fwd = f;
  *rev = r;
  return seen < 4;
}

// The code of k nucleotide codes (0..3, first base first) into *code; false,
// with *code untouched, at the first value above 3.
inline bool pack_letters(const uint32_t* kmer, int k, uint64_t* code) {
  uint64_t c = 0;
  for (int i = 0; i < k; ++i) {
    if (kmer[i] > 3) return false;
    c = (c << 2) | kmer[i];
  }
  *code = c;
  return true;
}

// What a set's check() that must produce a code says of a letter other
// than ACGT, before exit status 1.
[[noreturn]] inline void non_acgt_stop() {
  fputs("Non-ACGT given to trustset::check\n", stderr);
  exit(1);
}

// Number of upper-case A and T letters among n.
inline uint32_t upper_at(const char* s, size_t n) {
  uint32_t at = 0;
  for (size_t i = 0; i < n; ++i) at += (s[i] == 'A') | (s[i] == 'T');
  return at;
}

// Set bits of x. Written out because the portable x86-64 baseline has no
// popcount instruction and the compiler's fallback is a library call.
inline uint64_t popcount64(uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555ULL;
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return (x * 0x0101010101010101ULL) >> 56;
}

// A and T bases among the low `pairs` 2-bit pairs of code: a pair is 00 or
// 11 exactly when its two bits agree.
inline uint32_t at_pairs(uint64_t code, int pairs) {
  if (pairs <= 0) return 0;
  uint64_t same = ~(code ^ (code >> 1)) & 0x5555555555555555ULL;
  if (pairs < 32) same &= (uint64_t(1) << (2 * pairs)) - 1;
  return static_cast<uint32_t>(popcount64(same));
}

}  // namespace trustset_codes
