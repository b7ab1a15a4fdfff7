// The window pipeline that every read takes into the table, driven without
// the command line.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "count.h"
#include "pipeline.h"
#include "printed.h"

namespace {

const quality_tables& offset33() {
  static const quality_tables t(33);
  return t;
}

bool must_not_fill(weightmap&) {
  ADD_FAILURE() << "table filled";
  return true;
}

// The table after one read went through a pipeline.
std::string after_one_read(int k, const std::string& seq, const std::string& qual, pipeline_counts& counts) {
  weightmap t(512, static_cast<uint32_t>(k), 500);
  window_pipeline p(t, scan_settings_for(k), offset33(), must_not_fill);
  EXPECT_TRUE(p.push(seq, qual));
  EXPECT_TRUE(p.finish());
  counts = p.counts();
  return printed(t);
}

std::string random_bases(size_t n, uint64_t seed) {
  std::string seq;
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    seq.push_back("ACGT"[seed >> 62]);
  }
  return seq;
}

double prob(const quality_tables& t, char letter) { return t.prob[static_cast<unsigned char>(letter)]; }

TEST(QualityTable, ProbabilitiesAndFloor) {
  const quality_tables& t = offset33();
  EXPECT_EQ(prob(t, 'I'), 1 - pow(10.0, -4.0));
  EXPECT_EQ(prob(t, '!'), 0.25);  // Q 0: p = 0, floored
  EXPECT_EQ(prob(t, '#'), 1 - pow(10.0, -0.2));
  // Bytes of 128 and above are negative letters: far below any offset.
  EXPECT_EQ(t.prob[200], 0.25);
  const quality_tables u(64);
  EXPECT_EQ(prob(u, 'h'), 1 - pow(10.0, -4.0));
  EXPECT_EQ(prob(u, '?'), 0.25);  // below the offset: e > 1
}

struct ReadCase {
  const char* name;
  int k;
  std::string seq, qual;
  std::string lines;  // the table afterwards: at most one line
  int64_t bad_letters, short_quality, low_letters;
};

TEST(WindowPipeline, Reads) {
  const ReadCase cases[] = {
      {"two windows share one canonical code", 3, "ACGT", "IIII", "ACG\t1.999\n", 0, 0, 0},
      // AC and GT (under its canonical AC) count; CN and NG do not.
      {"N blocks the windows holding it", 2, "ACNGT", "IIIII", "AC\t2.000\n", 1, 0, 0},
      {"lower case is encoded but never counted", 3, "acgt", "IIII", "", 0, 0, 0},
      {"shorter than k", 5, "ACGT", "IIII", "", 0, 0, 0},
      {"exactly k", 4, "ACGT", "IIII", "ACGT\t1.000\n", 0, 0, 0},
      {"Q0 floor: 0.25^3 is above 0.005 at k 3", 3, "AAA", "!!!", "AAA\t0.016\n", 0, 0, 0},
      {"Q0 floor: 0.25^4 is not above 0.005 at k 4", 4, "AAAA", "!!!!", "", 0, 0, 0},
      {"the leaving base is divided out", 2, "AAA", "!II", "AA\t1.250\n", 0, 0, 0},
      {"longer quality is fine", 3, "ACG", "IIIIII", "ACG\t1.000\n", 0, 0, 0},
      {"short quality adds nothing", 3, "ACGTACGT", "IIII", "", 0, 1, 0},
      // Space and a byte of 128 or more lie below '!', the lowest at 33.
      {"letters no scale allows are counted", 3, "ACGT", " I\x80I", "ACG\t0.312\n", 0, 0, 2},
  };
  for (const auto& c : cases) {
    pipeline_counts counts;
    EXPECT_EQ(after_one_read(c.k, c.seq, c.qual, counts), c.lines) << c.name;
    EXPECT_EQ(counts.reads, 1) << c.name;
    EXPECT_EQ(counts.bases, static_cast<int64_t>(c.seq.size())) << c.name;
    EXPECT_EQ(counts.bad_letters, c.bad_letters) << c.name;
    EXPECT_EQ(counts.short_quality, c.short_quality) << c.name;
    EXPECT_EQ(counts.low_letters, c.low_letters) << c.name;
  }
}

// A read many slices long, with N and low qualities across the slice
// borders, gives the table that one scan of the whole read gives.
TEST(WindowPipeline, LongReadInSlicesEqualsOneScan) {
  const int k = 21;
  std::string seq = random_bases(3 * window_pipeline::slice_bases + 77, 5);
  std::string qual(seq.size(), 'I');
  for (size_t border = window_pipeline::slice_bases; border < seq.size(); border += window_pipeline::slice_bases) {
    seq[border - 3] = 'N';
    qual[border + 5] = '#';
  }
  weightmap whole(1 << 16, k, 500);
  scan_windows(scan_settings_for(k), offset33(), seq.data(), qual.data(), seq.size(),
               [&](uint64_t c, float w) { whole.add(c, w); });
  weightmap sliced(1 << 16, k, 500);
  window_pipeline p(sliced, scan_settings_for(k), offset33(), must_not_fill);
  ASSERT_TRUE(p.push(seq, qual));
  ASSERT_TRUE(p.finish());
  EXPECT_EQ(printed(sliced), printed(whole));
  EXPECT_EQ(p.counts().bad_letters, 3);
}

// More distinct k-mers than slots inside one read, and reads that push the
// load past 0.9: the table is handed to the dump hook each time, nothing is
// lost, and a dump that fails stops the pipeline.
TEST(WindowPipeline, DumpsWhenFullAndAfterLoadedReads) {
  const std::string seq = random_bases(3000, 12345), qual(seq.size(), 'I');
  std::string dumped;
  int dumps = 0, done = 0;
  weightmap t(512, 15, 500);
  window_pipeline p(
      t, scan_settings_for(15), offset33(),
      [&](weightmap& table) {
        dumped += printed(table);
        ++dumps;
        return true;
      },
      [&] { ++done; });
  for (size_t at = 0; at < seq.size(); at += 300) ASSERT_TRUE(p.push(seq.substr(at, 300), qual.substr(at, 300)));
  ASSERT_TRUE(p.push(seq, qual));
  ASSERT_TRUE(p.finish());
  EXPECT_EQ(done, 11);
  dumped += printed(t);
  EXPECT_GE(dumps, 8);
  std::istringstream lines(dumped);
  std::string kmer;
  double w, total = 0;
  int n = 0;
  while (lines >> kmer >> w) {
    total += w;
    ++n;
  }
  EXPECT_NEAR(total, (10 * (300 - 14) + 3000 - 14) * pow(1 - 1e-4, 15), 0.001 * n);

  weightmap u(512, 15, 500);
  window_pipeline refusing(u, scan_settings_for(15), offset33(), [](weightmap&) { return false; });
  EXPECT_FALSE(refusing.push(seq, qual) && refusing.finish());
}

TEST(WindowPipelineDeath, RefusesATableOfAnotherK) {
  weightmap t(512, 15, 500);
  EXPECT_EXIT(window_pipeline(t, scan_settings_for(21), offset33(), must_not_fill), testing::ExitedWithCode(1),
              "table for k = 15 cannot take windows of k = 21");
}

}  // namespace
