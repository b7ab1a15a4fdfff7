// The set itself: construction, add, the four queries and the text helpers.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "set_helpers.h"

int32_t trustset::k = 0;

namespace {

TEST(TrustSet, BuildsAnEmptySetOfFourToTheKBits) {
  for (int32_t k : {1, 2, 3, 8}) {
    trustset set(k);
    uint64_t n = uint64_t(1) << (2 * k);
    EXPECT_EQ(set.bits.size(), n) << k;
    EXPECT_EQ(set.kmer_mask, n - 1) << k;
    EXPECT_EQ(trustset::k, k);
    EXPECT_EQ(set.num_kmers(), 0u);
    for (uint64_t c = 0; c < n; ++c) ASSERT_FALSE(set.check(c)) << k << " " << c;
  }
}

TEST(TrustSet, KFifteenHoldsTwoToTheThirtyBits) {
  trustset set(15);
  EXPECT_EQ(set.bits.size(), uint64_t(1) << 30);
  EXPECT_EQ(set.kmer_mask, (uint64_t(1) << 30) - 1);
  EXPECT_EQ(set.bits.num_blocks() * 8, uint64_t(128) << 20);  // 128 MiB, nothing more
  set.add(set.kmer_mask);
  EXPECT_TRUE(set.check(set.kmer_mask));
  EXPECT_EQ(set.num_kmers(), 1u);
}

TEST(TrustSet, AddSetsOneBitOnceAndCodesBeyondTheSetAreNotMembers) {
  trustset set(3);
  uint64_t code = 36;
  set.add(code);
  set.add(code);
  EXPECT_EQ(set.num_kmers(), 1u);
  EXPECT_EQ(set_codes(set), std::vector<uint64_t>{36});
  set.add(0);
  set.add(63);
  EXPECT_FALSE(set.check(uint64_t(64)));  // not bit 0 again
  EXPECT_FALSE(set.check(~uint64_t(0)));  // not bit 63 again
}

TEST(TrustSetDeath, CallerBugsStopWithOneLine) {
  EXPECT_EXIT(trustset(0), testing::ExitedWithCode(1),
              "^K-mer length 0 given to trustset is outside 1..31\n$");
  EXPECT_EXIT(trustset(32), testing::ExitedWithCode(1),
              "^K-mer length 32 given to trustset is outside 1..31\n$");
  trustset set(2);
  EXPECT_EXIT(set.add(16), testing::ExitedWithCode(1),
              "^Code 16 given to trustset::add is outside the set's 16 codes\n$");
}

TEST(TrustSet, ASecondSetChangesKButNotTheFirstSetsSize) {
  trustset small(2);
  {
    trustset big(4);
    EXPECT_EQ(trustset::k, 4);
    EXPECT_EQ(small.bits.size(), 16u);
    EXPECT_EQ(small.kmer_mask, 15u);
    // The array query now spells 4 bases; codes past the small set are not members.
    const uint32_t tttt[] = {3, 3, 3, 3};
    EXPECT_FALSE(small.check(tttt));
  }
  trustset again(2);
  EXPECT_EQ(trustset::k, 2);
}

struct CodeCase {
  const char* text;
  uint64_t forward;
  uint64_t reverse;
};

TEST(TrustSet, BinaryKmerAndRcKmer) {
  trustset set(4);
  const CodeCase cases[] = {
      {"ACGT", 27, 27},
      {"acgt", 27, 27},
      {"AAC", 1, 47},   // reverse complement GTT
      {"ANC", 1, 43},   // read as AAC forward, as GGT backward
      {"NAC", 1, 47},   // leading N takes A; in the reverse code it enters as T
      {"ACN", 5, 59},   // trailing N repeats C forward; backward it has no base after it: T
      {"NNN", 0, 63},
      {"", 0, 0},
      {"TTAG", 242, 112},
      {"G", 2, 1},
  };
  for (const CodeCase& c : cases) {
    EXPECT_EQ(set.binary_kmer(c.text), c.forward) << c.text;
    EXPECT_EQ(set.binary_rckmer(c.text), c.reverse) << c.text;
  }
  // 33 letters: the first one is shifted out of the 64 bits.
  std::string long_text = "T" + std::string(31, 'A') + "C";
  EXPECT_EQ(set.binary_kmer(long_text), 1u);
  EXPECT_EQ(set.binary_kmer(std::string(32, 'T')), ~uint64_t(0));
}

TEST(TrustSet, BinaryNt) {
  trustset set(2);
  const struct {
    char ch;
    uint32_t nt;
  } cases[] = {
      {'A', 0}, {'a', 0}, {'C', 1}, {'c', 1}, {'G', 2}, {'g', 2}, {'T', 3}, {'t', 3},
      {'N', 110}, {'n', 110}, {'Z', 'z'}, {'@', '@'}, {'\2', 2}, {'\0', 0},
      {'\xff', 0xFFFFFFFFu},  // a byte above 127 is a negative character
      {'\x80', 0xFFFFFF80u},
  };
  for (const auto& c : cases) EXPECT_EQ(set.binary_nt(c.ch), c.nt) << int(c.ch);
}

TEST(TrustSet, CountAt) {
  trustset set(4);
  EXPECT_EQ(set.count_at(std::string("AaTtGC")), 2u);
  EXPECT_EQ(set.count_at(std::string("")), 0u);
  EXPECT_EQ(set.count_at(std::string("NNAT")), 2u);
  const struct {
    uint64_t code;
    uint32_t at;
  } cases[] = {
      {27, 2},                  // ACGT
      {0, 4},                   // AAAA
      {255, 4},                 // TTTT
      {0b01100110, 0},          // CGCG
      {(uint64_t(7) << 8) | 27, 2},  // pairs above the k lowest are ignored
  };
  for (const auto& c : cases) EXPECT_EQ(set.count_at(c.code), c.at) << c.code;
}

TEST(TrustSet, QueriesByArray) {
  trustset set(3);
  set.add(36);  // GCA
  const uint32_t gca[] = {2, 1, 0};
  const uint32_t gcc[] = {2, 1, 1};
  uint64_t code = 99;
  EXPECT_TRUE(set.check(gca));
  EXPECT_TRUE(set.check(gca, code));
  EXPECT_EQ(code, 36u);
  EXPECT_FALSE(set.check(gcc));
  EXPECT_FALSE(set.check(gcc, code));
  EXPECT_EQ(code, 37u);
  // The plain query stops at the first non-nucleotide: this array is only two
  // long, so reading on would be out of bounds (the sanitizer build sees it).
  const uint32_t stops[] = {0, 4};
  EXPECT_FALSE(set.check(stops));
}

TEST(TrustSet, RollingQueryShiftsMasksAndTests) {
  trustset set(3);
  uint64_t code = 57;  // TGC
  EXPECT_FALSE(set.check(code, 0, 0));
  EXPECT_EQ(code, 36u);  // GCA
  set.add(36);
  code = 57;
  EXPECT_TRUE(set.check(code, 12345, 0));
  EXPECT_EQ(code, 36u);
  // An incoming code wider than k is masked.
  code = ~uint64_t(0);
  set.check(code, 0, 1);
  EXPECT_EQ(code, 61u);
}

TEST(TrustSetDeath, QueriesThatMustProduceACodeStopOnANonNucleotide) {
  trustset set(3);
  uint64_t code = 0;
  const uint32_t with_n[] = {0, 1, 4};
  EXPECT_EXIT(set.check(with_n, code), testing::ExitedWithCode(1),
              "^Non-ACGT given to trustset::check\n$");
  EXPECT_EXIT(set.check(code, 0, 4), testing::ExitedWithCode(1),
              "^Non-ACGT given to trustset::check\n$");
  EXPECT_EXIT(set.check(code, 0, 110), testing::ExitedWithCode(1),
              "^Non-ACGT given to trustset::check\n$");
}

// Every way to ask agrees on random sequences: rolling, by array, by the
// code of the text.
TEST(TrustSet, QueriesAgreeOnRandomReads) {
  const int k = 5;
  trustset set(k);
  std::mt19937_64 rng(11);
  for (int i = 0; i < 300; ++i) set.add(rng() & set.kmer_mask);
  const char* letters = "ACGT";
  for (int read = 0; read < 50; ++read) {
    std::string seq;
    std::vector<uint32_t> nts;
    for (int j = 0; j < 40; ++j) {
      seq.push_back(letters[rng() % 4]);
      nts.push_back(set.binary_nt(seq.back()));
    }
    uint64_t rolling = 0;
    for (int j = 0; j < 40; ++j) {
      bool rolled = set.check(rolling, 0, nts[j]);
      if (j < k - 1) continue;
      uint64_t code = 0;
      bool by_array = set.check(&nts[j - k + 1], code);
      uint64_t text_code = set.binary_kmer(seq.substr(j - k + 1, k));
      ASSERT_EQ(code, text_code);
      ASSERT_EQ(rolling, text_code);
      ASSERT_EQ(rolled, by_array);
      ASSERT_EQ(by_array, set.check(text_code));
      ASSERT_EQ(by_array, set.check(&nts[j - k + 1]));
    }
  }
}

}  // namespace
