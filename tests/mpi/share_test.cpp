// The shares of the ranks: plain inputs and BGZF content cut at record
// starts only, every byte in exactly one share; other inputs whole, spread
// by size; the member walk of BGZF inputs.
#include "count_kmers_mpi.h"

#include "bgzf_make.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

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

// Each rank's pieces in short: "I" a whole input, "I:B-E" bytes B to E.
std::vector<std::string> shown(const std::vector<std::vector<Piece>>& share) {
  std::vector<std::string> out;
  for (const auto& pieces : share) {
    std::string line;
    for (const Piece& p : pieces) {
      line += line.empty() ? "" : " ";
      line += std::to_string(p.input);
      if (!p.whole) line += ":" + std::to_string(p.begin) + "-" + std::to_string(p.end);
    }
    out.push_back(line);
  }
  return out;
}

// With inputs that cannot be cut (gzip not BGZF), whole inputs go to the
// least loaded rank, largest first; an input that can be cut and is larger
// than a share is laid over the ranks' room to even the loads out.
TEST(PlanShares, InputsThatCannotBeCutGoWholeTheLargeOthersFillTheRoom) {
  using F = reads::Format;
  const ckmpi::InputShape gz{0, false, F::fastq}, plain{0, true, F::fastq}, bgzf{0, false, F::fastq, true};
  auto sized = [](ckmpi::InputShape s, uint64_t size) {
    s.size = size;
    s.inflated = size;  // the content's bytes as the stored ones, for the cuts below
    return s;
  };
  const struct {
    const char* what;
    std::vector<ckmpi::InputShape> inputs;
    int ranks;
    std::vector<std::string> want;
  } cases[] = {
      {"gzip alone", {sized(gz, 100), sized(gz, 900), sized(gz, 500)}, 2, {"1", "0 2"}},
      {"a large plain file beside gzip", {sized(gz, 100), sized(plain, 900), sized(gz, 500)}, 2,
       {"1:0-250 2", "0 1:250-900"}},
      {"none larger than a share", {sized(gz, 400), sized(bgzf, 300), sized(plain, 300)}, 2, {"0", "1 2"}},
      {"a large BGZF file over the ranks left", {sized(gz, 1000), sized(bgzf, 3000)}, 4,
       {"0", "1:0-1000", "1:1000-2000", "1:2000-3000"}},
      {"more gzip than the level", {sized(gz, 5000), sized(bgzf, 3000), sized(gz, 10)}, 3,
       {"0", "1:0-1494 2", "1:1494-3000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto share = ckmpi::plan_shares(c.inputs, c.ranks, [](uint32_t, uint64_t at) { return at; });
    EXPECT_EQ(shown(share), c.want);
    for (const auto& pieces : share)
      for (const Piece& p : pieces) {
        EXPECT_EQ(p.bgzf, !p.whole && c.inputs[p.input].bgzf);  // a small one is read whole
        if (!p.whole) {
          EXPECT_EQ(p.to_end, p.end == c.inputs[p.input].size);
        }
      }
  }
}

// A BGZF input's shares are ranges of its content, each from a record start
// found from a member start on, together every byte once.
TEST(PlanShares, BgzfContentCutFromMemberStarts) {
  std::string text;
  for (int i = 0; i < 400; ++i) text += "@r" + std::to_string(i) + "\nACGTACGTAC\n+\n@IIIIIIII5\n";
  std::vector<uint64_t> starts;
  const auto cuts = bgzf_make::every(text.size(), {700, 1500, 333});
  const std::string file = bgzf_make::file(text, cuts, &starts);
  ckmpi::InputShape shape{file.size(), false, reads::Format::fastq, true, text.size()};
  for (int ranks : {2, 3, 5, 16}) {
    SCOPED_TRACE(ranks);
    const auto share = ckmpi::plan_shares({shape}, ranks, [&](uint32_t, uint64_t at) {
      // The first member at or after the cut, in the content.
      size_t m = 0;
      while (m < starts.size() - 1 && starts[m] < at) ++m;
      return m == starts.size() - 1 ? text.size() : start_in(text, m == 0 ? 0 : cuts[m - 1]);
    });
    std::string joined;
    for (const auto& pieces : share)
      for (const Piece& p : pieces) {
        EXPECT_TRUE(p.bgzf && !p.whole);
        EXPECT_EQ(p.to_end, p.end == text.size());
        EXPECT_EQ(text.compare(p.begin, 2, "@r"), 0) << p.begin;
        joined += text.substr(p.begin, p.end - p.begin);
      }
    EXPECT_TRUE(joined == text);
  }
}

// A BGZF input's members, found from their headers; anything else that
// starts like gzip gives none.
TEST(BgzfMembers, WalksBgzfHeadersAndRefusesEverythingElse) {
  const std::string text = "@a\nACGT\n+\nIIII\n@b\nGG\n+\nII\n@c\nTTT\n+\nIII\n";
  std::vector<uint64_t> starts;
  const std::string good = bgzf_make::file(text, {5, 20, 21}, &starts);
  // Another extra field before BC, six bytes more in the header.
  std::string other = bgzf_make::member(text);
  other = other.substr(0, 10) + std::string("\x0c\0XY\x02\0zz", 8) + other.substr(12);
  other[22] = char(uint8_t(other[22]) + 6);  // BSIZE, low byte (small member)
  std::string big_isize = bgzf_make::member(text);
  big_isize[big_isize.size() - 2] = 1;  // content of 65536 + ... bytes
  std::string plain_gz = bgzf_make::member(text);
  plain_gz = plain_gz.substr(0, 3) + '\0' + plain_gz.substr(4, 6) + plain_gz.substr(18);
  std::string off_by_one = good;
  off_by_one[16] = char(uint8_t(off_by_one[16]) + 1);
  const struct {
    const char* what;
    std::string bytes;
    std::vector<ckmpi::Member> want;
  } cases[] = {
      {"BGZF", good,
       {{starts[0], 0}, {starts[1], 5}, {starts[2], 20}, {starts[3], 21}, {starts[4], text.size()},
        {good.size(), text.size()}}},
      {"another extra field", other + bgzf_make::member(""),
       {{0, 0}, {other.size(), text.size()}, {other.size() + 28, text.size()}}},
      {"no end member", good.substr(0, good.size() - 28),  // still BGZF all through
       {{starts[0], 0}, {starts[1], 5}, {starts[2], 20}, {starts[3], 21}, {starts[4], text.size()}}},
      {"zeros after the end", good + std::string(4, '\0'), {}},
      {"cut short", good.substr(0, good.size() - 1), {}},
      {"a plain gzip member after", good + plain_gz, {}},
      {"plain gzip", plain_gz + plain_gz, {}},
      {"a size that misses the next header", off_by_one, {}},
      {"content over 64 KiB", big_isize + bgzf_make::member(""), {}},
      {"text", text, {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string& b = c.bytes;
    const auto got = ckmpi::bgzf_members(
        [&](uint64_t from, char* buf, size_t n) {
          if (from >= b.size()) return size_t(0);
          n = std::min<size_t>(n, b.size() - from);
          memcpy(buf, b.data() + from, n);
          return n;
        },
        b.size());
    std::vector<std::pair<uint64_t, uint64_t>> seen, want;
    for (const auto& m : got) seen.emplace_back(m.at, m.out);
    for (const auto& m : c.want) want.emplace_back(m.at, m.out);
    EXPECT_EQ(seen, want);
  }
}

}  // namespace
