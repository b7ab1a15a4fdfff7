// scan: the weighted windows of one read, for every program that must give
// readtally's weights bit for bit.
//
// A read's quality letters become the probabilities that their bases are
// right (1 - 10^((offset - q) / 10), floored at 0.25, q a signed 8-bit
// letter); a window of k bases slides along the read, and every window free
// of letters outside the four upper-case ACGT whose product of probabilities
// exceeds 0.005 is handed to emit(canonical code, weight), in read order.
// The canonical code is the smaller of the window's forward and
// reverse-complement codes (the count module's code convention).
//
// Everything the scan reads comes in as parameters: it touches no global and
// may run in several threads at once over shared tables. It cannot fail.
#pragma once

#include <cstddef>
#include <cstdint>

#include "count.h"  // nt_code_of and Kmer_Mask

// The weight at which a k-mer saturates unless -m says otherwise, in every
// program that counts as readtally does.
constexpr int default_count_max = 500;

// The per-letter probabilities for one quality offset, and the ratio by
// which a window's product changes when one letter leaves it and another
// enters. About half a megabyte: build it once per offset and share it.
struct quality_tables {
  explicit quality_tables(int offset);
  int offset;
  double prob[256];         // [letter byte]
  double ratio[256][256];   // [entering][leaving] = prob[entering] / prob[leaving]
};

// The window settings: k from 1 to 31 and its mask (1 << 2k) - 1.
struct scan_settings {
  int k;
  uint64_t mask;
};
inline scan_settings scan_settings_for(int k) {
  return {k, Kmer_Mask(k)};
}

// The lowest quality letter any scale allows at offset: ';' at 64 (Solexa's
// lowest), the offset itself at any other.
inline int lowest_letter(int offset) { return offset == 64 ? ';' : offset; }

// How many of the n quality letters at q lie below lowest (signed bytes).
// The least letter, found many bytes at a time, rules most reads out before
// any letter is counted.
inline int64_t letters_below(const char* q, size_t n, int lowest) {
  signed char least = 127;
  for (size_t i = 0; i < n; ++i) least = least < static_cast<signed char>(q[i]) ? least : static_cast<signed char>(q[i]);
  if (least >= lowest) return 0;
  int64_t below = 0;
  for (size_t i = 0; i < n; ++i) below += static_cast<signed char>(q[i]) < lowest;
  return below;
}

namespace scan_detail {

// What the scan needs of each byte in one lookup: the code the rolling
// codes take in (bits 0-1; a letter outside ACGT enters the forward code as
// A and the reverse code as T, i.e. as 0), whether the letter is outside
// ACGT in either case (bit 2) and whether it may be counted (bit 3: the four
// upper-case letters).
struct letter_table {
  uint8_t v[256];
};
inline constexpr letter_table letters = [] {
  letter_table t{};
  for (unsigned c = 0; c < 256; ++c) t.v[c] = nt_code_of.v[c] > 3 ? 4 : nt_code_of.v[c];
  for (unsigned char c : {'A', 'C', 'G', 'T'}) t.v[c] |= 8;
  return t;
}();

}  // namespace scan_detail

// Where a scan stands between two slices of one read: the rolling codes,
// the product of the window's probabilities and the skip counter (while
// g > 0, g more letters must come before a window may be counted; k after a
// letter that may not be). A fresh state starts a read.
struct scan_state {
  uint64_t fwd = 0, rev = 0;
  double P = 1.0;
  int64_t g = 0;
};

// Scans positions from..to-1 of a read of at least k bases at seq, whose
// qualities are at qual (the caller makes sure there is one per base),
// going on from state; calls emit(code, weight) for every counted window
// that ends in the slice, in read order. A read scanned in slices one after
// the other gives exactly the windows and weights of one scan of the whole.
// Returns the number of letters outside ACGT in either case among them
// (readtally's BAD_CHAR tally).
template <class Emit>
int64_t scan_slice(const scan_settings& set, const quality_tables& tables, const char* seq,
                   const char* qual, size_t from, size_t to, scan_state& state, Emit&& emit) {
  const size_t k = static_cast<size_t>(set.k);
  const unsigned char* s = reinterpret_cast<const unsigned char*>(seq);
  const unsigned char* q = reinterpret_cast<const unsigned char*>(qual);
  const int64_t kk = set.k;
  const uint64_t mask = set.mask;
  const unsigned rev_shift = 2 * static_cast<unsigned>(kk) - 2;
  // Each code's complement where it enters the reverse code, the top symbol.
  const uint64_t rev_in[4] = {3ULL << rev_shift, 2ULL << rev_shift, 1ULL << rev_shift, 0};
  const double* prob = tables.prob;
  // Kept in locals through the loop, so that they stay in registers.
  uint64_t fwd = state.fwd, rev = state.rev;
  double P = state.P;
  int64_t g = state.g;  // counts on down past 0, in 64 bits that no read outlasts
  int64_t bad = 0;
  auto take = [&](size_t j) {
    const unsigned info = scan_detail::letters.v[s[j]];
    const uint64_t v = info & 3;
    fwd = ((fwd << 2) & mask) | v;
    rev = (rev >> 2) | rev_in[v];
    // Only a letter that may not be counted can be outside ACGT: the rare
    // path tallies it.
    if (info & 8) {
      --g;
    } else {
      g = kk;
      bad += (info >> 2) & 1;
    }
  };
  size_t j = from;
  if (j < k) {
    // The first window: its product is built letter by letter.
    const size_t warm_end = to < k ? to : k;
    for (; j < warm_end; ++j) {
      take(j);
      P = P * prob[q[j]];
    }
    if (j == k && g <= 0 && P > 0.005) emit(fwd < rev ? fwd : rev, static_cast<float>(P));
  }
  for (; j < to; ++j) {
    take(j);
    P = tables.ratio[q[j]][q[j - k]] * P;
    if (g <= 0 && P > 0.005) emit(fwd < rev ? fwd : rev, static_cast<float>(P));
  }
  state.fwd = fwd;
  state.rev = rev;
  state.P = P;
  state.g = g;
  return bad;
}

// Calls emit(code, weight) for every counted window of the n bases at seq,
// whose qualities are the n letters at qual (the caller makes sure there
// are that many). Returns the number of letters outside ACGT in either case
// (readtally's BAD_CHAR tally). The rolling codes equal those of
// Forward_Add_Ch and Reverse_Add_Ch; the product is updated as
// P = ratio[entering][leaving] * P after the first window.
template <class Emit>
int64_t scan_windows(const scan_settings& set, const quality_tables& tables, const char* seq,
                     const char* qual, size_t n, Emit&& emit) {
  const size_t k = static_cast<size_t>(set.k);
  if (n < k || k == 0) return 0;
  scan_state state;
  return scan_slice(set, tables, seq, qual, 0, n, state, emit);
}
