// A plain reference of the trusted set's text rules for the fuzz targets:
// letter codes, the two k-mer codes and the upper-case A+T count, written
// the obvious way so that the library's tables and fast paths are checked
// against them.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>

inline int ref_letter(char ch) {
  switch (tolower(static_cast<unsigned char>(ch))) {
    case 'a': return 0;
    case 'c': return 1;
    case 'g': return 2;
    case 't': return 3;
    default: return -1;
  }
}

// Whether every letter is a nucleotide: the loaders leave out other k-mers.
inline bool ref_acgt(const std::string& s) {
  for (char ch : s)
    if (ref_letter(ch) < 0) return false;
  return true;
}

inline uint64_t ref_forward(const std::string& s) {
  uint64_t code = 0;
  int last = 0;
  for (char ch : s) {
    if (ref_letter(ch) >= 0) last = ref_letter(ch);
    code = code * 4 + uint64_t(last);
  }
  return code;
}

inline uint64_t ref_reverse(const std::string& s) {
  uint64_t code = 0;
  int last = 0;
  for (size_t i = s.size(); i-- > 0;) {
    if (ref_letter(s[i]) >= 0) last = ref_letter(s[i]);
    code = code * 4 + uint64_t(3 - last);
  }
  return code;
}

inline uint32_t ref_at(const std::string& s) {
  uint32_t n = 0;
  for (char ch : s) n += ch == 'A' || ch == 'T';
  return n;
}

// Cutoffs the targets pick from with one input byte.
inline double ref_cutoff(uint8_t b) {
  static const double values[] = {0, 1, 2, 2.5, 1.999, 10, -1, 1e300, 0.001, 12.5, 3, 100};
  return values[b % (sizeof values / sizeof values[0])];
}
