// readtally run as a user runs it: exact messages, usage text, exit status,
// output bytes, and behaviour under faults.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tool_run.h"

namespace {

const std::string usage_text =
    "\n"
    ".USAGE.\n"
    "  readtally [-f fastq] [-k len] [options]\n"
    "\n"
    ".DESCRIPTION.\n"
    "  Count kmers in a fastq file. Output is to stdout in simple nmer  count format: mer count\n"
    "\n"
    ".OPTIONS.\n"
    "  -f <fastq> fastq file to count\n"
    "  -k <len>   Length of kmer \n"
    "  -l <limit> Gigabyte limit on RAM. If limited, the output will\n"
    "             contain redundancies\n"
    "  -t <size>  Define hash table size explicitly. [Default: chosen via k]\n"
    "  -m <max>   Maximum k-mer count. [Default: 500]\n"
    "  -q <num>   Quality value ascii scale, generally 64 or 33.  If\n"
    "             not specified, it will guess.\n"
    "\n";

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Sums the weights of each k-mer over every line of a (possibly dumped) table.
std::map<std::string, double> summed(const std::string& out) {
  std::map<std::string, double> m;
  std::istringstream in(out);
  std::string kmer;
  double w;
  while (in >> kmer >> w) m[kmer] += w;
  return m;
}

struct OptionError {
  std::vector<std::string> args;
  std::string err;  // after getopt's own diagnostic, if any
};

TEST(Cli, OptionErrors) {
  const OptionError cases[] = {
      {{"-k", "0"}, "Bad kmer length value 0\"\n" + usage_text},
      {{"-k", "abc"}, "Bad kmer length value abc\"\n" + usage_text},
      {{"-k", "-3"}, "Bad kmer length value -3\"\n" + usage_text},
      {{"-k", "27"}, "Kmer length must be <= 26\n"},
      {{"-k", "99999999999999999999"}, "Kmer length must be <= 26\n"},
      {{"-m", "0"}, "Bad max count 0\"\n" + usage_text},
      {{"-m", "-5"}, "Bad max count -5\"\n" + usage_text},
      {{"-m", "abc"}, "Bad max count abc\"\n" + usage_text},
      {{"-m", "3000000000"}, "Bad max count 3000000000\"\n" + usage_text},
      // 26-mers keep 12 count bits: a maximum above 4095 leaves no unit.
      {{"-k", "26", "-m", "4096"}, "Bad max count 4096\"\n" + usage_text},
      {{"-m", "4096", "-k", "26"}, "Bad max count 4096\"\n" + usage_text},
      {{"-q", "-2"}, "Bad quality value scale \"-2\"\n" + usage_text},
      {{"-q", "x"}, "Bad quality value scale \"x\"\n" + usage_text},
      {{"-t", "0"}, "Bad table size 0\"\n" + usage_text},
      {{"-t", "x"}, "Bad table size x\"\n" + usage_text},
      {{"-t", "-5"}, "Bad table size -5\"\n" + usage_text},
      {{"-l", "-1"}, "Bad memory limit -1\"\n" + usage_text},
      {{"-l", "nan"}, "Bad memory limit nan\"\n" + usage_text},
      // The whole text must be the number: a misread limit lifted the bound.
      {{"-l", "abc"}, "Bad memory limit abc\"\n" + usage_text},
      {{"-l", "0,5"}, "Bad memory limit 0,5\"\n" + usage_text},
      {{"-l", "1GB"}, "Bad memory limit 1GB\"\n" + usage_text},
      {{"-l", ""}, "Bad memory limit \"\n" + usage_text},
      {{"--frobnicate"}, "Unrecognized option --frobnicate\n" + usage_text},
      {{"extra"}, "Unexpected argument extra: inputs are given with -f\n" + usage_text},
      {{"-k", "3", "extra", "more"}, "Unexpected argument extra: inputs are given with -f\n" + usage_text},
      {{"-x"}, "Unrecognized option -x\n" + usage_text},
      {{"-k"}, "Unrecognized option -k\n" + usage_text},
  };
  for (const auto& c : cases) {
    ToolResult r = run_tool("readtally", c.args);
    std::string label = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(r.status, 1) << label;
    EXPECT_EQ(r.out, "") << label;
    // getopt names the program by its path before our own line.
    std::string err = r.err;
    if (c.args[0] == "-x" || c.args[0] == "--frobnicate" || c.args == std::vector<std::string>{"-k"}) {
      std::string diag = tool_path("readtally") +
                         (c.args[0] == "-x"     ? ": invalid option -- 'x'\n"
                          : c.args[0] == "-k"   ? ": option requires an argument -- 'k'\n"
                                                : ": unrecognized option '--frobnicate'\n");
      ASSERT_EQ(err.substr(0, diag.size()), diag) << label;
      err = err.substr(diag.size());
    }
    EXPECT_EQ(err, c.err) << label;
  }
}

struct SizeCase {
  std::vector<std::string> args;
  const char* table_line;
};

TEST(Cli, AcceptedValuesAndTableSizes) {
  const SizeCase cases[] = {
      {{}, "Table size: 134217728\n"},
      {{"-l", "0"}, "Table size: 134217728\n"},
      {{"-l", "1"}, "Table size: 67108864\n"},
      {{"-l", "0.25"}, "Table size: 16777216\n"},
      {{"-l", "2"}, "Table size: 134217728\n"},
      {{"-t", "1000"}, "Table size: 512\n"},  // decimal, not base 15
      {{"-t", "3375"}, "Table size: 2048\n"},
      {{"-t", "1025"}, "Table size: 1024\n"},
      {{"-t", "1"}, "Table size: 512\n"},
      {{"-k", "3"}, "Table size: 512\n"},
      {{"-k", "11"}, "Table size: 524288\n"},
      {{"-k", "11x"}, "Table size: 524288\n"},  // trailing letters ignored
      {{"-t", "3375x"}, "Table size: 2048\n"},    // by -t, -m and -q too
      {{"-k", "4", "-q", "33x", "-m", "7.5"}, "Table size: 512\n"},
      {{"-k", "26", "-m", "4095", "-t", "600"}, "Table size: 512\n"},
      {{"-k", "4", "-q", "-1"}, "Table size: 512\n"},
      {{"-k", "4", "-q", "64", "-m", "7"}, "Table size: 512\n"},
  };
  for (const auto& c : cases) {
    ToolResult r = run_tool("readtally", c.args);
    std::string label = c.args.empty() ? "(none)" : c.args[0] + " " + c.args[1];
    EXPECT_EQ(r.status, 0) << label << r.err;
    EXPECT_EQ(r.out, "") << label;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.table_line) << label;
  }
}

TEST(Cli, EmptyStandardInput) {
  ToolResult r = run_tool("readtally", {});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Table size: 134217728\n"
            "Guessing quality values are on ascii 64 scale\n"
            "Processing sequences...\n"
            "0 sequences processed, 0 bp scanned\n");
}

TEST(Cli, SmallExampleBytes) {
  ToolResult r = run_tool("readtally", {"-k", "3", "-q", "33"}, fastq_record("r", "ACGT", "IIII"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ACG\t1.999\n");
  EXPECT_EQ(r.err,
            "Table size: 512\n"
            "Processing sequences...\n"
            "1 sequences processed, 4 bp scanned\n");
}

TEST(Cli, MaximumIsDecimal) {
  // Six reads weigh 11.994; a maximum of 10 read in base 15 would be 15.
  ToolResult r =
      run_tool("readtally", {"-k", "3", "-q", "33", "-m", "10"}, repeat(fastq_record("r", "ACGT", "IIII"), 6));
  EXPECT_EQ(r.out, "ACG\t10.000\n");
}

TEST(Cli, LettersShortReadsAndShortQualities) {
  std::string in = fastq_record("n", "ACNGT", "IIIII") + fastq_record("lower", "acgt", "IIII") +
                   fastq_record("short", "A", "I") + fastq_record("shortqual", "ACGTACGT", "III") +
                   fastq_record("ok", "ACGT", "IIII");
  ToolResult r = run_tool("readtally", {"-k", "2", "-q", "33"}, in);
  EXPECT_EQ(r.status, 0);
  // AC from the N read, AC/GT twice and CG once from the last read.
  std::map<std::string, double> m = summed(r.out);
  EXPECT_EQ(m.size(), 2u);
  EXPECT_NEAR(m["AC"], 4 * 0.9999 * 0.9999, 0.0015);
  EXPECT_NEAR(m["CG"], 0.9999 * 0.9999, 0.0005);
  EXPECT_EQ(r.err,
            "Table size: 512\n"
            "Processing sequences...\n"
            "5 sequences processed, 22 bp scanned\n"
            "WARNING: Input had 1 non-DNA (ACGT) characters whose kmers were not counted\n"
            "WARNING: Input had 1 reads whose quality was shorter than the sequence; their kmers were not counted\n");
}

struct GuessCase {
  const char* name;
  std::string content;
  const char* guess;
  int status;  // 1 when letters no scale allows at the guess were met
};

TEST(Cli, QualityOffsetDetection) {
  const std::string high = fastq_record("r", "ACGT", "hhhh"), low = fastq_record("r", "ACGT", "#III");
  const GuessCase cases[] = {
      {"a letter below @ in the first record", low + high, "33", 0},
      {"all letters at @ or above", repeat(high, 3) + fastq_record("r", "AC", "@@"), "64", 0},
      // '#' is no letter at 64: counted at the end, so the status says so.
      {"only the first 1000 records are scanned", repeat(high, 1000) + low, "64", 1},
      {"record 1000 is scanned", repeat(high, 999) + low, "33", 0},
      {"empty file", "", "64", 0},
      {"bytes of 128 and above are below @", fastq_record("r", "ACGT", "h\xc8hh"), "33", 1},
      {"a CRLF line end is no quality letter", "@r\r\nACGT\r\n+\r\nhhhh\r\n", "64", 0},
  };
  TempDir dir;
  for (const auto& c : cases) {
    std::string path = dir.file("in.fq");
    write_file(path, c.content);
    ToolResult r = run_tool("readtally", {"-k", "3", "-f", path}, "");
    EXPECT_EQ(r.status, c.status) << c.name;
    std::string want = "Table size: 512\n" + path + "\nGuessing quality values are on ascii " + c.guess +
                       " scale\nProcessing sequences...\n";
    EXPECT_EQ(r.err.substr(0, want.size()), want) << c.name;
  }
  // The guess is the offset used: hhhh at 64 is Q 40.
  write_file(dir.file("in.fq"), high);
  EXPECT_EQ(run_tool("readtally", {"-k", "3", "-f", dir.file("in.fq")}).out, "ACG\t1.999\n");
}

// Lines per k-mer, to bound the rounding of three decimals per line.
std::map<std::string, int> line_counts(const std::string& out) {
  std::map<std::string, int> m;
  std::istringstream in(out);
  std::string kmer;
  double w;
  while (in >> kmer >> w) ++m[kmer];
  return m;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
  return n;
}

void expect_same_sums(const ToolResult& big, const ToolResult& small, const std::string& label) {
  std::map<std::string, double> a = summed(big.out), b = summed(small.out);
  std::map<std::string, int> lines = line_counts(small.out);
  ASSERT_EQ(a.size(), b.size()) << label;
  for (const auto& [kmer, w] : a) {
    ASSERT_TRUE(b.count(kmer)) << label << " " << kmer;
    EXPECT_NEAR(b[kmer], w, 0.0005 * (lines[kmer] + 1) + 1e-6 * w) << label << " " << kmer;
  }
}

TEST(Cli, DumpsLeaveTheSummedCountsUnchanged) {
  TempDir dir;
  // 600 bases: more counted windows per read than 0.9 of 512 slots, so a
  // table of 512 dumps after every read; 2000 bases: it also fills up inside
  // each read.
  for (const char* len : {"600", "2000"}) {
    std::string path = dir.file("reads.fq");
    ToolResult sim = run_shell(std::string("simreads -n 400 -l ") + len + " -g 20000 -s 5 -N 3 > " + path);
    ASSERT_EQ(sim.status, 0) << sim.err;
    ToolResult big = run_tool("readtally", {"-k", "11", "-q", "33", "-t", "4000000", "-f", path});
    ASSERT_EQ(big.status, 0);
    EXPECT_EQ(count_of(big.err, " bp scanned\n"), 1u);
    for (std::vector<std::string> opts : {std::vector<std::string>{"-t", "512"}, {"-l", "0.000001"}}) {
      std::vector<std::string> args = {"-k", "11", "-q", "33", "-f", path};
      args.insert(args.end(), opts.begin(), opts.end());
      ToolResult small = run_tool("readtally", args);
      std::string label = std::string(len) + " " + opts[0];
      ASSERT_EQ(small.status, 0) << label;
      EXPECT_EQ(small.err.substr(0, 16), "Table size: 512\n") << label;
      EXPECT_GE(count_of(small.err, " bp scanned\n"), 401u) << label;
      EXPECT_EQ(count_of(small.err, "full"), 0u) << label;
      expect_same_sums(big, small, label);
    }
  }
}

TEST(Cli, DotsOfProgress) {
  std::string in = repeat("@\nA\n+\nI\n", 2500000);
  ToolResult r = run_tool("readtally", {"-k", "3", "-q", "33"}, in);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "Table size: 512\n"
            "Processing sequences...\n"
            "..2500000 sequences processed, 2500000 bp scanned\n");
}

TEST(Cli, LastRecordWithoutNewline) {
  ToolResult whole = run_tool("readtally", {"-k", "3", "-q", "33"}, "@r\nACGT\n+\nIIII");
  EXPECT_EQ(whole.out, "ACG\t1.999\n");
  ToolResult cut = run_tool("readtally", {"-k", "3", "-q", "33"}, fastq_record("a", "ACG", "III") + "@r\nACGT\n+\nII");
  EXPECT_EQ(cut.out, "ACG\t1.000\n");
  EXPECT_NE(cut.err.find("1 sequences processed, 3 bp scanned\n"), std::string::npos);
}

// -h and --help: the usage on standard output, status 0; --version: one
// line. With no -f and a terminal on standard input, the usage and status
// 1 instead of waiting for typed FASTQ.
TEST(Cli, HelpVersionAndTerminal) {
  for (const char* opt : {"-h", "--help"}) {
    ToolResult r = run_tool("readtally", {"-k", "3", opt});
    EXPECT_EQ(r.status, 0) << opt;
    EXPECT_EQ(r.out, usage_text) << opt;
    EXPECT_EQ(r.err, "") << opt;
  }
  ToolResult v = run_tool("readtally", {"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out.substr(0, 10), "readtally ");
  EXPECT_EQ(v.out.find('\n'), v.out.size() - 1);

  if (run_shell("command -v script").status != 0) GTEST_SKIP() << "no script(1) to give a terminal";
  // script(1) puts the program on a terminal; the timeout ends a wait.
  ToolResult tty = run_shell("timeout 10 script -qec 'readtally -k 3' /dev/null < /dev/null");
  EXPECT_EQ(tty.status, 1) << tty.out << tty.err;
  EXPECT_NE(tty.out.find(".USAGE."), std::string::npos) << tty.out;
}

// Reads Phred+33 data whose only low letters sit in records the guess
// reads, and more records after the 1000 read ahead.
std::string phred33_reads(int n) {
  std::string fq;
  for (int i = 0; i < n; ++i) {
    std::string seq, qual;
    for (int j = 0; j < 30; ++j) {
      seq += "ACGT"[(i * 7 + j * j) % 4];
      qual += static_cast<char>(i == 500 && j == 3 ? '#' : 'I' - (i + j) % 9);
    }
    fq += fastq_record("r" + std::to_string(i), seq, qual);
  }
  return fq;
}

// Standard input and pipes are guessed from the records read ahead, which
// are then counted first: the output is that of the file named with -f.
TEST(Cli, StandardInputAndPipesAreGuessed) {
  TempDir dir;
  const std::string path = dir.file("reads.fq");
  write_file(path, phred33_reads(1500));
  ToolResult file = run_tool("readtally", {"-k", "5", "-f", path});
  ASSERT_EQ(file.status, 0) << file.err;
  const std::string guess = "Guessing quality values are on ascii 33 scale\n";
  ASSERT_NE(file.err.find(guess), std::string::npos);
  std::string fifo = dir.file("reads.pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The messages too are the file's, dumps included, but for the name.
  auto messages_for = [&](const std::string& name) {
    std::string err = file.err;
    return err.replace(err.find(path + "\n"), path.size() + 1, name.empty() ? "" : name + "\n");
  };
  const struct {
    std::string cmd, name;
  } runs[] = {
      {"readtally -k 5 < " + path, ""},
      {"cat " + path + " | readtally -k 5", ""},
      {"cat " + path + " > " + fifo + " & readtally -k 5 -f " + fifo + "; wait", fifo},
  };
  for (const auto& run : runs) {
    ToolResult r = run_shell(run.cmd);
    EXPECT_EQ(r.status, 0) << run.cmd << "\n" << r.err;
    EXPECT_TRUE(r.out == file.out) << run.cmd;
    EXPECT_EQ(r.err, messages_for(run.name)) << run.cmd;
  }
  // Fewer records than the read-ahead, and a record cut short at the end.
  const std::string few = phred33_reads(600) + "@cut\nACG";
  ToolResult r = run_tool("readtally", {"-k", "5"}, few);
  write_file(path, few);
  EXPECT_TRUE(r.out == run_tool("readtally", {"-k", "5", "-f", path}).out);
  EXPECT_NE(r.err.find("600 sequences processed, 18000 bp scanned\n"
                       "WARNING: Input ended inside a record; that last record was not counted\n"),
            std::string::npos)
      << r.err;
}

// Letters no scale allows at the offset in use are counted: one warning
// line at the end, the table still printed, status 1. A guess of 64 from
// letters that fit both scales says so.
TEST(Cli, QualityLettersThatBetrayTheOffset) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string line;  // expected among the messages; "" for none beyond the usual
  } cases[] = {
      {"Phred+33 letters read at 64", {"-k", "3", "-q", "64"},
       fastq_record("a", "ACGT", "I#5:") + fastq_record("b", "ACG", ";;;"), 1,
       "WARNING: standard input had 3 quality letters below ';', which no scale allows at offset 64; its weights "
       "are wrong (is it on offset 33? give -q 33)\n"},
      {"Solexa's lowest letter is fine at 64", {"-k", "3", "-q", "64"}, fastq_record("a", "ACGT", ";;hh"), 0, ""},
      {"uniformly high letters guessed 64", {"-k", "3"}, repeat(fastq_record("a", "ACGTAC", "IIIIII"), 10), 0,
       "Guessing quality values are on ascii 64 scale\n"
       "WARNING: every quality letter seen fits both scales (none above 'J'); 64 was assumed. Give -q 33 for "
       "data from current sequencers\n"},
      {"a letter above J settles 64", {"-k", "3"}, fastq_record("a", "ACGTAC", "IIIIIh"), 0,
       "Guessing quality values are on ascii 64 scale\nProcessing"},
  };
  for (const Case& c : cases) {
    ToolResult r = run_tool("readtally", c.args, c.input);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    EXPECT_NE(r.out, "") << c.name;
    if (!c.line.empty()) {
      EXPECT_NE(r.err.find(c.line), std::string::npos) << c.name << "\n" << r.err;
    }
    if (c.status == 0) {
      EXPECT_EQ(r.err.find("no scale allows"), std::string::npos) << c.name;
    }
  }
}

// Every -f is counted, in order, each named and guessed: the output is that
// of the files put together. A missing one is found before any is counted.
TEST(Cli, SeveralInputs) {
  TempDir dir;
  const std::string a = dir.file("a.fq"), b = dir.file("b.fq"), ab = dir.file("ab.fq");
  write_file(a, phred33_reads(700));
  write_file(b, fastq_record("x", "GGGTTTACGA", "IIIIIIIIII") + fastq_record("y", "ACGTTT", "5555II"));
  write_file(ab, read_file(a) + read_file(b));
  ToolResult whole = run_tool("readtally", {"-k", "4", "-t", "60000", "-f", ab});
  ToolResult both = run_tool("readtally", {"-k", "4", "-t", "60000", "-f", a, "-f", b});
  EXPECT_EQ(both.status, 0) << both.err;
  EXPECT_TRUE(both.out == whole.out);
  const std::string g33 = "Guessing quality values are on ascii 33 scale\n";
  EXPECT_EQ(both.err, "Table size: 32768\n" + a + "\n" + g33 + "Processing sequences...\n" + b + "\n" + g33 +
                          "Processing sequences...\n702 sequences processed, 21016 bp scanned\n");

  ToolResult missing = run_tool("readtally", {"-k", "4", "-f", a, "-f", dir.file("none.fq")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "Table size: 512\nCouldn't open " + dir.file("none.fq") + "\n");
}

// Inputs that are not FASTQ, even after blank lines or a byte-order mark,
// are errors that name the path; blank input is an empty run.
TEST(Cli, InputsWithoutRecords) {
  TempDir dir;
  const std::string path = dir.file("in.txt");
  const struct {
    const char* name;
    std::string bytes;
    std::string error;  // after "Couldn't read PATH: "; "" for a good run
  } cases[] = {
      {"FASTA after a blank line", "\n\n>r1\nACGT\n", "FASTA ('>' headers), not FASTQ; the reads need quality lines"},
      {"FASTA after a byte-order mark", "\xef\xbb\xbf>r1\nACGT\n",
       "FASTA ('>' headers), not FASTQ; the reads need quality lines"},
      {"a first record without @", "r1\nACGT\n+\nIIII\n", "no FASTQ record in it (a record begins with '@')"},
      {"a few bytes of stray text", "hello\n", "no FASTQ record in it (a record begins with '@')"},
      {"stray text after a byte-order mark", "\xef\xbb\xbfhi\n", "no FASTQ record in it (a record begins with '@')"},
      {"a byte-order mark and blank lines", "\xef\xbb\xbf\n\n", ""},
      {"blank lines only", "\n \n\n", ""},
      {"a byte-order mark before the records", "\xef\xbb\xbf" + fastq_record("r", "ACGT", "IIII"), ""},
  };
  for (const auto& c : cases) {
    write_file(path, c.bytes);
    ToolResult r = run_tool("readtally", {"-k", "3", "-q", "33", "-f", path});
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1), "Couldn't read " + path + ": " + c.error + "\n")
        << c.name;
  }
}

// Binary junk with no '@' in it (zero bytes, bytes of 0x80 to 0xff) is no
// empty input: an error naming it, also as the second input or on standard
// input.
TEST(Cli, JunkIsNotAnEmptyInput) {
  TempDir dir;
  const std::string good = dir.file("good.fq"), junk = dir.file("junk.bin");
  write_file(good, fastq_record("r", "ACGTACGT", "IIIIIIII"));
  std::string high(100000, '\0');
  for (size_t i = 0; i < high.size(); ++i) high[i] = char(0x80 + (i * 37) % 0x80);
  const std::string record_missing = "no FASTQ record in it (a record begins with '@')\n";
  for (const auto& [what, bytes] : {std::pair<const char*, std::string>{"zeros", std::string(100000, '\0')},
                                    {"high bytes", high}}) {
    write_file(junk, bytes);
    const struct {
      const char* where;
      std::vector<std::string> args;
      std::string input, name;
    } cases[] = {
        {"alone", {"-f", junk}, "", junk},
        {"second", {"-f", good, "-f", junk}, "", junk},
        {"second, offset given", {"-q", "33", "-f", good, "-f", junk}, "", junk},
        {"standard input", {"-q", "33"}, bytes, "standard input"},
    };
    for (const auto& c : cases) {
      std::vector<std::string> args = {"-k", "3"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      ToolResult r = run_tool("readtally", args, c.input);
      EXPECT_EQ(r.status, 1) << what << ", " << c.where;
      EXPECT_EQ(r.out, "") << what << ", " << c.where;
      EXPECT_EQ(r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1), "Couldn't read " + c.name + ": " + record_missing)
          << what << ", " << c.where << "\n" << r.err;
    }
  }
}

TEST(Faults, InputThatCannotBeRead) {
  TempDir dir;
  ToolResult missing = run_tool("readtally", {"-k", "3", "-f", dir.file("nope.fq")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "Table size: 512\n" + dir.file("nope.fq") + "\nCouldn't open " + dir.file("nope.fq") + "\n");

  ToolResult folder = run_tool("readtally", {"-k", "3", "-f", dir.path()});
  EXPECT_EQ(folder.status, 1);
  EXPECT_EQ(folder.out, "");
  EXPECT_EQ(folder.err, "Table size: 512\n" + dir.path() + "\nCouldn't read " + dir.path() + ": Is a directory\n");

  // A file that opens but fails on reading: an error, not an empty input.
  ToolResult eio = run_tool("readtally", {"-k", "3", "-q", "33", "-f", "/proc/self/mem"});
  EXPECT_EQ(eio.status, 1);
  EXPECT_EQ(eio.out, "");
  EXPECT_EQ(eio.err,
            "Table size: 512\n/proc/self/mem\nProcessing sequences...\nCouldn't read /proc/self/mem: Input/output error\n");

  ToolResult stdin_folder = run_shell("readtally -k 3 -q 33 < " + dir.path());
  EXPECT_EQ(stdin_folder.status, 1);
  EXPECT_NE(stdin_folder.err.find("Couldn't read standard input: Is a directory\n"), std::string::npos);
}

TEST(Faults, PipeClosedEarlyMidRecord) {
  // A named pipe whose writer stops inside a record: the whole records are
  // counted, the cut one is not, and the input is not scanned twice.
  TempDir dir;
  std::string fifo = dir.file("reads.pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ToolResult r = run_shell("printf '@a\\nACGT\\n+\\nIIII\\n@b\\nACG' > " + fifo + " & readtally -k 3 -q 33 -f " + fifo +
                           "; wait");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ACG\t1.999\n");
  EXPECT_NE(r.err.find("1 sequences processed, 4 bp scanned\n"), std::string::npos);

  ToolResult guess = run_shell("printf '@a\\nACGT\\n+\\nhhhh\\n' > " + fifo + " & readtally -k 3 -f " + fifo + "; wait");
  EXPECT_EQ(guess.out, "ACG\t1.999\n");
  EXPECT_NE(guess.err.find("Guessing quality values are on ascii 64 scale\n"), std::string::npos);
}

TEST(Faults, FullDiskAndClosedPipe) {
  TempDir dir;
  std::string path = dir.file("reads.fq");
  ASSERT_EQ(run_shell("simreads -n 2000 -l 100 -g 20000 -s 3 > " + path).status, 0);

  ToolResult full = run_shell("readtally -k 12 -q 33 -f " + path + " > /dev/full");
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err.substr(full.err.rfind('\n', full.err.size() - 2) + 1),
            "Couldn't write the k-mer table to standard output: No space left on device\n");
  // Also when the table is first written at a dump inside the run.
  ToolResult full_dump = run_shell("readtally -k 12 -q 33 -t 512 -f " + path + " > /dev/full");
  EXPECT_EQ(full_dump.status, 1);
  EXPECT_NE(full_dump.err.find("Couldn't write the k-mer table to standard output: No space left on device\n"),
            std::string::npos);
  EXPECT_EQ(full_dump.err.find("2000 sequences processed"), std::string::npos);

  // A reader that stops early ends the program by SIGPIPE, quietly.
  ToolResult head = run_shell("{ readtally -k 12 -q 33 -f " + path + " 2>" + dir.file("err") + "; echo $? > " +
                              dir.file("status") + "; } | head -n 1");
  EXPECT_EQ(head.status, 0);
  EXPECT_EQ(std::count(head.out.begin(), head.out.end(), '\n'), 1);
  EXPECT_EQ(read_file(dir.file("status")), "141\n");
  EXPECT_EQ(read_file(dir.file("err")).find("Couldn't"), std::string::npos);
}

TEST(Faults, TableTooBigToAllocate) {
  struct Case {
    std::vector<std::string> args;
    const char* slots;
    const char* bytes;
  };
  const Case cases[] = {
      {{"-k", "20"}, "137438953472", "1099511627776"},
      // The largest -t: a byte count beyond 64 bits is still printed right.
      {{"-t", "9223372036854775807"}, "4611686018427387904", "36893488147419103232"},
  };
  for (const auto& c : cases) {
    ToolResult r = run_tool("readtally", c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_EQ(r.err, std::string("Table size: ") + c.slots + "\nCouldn't allocate the table of " + c.slots +
                         " slots (" + c.bytes + " bytes); -l limits its size in gigabytes\n")
        << c.args[0];
  }
  // An input that cannot be read is found before the table is allocated:
  // its message, not the allocation's.
  TempDir dir;
  const std::string none = dir.file("none.fq"), good = dir.file("good.fq");
  write_file(good, fastq_record("r", "ACGT", "IIII"));
  ToolResult one = run_tool("readtally", {"-k", "20", "-f", none});
  EXPECT_EQ(one.status, 1);
  EXPECT_EQ(one.err, "Table size: 137438953472\n" + none + "\nCouldn't open " + none + "\n");
  ToolResult several = run_tool("readtally", {"-k", "20", "-f", good, "-f", dir.path()});
  EXPECT_EQ(several.status, 1);
  EXPECT_EQ(several.err, "Table size: 137438953472\nCouldn't read " + dir.path() + ": Is a directory\n");
}

}  // namespace
