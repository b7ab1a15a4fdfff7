// The read check of the library: a read's windows against both set kinds,
// compared with a plain window-by-window reference on random reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "compactset.h"
#include "read_check.h"
#include "trustset.h"

namespace {

uint64_t code_of(const std::string& kmer) {
  uint64_t c = 0;
  for (char ch : kmer) c = (c << 2) | uint64_t(std::string("ACGT").find(char(toupper(ch))));
  return c;
}

uint64_t reverse_complement(uint64_t code, int k) {
  uint64_t r = 0;
  for (int i = 0; i < k; ++i, code >>= 2) r = (r << 2) | (3 - (code & 3));
  return r;
}

// The reference: each window on its own, trusted when it is all ACGT (either
// case) and its code was added.
std::vector<uint64_t> untrusted_starts(const std::string& seq, int k, const std::set<uint64_t>& added) {
  std::vector<uint64_t> starts;
  for (size_t w = 0; w + size_t(k) <= seq.size(); ++w) {
    const std::string win = seq.substr(w, size_t(k));
    const bool acgt = win.find_first_not_of("ACGTacgt") == std::string::npos;
    if (!acgt || !added.count(code_of(win))) starts.push_back(w);
  }
  return starts;
}

TEST(ReadCheck, BothSetKindsGiveTheReferenceVerdicts) {
  std::mt19937_64 rng(7);
  const std::string letters = "ACGTACGTACGTacgtNn\x01.";
  for (int k : {1, 5, 11}) {
    trustset bits(k);
    compactset compact(k);
    std::set<uint64_t> added;
    // A small genome whose k-mers (both strands) are trusted; reads are
    // drawn from it with some letters changed, so both verdicts occur.
    std::string genome;
    for (int i = 0; i < 400; ++i) genome += "ACGT"[rng() % 4];
    for (size_t w = 0; w + size_t(k) <= genome.size(); ++w) {
      const uint64_t c = code_of(genome.substr(w, size_t(k)));
      for (uint64_t x : {c, reverse_complement(c, k)}) {
        bits.add(x);
        compact.add(x);
        added.insert(x);
      }
    }
    compact.seal();
    read_check check(k);
    std::vector<uint64_t> starts;
    for (int r = 0; r < 300; ++r) {
      const size_t len = rng() % 40;
      std::string seq = genome.substr(rng() % (genome.size() - 40), len);
      for (char& c : seq)
        if (rng() % 12 == 0) c = letters[rng() % letters.size()];
      const std::vector<uint64_t> want = untrusted_starts(seq, k, added);
      const uint64_t windows = seq.size() >= size_t(k) ? seq.size() - size_t(k) + 1 : 0;

      read_verdict v = check.check(bits, seq, &starts);
      EXPECT_EQ(v.windows, windows) << k << " " << seq;
      EXPECT_EQ(v.untrusted, want.size()) << k << " " << seq;
      EXPECT_EQ(starts, want) << "bitmap, k = " << k << ", " << seq;
      ASSERT_EQ(check.codes().size(), windows);

      v = check.check(compact, seq, &starts);
      EXPECT_EQ(v.windows, windows) << k << " " << seq;
      EXPECT_EQ(starts, want) << "compact, k = " << k << ", " << seq;
      ASSERT_EQ(check.answers().size(), windows);
      for (size_t w = 0; w < windows; ++w)
        EXPECT_EQ(check.answers()[w] == 0, std::count(want.begin(), want.end(), w) == 1) << w;
    }
  }
}

// At k = 31 the code past the set is 4^31: a window over an N must not
// wrap into a code the set holds.
TEST(ReadCheck, AWindowOverAnotherLetterIsNeverTrustedAtK31) {
  const std::string kmer(31, 'A');
  compactset compact(31);
  compact.add(0);
  compact.seal();
  read_check check(31);
  EXPECT_EQ(check.check(compact, kmer).untrusted, 0u);
  const read_verdict v = check.check(compact, "N" + kmer.substr(1));
  EXPECT_EQ(v.windows, 1u);
  EXPECT_EQ(v.untrusted, 1u);
  EXPECT_EQ(check.codes()[0], uint64_t(1) << 62);
}

}  // namespace
