// The weighted extraction of one read, driven without the command line.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "count.h"
#include "printed.h"
#include "readtally.h"

namespace {

void set_k(int k) {
  Kmer_Len = k;
  Forward_Mask = (1ULL << (2 * k)) - 1;
}

double prob(char letter) { return current_quality_tables().prob[static_cast<unsigned char>(letter)]; }

bool must_not_fill(weightmap&) {
  ADD_FAILURE() << "table filled";
  return true;
}

TEST(QualityTable, ProbabilitiesAndFloor) {
  build_quality_table(33);
  EXPECT_EQ(prob('I'), 1 - pow(10.0, -4.0));
  EXPECT_EQ(prob('!'), 0.25);  // Q 0: p = 0, floored
  EXPECT_EQ(prob('#'), 1 - pow(10.0, -0.2));
  // Bytes of 128 and above are negative letters: far below any offset.
  EXPECT_EQ(current_quality_tables().prob[200], 0.25);
  build_quality_table(64);
  EXPECT_EQ(prob('h'), 1 - pow(10.0, -4.0));
  EXPECT_EQ(prob('?'), 0.25);  // below the offset: e > 1
}

struct ExtractCase {
  const char* name;
  int k;
  std::string seq, qual;
  std::string lines;  // the table afterwards: at most one line
  int64_t bad_chars;
};

TEST(WeightedExtract, Reads) {
  const ExtractCase cases[] = {
      {"two windows share one canonical code", 3, "ACGT", "IIII", "ACG\t1.999\n", 0},
      // AC and GT (under its canonical AC) count; CN and NG do not.
      {"N blocks the windows holding it", 2, "ACNGT", "IIIII", "AC\t2.000\n", 1},
      {"lower case is encoded but never counted", 3, "acgt", "IIII", "", 0},
      {"shorter than k", 5, "ACGT", "IIII", "", 0},
      {"exactly k", 4, "ACGT", "IIII", "ACGT\t1.000\n", 0},
      {"Q0 floor: 0.25^3 is above 0.005 at k 3", 3, "AAA", "!!!", "AAA\t0.016\n", 0},
      {"Q0 floor: 0.25^4 is not above 0.005 at k 4", 4, "AAAA", "!!!!", "", 0},
      {"the leaving base is divided out", 2, "AAA", "!II", "AA\t1.250\n", 0},
      {"longer quality is fine", 3, "ACG", "IIIIII", "ACG\t1.000\n", 0},
  };
  build_quality_table(33);
  for (const auto& c : cases) {
    set_k(c.k);
    BAD_CHAR = 0;
    weightmap t(512, static_cast<uint32_t>(c.k), 500);
    EXPECT_EQ(weighted_extract(t, c.seq, c.qual, must_not_fill), extract_result::counted) << c.name;
    EXPECT_EQ(BAD_CHAR, c.bad_chars) << c.name;
    EXPECT_EQ(printed(t), c.lines) << c.name;
  }
}

TEST(WeightedExtract, ShortQualityAddsNothing) {
  build_quality_table(33);
  set_k(3);
  weightmap t(512, 3, 500);
  EXPECT_EQ(weighted_extract(t, "ACGTACGT", "IIII", must_not_fill), extract_result::short_quality);
  EXPECT_EQ(t.added, 0u);
}

// A read with more distinct k-mers than slots: the table is handed to the
// dump callback whenever it fills, and no occurrence is lost.
std::string dumped;
int dumps = 0;
bool collect(weightmap& t) {
  dumped += printed(t);
  ++dumps;
  return true;
}
bool refuse(weightmap&) { return false; }

TEST(WeightedExtract, TableFullInsideReadDumpsAndGoesOn) {
  build_quality_table(33);
  set_k(15);
  std::string seq;
  uint64_t x = 12345;
  for (int i = 0; i < 3000; ++i) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    seq.push_back("ACGT"[x >> 62]);
  }
  std::string qual(seq.size(), 'I');
  weightmap t(512, 15, 500);
  dumped.clear();
  dumps = 0;
  EXPECT_EQ(weighted_extract(t, seq, qual, collect), extract_result::counted);
  dumped += printed(t);
  EXPECT_GE(dumps, 5);
  std::istringstream lines(dumped);
  std::string kmer;
  double w, total = 0;
  int n = 0;
  while (lines >> kmer >> w) {
    total += w;
    ++n;
  }
  EXPECT_NEAR(total, (3000 - 14) * pow(1 - 1e-4, 15), 0.001 * n);

  weightmap u(512, 15, 500);
  EXPECT_EQ(weighted_extract(u, seq, qual, refuse), extract_result::write_failed);
}

}  // namespace
