// Rolling codes, letter helpers and the FASTQ record reader.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "count.h"

namespace {

void set_k(int k) { Set_Kmer_Len(k); }

TEST(RollingCodes, WorkedExampleAcg) {
  set_k(3);
  uint64_t fwd, rev;
  InitMer(fwd);
  InitMer(rev);
  const uint64_t want_fwd[] = {0, 1, 6}, want_rev[] = {48, 44, 27};
  const char* letters = "ACG";
  for (int i = 0; i < 3; ++i) {
    Forward_Add_Ch(fwd, letters[i]);
    Reverse_Add_Ch(rev, letters[i]);
    EXPECT_EQ(fwd, want_fwd[i]) << i;
    EXPECT_EQ(rev, want_rev[i]) << i;
  }
  // Sliding on keeps only the last k letters: CGT is 27 forward, 6 reverse.
  Forward_Add_Ch(fwd, 'T');
  Reverse_Add_Ch(rev, 'T');
  EXPECT_EQ(fwd, 27u);
  EXPECT_EQ(rev, 6u);
}

TEST(RollingCodes, RejectedLettersAndCase) {
  set_k(2);
  BAD_CHAR = 0;
  uint64_t fwd = 0, rev = 0;
  for (char c : std::string("aCnGt")) {
    Forward_Add_Ch(fwd, c);
    Reverse_Add_Ch(rev, c);
  }
  EXPECT_EQ(BAD_CHAR, 1);  // only the forward code tallies the N
  EXPECT_EQ(fwd, 2u * 4 + 3);  // GT
  EXPECT_EQ(rev, 0u * 4 + 1);  // AC, the reverse complement of GT
  EXPECT_EQ(Char_To_Binary('x'), 0u);
  EXPECT_EQ(Char_To_Binary('g'), 2u);
  EXPECT_EQ(BAD_CHAR, 2);
}

TEST(RollingCodes, CompareMers) {
  set_k(3);
  EXPECT_TRUE(compare_mers(6, 27));
  EXPECT_FALSE(compare_mers(27, 6));
  EXPECT_FALSE(compare_mers(6, 6));
  // Only the low 2k bits take part.
  EXPECT_FALSE(compare_mers(6 | (1ULL << 40), 6));
  set_k(0);
  EXPECT_FALSE(compare_mers(1, 2));
}

TEST(Letters, TextHelpers) {
  set_k(3);
  std::string text = "leftover";
  MerToAscii(27, text);
  EXPECT_EQ(text, "CGT");
  set_k(0);
  MerToAscii(27, text);
  EXPECT_EQ(text, "");
  EXPECT_EQ(RC('a'), 'T');
  EXPECT_EQ(RC('G'), 'C');
  EXPECT_EQ(RC('n'), 'T');
  EXPECT_EQ(NORM('a'), 'A');
  EXPECT_EQ(NORM('t'), 'T');
  EXPECT_EQ(NORM('N'), 'A');
}

struct FastqCase {
  const char* name;
  std::string input;
  // Records returned, as "header|seq|qual".
  std::vector<std::string> records;
  Fastq_Step end;  // what the read after the last record found
};

TEST(FastqRead, RecordTable) {
  const FastqCase cases[] = {
      {"plain", "@r1\nACGT\n+\nIIII\n@r2\nGG\n+r2\nII\n", {"r1|ACGT|IIII", "r2|GG|II"}, Fastq_Step::end},
      {"leading junk and blank lines", "\n\nxx\n@r1\nAC\n+\nII\n", {"r1|AC|II"}, Fastq_Step::end},
      {"spaces after @ dropped, later ones kept", "@  read1 x\nA\n+\nI\n", {"read1 x|A|I"}, Fastq_Step::end},
      {"CRLF: CR kept in header, dropped elsewhere", "@r\r\nAC\r\n+\r\nII\r\n", {"r\r|AC|II"}, Fastq_Step::end},
      {"empty quality", "@r\n\n+\n\n", {"r||"}, Fastq_Step::end},
      {"empty quality with a sequence", "@r\nAC\n+\n\n", {"r|AC|"}, Fastq_Step::end},
      {"white space inside sequence and quality", "@r\nA C\t\n+\nI I\n", {"r|AC|II"}, Fastq_Step::end},
      // Bytes either side of the white-space range: '!' (the least quality
      // letter), control bytes and bytes above 0x7f are kept; \v and \f go.
      {"bytes around white space", "@r\nA\x01\x1f\xff\n+\n!\v!\f\x08\x0e\n",
       {"r|A\x01\x1f\xff|!!\x08\x0e"}, Fastq_Step::end},
      {"least byte just above white space", "@r\n!!!!\n+\n!~\x7f!\n", {"r|!!!!|!~\x7f!"}, Fastq_Step::end},
      {"last line without newline, full length", "@r1\nAC\n+\nII\n@r2\nGT\n+\nII", {"r1|AC|II", "r2|GT|II"}, Fastq_Step::end},
      {"last line without newline, short", "@r1\nAC\n+\nII\n@r2\nGT\n+\nI", {"r1|AC|II"}, Fastq_Step::truncated},
      {"truncated after the separator", "@r1\nAC\n+\nII\n@r2\nGT\n+\n", {"r1|AC|II"}, Fastq_Step::truncated},
      {"truncated in the sequence", "@r1\nAC\n+\nII\n@r2\nGT", {"r1|AC|II"}, Fastq_Step::truncated},
      {"wrapped sequence is not joined", "@r\nAC\nGT\nII\n@s\nA\n+\nI\n", {"r|AC|II", "s|A|I"}, Fastq_Step::end},
      {"only junk", "no records here\n", {}, Fastq_Step::stray_end},
      {"empty input", "", {}, Fastq_Step::end},
      {"blank lines only", "\n \n\t\n", {}, Fastq_Step::end},
      {"junk after the last record", "@r\nA\n+\nI\nxyz\n", {"r|A|I"}, Fastq_Step::stray_end},
  };
  for (const auto& c : cases) {
    FILE* f = fmemopen(const_cast<char*>(c.input.data()), c.input.size(), "r");
    if (c.input.empty()) f = fopen("/dev/null", "r");
    ASSERT_NE(f, nullptr);
    std::string seq = "x", header = "y", qual = "z";
    std::vector<std::string> got;
    Fastq_Step st;
    while ((st = Fastq_Next(f, seq, header, qual)) == Fastq_Step::record) got.push_back(header + "|" + seq + "|" + qual);
    fclose(f);
    EXPECT_EQ(got, c.records) << c.name;
    EXPECT_EQ(st, c.end) << c.name;

    // With the record's bytes kept: the same records, and each one's bytes
    // are the input from its '@' (the first after the last record) to where
    // the reader stopped, its newline included.
    f = c.input.empty() ? fopen("/dev/null", "r") : fmemopen(const_cast<char*>(c.input.data()), c.input.size(), "r");
    std::string raw = "w";
    std::vector<std::string> again;
    size_t after = 0;
    while ((st = Fastq_Next(f, seq, header, qual, raw)) == Fastq_Step::record) {
      again.push_back(header + "|" + seq + "|" + qual);
      const size_t end = size_t(ftell(f)), at = c.input.find('@', after);
      EXPECT_EQ(raw, c.input.substr(at, end - at)) << c.name;
      EXPECT_TRUE(raw.back() == '\n' || end == c.input.size()) << c.name;
      after = end;
    }
    fclose(f);
    EXPECT_EQ(again, c.records) << c.name;
    EXPECT_EQ(st, c.end) << c.name;
  }
}

// Records read ahead, then the rest from the same stream: nothing lost, and
// the guess from the records held.
TEST(FastqRead, ReadAheadAndGuess) {
  std::string text;
  for (int i = 0; i < 1200; ++i) text += "@r" + std::to_string(i) + "\nACGT\n+\n" + (i == 1100 ? "#III" : "IIII") + "\n";
  FILE* f = fmemopen(text.data(), text.size(), "r");
  std::vector<Fastq_Record> ahead;
  EXPECT_EQ(Fastq_Read_Ahead(f, ahead), Fastq_Step::record);
  ASSERT_EQ(ahead.size(), 1000u);
  EXPECT_EQ(ahead[999].header, "r999");
  // Record 1101's '#' lies past the records read ahead: 64, from letters
  // that fit both scales.
  Quality_Guess g = Guess_Quality(ahead);
  EXPECT_EQ(g.offset, 64);
  EXPECT_TRUE(g.fits_both);
  std::string seq, header, qual;
  ASSERT_EQ(Fastq_Next(f, seq, header, qual), Fastq_Step::record);
  EXPECT_EQ(header, "r1000");
  fclose(f);

  f = fmemopen(text.data(), text.find("@r10\n") + 6, "r");  // ten records, the eleventh cut
  EXPECT_EQ(Fastq_Read_Ahead(f, ahead), Fastq_Step::truncated);
  EXPECT_EQ(ahead.size(), 10u);
  fclose(f);
  ahead.assign(1, Fastq_Record{"ACG", "r", "IIh"});
  g = Guess_Quality(ahead);
  EXPECT_EQ(g.offset, 64);
  EXPECT_FALSE(g.fits_both);  // 'h' is above 'J'
  ahead[0].qual = "II#";
  EXPECT_EQ(Guess_Quality(ahead).offset, 33);
  EXPECT_FALSE(Guess_Quality(ahead).fits_both);
}

// The start check passes over white space and a byte-order mark, and
// leaves the first record to the reader.
TEST(FastqRead, InputProblemAtTheStart) {
  const struct {
    std::string input;
    bool fasta;
  } cases[] = {
      {">r\nAC\n", true},  {"\n\n  >r\nAC\n", true}, {"\xef\xbb\xbf>r\n", true},
      {"\xef\xbb\xbf\n>r\n", true}, {"\xef\xbb>r\n", false}, {"\xef\xbb\xbf@r\nA\n+\nI\n", false},
      {"\n@r\nA\n+\nI\n", false}, {"", false},
  };
  for (const auto& c : cases) {
    FILE* f = c.input.empty() ? fopen("/dev/null", "r") : fmemopen(const_cast<char*>(c.input.data()), c.input.size(), "r");
    const char* problem = Fastq_Input_Problem(f);
    EXPECT_EQ(problem != nullptr && strncmp(problem, "FASTA", 5) == 0, c.fasta) << c.input;
    std::string seq, header, qual;
    if (c.input.find("@r") != std::string::npos) {
      EXPECT_EQ(Fastq_Next(f, seq, header, qual), Fastq_Step::record) << c.input;
      EXPECT_EQ(header, "r");
    }
    fclose(f);
  }
}

}  // namespace
