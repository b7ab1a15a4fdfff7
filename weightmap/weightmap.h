// weightmap: a fixed-capacity table of k-mer codes with real-valued weights.
//
// Open addressing with double hashing over one array of 64-bit slots; each
// slot packs a k-mer code (top 2k bits) and a fixed-point weight (the low
// 64 - 2k bits), so the table costs 8 bytes per slot and never grows. A slot
// of 0 is empty. The table owns its slot array; it is neither copied nor
// moved. Single-threaded.
//
// Failures: a size that is not a power of two ends the process (message, exit
// status 1); a slot array that cannot be allocated leaves an empty table of
// capacity 0 and allocated() false, for the caller to report. A full table
// drops the occurrence: add() says so on stderr, add_hinted() returns false.
// print() returns false when writing fails (errno tells why).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// The fixed-point weight units of a table for k bases and a maximum: what a
// program that sums weights apart from a weightmap needs to reach the very
// numbers the table would print. A weight becomes units(value) units; units
// sum with saturation at count_mask; weight(units) is the printed value
// (three decimals by format_three_decimals).
struct weight_units {
  uint64_t count_mask;  // the low 64 - 2k bits: the most a slot holds
  uint64_t scale;       // count_mask / max_count (at least 1): units per 1.0
  float scale_f;        // scale in single precision, as the arithmetic uses it

  static weight_units for_table(uint32_t k, uint32_t max_count) {
    const uint32_t bits = 2 * k < 64 ? 64 - 2 * k : 0;
    weight_units u{};
    u.count_mask = bits >= 64 ? ~0ULL : bits > 0 ? (1ULL << bits) - 1 : 0;
    // A maximum of 0, or one above count_mask, would leave no fixed-point
    // unit; such tables count in units of 1 and saturate at count_mask.
    u.scale = max_count ? u.count_mask / max_count : 0;
    if (u.scale == 0) u.scale = 1;
    u.scale_f = static_cast<float>(u.scale);
    return u;
  }
  // scale x value in single precision, truncated, at most count_mask; 0 for
  // a value of 0 or below and for NaN.
  uint64_t units(float value) const {
    const float f = scale_f * value;
    if (!(f > 0.0f)) return 0;
    if (f >= 18446744073709551616.0f) return count_mask;
    const uint64_t u = static_cast<uint64_t>(f);
    return u < count_mask ? u : count_mask;
  }
  // a + b, saturating at count_mask (a and b at most count_mask).
  uint64_t sum(uint64_t a, uint64_t b) const {
    const uint64_t s = a + b;
    return s > count_mask || s < a ? count_mask : s;
  }
  // The weight the table prints for units.
  float weight(uint64_t units) const { return static_cast<float>(units) / scale_f; }
};

class weightmap {
 public:
  // Where a code's probe sequence starts and how far each probe moves.
  struct probe {
    uint64_t start;
    uint64_t step;  // odd, or 0 in a table of one slot
  };

  weightmap(uint64_t size, uint32_t k, uint32_t max_count);
  ~weightmap();
  weightmap(const weightmap&) = delete;
  weightmap& operator=(const weightmap&) = delete;

  bool allocated() const { return entries != nullptr; }
  // The table's weight arithmetic, for summing weights as add() does.
  weight_units units() const { return {count_mask, scale, scale_f}; }

  // Adds the fixed-point weight of value to code's slot, inserting the code
  // if absent. On a full table writes "weightmap is full! element not added!".
  void add(uint64_t code, float value);

  // The probe sequence of code, for prefetch() and add_hinted().
  probe probe_of(uint64_t code) const;
  // probe_of() for n codes. On a CPU with AVX2 and a table of at most 2^32
  // slots, sixteen codes at a time in vector lanes; otherwise probe_pairs().
  void probe_batch(const uint64_t* codes, size_t n, probe* out) const;
  // probe_of() for n codes two at a time: the two codes' four hash chains
  // are interleaved step by step in registers so that their multiplies and
  // lookups overlap.
  void probe_pairs(const uint64_t* codes, size_t n, probe* out) const;
  void prefetch(const probe& p) const;
  // add() along a precomputed probe sequence; false (nothing stored, nothing
  // written) when every slot holds another key.
  bool add_hinted(uint64_t code, float value, const probe& p);
  // add_hinted() for n codes in order, stopping at the first that finds the
  // table full; returns how many were added. The table's fields are read
  // once for the run, not again after every store into the slots. Before
  // the j-th add it prefetches ahead[j], for j < n_ahead: spread among the
  // adds, the misses of the codes to come overlap this run's work.
  size_t add_run(const uint64_t* codes, const float* values, const probe* at, size_t n,
                 const probe* ahead = nullptr, size_t n_ahead = 0);

  // Writes "KMER\tWEIGHT\n" for every non-empty slot in slot order, the
  // weight with three decimals exactly as printf "%.3f" of the float
  // weight. print() writes to standard output.
  bool print() const { return print(stdout); }
  bool print(FILE* out) const;

  float load() const { return static_cast<float>(added) / static_cast<float>(capacity); }
  void clear();

  bool compare_entry(uint64_t code, uint64_t slot) const;
  void init_entry(uint64_t index, uint64_t code, float value);
  void update_entry(uint64_t index, float value);

  // The k letters of code into buffer[0..k-1], first base first, no NUL.
  void ull_to_char(char* buffer, uint64_t code) const;
  // The 64 bits of word as '0'/'1', a ',' after the first 2k of them.
  std::string ull_to_binstr(uint64_t word) const;

  // Hashes over the k 2-bit symbols of code, last base first, reduced
  // modulo the capacity: dbj h = (h * 67) XOR s from 0, fnv h = (h *
  // 1099511628211) XOR s from 14695981039346656037. add() uses these two;
  // weightmap_impl.h holds their faster forms.
  uint64_t dbj_hash(uint64_t code) const;
  uint64_t fnv_hash(uint64_t code) const;
  uint64_t oat_hash(uint64_t code) const;
  uint64_t sax_hash(uint64_t code) const;

  // Public for reading (tests, other printers); only the operations above
  // change them.
  uint64_t* entries;
  uint64_t capacity;
  uint64_t added;
  uint32_t max_count;
  uint32_t mer_len;
  uint64_t scale;       // count_mask / max_count: fixed-point units per 1.0
  uint64_t count_mask;  // the low 64 - 2k bits
  uint64_t key_mask;    // the top 2k bits
  const char* alphabet;

 private:
  void probe_lanes(const uint64_t* codes, size_t n, probe* out) const;
  void probe2(const uint64_t* codes, probe* out) const;
  uint64_t increment(float value) const { return units().units(value); }

  uint64_t mask;       // capacity - 1
  uint32_t key_shift;  // 64 - 2k
  float scale_f;
  bool lanes;  // probe_batch() may take probe_lanes()
};

// Appends the text of printf "%.3f" of (double)w to out; returns the end.
// Exact: rounds half to even on the binary value. At most 48 bytes.
char* format_three_decimals(char* out, float w);

// The hot paths' bodies, inline for the callers' loops.
#include "weightmap_impl.h"
