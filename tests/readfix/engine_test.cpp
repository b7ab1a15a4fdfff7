// The correction engine on reads with known errors against a small set.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fixture.h"
#include "readfix.h"

namespace {

struct Case {
  const char* name;
  size_t from;                                 // the read is genome[from, from + len)
  size_t len;
  std::vector<std::pair<size_t, char>> put;    // letters written over the read
  std::vector<std::pair<size_t, int>> quals;   // qualities other than 35
  readfix::Outcome outcome;
  uint32_t changed;
  const char* expect;                          // "truth", "given" or "variant"
};

const size_t at_variant = variant_at - 20;  // a read whose base 20 is the variant's first

std::string make_read(const Case& c, std::string& qual) {
  std::string s = test_genome().substr(c.from, c.len);
  for (const auto& [i, ch] : c.put) s[i] = ch == '+' ? other_base(s[i]) : ch;
  qual.assign(s.size(), char(33 + 35));
  for (const auto& [i, q] : c.quals) qual[i] = char(33 + q);
  return s;
}

const char vb = 'v';  // stands for the variant's letter at the spot

TEST(ReadfixEngine, CorrectsTheTableOfKnownErrors) {
  using O = readfix::Outcome;
  const std::vector<Case> cases = {
      {"all windows trusted", 100, 60, {}, {{10, 2}, {11, 2}}, O::trusted, 0, "given"},
      {"one error", 200, 60, {{30, '+'}}, {}, O::corrected, 1, "truth"},
      {"one error at Q40", 260, 60, {{25, '+'}}, {{25, 40}}, O::corrected, 1, "truth"},
      {"two close errors", 300, 60, {{28, '+'}, {31, '+'}}, {}, O::corrected, 2, "truth"},
      {"error in the first base", 400, 60, {{0, '+'}}, {}, O::corrected, 1, "truth"},
      {"error in the last base", 500, 60, {{59, '+'}}, {}, O::corrected, 1, "truth"},
      {"errors at both ends", 550, 60, {{1, '+'}, {58, '+'}}, {}, O::corrected, 2, "truth"},
      {"an N", 600, 60, {{33, 'N'}}, {{33, 2}}, O::corrected, 1, "truth"},
      {"an N in the first base", 640, 60, {{0, 'N'}}, {{0, 2}}, O::corrected, 1, "truth"},
      {"a read of one window", 700, fixture_k, {{5, '+'}}, {}, O::corrected, 1, "truth"},
      {"low quality at the error", at_variant, 60, {{20, vb}}, {{20, 2}, {21, 40}}, O::corrected, 1, "truth"},
      {"low quality beside the error", at_variant, 60, {{20, vb}}, {{20, 40}, {21, 2}}, O::corrected, 1,
       "variant"},
      {"both as likely", at_variant, 60, {{20, vb}}, {{20, 30}, {21, 30}}, O::uncorrectable, 0, "given"},
      {"shorter than k", 800, fixture_k - 1, {{3, '+'}}, {}, O::uncorrectable, 0, "given"},
  };
  const KmerSet set = test_set();
  readfix::Corrector corr(fixture_k, KmerSet::lookup, &set);
  const std::string variant = test_variant();
  for (const Case& c : cases) {
    Case resolved = c;
    for (auto& [i, ch] : resolved.put)
      if (ch == vb) ch = variant[40 - 20 + i];
    std::string qual;
    const std::string given = make_read(resolved, qual);
    std::string seq = given;
    const readfix::Result r = corr.correct(seq, qual, 33);
    EXPECT_EQ(r.outcome, c.outcome) << c.name;
    EXPECT_EQ(r.changed, c.changed) << c.name;
    std::string want = given;
    if (std::string(c.expect) == "truth") want = test_genome().substr(c.from, c.len);
    if (std::string(c.expect) == "variant") {
      want = test_genome().substr(c.from, c.len);
      want[20] = variant[40];
      want[21] = variant[41];
    }
    EXPECT_EQ(seq, want) << c.name;
  }
}

TEST(ReadfixEngine, LeavesAReadOfNoTrustedKmerAsItIsAndTellsItsTrustedStretch) {
  const KmerSet set = test_set();
  readfix::Corrector corr(fixture_k, KmerSet::lookup, &set);
  // 40 bases of the genome, then 40 of elsewhere: nothing makes the tail trusted.
  const std::string given = test_genome().substr(1000, 40) + random_bases(40, 99);
  std::string seq = given;
  const readfix::Result r = corr.correct(seq, std::string(seq.size(), 'I'), 33);
  EXPECT_EQ(r.outcome, readfix::Outcome::uncorrectable);
  EXPECT_EQ(seq, given);
  EXPECT_EQ(r.trim_begin, 0u);
  EXPECT_GE(r.trim_end, 40u);
  EXPECT_LE(r.trim_end, 42u);  // a base or two of the tail may happen to extend the stretch

  std::string stranger = random_bases(60, 123);
  const std::string before = stranger;
  EXPECT_EQ(corr.correct(stranger, std::string(60, '#'), 33).outcome, readfix::Outcome::uncorrectable);
  EXPECT_EQ(stranger, before);
}

TEST(ReadfixEngine, GivesUpPastItsBounds) {
  const KmerSet set = test_set();
  readfix::Bounds few;
  few.max_changes = 2;
  readfix::Corrector corr(fixture_k, KmerSet::lookup, &set, few);
  std::string seq = test_genome().substr(1200, 60);
  const std::string given = seq;
  for (size_t i : {20, 24, 28}) seq[i] = other_base(seq[i]);
  const std::string with_errors = seq;
  EXPECT_EQ(corr.correct(seq, std::string(60, '5'), 33).outcome, readfix::Outcome::uncorrectable);
  EXPECT_EQ(seq, with_errors);
  readfix::Corrector roomy(fixture_k, KmerSet::lookup, &set);
  EXPECT_EQ(roomy.correct(seq, std::string(60, '5'), 33).outcome, readfix::Outcome::corrected);
  EXPECT_EQ(seq, given);
  // The bound is the read's: changes on both sides of the trusted middle
  // add up (two on the left, one on the right is three).
  seq = test_genome().substr(1200, 80);
  for (size_t i : {2, 6, 74}) seq[i] = other_base(seq[i]);
  const std::string both_sides = seq;
  EXPECT_EQ(corr.correct(seq, std::string(80, '5'), 33).outcome, readfix::Outcome::uncorrectable);
  EXPECT_EQ(seq, both_sides);
  EXPECT_EQ(roomy.correct(seq, std::string(80, '5'), 33).changed, 3u);
}

// Random reads of the genome with one to three errors at random places and
// qualities, on either strand: the random genome has no other sequence
// near them, so the likeliest correction is the read as it was.
TEST(ReadfixEngine, RandomReadsComeBackAsTheGenome) {
  const KmerSet set = test_set();
  readfix::Corrector corr(fixture_k, KmerSet::lookup, &set);
  std::mt19937 rng(5);
  const std::string& g = test_genome();
  int wrong = 0;
  for (int t = 0; t < 500; ++t) {
    size_t from = rng() % (g.size() - 200);
    if (from + 100 > variant_at && from < variant_at + 2) from = variant_at + 10;
    std::string truth = g.substr(from, 100);
    if (rng() & 1) {
      std::string rc(truth.rbegin(), truth.rend());
      for (char& c : rc) c = "TGCA"[std::string("ACGT").find(c)];
      truth = rc;
    }
    std::string seq = truth, qual(100, char(33 + 30));
    const int errors = 1 + int(rng() % 3);
    for (int e = 0; e < errors; ++e) {
      const size_t i = rng() % 100;
      seq[i] = other_base(truth[i], 1 + int(rng() % 3));
      qual[i] = char(33 + 2 + int(rng() % 20));
    }
    const readfix::Result r = corr.correct(seq, qual, 33);
    wrong += seq != truth;
    EXPECT_NE(r.outcome, readfix::Outcome::uncorrectable) << t;
  }
  EXPECT_EQ(wrong, 0);
}

TEST(ReadfixEngine, ChangeCostFollowsTheQuality) {
  EXPECT_DOUBLE_EQ(readfix::change_cost(0), 0.0);  // e capped at 3/4: all four bases as likely
  EXPECT_NEAR(readfix::change_cost(20), std::log(0.99 / (0.01 / 3)), 1e-9);
  EXPECT_LT(readfix::change_cost(2), readfix::change_cost(3));
  EXPECT_DOUBLE_EQ(readfix::change_cost(-5), 0.0);
}

}  // namespace
