// scripts/parallel-count against the single-process pipeline
// `readtally -f FILE | LC_ALL=C sort | sumweights`.
//
// Tolerance. Both pipelines sum the same per-occurrence weights, grouped
// differently: each table print rounds its partial sum to three decimals
// (at most 0.0005 off per printed line), and sumweights rounds the final sum
// to six significant digits (at most 5e-6 of the value, relative). The
// fixed-point slots and single-precision printing add about 1e-7 relative.
// So a key printed n times by one run and m times by the other may differ by
// 0.0005 * (n + m) + 6e-6 * (|a| + |b|). A lost or doubled read shows in
// the read counts of the processes' reports, and mostly moves keys by a good
// part of a whole weight (up to 1), far outside that bound. With one job the
// chunked run is the single-process run, byte for byte.
#include "tool_run.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace {

const std::string kScript = QT_PARALLEL_COUNT;
const int kReads = 20000;

using Table = std::map<std::string, double>;

Table parse(const std::string& out) {
  Table t;
  std::istringstream in(out);
  std::string key;
  double w;
  while (in >> key >> w) {
    EXPECT_EQ(t.count(key), 0u) << "key printed twice: " << key;
    t[key] = w;
  }
  return t;
}

// Table prints by all readtally processes of a run: one report line each at
// the end of a process and one per mid-run dump.
int prints(const std::string& err) {
  int n = 0;
  for (size_t at = 0; (at = err.find(" sequences processed, ", at)) != std::string::npos; ++at) ++n;
  return n;
}

// Reads counted, summed over the final report lines of all processes (valid
// when no process dumped in mid-run: then every report line is a final one).
long reads_reported(const std::string& err) {
  static const std::regex line("(^|\n)([0-9]+) sequences processed, ");
  long total = 0;
  for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it)
    total += std::stol((*it)[2]);
  return total;
}

bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

void expect_close(const Table& got, int got_prints, const Table& want, int want_prints) {
  ASSERT_EQ(got.size(), want.size());
  int shown = 0;
  for (const auto& [key, w] : want) {
    auto it = got.find(key);
    ASSERT_NE(it, got.end()) << "missing key " << key;
    double tol = 0.0005 * (got_prints + want_prints) + 6e-6 * (std::fabs(w) + std::fabs(it->second));
    if (std::fabs(it->second - w) > tol && shown++ < 5)
      ADD_FAILURE() << key << ": " << it->second << " vs " << w << " (tolerance " << tol << ")";
  }
}

class ParallelCount : public ::testing::Test {
 protected:
  void SetUp() override {
    ToolResult r = run_tool("simreads", {"-n", std::to_string(kReads), "-g", "100000", "-s", "11"});
    ASSERT_EQ(r.status, 0) << r.err;
    reads_ = dir_.file("reads.fq");
    write_file(reads_, r.out);
    ASSERT_EQ(run_shell("gzip -c " + reads_ + " > " + reads_ + ".gz").status, 0);
  }

  // The single-process pipeline; readtally guesses the offset of a named file.
  ToolResult single(const std::string& file, const std::string& opts = "") {
    ToolResult r = run_shell("set -e; readtally -k 12 " + opts + " -f " + file +
                             " 2>" + dir_.file("single.err") + " | LC_ALL=C sort | sumweights");
    r.err = read_file(dir_.file("single.err"));
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  }

  // parallel-count with a temporary folder of its own (its name holds a
  // space), which must be empty again when the script has finished, whatever
  // the outcome.
  ToolResult chunked(const std::string& args, const std::string& input = "",
                     const std::string& path_first = "") {
    TempDir tmp;
    std::string tmpdir = "'" + tmp.path() + "/tmp dir'";
    EXPECT_EQ(run_shell("mkdir " + tmpdir).status, 0);
    std::string path = path_first.empty() ? "" : "PATH=" + path_first + ":$PATH ";
    ToolResult r = run_shell(path + "TMPDIR=" + tmpdir + " " + kScript + " " + args, input);
    EXPECT_EQ(run_shell("ls -A " + tmpdir).out, "") << "temporary files left behind";
    return r;
  }

  TempDir dir_;
  std::string reads_;
};

TEST_F(ParallelCount, MatchesSingleProcessPipeline) {
  ToolResult want = single(reads_);
  ASSERT_EQ(prints(want.err), 1) << "the reference dumped in mid-run; the tolerance assumes not";
  Table want_t = parse(want.out);
  ASSERT_GT(want_t.size(), 100000u);

  struct Case {
    int jobs;
    std::string source;  // how the reads reach the script
    std::string extra;
  };
  const std::string gz = reads_ + ".gz";
  const Case cases[] = {
      {1, "-f " + reads_, ""},         {2, "-f " + reads_, ""},  {4, "-f " + reads_, ""},
      {1, "< " + reads_, ""},          {2, "< " + reads_, ""},   {4, "-f - < " + reads_, ""},
      {4, "-f " + gz, ""},             {2, "< " + gz, ""},       {1, "-f " + gz, ""},
      {2, "-f " + reads_, "-S :"},     {4, "< " + reads_, "--sshlogin :"},
      {3, "-f " + reads_, "--sshlogin=1/: -S 2/:"},
      {2, "-f /dev/stdin < " + reads_, ""},  // a name for a descriptor the jobs cannot open
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("-j " + std::to_string(c.jobs) + " " + c.extra + " " + c.source);
    ToolResult got = chunked("-k 12 -j " + std::to_string(c.jobs) + " " + c.extra + " " + c.source);
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_TRUE(has_line(got.err, "Guessing quality values are on ascii 33 scale")) << got.err;
    int chunks = prints(got.err);
    EXPECT_GE(chunks, 1);
    EXPECT_LE(chunks, c.jobs);
    EXPECT_EQ(reads_reported(got.err), kReads);
    if (c.jobs == 1 && c.extra.empty())
      EXPECT_TRUE(got.out == want.out) << "output differs from the single-process pipeline";
    else
      expect_close(parse(got.out), chunks, want_t, 1);
  }
}

// Small tables make every process print and empty its table many times; the
// sorted merge must still sum all the partial lines of a k-mer.
TEST_F(ParallelCount, MatchesWithMidRunDumps) {
  ToolResult want = single(reads_, "-l 0.003");
  ASSERT_GT(prints(want.err), 3);
  Table want_t = parse(want.out);
  for (const std::string& source : {"-f " + reads_, "< " + reads_}) {
    SCOPED_TRACE(source);
    ToolResult got = chunked("-k 12 -l 0.003 -j 4 " + source);
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_GT(prints(got.err), 4);
    expect_close(parse(got.out), prints(got.err), want_t, prints(want.err));
  }
}

// The reduce is cut into k-mer prefix parts, more of them for more jobs but
// never longer than k; every key must come out once, in key order.
TEST_F(ParallelCount, PrefixPartsCoverEveryKey) {
  struct Case {
    int k, jobs;
  } cases[] = {{1, 4}, {2, 16}, {12, 16}, {12, 5}};
  for (const Case& c : cases) {
    std::string k = "-k " + std::to_string(c.k);
    SCOPED_TRACE(k + " -j " + std::to_string(c.jobs));
    ToolResult want = single(reads_, k);
    ToolResult got = chunked(k + " -j " + std::to_string(c.jobs) + " -f " + reads_);
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(run_shell("LC_ALL=C sort -c", got.out).status, 0) << "output not in key order";
    expect_close(parse(got.out), prints(got.err), parse(want.out), prints(want.err));
  }
}

// Quality lines that begin with '@' (and a header-like quality line before a
// real header) must not start a chunk: chunks hold whole 4-line records.
TEST_F(ParallelCount, ChunksNeverStartAtQualityLine) {
  std::string fq = read_file(reads_), tricky;
  std::istringstream in(fq);
  std::string line;
  for (int n = 0; std::getline(in, line); ++n) {
    if (n % 4 == 3 && !line.empty()) line[0] = '@';
    tricky += line + "\n";
  }
  std::string file = dir_.file("tricky.fq");
  write_file(file, tricky);
  ToolResult want = single(file);
  Table want_t = parse(want.out);
  for (const std::string& source : {"-f " + file, "< " + file}) {
    for (int jobs : {2, 4}) {
      SCOPED_TRACE(source + " -j " + std::to_string(jobs));
      ToolResult got = chunked("-k 12 -j " + std::to_string(jobs) + " " + source);
      ASSERT_EQ(got.status, 0) << got.err;
      EXPECT_EQ(reads_reported(got.err), kReads);
      expect_close(parse(got.out), prints(got.err), want_t, 1);
    }
  }
}

std::string record(int i, size_t len, const std::string& qual_letters) {
  static const char acgt[] = "ACGT";
  std::string seq, qual;
  uint64_t x = 0x9E3779B97F4A7C15ULL * uint64_t(i + 1);
  for (size_t j = 0; j < len; ++j) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    seq += acgt[x >> 62];
    qual += qual_letters[j % qual_letters.size()];
  }
  return "@r" + std::to_string(i) + "\n" + seq + "\n+\n" + qual + "\n";
}

// The offset is settled once, on the head of the whole input, by readtally's
// own rules for a named file; on standard input the head is read without
// being lost. With one job the output equals readtally's byte for byte.
TEST_F(ParallelCount, GuessesQualityOffsetLikeReadtally) {
  std::string clean1000;
  for (int i = 0; i < 1000; ++i) clean1000 += record(i, 300, "hgfedcba@");
  struct Case {
    const char* name;
    std::string fastq;
    int offset;
  } cases[] = {
      {"'#' in the first record", record(0, 50, "II#I") + record(1, 50, "hhhh"), 33},
      // ';' is below '@' but a letter at 64 (Solexa's lowest).
      {"';' only in record 1001", clean1000 + record(1000, 300, "II;I"), 64},
      {"'#' in record 1000", clean1000.substr(0, clean1000.rfind("@r999\n")) +
                                 record(999, 300, "hh#h") + record(1000, 300, "hhhh"), 33},
      {"byte 128 counts as below '@'", record(0, 40, "hh\x80h"), 33},
      {"all letters '@' or above", record(0, 40, "@h~\x7f"), 64},
      {"empty input", "", 64},
      {"a CRLF line end is no quality letter", "@c\r\nACGTACGTACGTACGT\r\n+\r\nhhhhhhhhhhhhhhhh\r\n", 64},
      {"last quality line without newline",
       record(0, 30, "hhhh") + record(1, 30, "hh5h").substr(0, record(1, 30, "hh5h").size() - 1), 33},
  };
  for (const Case& c : cases) {
    std::string file = dir_.file("guess.fq");
    write_file(file, c.fastq);
    ToolResult want = single(file);
    std::string guess = "Guessing quality values are on ascii " + std::to_string(c.offset) + " scale";
    ASSERT_TRUE(has_line(want.err, guess)) << c.name << "\n" << want.err;
    for (const std::string& source : {"-f " + file, "< " + file}) {
      SCOPED_TRACE(std::string(c.name) + ", " + source);
      ToolResult got = chunked("-k 12 -j 1 " + source);
      EXPECT_TRUE(has_line(got.err, guess)) << got.err;
      // A byte of 128 or more is no letter at any offset: readtally's
      // status 1 fails the job.
      if (c.fastq.find('\x80') != std::string::npos) {
        EXPECT_EQ(got.status, 1) << got.err;
        continue;
      }
      ASSERT_EQ(got.status, 0) << got.err;
      EXPECT_TRUE(got.out == want.out) << "output differs from the single-process pipeline";
    }
  }
}

// A chunk whose reads have no window to count leaves an empty sorted run;
// the others' k-mers still come out, and so does an empty result.
TEST_F(ParallelCount, ChunksWithNothingToCount) {
  const std::string good = "@g\nACGTACGTTTGACCAGTACCA\n+\nIIIIIIIIIIIIIIIIIIIII\n";
  const struct {
    const char* name;
    std::string fastq;
  } cases[] = {
      {"only a read shorter than k", "@s\nACG\n+\nIII\n"},
      {"the last read all N", good + "@n\nNNNNNNNNNNNNNNN\n+\nIIIIIIIIIIIIIII\n"},
      {"the first read all N", "@n\nNNNNNNNNNNNNNNN\n+\nIIIIIIIIIIIIIII\n" + good},
      {"a record cut short", "@c\nAC"},
  };
  for (const auto& c : cases) {
    std::string file = dir_.file("empty-chunks.fq");
    write_file(file, c.fastq);
    ToolResult want = single(file, "-q 33");
    for (int jobs : {1, 2}) {
      SCOPED_TRACE(std::string(c.name) + ", -j " + std::to_string(jobs));
      ToolResult got = chunked("-k 12 -q 33 -j " + std::to_string(jobs) + " -f " + file);
      ASSERT_EQ(got.status, 0) << got.err;
      EXPECT_TRUE(got.out == want.out) << got.out << "\nagainst\n" << want.out;
    }
  }
}

TEST_F(ParallelCount, GivenOffsetIsPassedToEveryChunk) {
  ToolResult want = single(reads_, "-q 64");
  for (std::string q : {"64", "-1"}) {
    ToolResult got = chunked("-k 12 -j 1 -q " + q + " < " + reads_);
    // Phred+33 reads at 64 hold letters no scale allows there: readtally
    // says so with status 1, which shows the offset reached it.
    ASSERT_EQ(got.status, q == "64" ? 1 : 0) << got.err;
    EXPECT_EQ(has_line(got.err, "Guessing quality values are on ascii 33 scale"), q == "-1");
    if (q == "64") EXPECT_NE(got.err.find("below ';', which no scale allows at offset 64"), std::string::npos);
    else EXPECT_FALSE(got.out == want.out);
  }
}

TEST_F(ParallelCount, RejectsBadInputWithOneLineAndNoOutput) {
  TempDir fake;
  // A readtally that accepts the option check but fails on its chunk.
  write_file(fake.file("readtally"),
             "#!/bin/sh\ncase \" $* \" in *\" -f /dev/null \"*) exit 0 ;; esac\n"
             "cat >/dev/null; echo 'readtally: simulated failure' >&2; exit 1\n");
  ASSERT_EQ(run_shell("chmod +x " + fake.file("readtally")).status, 0);
  std::string truncated = read_file(reads_ + ".gz");
  truncated.resize(truncated.size() / 2);

  struct Case {
    std::string args;
    std::string input;
    std::string message;  // a whole line of the error stream
    bool usage;           // the usage text follows
    std::string path;     // folder put first on PATH
  } cases[] = {
      {"-f " + dir_.file("missing.fq"), "",
       "parallel-count: cannot open " + dir_.file("missing.fq") + ": no such file", false, ""},
      {"-f " + dir_.path(), "",
       "parallel-count: cannot open " + dir_.path() + ": it is a folder, not a FASTQ file", false, ""},
      {"-k 27", "", "parallel-count: readtally rejects -k 27: Kmer length must be <= 26", false, ""},
      {"-k 0", "", "parallel-count: readtally rejects -k 0: Bad kmer length value 0\"", false, ""},
      {"-m 0", "", "parallel-count: readtally rejects -k 12 -m 0: Bad max count 0\"", false, ""},
      {"-k '12;ls'", "", "parallel-count: bad value for -k: \"12;ls\" (a k-mer length, 1 to 26)", true, ""},
      {"-j 0", "", "parallel-count: bad value for -j: \"0\" (a number of processes, 1 or more)", true, ""},
      {"-j four", "", "parallel-count: bad value for -j: \"four\" (a number of processes, 1 or more)", true,
       ""},
      {"-q 40x", "", "parallel-count: bad value for -q: \"40x\" (33, 64 or -1 to guess)", true, ""},
      {"-q -2", "", "parallel-count: bad value for -q: \"-2\" (33, 64 or -1 to guess)", true, ""},
      {"-l 0", "", "parallel-count: bad value for -l: \"0\" (gigabytes, above 0)", true, ""},
      {"-l -1", "", "parallel-count: bad value for -l: \"-1\" (gigabytes, above 0)", true, ""},
      {"-x 1", "", "parallel-count: unknown option or argument \"-x\"", true, ""},
      {"-f " + reads_ + " extra", "", "parallel-count: unknown option or argument \"extra\"", true, ""},
      {"-k", "", "parallel-count: option -k needs a value", true, ""},
      {"-S ''", "", "parallel-count: empty value for -S", true, ""},
      {"-j 2", truncated, "parallel-count: cannot decompress standard input: not a complete gzip stream",
       false, ""},
      {"-j 2 -f " + reads_ + " > /dev/full", "", "parallel-count: cannot write the result to standard output",
       false, ""},
      {"-j 2 -f " + reads_, "",
       "parallel-count: counting failed (readtally, sort or GNU parallel exited with an error; see above)",
       false, fake.path()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    ToolResult r = chunked("-k 12 " + c.args, c.input, c.path);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(has_line(r.err, c.message)) << r.err;
    EXPECT_EQ(r.err.find(".USAGE.") != std::string::npos, c.usage) << r.err;
    EXPECT_EQ(r.out, "");
    if (!c.path.empty()) {
      EXPECT_TRUE(has_line(r.err, "readtally: simulated failure")) << r.err;
    }
  }
}

TEST_F(ParallelCount, HelpGoesToStandardOutput) {
  ToolResult r = run_shell(kScript + " -h");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("\n.USAGE.\n  parallel-count [-f fastq] [-j jobs] [-k len] [options]", 0), 0u)
      << r.out;
  EXPECT_EQ(r.err, "");
}

}  // namespace
