// readtally on the inputs users hand it by mistake and on a machine short of
// memory: each run counts what it documents or stops with one line naming
// the problem; it never crashes, aborts or reports a failure as success.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tool_run.h"

namespace {

std::string sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

const std::string reads = fastq_record("a", "ACGT", "IIII") + fastq_record("b", "ACGTT", "IIIII");
const std::string reads_counted = "AAC\t1.000\nACG\t3.999\n";  // sorted: 1 and 4 windows

// Files that are not FASTQ text at all: refused before counting, from a
// named file and from standard input alike.
TEST(FaultsAudit, InputThatIsNotFastqText) {
  const struct {
    const char* what;
    std::string bytes;
    std::string problem;
  } cases[] = {
      {"bzip2", "BZh91AY&SY@", "bzip2-compressed data, not FASTQ text; decompress it first"},
      {"xz", std::string("\xfd" "7zXZ\0\0\x04", 8), "xz-compressed data, not FASTQ text; decompress it first"},
      {"zstd", "\x28\xb5\x2f\xfd\x24\x05", "zstd-compressed data, not FASTQ text; decompress it first"},
      {"lz4", "\x04\x22\x4d\x18@r\nA", "lz4-compressed data, not FASTQ text; decompress it first"},
      {"compress", "\x1f\x9d\x90@r\nA", "compress(.Z)-compressed data, not FASTQ text; decompress it first"},
      {"zip", "PK\x03\x04@r\nA", "a zip archive, not FASTQ text; extract it first"},
      // gzip magic behind white space is no gzip file, and no FASTQ either.
      {"gzip after a newline", std::string("\n\x1f\x8b\x08\x00@r", 7),
       "gzip-compressed data, not FASTQ text; decompress it first"},
      {"FASTA", ">chr1\nACGTACGT\n>chr2\nGGCC\n", "FASTA ('>' headers), not FASTQ; the reads need quality lines"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    std::string path = dir.file("in");
    write_file(path, c.bytes);
    ToolResult named = run_tool("readtally", {"-k", "3", "-f", path});
    EXPECT_EQ(named.status, 1) << c.what;
    EXPECT_EQ(named.out, "") << c.what;
    EXPECT_EQ(named.err, "Table size: 512\n" + path + "\nCouldn't read " + path + ": " + c.problem + "\n") << c.what;

    ToolResult piped = run_tool("readtally", {"-k", "3"}, c.bytes);
    EXPECT_EQ(piped.status, 1) << c.what;
    EXPECT_EQ(piped.out, "") << c.what;
    EXPECT_EQ(piped.err, "Table size: 512\nCouldn't read standard input: " + c.problem + "\n") << c.what;
  }
  // Text before the first '@' that only starts like a magic number is still
  // skipped, and the record after it counted.
  ToolResult junk = run_tool("readtally", {"-k", "3", "-q", "33"}, "BZ\n" + reads);
  EXPECT_EQ(junk.status, 0);
  EXPECT_EQ(sorted_lines(junk.out), reads_counted);
}

// gzip-compressed FASTQ is FASTQ: from a file, several members, standard
// input or a pipe, the output and the report are those of the plain text
// (a plain file guesses its offset by lines, gzip by its first records: on
// whole records they agree). What is inside a gzip member is checked as a
// plain file's content is; a damaged member is an error naming the input.
TEST(FaultsAudit, GzipInputCountsAsItsText) {
  TempDir dir;
  const std::string plain = dir.file("r.fq"), gz = dir.file("r.fq.gz"), two = dir.file("two.fq.gz");
  std::string text;
  for (int i = 0; i < 1500; ++i)
    text += fastq_record("r" + std::to_string(i), std::string("ACGTTGCAAC").substr(i % 5, 5) + "GGATC",
                         i % 7 ? "IIIIIIIIII" : "#IIIIIIII5");
  write_file(plain, text);
  const size_t cut = text.find("\n@", text.size() / 2) + 1;  // at a record's start
  write_file(dir.file("a"), text.substr(0, cut));
  write_file(dir.file("b"), text.substr(cut));
  ASSERT_EQ(run_shell("gzip -c " + plain + " > " + gz + " && gzip -c " + dir.file("a") + " > " + two +
                      " && gzip -c " + dir.file("b") + " >> " + two)
                .status,
            0);
  const ToolResult want = run_tool("readtally", {"-k", "5", "-f", plain});
  ASSERT_EQ(want.status, 0) << want.err;
  ASSERT_NE(want.out, "");
  const std::string report = want.err.substr(want.err.find('\n', want.err.find('\n') + 1));  // after the name
  for (const std::string& file : {gz, two}) {
    const ToolResult r = run_tool("readtally", {"-k", "5", "-f", file});
    EXPECT_EQ(r.status, 0) << file << "\n" << r.err;
    EXPECT_TRUE(r.out == want.out) << file;
    EXPECT_EQ(r.err, "Table size: 512\n" + file + report) << file;
  }
  const std::string report_stdin = want.err.substr(want.err.find('\n', want.err.find('\n') + 1) + 1);
  for (const std::string& command : {"readtally -k 5 < " + gz, "cat " + gz + " | readtally -k 5 -f -"}) {
    const ToolResult r = run_shell(command);
    EXPECT_EQ(r.status, 0) << command << "\n" << r.err;
    EXPECT_TRUE(r.out == want.out) << command;
    EXPECT_EQ(r.err, "Table size: 512\n" + report_stdin) << command;
  }
  // Several inputs, plain and gzip mixed: the output of the text twice.
  const ToolResult mixed = run_tool("readtally", {"-k", "5", "-f", plain, "-f", gz});
  const ToolResult twice = run_tool("readtally", {"-k", "5", "-f", plain, "-f", plain});
  EXPECT_EQ(mixed.status, 0) << mixed.err;
  EXPECT_TRUE(mixed.out == twice.out);

  // A gzip file inside the gzip, a member cut short, a member whose data is
  // damaged: one line each, status 1, nothing counted.
  const std::string inner = dir.file("inner.gz"), cut_short = dir.file("cut.gz"), damaged = dir.file("bad.gz");
  ASSERT_EQ(run_shell("gzip -c " + gz + " > " + inner).status, 0);
  const std::string packed = read_file(gz);
  write_file(cut_short, packed.substr(0, packed.size() / 2));
  std::string bad = packed;
  bad[bad.size() - 5] = char(bad[bad.size() - 5] ^ 0x55);  // the length field of the trailer
  write_file(damaged, bad);
  const ToolResult nested = run_tool("readtally", {"-k", "5", "-f", inner});
  EXPECT_EQ(nested.status, 1);
  EXPECT_EQ(nested.out, "");
  EXPECT_EQ(nested.err, "Table size: 512\n" + inner + "\nCouldn't read " + inner +
                            ": gzip-compressed data, not FASTQ text; decompress it first\n");
  for (const std::string& file : {cut_short, damaged}) {
    const ToolResult r = run_tool("readtally", {"-k", "5", "-f", file});
    EXPECT_EQ(r.status, 1) << file;
    EXPECT_EQ(r.out, "") << file;
    EXPECT_EQ(r.err.rfind("Table size: 512\n" + file + "\nCouldn't read " + file + ": ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3) << r.err;
  }
}

// A download cut short: the whole records are counted, the cut one is not,
// and one warning says so. Input that ends cleanly gives no warning.
TEST(FaultsAudit, InputCutShort) {
  const std::string warning = "WARNING: Input ended inside a record; that last record was not counted\n";
  const struct {
    const char* what;
    std::string tail;  // after the two whole records
    bool warned;
  } cases[] = {
      {"after the '@'", "@", true},
      {"after an empty header", "@\n", true},
      {"in the header", "@rea", true},
      {"in the sequence", "@c\nACG", true},
      {"after the separator", "@c\nACGT\n+\n", true},
      {"in the quality", "@c\nACGT\n+\nII", true},
      {"quality without newline, too long", "@c\nACGT\n+\nIIIII", true},
      {"blank lines after the last record", "\n\n", false},
      {"stray text without '@'", "end of file\n", false},
      {"nothing", "", false},
  };
  for (const auto& c : cases) {
    ToolResult r = run_tool("readtally", {"-k", "3", "-q", "33"}, reads + c.tail);
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(sorted_lines(r.out), reads_counted) << c.what;
    EXPECT_NE(r.err.find("2 sequences processed, 9 bp scanned\n"), std::string::npos) << c.what;
    EXPECT_EQ(r.err.find(warning) != std::string::npos, c.warned) << c.what << "\n" << r.err;
  }
}

// Text that is FASTQ but hostile: CRLF line ends count as LF; NUL bytes
// are letters outside ACGT; quality bytes above 127 are below any offset
// and floor the probability at 0.25 (0.25^3 per 3-mer). Quality letters no
// scale allows are counted and make the status 1.
TEST(FaultsAudit, HostileBytesInsideRecords) {
  const struct {
    const char* what;
    std::string input;
    std::string out;  // sorted
    const char* warning;
    int status;
  } cases[] = {
      {"CRLF", "@a\r\nACGT\r\n+\r\nIIII\r\n@b\r\nACGTT\r\n+\r\nIIIII\r\n", reads_counted, nullptr, 0},
      {"NUL in the sequence", fastq_record("n", std::string("AC\0GTACGT", 9), "IIIIIIIII"), "ACG\t1.999\nGTA\t1.999\n",
       "WARNING: Input had 1 non-DNA (ACGT) characters whose kmers were not counted\n", 0},
      {"NUL in header and quality", fastq_record(std::string("x\0y", 3), "ACGT", std::string("I\0II", 4)),
       "ACG\t0.500\n", "WARNING: standard input had 1 quality letters below '!'", 1},  // 0.9999 x 0.25 x 0.9999 twice
      {"quality bytes above 127", fastq_record("h", "ACGT", "\xc8\xff\x80\x80"), "ACG\t0.031\n",
       "WARNING: standard input had 4 quality letters below '!'", 1},
  };
  for (const auto& c : cases) {
    ToolResult r = run_tool("readtally", {"-k", "3", "-q", "33"}, c.input);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(sorted_lines(r.out), c.out) << c.what;
    if (c.warning) {
      EXPECT_NE(r.err.find(c.warning), std::string::npos) << c.what << "\n" << r.err;
    }
    EXPECT_EQ(r.err.find("WARNING: Input ended"), std::string::npos) << c.what;
  }
}

// Random bytes, DNA letters, '@' and newlines: whatever they parse to,
// the run ends normally and every output line is a k-mer and a weight.
TEST(FaultsAudit, BinaryGarbage) {
  std::mt19937 rng(7);
  std::string bytes;
  for (int i = 0; i < 200000; ++i) {
    unsigned r = rng() % 300;
    bytes += r < 100 ? char(rng()) : r < 270 ? "ACGT"[r % 4] : r < 290 ? '\n' : '@';
  }
  bytes[0] = '@';
  ToolResult r = run_tool("readtally", {"-k", "3", "-q", "33", "-t", "600"}, bytes);
  // Random quality bytes hold letters no scale allows: counted, status 1.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("quality letters below '!', which no scale allows at offset 33"), std::string::npos);
  EXPECT_NE(r.out, "");
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    ASSERT_EQ(line.find_first_not_of("ACGT"), 3u) << line;
    ASSERT_EQ(line[3], '\t') << line;
    size_t point = line.find('.');
    ASSERT_NE(point, std::string::npos) << line;
    ASSERT_EQ(line.find_first_not_of("0123456789", 4), point) << line;
    ASSERT_EQ(line.size(), point + 4) << line;
    ASSERT_EQ(line.find_first_not_of("0123456789", point + 1), std::string::npos) << line;
  }
}

// A reader that stops early while SIGPIPE is ignored (as some job runners
// leave it): the write fails with EPIPE, and the run ends as quietly as
// SIGPIPE would end it, with status 1.
TEST(FaultsAudit, ReaderGoneWithSigpipeIgnored) {
  TempDir dir;
  std::string path = dir.file("reads.fq");
  ASSERT_EQ(run_shell("simreads -n 2000 -l 100 -g 20000 -s 3 > " + path).status, 0);
  for (const char* table : {"-l 0", "-t 512"}) {  // a final print, and dumps during the run
    ToolResult r = run_shell("trap '' PIPE; (readtally -k 12 -q 33 " + std::string(table) + " -f " + path +
                             "; echo \"status $?\" >&2) | head -n 1");
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << table;
    EXPECT_NE(r.err.find("status 1\n"), std::string::npos) << table << r.err;
    EXPECT_EQ(r.err.find("Couldn't"), std::string::npos) << table << r.err;
  }
}

// One read of 50 million bases: counted in one piece, in bounded memory.
TEST(FaultsAudit, FiftyMegabaseRead) {
  std::mt19937 rng(3);
  std::string unit;
  for (int i = 0; i < 1000; ++i) unit += "ACGT"[rng() % 4];
  std::string seq;
  seq.reserve(50000000);
  while (seq.size() < 50000000) seq += unit;
  TempDir dir;
  std::string path = dir.file("long.fq");
  write_file(path, fastq_record("long", seq, std::string(seq.size(), 'I')));
  seq.clear();
  ToolResult r = run_tool("readtally", {"-k", "15", "-q", "33", "-t", "100000", "-f", path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("1 sequences processed, 50000000 bp scanned\n"), std::string::npos) << r.err;
  // Each 15-mer of the repeat occurs 50000 times: every line is saturated.
  std::istringstream in(r.out);
  size_t lines = 0;
  for (std::string line; std::getline(in, line); ++lines) ASSERT_EQ(line.substr(15), "\t500.000") << line;
  EXPECT_GT(lines, 900u);
  EXPECT_LE(lines, 1000u);
}

// Address space too small for a long read: one line and status 1 at every
// limit, never an abort or a silent end taken for the end of the input.
TEST(FaultsAudit, NoMemoryForALongRead) {
  if (under_address_sanitizer()) GTEST_SKIP() << "AddressSanitizer needs more address space than the limits tried";
  TempDir dir;
  const std::string read = fastq_record("r", std::string(40000000, 'A'), std::string(40000000, 'I'));
  // The record as a whole, and without the final newline, so that the
  // input's end is met before the quality line is stored.
  for (const std::string& text : {read, read.substr(0, read.size() - 1)}) {
    std::string path = dir.file("long.fq");
    write_file(path, text);
    bool refused = false, counted = false;
    for (int kb : {4000, 8000, 16000, 32000, 48000, 64000, 96000, 128000, 160000, 512000}) {
      ToolResult r = run_shell("ulimit -v " + std::to_string(kb) + " && exec readtally -k 3 -t 512 -q 33 -f '" +
                               path + "' > /dev/null");
      std::string label = std::to_string(kb) + " kB, " + std::to_string(text.size()) + " bytes: " + r.err;
      if (r.status == 127) {  // the loader itself had no room
        EXPECT_NE(r.err.find("error while loading shared libraries"), std::string::npos) << label;
      } else if (r.status == 1) {
        EXPECT_EQ(r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1),
                  "Couldn't read " + path + ": Cannot allocate memory\n")
            << label;
        refused = true;
      } else {
        EXPECT_EQ(r.status, 0) << label;
        EXPECT_NE(r.err.find("1 sequences processed, 40000000 bp scanned\n"), std::string::npos) << label;
        counted = true;
      }
    }
    EXPECT_TRUE(refused);
    EXPECT_TRUE(counted);
  }
}

}  // namespace
