// The small world of the readfix tests: a random genome whose k-mers are
// the trusted set, and reads taken from it.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <unordered_set>

constexpr int fixture_k = 11;

inline std::string random_bases(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, 'A');
  for (char& c : s) c = "ACGT"[rng() & 3];
  return s;
}

inline uint64_t code_of_text(const std::string& s, size_t at, int k) {
  uint64_t c = 0;
  for (int i = 0; i < k; ++i) c = (c << 2) | uint64_t(std::string("ACGT").find(s[at + size_t(i)]));
  return c;
}

inline uint64_t reverse_code(uint64_t c, int k) {
  uint64_t r = 0;
  for (int i = 0; i < k; ++i, c >>= 2) r = (r << 2) | (3 - (c & 3));
  return r;
}

// Every k-mer of the texts and its reverse complement.
struct KmerSet {
  int k = fixture_k;
  std::unordered_set<uint64_t> codes;
  void add_text(const std::string& s) {
    for (size_t i = 0; i + size_t(k) <= s.size(); ++i) {
      const uint64_t c = code_of_text(s, i, k);
      codes.insert(c);
      codes.insert(reverse_code(c, k));
    }
  }
  static bool lookup(const void* set, uint64_t code) {
    return static_cast<const KmerSet*>(set)->codes.count(code) > 0;
  }
};

// The genome of the tests and a variant of it: the variant differs at two
// neighbouring bases, so that a read with an error at the first of them
// has two corrections of one change each, which only the qualities rank.
inline const std::string& test_genome() {
  static const std::string g = random_bases(3000, 7);
  return g;
}
constexpr size_t variant_at = 1500;  // the genome's bases variant_at and variant_at + 1 differ in the variant

inline char other_base(char c, int by = 1) {
  const std::string b = "ACGT";
  return b[(b.find(c) + size_t(by)) % 4];
}

inline std::string test_variant() {
  std::string v = test_genome().substr(variant_at - 40, 82);
  v[40] = other_base(v[40]);
  v[41] = other_base(v[41]);
  return v;
}

inline KmerSet test_set() {
  KmerSet s;
  s.add_text(test_genome());
  s.add_text(test_variant());
  return s;
}
