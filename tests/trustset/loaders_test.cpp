// The text count loaders: the count dump and the tab-separated count lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "set_helpers.h"
#include "tool_run.h"

namespace {

using Codes = std::vector<uint64_t>;

// One dump loaded into an empty k = 4 set. Codes take two bits a letter, A 0, C 1, G 2, T 3, the
// first letter highest: ACGT is 0*64 + 1*16 + 2*4 + 3 = 27. The marked codes are listed in
// ascending order and compared as whole vectors, so their order counts.
struct DumpCase {
  const char* name;
  const char* text;
  double cutoff;
  Codes marked;
  uint64_t non_acgt = 0;  // accepted k-mers left out for a letter other than ACGT
};

// A header's count holds for the lines up to the next header, and a count equal to the cutoff is
// accepted. In the first row ACGT is its own reverse complement and gives 27 alone, the 3 refuses
// GGCA and TTTT, and ttag gives 242 and, as CTAA, 112.
TEST(CountDump, MarksTheKmersOfAcceptedRecordsInBothOrientations) {
  // A short line is reversed over its own letters: CG gives 6 alone, not also the code of CGTT. In
  // the same way an empty line gives 0 but not the 255 of TTTT. NaN compares false with every
  // number, so even a cutoff of -1e300 refuses it.
  const DumpCase cases[] = {
      {"the worked example", ">7\nACGT\n>3\nGGCA\nTTTT\n>5\nttag\n", 5, {27, 112, 242}},
      {"a count just below the cutoff", ">4.999\nACGT\n", 5, {}},
      {"lines before the first header", "ACGT\n\nTTAG\n>9\nAAAC\n", 5, {1, 191}},
      {"two k-mers under one header", ">5\nAAAC\nTTAG\n", 5, {1, 112, 191, 242}},
      {"an empty line is the all-A k-mer", ">6\n\n", 5, {0}},
      {"an empty line under a refused header", ">2\n\n", 5, {}},
      {"a short line", ">6\nCG\n", 5, {6}},
      {"a bare > reads as 0", ">\nACGT\n", 0, {27}},
      {"a bare > below a positive cutoff", ">\nACGT\n", 0.5, {}},
      {"a last line without newline", ">5\nTTAG", 5, {112, 242}},
      {"a count with blanks and text after it", "> 12 reads\nACGT\n", 5, {27}},
      {"a count that is not a number", ">nan\nACGT\n", -1e300, {}},
      {"an empty file", "", 0, {}},
      {"k-mers with N or another byte are left out", ">9\nNNNN\nACGT\nAC-T\nac\x01t\n", 5, {27}, 3},
      {"under a refused header they are not counted", ">1\nNNNN\n", 5, {}, 0},
  };
  TempDir dir;
  std::string path = dir.file("dump.fa");
  for (const DumpCase& c : cases) {
    write_file(path, c.text);
    trustset set(4);
    EXPECT_TRUE(set.meryl_file_load(path.c_str(), c.cutoff)) << c.name;
    EXPECT_EQ(set_codes(set), c.marked) << c.name;
    EXPECT_EQ(set.non_acgt_kmers, c.non_acgt) << c.name;
  }
}

// A missing file fails when opened, a directory only when read, hence the two messages. Neither
// marks anything in the set they share.
TEST(CountDump, FilesThatCannotBeReadReturnFalseWithTheirName) {
  TempDir dir;
  trustset set(4);
  testing::internal::CaptureStderr();
  std::string missing = dir.file("missing.fa");
  EXPECT_FALSE(set.meryl_file_load(missing.c_str(), 1));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Cannot open count dump " + missing + ": No such file or directory\n");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(set.meryl_file_load(dir.path().c_str(), 1));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Cannot read count dump " + dir.path() + ": Is a directory\n");
  EXPECT_EQ(set.num_kmers(), 0u);
}

TEST(CountDumpDeath, AKmerLongerThanKStops) {
  TempDir dir;
  std::string path = dir.file("dump.fa");
  write_file(path, ">9\nACGTA\n");
  trustset set(4);
  // EXPECT_EXIT runs the load in a child process, so the exit does not end the test. The ^ and $
  // allow nothing else on standard error.
  EXPECT_EXIT(set.meryl_file_load(path.c_str(), 1), testing::ExitedWithCode(1),
              "^Kmers are not of expected length 4\n$");
  // Under a refused header the line is not a k-mer and passes.
  write_file(path, ">0\nACGTACGT\n");
  EXPECT_TRUE(set.meryl_file_load(path.c_str(), 1));
}

struct TabCase {
  const char* name;
  int k;
  std::string text;
  double cutoff;
  Codes marked;
  uint64_t at, gc;  // the tally added
  uint64_t non_acgt = 0;  // accepted lines left out for a letter other than ACGT
};

// An accepted line adds its own letters to the tally once, though it may mark two codes: TTAG
// marks 112 and 242 but adds 3 and 1. Only capital A and T go to the first count, so acGT adds 1
// and 3. An accepted line with another letter leaves the tally alone and raises non_acgt_kmers.
TEST(TabCounts, OneCutoff) {
  const TabCase cases[] = {
      {"a tab", 4, "ACGT\t12.000\n", 10, {27}, 2, 2},
      {"a space", 4, "ACGT 12.000\n", 10, {27}, 2, 2},
      {"a count below the cutoff", 4, "ACGT\t9.999\n", 10, {}, 0, 0},
      {"a count equal to the cutoff", 4, "ACGT\t10\n", 10, {27}, 2, 2},
      {"blanks before the count", 4, "ACGT\t  \t12\n", 10, {27}, 2, 2},
      {"a carriage return after it", 4, "ACGT\t12\r\n", 10, {27}, 2, 2},
      {"text after it", 4, "ACGT\t12 reads\n", 10, {27}, 2, 2},
      {"lower case marks alike, tallies as C+G", 4, "acGT\t12\n", 10, {27}, 1, 3},
      {"a k-mer and its reverse complement", 4, "TTAG\t1\n", 1, {112, 242}, 3, 1},
      {"N is left out, not taken for A or T", 4, "NNNN\t9\n", 1, {}, 0, 0, 1},
      {"so is any other byte", 3, "ANC\t1\nA-C\t1\nA\x01" "C\t1\nACG\t1\n", 1, {6, 27}, 1, 2, 3},
      {"below the cutoff it is not counted", 3, "ANC\t0\n", 1, {}, 0, 0, 0},
      {"no number reads as 0", 4, "ACGT\tabc\n", 0, {27}, 2, 2},
      {"no number below a positive cutoff", 4, "ACGT\t\n", 0.001, {}, 0, 0},
      {"NaN is never accepted", 4, "ACGT\tnan\n", -1e300, {}, 0, 0},
      {"infinity is", 4, "ACGT\tinf\n", 1e300, {27}, 2, 2},
      {"an exponent", 4, "ACGT\t1e1\n", 10, {27}, 2, 2},
      {"a sign", 4, "ACGT\t-3\n", -3, {27}, 2, 2},
      {"a last line without newline", 4, "AAAA\t1\nACGT\t12", 10, {27}, 2, 2},
      {"an empty stream", 4, "", 0, {}, 0, 0},
      {"a palindrome tallies k once", 4, "AATT\t5\n", 1, {15}, 4, 0},
      {"several lines", 2, "AA\t3\nAC\t1\nCG\t3\n", 2, {0, 6, 15}, 2, 2},
  };
  for (const TabCase& c : cases) {
    trustset set(c.k);
    std::istringstream in(c.text);
    // Starting above zero shows that the loader adds to the tally and does not reset it.
    uint64_t tally[2] = {100, 200};
    set.tab_file_load(in, c.cutoff, tally);
    EXPECT_EQ(set_codes(set), c.marked) << c.name;
    EXPECT_EQ(tally[0], 100 + c.at) << c.name;
    EXPECT_EQ(tally[1], 200 + c.gc) << c.name;
    EXPECT_EQ(set.non_acgt_kmers, c.non_acgt) << c.name;
    std::istringstream again(c.text);
    set.tab_file_load(again, c.cutoff, nullptr);  // no tally, same bits
    EXPECT_EQ(set_codes(set), c.marked) << c.name;
  }
}

TEST(TabCounts, CutoffsByAtCount) {
  trustset set(4);
  // One cutoff for each A+T count from 0 to k, so five for k = 4. 1e9 refuses every count used
  // here, which leaves entry 3 as the only way in.
  std::vector<double> cutoffs(5, 1e9);
  cutoffs[3] = 3.5;
  uint64_t tally[2] = {0, 0};
  std::istringstream in(
      "AATC\t3.5\n"   // A+T 3: entry 3, accepted
      "AAAA\t3.5\n"   // A+T 4: refused
      "AACC\t3.5\n"   // A+T 2: refused
      "aaTC\t3.5\n"   // lower case: A+T 1, refused
      "ATTG\t3.49\n"  // A+T 3 but below
      "ANTC\t9\n"     // A+T 2 (N counts with C and G): refused by its count
      "ATNC\t9\n"     // A+T 2
      "ATTN\t9\n"     // A+T 3: accepted by its count, left out for the N
  );
  set.tab_file_load(in, cutoffs, tally);
  EXPECT_EQ(set_codes(set), (Codes{13, 143}));  // AATC, GATT
  EXPECT_EQ(tally[0], 3u);
  EXPECT_EQ(tally[1], 1u);
  EXPECT_EQ(set.non_acgt_kmers, 1u);

  // aaTC has one capital A or T, so entry 1 decides and its count of 0 now passes. It adds 1 and 3
  // to the tally.
  cutoffs[1] = 0;
  std::istringstream lower("aaTC\t0\n");
  set.tab_file_load(lower, cutoffs, tally);
  EXPECT_EQ(set_codes(set), (Codes{13, 143}));  // the same k-mer, case aside
  EXPECT_EQ(tally[0], 4u);
  EXPECT_EQ(tally[1], 4u);
}

TEST(TabCounts, LoadingTwiceAddsNoBitsButTalliesAgain) {
  trustset set(4);
  uint64_t tally[2] = {0, 0};
  for (int round = 0; round < 2; ++round) {
    std::istringstream in("ACGT\t5\nTTAG\t5\n");
    set.tab_file_load(in, 1, tally);
  }
  // The bits are 27, 112 and 242. A round adds 2 + 3 = 5 and 2 + 1 = 3, and the second round
  // doubles both.
  EXPECT_EQ(set.num_kmers(), 3u);
  EXPECT_EQ(tally[0], 10u);
  EXPECT_EQ(tally[1], 6u);
}

// The shape of a line is checked before its count: a cutoff of 1e9 would refuse every row, yet
// each one ends the process.
TEST(TabCountsDeath, AMalformedLineStopsTheLoad) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"a letter at column k", "ACGTA\t5\n"},
      {"a short line", "ACG\n"},
      {"a line of exactly k letters", "ACGT\n"},
      {"an empty line inside", "ACGT\t5\n\nACGT\t5\n"},
      {"a file ending in two newlines", "ACGT\t5\n\n"},
      {"a count file for a larger k", "ACGTACGTACGTACG\t2.000\n"},
      {"a bad line whose count would be refused", "AC-GT\t0\n"},
  };
  for (const auto& c : cases) {
    trustset set(4);
    std::istringstream in1(c.text), in2(c.text);
    EXPECT_EXIT(set.tab_file_load(in1, 1e9, nullptr), testing::ExitedWithCode(1),
                "^Kmers are not of expected length 4\n$")
        << c.name;
    EXPECT_EXIT(set.tab_file_load(in2, std::vector<double>(5, 1e9), nullptr),
                testing::ExitedWithCode(1), "^Kmers are not of expected length 4\n$")
        << c.name;
  }
  // The cutoffs form takes a tab only.
  trustset set(4);
  std::istringstream spaced("ACGT 12.000\n");
  EXPECT_EXIT(set.tab_file_load(spaced, std::vector<double>(5, 10), nullptr),
              testing::ExitedWithCode(1), "^Kmers are not of expected length 4\n$");
  std::istringstream fine("ACGT\t12.000\n");
  // The line is well formed, so the exit comes from the four cutoffs, which have no entry for a
  // k-mer with four A or T.
  EXPECT_EXIT(set.tab_file_load(fine, std::vector<double>(4, 10), nullptr),
              testing::ExitedWithCode(1), "^Cutoffs by A\\+T count need k \\+ 1 = 5 values, got 4\n$");
}

// The loaders read counts exactly as strtod does: for every form of number a
// cutoff equal to strtod's value accepts the line and the next double above
// it refuses the line.
TEST(TabCounts, CountsReadExactlyAsStrtod) {
  std::vector<std::string> texts = {
      "0", "1", "12", "1.999", "0.1", "0.3", "2.675", "123456789012345",
      "1234567890123456", "12345678901234567890", "0.000000000000001", "9007199254740993",
      "1.0000000000000001", "3.14159265358979323846", "1.", "1.5.2", ".5", "+2", "-0.0",
      "  7.25", "\t8", "1e3", "1E-2", "2.5e", "0x1p3", "0x10", "inf", "infinity", "1,5",
      "42abc", "0.1234567890123456789", "000000000000000000001.5", "5e-324", "1e400", "1e-400", "\v\f 3",
  };
  std::mt19937_64 rng(5);
  for (int i = 0; i < 2000; ++i) {
    std::string t = std::to_string(rng() % 1000000);
    if (rng() % 2) t += "." + std::to_string(rng() % 1000000);
    texts.push_back(t);
    // 14 to 20 digits with the point anywhere: around the limits of exact doubles.
    std::string digits;
    for (size_t n = 14 + rng() % 7; digits.size() < n;) digits.push_back(char('0' + rng() % 10));
    // The modulus is one more than the length, so the point can also land after the last digit.
    digits.insert(rng() % (digits.size() + 1), ".");
    texts.push_back(digits);
  }
  for (const std::string& t : texts) {
    double v = strtod(t.c_str(), nullptr);
    // The two cutoffs pin the count from both sides: read one step too low it fails v, one step
    // too high it passes this one. For 1 the next double is 1 + 2^-52.
    double above = std::nextafter(v, std::numeric_limits<double>::infinity());
    trustset set(2);
    // AC and its reverse complement GT have codes 1 and 11, CA and TG 4 and 14, so one set can
    // hold both answers apart.
    std::istringstream at("AC\t" + t + "\n"), over("CA\t" + t + "\n");
    set.tab_file_load(at, v, nullptr);
    set.tab_file_load(over, above, nullptr);
    EXPECT_TRUE(set.check(set.binary_kmer("AC"))) << t;
    // Positive infinity has no double above it, so for inf and 1e400 the second cutoff is infinity
    // too and the line is accepted.
    EXPECT_EQ(set.check(set.binary_kmer("CA")), std::isinf(v) && v > 0) << t;
  }
}

}  // namespace
