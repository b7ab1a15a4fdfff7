// weightmap_impl.h: the inline bodies of weightmap.h, and the hash forms
// that must equal the hashes' definition. Not an interface: include
// weightmap.h.
//
// The definition, per 2-bit symbol s of a code from the last base to the
// first, k of them: h = (h * M) XOR s, with M = 67 from h = 0 (dbj) and
// M = 1099511628211 from h = 14695981039346656037 (fnv). plain_hash() below
// is that definition as written; every faster form here and the vector
// lanes of weightmap.cpp equal it (tested).
#pragma once

#include <cstddef>
#include <cstdint>

inline uint64_t plain_hash(uint64_t h, uint64_t m, uint64_t code, uint32_t k) {
  for (uint32_t i = 0; i < k; ++i, code >>= 2) h = (h * m) ^ (code & 3);
  return h;
}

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


namespace weightmap_detail {

constexpr uint64_t fnv_offset = 14695981039346656037ULL;

// plain_hash() through byte_steps: four symbols per step.
template <const byte_steps& T>
inline uint64_t stepped_hash(uint64_t h, uint64_t code, uint32_t k) {
  for (uint32_t i = k / 4; i > 0; --i, code >>= 8) h = h * T.mult4 + T.fix[code & 0xff][h & 3];
  if (const uint32_t r = k % 4) h = h * T.part_mult[r] + T.part[r][h & 3][code & ((1ULL << (2 * r)) - 1)];
  return h;
}

// The slot arithmetic. A slot is the key shifted up by key_shift (64: no
// key bits) over the fixed-point weight, whose units (at most count_mask,
// as weight_units gives them) sum by weight_units::sum.
inline uint64_t slot_key(uint64_t slot, uint32_t key_shift) { return key_shift >= 64 ? 0 : slot >> key_shift; }
inline uint64_t key_bits(uint64_t code, uint32_t key_shift) { return key_shift >= 64 ? 0 : code << key_shift; }
// The weight summed, saturating at count_mask; the key bits kept.
inline uint64_t summed_slot(uint64_t slot, uint64_t inc, const weight_units& u) {
  return u.sum(slot & u.count_mask, inc) | (slot & ~u.count_mask);
}

}  // namespace weightmap_detail

inline uint64_t weightmap::dbj_hash(uint64_t code) const {
  return weightmap_detail::stepped_hash<dbj_steps>(0, code, mer_len) & mask;
}
inline uint64_t weightmap::fnv_hash(uint64_t code) const {
  return weightmap_detail::stepped_hash<fnv_steps>(weightmap_detail::fnv_offset, code, mer_len) & mask;
}

inline weightmap::probe weightmap::probe_of(uint64_t code) const {
  uint64_t step = fnv_hash(code);
  if ((step & 1) == 0) step = (step + 1) & mask;
  return {dbj_hash(code), step};
}

inline void weightmap::probe_batch(const uint64_t* codes, size_t n, probe* out) const {
  if (lanes) return probe_lanes(codes, n, out);
  probe_pairs(codes, n, out);
}

inline void weightmap::probe_pairs(const uint64_t* codes, size_t n, probe* out) const {
  size_t i = 0;
  for (; i + 1 < n; i += 2) probe2(codes + i, out + i);
  if (i < n) out[i] = probe_of(codes[i]);
}

inline void weightmap::prefetch(const probe& p) const {
  if (entries) __builtin_prefetch(entries + p.start, 1, 1);
}

inline bool weightmap::add_hinted(uint64_t code, float value, const probe& p) {
  return add_run(&code, &value, &p, 1) == 1;
}

inline size_t weightmap::add_run(const uint64_t* codes, const float* values, const probe* at, size_t n,
                                 const probe* ahead, size_t n_ahead) {
  using namespace weightmap_detail;
  uint64_t* const e = entries;
  const uint64_t cap = capacity, m = mask, km = key_mask;
  const uint32_t ks = key_shift;
  const weight_units u = units();
  size_t done = 0;
  for (; done < n; ++done) {
    if (done < n_ahead) prefetch(ahead[done]);
    const uint64_t code = codes[done];
    // The code as it stands in a slot's key bits, compared as such.
    const uint64_t key = key_bits(code, ks);
    uint64_t idx = at[done].start;
    // Whether a probe finds an empty slot or the code's own follows no
    // pattern a branch predictor can learn, so both take one form: an
    // empty slot is 0, and summing into it and setting the key bits makes
    // the fresh slot. The test is one branch: the smaller of the slot and
    // its key's difference from the code is 0 when either is.
    uint64_t i = 0;
    for (; i < cap; ++i, idx = (idx + at[done].step) & m) {
      const uint64_t slot = e[idx];
      const uint64_t key_diff = (slot & km) ^ key;
      if ((key_diff < slot ? key_diff : slot) == 0) {
        e[idx] = summed_slot(slot, u.units(values[done]), u) | key;
        break;
      }
    }
    if (i == cap) break;
  }
  added += done;
  return done;
}

inline bool weightmap::compare_entry(uint64_t code, uint64_t slot) const {
  return weightmap_detail::slot_key(slot, key_shift) == code;
}
inline void weightmap::init_entry(uint64_t index, uint64_t code, float value) {
  entries[index] = weightmap_detail::key_bits(code, key_shift) | increment(value);
}
inline void weightmap::update_entry(uint64_t index, float value) {
  entries[index] = weightmap_detail::summed_slot(entries[index], increment(value), units());
}

// Two codes' four hash chains interleaved step by step.
inline void weightmap::probe2(const uint64_t* codes, probe* out) const {
  uint64_t ca = codes[0], cb = codes[1];
  uint64_t da = 0, db = 0, fa = weightmap_detail::fnv_offset, fb = weightmap_detail::fnv_offset;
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
