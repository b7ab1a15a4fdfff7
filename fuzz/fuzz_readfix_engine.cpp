// Fuzzes the read corrector's engine (readfix.h) on a small set and reads of
// any letters and qualities.
//
// The first byte picks k (3 to 10) and whether the bounds are tight; the
// input up to the first '|' is the genome whose k-mers (both strands) are
// the set; the rest is the read, its letters, then a second '|' and its
// quality letters. Checked:
//   - a read whose windows are all trusted comes back as it was, trusted;
//   - a corrected read has every window trusted, only A, C, G, T where it
//     changed, as many changed bases as it says, no more than the bounds
//     allow, and changes only under an untrusted window (or over a non-base);
//   - an uncorrectable read comes back as it was, and its trimmed stretch
//     lies in the read with every window in it trusted;
//   - the answers with the lookup of many codes at once are the same, and so
//     are those of a Corrector that has worked on other reads before.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_set>

#include "readfix.h"

namespace {

struct Codes {
  int k;
  std::unordered_set<uint64_t> set;
};

int code_of(char c) {
  switch (c) {
    case 'A': case 'a': return 0;
    case 'C': case 'c': return 1;
    case 'G': case 'g': return 2;
    case 'T': case 't': return 3;
    default: return -1;
  }
}

// The code of the k letters at s, or -1 past 4^k when one is no base.
uint64_t window(const std::string& s, size_t at, int k) {
  uint64_t c = 0;
  for (int i = 0; i < k; ++i) {
    const int b = code_of(s[at + size_t(i)]);
    if (b < 0) return ~uint64_t(0);
    c = (c << 2) | uint64_t(b);
  }
  return c;
}

uint64_t reverse(uint64_t c, int k) {
  uint64_t r = 0;
  for (int i = 0; i < k; ++i, c >>= 2) r = (r << 2) | (3 - (c & 3));
  return r;
}

bool lookup(const void* p, uint64_t code) { return static_cast<const Codes*>(p)->set.count(code) > 0; }
void lookup_many(const void* p, const uint64_t* codes, size_t n, uint8_t* trusted) {
  const Codes& s = *static_cast<const Codes*>(p);
  for (size_t i = 0; i < n; ++i) trusted[i] = codes[i] < (uint64_t(1) << (2 * s.k)) && s.set.count(codes[i]) > 0;
}

bool trusted_at(const Codes& s, const std::string& r, size_t at) {
  const uint64_t c = window(r, at, s.k);
  return c != ~uint64_t(0) && s.set.count(c) > 0;
}

bool same(const readfix::Result& a, const readfix::Result& b) {
  return a.outcome == b.outcome && a.changed == b.changed && a.ambiguous == b.ambiguous &&
         a.trim_begin == b.trim_begin && a.trim_end == b.trim_end;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t bar = in.find('|');
  if (bar == std::string::npos) return 0;
  Codes s;
  s.k = 3 + data[0] % 8;
  const size_t k = size_t(s.k);
  const std::string genome = in.substr(0, bar);
  for (size_t i = 0; i + k <= genome.size(); ++i) {
    const uint64_t c = window(genome, i, s.k);
    if (c == ~uint64_t(0)) continue;
    s.set.insert(c);
    s.set.insert(reverse(c, s.k));
  }
  const std::string rest = in.substr(bar + 1);
  const size_t bar2 = rest.find('|');
  const std::string read = rest.substr(0, bar2);
  const std::string qual = bar2 == std::string::npos ? std::string() : rest.substr(bar2 + 1);
  if (read.size() > 400) return 0;

  readfix::Bounds bounds;
  if (data[0] & 0x80) bounds.max_steps = 50, bounds.max_steps_unanchored = 10, bounds.max_changes = 2;
  readfix::Corrector one(s.k, lookup, &s, bounds), many(s.k, lookup, &s, bounds, lookup_many);
  // many has corrected other reads first: nothing of them may carry over.
  std::string other = genome.size() > 2 * k ? genome : read;
  if (!other.empty()) other[other.size() / 2] = other[other.size() / 2] == 'A' ? 'C' : 'A';
  many.correct(other, std::string(other.size(), '#'), 33);

  std::string fixed = read, fixed2 = read;
  const readfix::Result r = one.correct(fixed, qual, 33);
  const readfix::Result r2 = many.correct(fixed2, qual, 33);
  if (!same(r, r2) || fixed != fixed2) abort();

  bool all_trusted = read.size() >= k;
  for (size_t i = 0; i + k <= read.size(); ++i) all_trusted = all_trusted && trusted_at(s, read, i);
  if ((r.outcome == readfix::Outcome::trusted) != all_trusted) abort();
  if (r.outcome != readfix::Outcome::corrected && fixed != read) abort();
  if (r.outcome == readfix::Outcome::corrected) {
    if (fixed.size() != read.size()) abort();
    uint32_t changed = 0;
    for (size_t i = 0; i < read.size(); ++i) {
      if (fixed[i] == read[i]) continue;
      ++changed;
      if (code_of(fixed[i]) < 0 || (fixed[i] >= 'a' && fixed[i] <= 'z')) abort();
      // A base changed lies under a window of the read that was untrusted.
      bool under_untrusted = code_of(read[i]) < 0;
      for (size_t st = i + 1 >= k ? i + 1 - k : 0; st <= i && st + k <= read.size(); ++st)
        under_untrusted = under_untrusted || !trusted_at(s, read, st);
      if (!under_untrusted) abort();
    }
    if (changed != r.changed || changed == 0 || changed > bounds.max_changes) abort();
    for (size_t i = 0; i + k <= fixed.size(); ++i)
      if (!trusted_at(s, fixed, i)) abort();
  }
  if (r.trim_end < r.trim_begin || r.trim_end > read.size()) abort();
  if (r.trim_end > r.trim_begin) {
    if (r.trim_end - r.trim_begin < k) abort();
    for (size_t i = r.trim_begin; i + k <= r.trim_end; ++i)
      if (!trusted_at(s, read, i)) abort();
  }
  return 0;
}
