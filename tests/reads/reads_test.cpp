// The record reader over input blocks: the same records, ends and offset
// guesses as the stream reader of count/, whatever the block and read
// sizes, and FASTA records.
#include "reads.h"

#include "count.h"
#include "tool_run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

struct Got {
  std::vector<std::string> records;  // "header|seq|qual"
  std::string end;                   // "end", "stray", "truncated", "error"
  bool operator==(const Got& o) const { return records == o.records && end == o.end; }
};

std::ostream& operator<<(std::ostream& os, const Got& g) {
  for (const std::string& r : g.records) os << "[" << r << "] ";
  return os << g.end;
}

// What the stream reader makes of TEXT.
Got by_stream(const std::string& text) {
  Got g;
  FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  if (text.empty()) f = fopen("/dev/null", "r");
  std::string seq, header, qual, raw;
  for (;;) {
    Fastq_Step st = Fastq_Next(f, seq, header, qual, raw);
    if (st == Fastq_Step::record) {
      g.records.push_back(header + "|" + seq + "|" + qual + "|" + raw);
      continue;
    }
    g.end = st == Fastq_Step::end         ? "end"
            : st == Fastq_Step::stray_end ? "stray"
            : st == Fastq_Step::truncated ? "truncated"
                                            : "error";
    break;
  }
  fclose(f);
  return g;
}

// What the block reader makes of TEXT, read CHUNK bytes at a time into
// blocks of BLOCK bytes. Stray text counts only when no record was read, as
// the programs report it ("no FASTQ record in it").
Got by_blocks(const std::string& text, size_t chunk, size_t block) {
  seqin::Reader in(text.data(), text.size(), "test.fq", seqin::Options(), chunk);
  reads::Reader r(in, block);
  Got g;
  reads::Record rec;
  reads::Step st;
  while ((st = r.next(&rec)) == reads::Step::record)
    g.records.push_back(std::string(rec.header) + "|" + std::string(rec.seq) + "|" + std::string(rec.qual) +
                        (rec.qual.empty() && rec.raw[0] == '>' ? "" : "|" + std::string(rec.raw)));
  g.end = r.failed() ? "error" : st == reads::Step::truncated ? "truncated" : r.skipped_text() ? "stray" : "end";
  return g;
}

// The stream reader's end, with stray text after records taken as a plain end.
Got expected(const std::string& text) {
  Got g = by_stream(text);
  if (g.end == "stray" && !g.records.empty()) g.end = "end";
  return g;
}

Got normalised(Got g) {
  if (g.end == "stray" && !g.records.empty()) g.end = "end";
  return g;
}

TEST(Reads, FastqCasesAsTheStreamReaderReadsThem) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"one record", "@r1\nACGT\n+\nIIII\n"},
      {"no final newline, whole quality", "@r1\nACGT\n+\nIIII"},
      {"no final newline, short quality", "@r1\nACGT\n+\nII"},
      {"cut in the separator", "@r1\nACGT\n+"},
      {"cut after the header", "@r1\n"},
      {"only '@'", "@"},
      {"spaces after '@'", "@  read1 x\nAC\n+\nII\n"},
      {"CRLF lines", "@r1\r\nAC GT\r\n+\r\nII II\r\n"},
      {"text before and between", "junk\n\n@a\nA\n+\nI\nstray\n@b\nC\n+\nI\n"},
      {"empty quality", "@r\n\n+\n\n"},
      {"stray text only", "no record here\n"},
      {"zero bytes", std::string(300, '\0')},
      {"white space only", " \n\t\n"},
      {"empty", ""},
      {"'@' in the quality", "@a\nAC\n+\n@@\n@b\nGG\n+\nII\n"},
      {"stray text after records", "@a\nAC\n+\nII\ntrailing"},
  };
  for (const auto& c : cases)
    for (size_t chunk : {size_t(1), size_t(3), size_t(1) << 20})
      for (size_t block : {size_t(1), size_t(7), size_t(1) << 20})
        EXPECT_EQ(normalised(by_blocks(c.second, chunk, block)), expected(c.second))
            << c.first << ", chunk " << chunk << ", block " << block;
}

// Random text made of the bytes that matter to records, against the stream
// reader, at random read and block sizes.
TEST(Reads, RandomTextAgainstTheStreamReader) {
  std::mt19937_64 rng(7);
  const char alphabet[] = "@@+\n\n\n ACGTNacgt\r\tIJ#x";
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const size_t n = rng() % 120;
    for (size_t i = 0; i < n; ++i) text += alphabet[rng() % (sizeof alphabet - 1)];
    const size_t chunk = 1 + rng() % 13, block = 1 + rng() % 40;
    ASSERT_EQ(normalised(by_blocks(text, chunk, block)), expected(text))
        << "text [" << text << "] chunk " << chunk << " block " << block;
  }
}

TEST(Reads, FastaRecords) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> records;
    const char* end;
  };
  const std::vector<Case> cases = {
      {"wrapped sequence", ">chr1 x\nACGT\nAC\n>chr2\nGG\n", {"chr1 x|ACGTAC|", "chr2|GG|"}, "end"},
      {"no final newline", ">a\nAC\nGT", {"a|ACGT|"}, "end"},
      {"empty sequence", ">a\n>b\nC\n", {"a||", "b|C|"}, "end"},
      {"CRLF and blank lines", ">a\r\nAC\r\n\r\nGT\r\n", {"a\r|ACGT|"}, "end"},
      {"'>' inside a line", ">a\nAC>GT\n", {"a|AC>GT|"}, "end"},
      {"header cut short", ">a\nAC\n>b", {"a|AC|"}, "truncated"},
      {"byte-order mark", "\xef\xbb\xbf>a\nAC\n", {"a|AC|"}, "end"},
  };
  for (const Case& c : cases)
    for (size_t chunk : {size_t(1), size_t(2), size_t(1) << 20})
      for (size_t block : {size_t(1), size_t(5), size_t(1) << 20}) {
        Got g = by_blocks(c.text, chunk, block);
        EXPECT_EQ(g.records, c.records) << c.name << ", chunk " << chunk << ", block " << block;
        EXPECT_EQ(normalised(g).end, c.end) << c.name;
      }
  // A FASTA record's bytes run to the next record's '>'.
  const std::string two = "\n>a\nAC\n\nGT\n>b\nG";
  seqin::Reader in(two.data(), two.size(), "t.fa", seqin::Options(), 3);
  reads::Reader r(in, 4);
  reads::Record rec;
  ASSERT_EQ(r.next(&rec), reads::Step::record);
  EXPECT_EQ(rec.raw, ">a\nAC\n\nGT\n");
  ASSERT_EQ(r.next(&rec), reads::Step::record);
  EXPECT_EQ(rec.raw, ">b\nG");
  EXPECT_EQ(reads::format_of(">a", 2), reads::Format::fasta);
  EXPECT_EQ(reads::format_of(" \n\xef\xbb\xbf@a", 6), reads::Format::fastq);
  EXPECT_EQ(reads::format_of("\n\n>a", 4), reads::Format::fasta);
}

// Blocks end at record boundaries and together hold the whole content.
TEST(Reads, BlocksHoldWholeRecords) {
  std::string text;
  for (int i = 0; i < 500; ++i) text += "@r" + std::to_string(i) + "\nACGTACGT\n+\nIIIIIIII\n";
  seqin::Reader in(text.data(), text.size(), "t.fq", seqin::Options(), 37);
  reads::Cutter cut(in, 100);
  reads::Block b;
  std::string joined;
  while (cut.next(&b)) {
    std::string part(b.data.data(), b.size);
    if (!part.empty()) {
      EXPECT_EQ(part[0], '@');
    }
    if (!b.last) {
      EXPECT_EQ(part.back(), '\n');
    }
    joined += part;
  }
  EXPECT_EQ(joined, text);
  EXPECT_FALSE(cut.failed());
}

// The guess by lines is that of a plain file read again; the guess by
// records that of the records read ahead from a pipe.
TEST(Reads, OffsetGuessesMatchTheStreamRules) {
  TempDir dir;
  const std::string path = dir.file("q.fq");
  std::mt19937_64 rng(11);
  const char letters[] = "#5@IJKh\n\r +@";
  for (int round = 0; round < 400; ++round) {
    std::string text;
    const int records = int(rng() % 6);
    for (int i = 0; i < records; ++i) {
      text += "@r\nACG\n+\n";
      const size_t n = rng() % 5;
      for (size_t j = 0; j < n; ++j) text += letters[rng() % (sizeof letters - 1)];
      text += "\n";
    }
    write_file(path, text);
    const Quality_Guess file = Guess_Quality_File(path.c_str());
    const reads::Offset_Guess lines = reads::guess_offset_by_lines(text);
    ASSERT_EQ(lines.offset, file.offset) << text;
    ASSERT_EQ(lines.fits_both, file.fits_both) << text;

    FILE* f = fopen(path.c_str(), "r");
    std::vector<Fastq_Record> ahead;
    Fastq_Read_Ahead(f, ahead);
    fclose(f);
    const Quality_Guess pipe = Guess_Quality(ahead);
    const reads::Offset_Guess recs = reads::guess_offset_by_records(text, true);
    ASSERT_EQ(recs.offset, pipe.offset) << text;
    ASSERT_EQ(recs.fits_both, pipe.fits_both) << text;
  }
}

// Peeking holds the start of the input and hands nothing out.
TEST(Reads, PeekKeepsTheStart) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "@r\nAC\n+\nII\n";
  seqin::Reader in(text.data(), text.size(), "t.fq", seqin::Options(), 1000);
  reads::Reader r(in, 4096);
  ASSERT_TRUE(r.cutter().peek(4000, 1000));
  EXPECT_GE(r.cutter().peeked().size(), size_t(4000 * 3));
  EXPECT_EQ(r.cutter().peeked().substr(0, 12), "@r\nAC\n+\nII\n@");
  reads::Record rec;
  size_t n = 0;
  while (r.next(&rec) == reads::Step::record) ++n;
  EXPECT_EQ(n, 3000u);
}

}  // namespace
