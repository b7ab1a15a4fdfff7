// The shares of the ranks: plain inputs cut at record starts only, every
// byte in exactly one share; other inputs whole, spread by size.
#include "count_kmers_mpi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using ckmpi::Piece;

uint64_t start_in(const std::string& text, uint64_t at, reads::Format f = reads::Format::fastq) {
  return ckmpi::record_start(
      [&](uint64_t from, char* buf, size_t n) {
        if (from >= text.size()) return size_t(0);
        n = std::min<size_t>(n, text.size() - from);
        memcpy(buf, text.data() + from, n);
        return n;
      },
      text.size(), at, f);
}

TEST(RecordStart, FindsHeadersNotQualityLinesThatBeginWithAt) {
  // The second record's quality line begins with '@', as does its header.
  const std::string r1 = "@r1\nACGT\n+\nIIII\n", r2 = "@r2\nGGCA\n+\n@II5\n", r3 = "@r3\nTTAG\n+r3\n@@@@\n";
  const std::string text = r1 + r2 + r3;
  const uint64_t s2 = r1.size(), s3 = r1.size() + r2.size();
  const struct {
    uint64_t at, want;
  } cases[] = {
      {0, 0}, {1, s2}, {s2, s2}, {s2 + 1, s3},
      {s3 - 5, s3},  // at r2's quality line, which begins with '@'
      {s3 - 4, s3},  // inside it
      {s3, s3}, {s3 + 1, text.size()}, {text.size(), text.size()},
  };
  for (const auto& c : cases) EXPECT_EQ(start_in(text, c.at), c.want) << "from byte " << c.at;
  const std::string fasta = ">a\nACGT\nAC\n>b\nGG\n";
  EXPECT_EQ(start_in(fasta, 1, reads::Format::fasta), 11u);
  EXPECT_EQ(start_in(fasta, 12, reads::Format::fasta), fasta.size());
}

// Shares of plain inputs cover every byte once, in order, and begin where a
// record does.
TEST(PlanShares, PlainInputsCutIntoEqualSharesAtRecords) {
  std::string one;
  for (int i = 0; i < 50; ++i) one += "@r" + std::to_string(i) + "\nACGTACGT\n+\n@IIIIII5\n";
  const std::string two = "@s\nAC\n+\nII\n";
  const std::vector<std::string> texts = {one, two, one};
  std::vector<ckmpi::InputShape> shapes;
  for (const auto& t : texts) shapes.push_back({t.size(), true, reads::Format::fastq});
  for (int ranks : {1, 2, 3, 7, 200}) {
    SCOPED_TRACE(ranks);
    auto share = ckmpi::plan_shares(shapes, ranks, [&](uint32_t i, uint64_t at) { return start_in(texts[i], at); });
    ASSERT_EQ(share.size(), size_t(ranks));
    std::string joined;
    for (const auto& pieces : share)
      for (const Piece& p : pieces) {
        EXPECT_FALSE(p.whole);
        EXPECT_EQ(texts[p.input][p.begin], '@');
        joined += texts[p.input].substr(p.begin, p.end - p.begin);
      }
    EXPECT_EQ(joined, one + two + one);
    if (ranks == 3) {  // about a third each
      for (const auto& pieces : share) {
        uint64_t bytes = 0;
        for (const Piece& p : pieces) bytes += p.end - p.begin;
        EXPECT_NEAR(double(bytes), double(joined.size()) / 3, 40.0);
      }
    }
  }
}

TEST(PlanShares, CompressedInputsGoWholeToTheLeastLoadedRank) {
  const std::vector<ckmpi::InputShape> shapes = {
      {100, false, reads::Format::fastq}, {900, true, reads::Format::fastq}, {500, false, reads::Format::fastq}};
  auto share = ckmpi::plan_shares(shapes, 2, [](uint32_t, uint64_t at) { return at; });
  ASSERT_EQ(share.size(), 2u);
  ASSERT_EQ(share[0].size(), 1u);
  EXPECT_EQ(share[0][0].input, 1u);
  ASSERT_EQ(share[1].size(), 2u);
  EXPECT_EQ(share[1][0].input, 0u);
  EXPECT_EQ(share[1][1].input, 2u);
  EXPECT_TRUE(share[1][0].whole && share[1][1].whole);
}

}  // namespace
