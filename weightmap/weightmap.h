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

// Rounds of h = (h * M) XOR s over several symbols at once (lowest pair
// first), for an odd multiplier M = 3 mod 4. Each XOR changes only the two
// low bits of h, and the low two bits of h * M depend only on those of h,
// so r rounds equal h * M^r + fix[symbols][h & 3] in wrap-around
// arithmetic: four symbols (a byte) per step, and one step of 1 to 3 for
// the rest.
struct byte_steps {
  uint64_t mult, mult4;
  uint64_t fix[256][4];  // [byte][h & 3]: the four of a byte in 32 bytes
  uint64_t part_mult[4];
  uint64_t part[4][4][64];  // [r][h & 3][r symbols], r = 1..3
};
constexpr byte_steps make_byte_steps(uint64_t m) {
  byte_steps t{m, m * m * m * m, {}, {1, m, m * m, m * m * m}, {}};
  for (uint64_t low = 0; low < 4; ++low)
    for (uint64_t b = 0; b < 256; ++b) {
      uint64_t h = low;
      for (int i = 0; i < 4; ++i) h = (h * m) ^ ((b >> (2 * i)) & 3);
      t.fix[b][low] = h - low * t.mult4;
    }
  for (int r = 1; r < 4; ++r)
    for (uint64_t low = 0; low < 4; ++low)
      for (uint64_t b = 0; b < (1u << (2 * r)); ++b) {
        uint64_t h = low;
        for (int i = 0; i < r; ++i) h = (h * m) ^ ((b >> (2 * i)) & 3);
        t.part[r][low][b] = h - low * t.part_mult[r];
      }
  return t;
}
inline constexpr byte_steps dbj_steps = make_byte_steps(67);
inline constexpr byte_steps fnv_steps = make_byte_steps(1099511628211ULL);

// The fixed-point weight units of a table for k bases and a maximum: what a
// program that sums weights apart from a weightmap needs to reach the very
// numbers the table would print. A weight becomes units(value) units; units
// sum with saturation at count_mask; weight(units) is the printed value
// (three decimals by format_weight).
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
  probe probe_of(uint64_t code) const {
    uint64_t step = fnv_hash(code);
    if ((step & 1) == 0) step = (step + 1) & mask;
    return {dbj_hash(code), step};
  }
  // probe_of() for n codes. On a CPU with AVX2 and a table of at most 2^32
  // slots, sixteen codes at a time in vector lanes; otherwise probe_pairs().
  void probe_batch(const uint64_t* codes, size_t n, probe* out) const {
    if (lanes) return probe_lanes(codes, n, out);
    probe_pairs(codes, n, out);
  }
  // probe_of() for n codes two at a time: the two codes' four hash chains
  // are interleaved step by step in registers so that their multiplies and
  // lookups overlap.
  void probe_pairs(const uint64_t* codes, size_t n, probe* out) const {
    size_t i = 0;
    for (; i + 1 < n; i += 2) probe2(codes + i, out + i);
    if (i < n) out[i] = probe_of(codes[i]);
  }
  void prefetch(const probe& p) const {
    if (entries) __builtin_prefetch(entries + p.start, 1, 1);
  }
  // add() along a precomputed probe sequence; false (nothing stored, nothing
  // written) when every slot holds another key.
  bool add_hinted(uint64_t code, float value, const probe& p) { return add_run(&code, &value, &p, 1) == 1; }
  // add_hinted() for n codes in order, stopping at the first that finds the
  // table full; returns how many were added. The table's fields are read
  // once for the run, not again after every store into the slots. Before
  // the j-th add it prefetches ahead[j], for j < n_ahead: spread among the
  // adds, the misses of the codes to come overlap this run's work.
  size_t add_run(const uint64_t* codes, const float* values, const probe* at, size_t n,
                 const probe* ahead = nullptr, size_t n_ahead = 0) {
    uint64_t* const e = entries;
    const uint64_t cap = capacity, m = mask, cm = count_mask, km = key_mask;
    const uint32_t ks = key_shift;
    const float sf = scale_f;
    size_t done = 0;
    for (; done < n; ++done) {
      if (done < n_ahead) prefetch(ahead[done]);
      const uint64_t code = codes[done];
      // The code as it stands in a slot's key bits, compared as such.
      const uint64_t key_bits = fresh_slot(code, 0, ks, cm);
      uint64_t idx = at[done].start;
      // Whether a probe finds an empty slot or the code's own follows no
      // pattern a branch predictor can learn, so both take one form: an
      // empty slot is 0, and summing into it and setting the key bits makes
      // the fresh slot. The test is one branch: the smaller of the slot and
      // its key's difference from the code is 0 when either is.
      uint64_t i = 0;
      for (; i < cap; ++i, idx = (idx + at[done].step) & m) {
        const uint64_t slot = e[idx];
        const uint64_t key_diff = (slot & km) ^ key_bits;
        if ((key_diff < slot ? key_diff : slot) == 0) {
          e[idx] = summed_slot(slot, scaled(values[done], sf, cm), cm) | key_bits;
          break;
        }
      }
      if (i == cap) break;
    }
    added += done;
    return done;
  }

  // Writes "KMER\tWEIGHT\n" for every non-empty slot in slot order, the
  // weight with three decimals exactly as printf "%.3f" of the float
  // weight. print() writes to standard output.
  bool print() const { return print(stdout); }
  bool print(FILE* out) const;

  float load() const { return static_cast<float>(added) / static_cast<float>(capacity); }
  void clear();

  bool compare_entry(uint64_t code, uint64_t slot) const { return slot_key(slot, key_shift) == code; }
  void init_entry(uint64_t index, uint64_t code, float value) {
    entries[index] = fresh_slot(code, increment(value), key_shift, count_mask);
  }
  void update_entry(uint64_t index, float value) {
    entries[index] = summed_slot(entries[index], increment(value), count_mask);
  }

  // The k letters of code into buffer[0..k-1], first base first, no NUL.
  void ull_to_char(char* buffer, uint64_t code) const;
  // The 64 bits of word as '0'/'1', a ',' after the first 2k of them.
  std::string ull_to_binstr(uint64_t word) const;

  // Hashes over the k 2-bit symbols of code, last base first, reduced
  // modulo the capacity. add() uses dbj_hash and fnv_hash; they take four
  // symbols per step through exact tables (see byte_steps) with the same
  // values as one multiply and XOR per symbol.
  uint64_t dbj_hash(uint64_t code) const { return stepped_hash<dbj_steps>(0, code) & mask; }
  uint64_t fnv_hash(uint64_t code) const {
    return stepped_hash<fnv_steps>(fnv_offset, code) & mask;
  }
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
  static constexpr uint64_t fnv_offset = 14695981039346656037ULL;
  void probe_lanes(const uint64_t* codes, size_t n, probe* out) const;
  void probe2(const uint64_t* codes, probe* out) const {
    uint64_t ca = codes[0], cb = codes[1];
    uint64_t da = 0, db = 0, fa = fnv_offset, fb = fnv_offset;
    for (uint32_t b = mer_len / 4; b > 0; --b, ca >>= 8, cb >>= 8) {
      const uint64_t* ra = dbj_steps.fix[ca & 0xff];
      const uint64_t* rb = dbj_steps.fix[cb & 0xff];
      const uint64_t* sa = fnv_steps.fix[ca & 0xff];
      const uint64_t* sb = fnv_steps.fix[cb & 0xff];
      da = da * dbj_steps.mult4 + ra[da & 3];
      db = db * dbj_steps.mult4 + rb[db & 3];
      fa = fa * fnv_steps.mult4 + sa[fa & 3];
      fb = fb * fnv_steps.mult4 + sb[fb & 3];
    }
    if (const uint32_t r = mer_len % 4) {
      const uint64_t rest = (1ULL << (2 * r)) - 1;
      da = da * dbj_steps.part_mult[r] + dbj_steps.part[r][da & 3][ca & rest];
      db = db * dbj_steps.part_mult[r] + dbj_steps.part[r][db & 3][cb & rest];
      fa = fa * fnv_steps.part_mult[r] + fnv_steps.part[r][fa & 3][ca & rest];
      fb = fb * fnv_steps.part_mult[r] + fnv_steps.part[r][fb & 3][cb & rest];
    }
    uint64_t sta = fa & mask, stb = fb & mask;
    if ((sta & 1) == 0) sta = (sta + 1) & mask;
    if ((stb & 1) == 0) stb = (stb + 1) & mask;
    out[0] = {da & mask, sta};
    out[1] = {db & mask, stb};
  }
  template <const byte_steps& T>
  uint64_t stepped_hash(uint64_t h, uint64_t code) const {
    for (uint32_t i = mer_len / 4; i > 0; --i, code >>= 8) h = h * T.mult4 + T.fix[code & 0xff][h & 3];
    if (const uint32_t r = mer_len % 4) h = h * T.part_mult[r] + T.part[r][h & 3][code & ((1ULL << (2 * r)) - 1)];
    return h;
  }
  uint64_t increment(float value) const { return scaled(value, scale_f, count_mask); }

  // The slot arithmetic, on values the callers hold. A slot is the key
  // shifted up by key_shift (64: no key bits) over the fixed-point weight.
  static uint64_t slot_key(uint64_t slot, uint32_t key_shift) { return key_shift >= 64 ? 0 : slot >> key_shift; }
  static uint64_t fresh_slot(uint64_t code, uint64_t inc, uint32_t key_shift, uint64_t count_mask) {
    return (key_shift >= 64 ? 0 : code << key_shift) | (inc < count_mask ? inc : count_mask);
  }
  // The weight summed, saturating at count_mask; the key bits kept.
  static uint64_t summed_slot(uint64_t slot, uint64_t inc, uint64_t count_mask) {
    const uint64_t old = slot & count_mask;
    uint64_t sum = old + inc;
    if (sum > count_mask || sum < old) sum = count_mask;
    return sum | (slot & ~count_mask);
  }
  // scale x value in single precision, truncated; 0 for value <= 0 or NaN.
  static uint64_t scaled(float value, float scale, uint64_t count_mask) {
    float f = scale * value;
    if (!(f > 0.0f)) return 0;
    if (f >= 18446744073709551616.0f) return count_mask;
    return static_cast<uint64_t>(f);
  }

  uint64_t mask;       // capacity - 1
  uint32_t key_shift;  // 64 - 2k
  float scale_f;
  bool lanes;  // probe_batch() may take probe_lanes()
};

// Appends the text of printf "%.3f" of (double)w to out; returns the end.
// Exact: rounds half to even on the binary value. At most 48 bytes.
char* format_weight(char* out, float w);
