// count-kmers as a user runs it: its bytes against the reference pipeline
// readtally | LC_ALL=C sort | sumweights (with a table big enough that
// readtally never dumps), the same bytes whatever the workers, the memory
// limit or the split into parts, and the behaviour of its inputs, output
// and stops.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "tool_run.h"

namespace {

const std::string examples = std::string(QT_SOURCE_DIR) + "/examples/reads.fq";

// Reads with qualities spread from Q0 to Q41, so that window weights fall on
// both sides of the 0.005 cut and at the 0.25 floor, with scattered N and
// lower-case letters; sampled from a short genome so that k-mers repeat.
std::string rough_reads(int n, int offset) {
  std::mt19937_64 rng(5);
  std::string genome;
  for (int i = 0; i < 3000; ++i) genome += "ACGT"[rng() % 4];
  std::string fq;
  for (int r = 0; r < n; ++r) {
    size_t len = 30 + rng() % 60;
    size_t at = rng() % (genome.size() - len);
    std::string seq = genome.substr(at, len), qual;
    for (char& c : seq) {
      if (rng() % 100 == 0) c = 'N';
      else if (rng() % 50 == 0) c = char(c | 0x20);
      int q = rng() % 4 == 0 ? int(rng() % 42) : 25 + int(rng() % 17);
      qual += char(offset + q);
    }
    fq += "@rough" + std::to_string(r) + "\n" + seq + "\n+\n" + qual + "\n";
  }
  return fq;
}

// The summed weight per canonical k-mer straight from the reads, in double
// precision: the oracle for k above readtally's 26.
std::map<std::string, double> reference(const std::string& fastq, int k, int offset) {
  std::map<std::string, double> sums;
  std::istringstream in(fastq);
  std::string header, seq, plus, qual;
  auto code_of = [](char c) { return c == 'A' ? 0 : c == 'C' ? 1 : c == 'G' ? 2 : c == 'T' ? 3 : -1; };
  while (std::getline(in, header) && std::getline(in, seq) && std::getline(in, plus) && std::getline(in, qual)) {
    for (size_t start = 0; start + size_t(k) <= seq.size(); ++start) {
      double p = 1;
      uint64_t fwd = 0, rev = 0;
      bool ok = true;
      for (size_t i = start; i < start + size_t(k) && ok; ++i) {
        int c = code_of(seq[i]);
        ok = c >= 0;
        double correct = 1 - std::pow(10.0, (offset - int(qual[i])) / 10.0);
        p *= correct > 0.25 ? correct : 0.25;
        fwd = fwd << 2 | uint64_t(c & 3);
        rev |= uint64_t(3 - (c & 3)) << (2 * (i - start));
      }
      if (!ok || !(p > 0.005)) continue;
      uint64_t canonical = fwd < rev ? fwd : rev;
      std::string text(size_t(k), 'A');
      for (int i = k - 1; i >= 0; --i, canonical >>= 2) text[size_t(i)] = "ACGT"[canonical & 3];
      sums[text] += p;
    }
  }
  return sums;
}

class CountKmers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    reads_ = dir_->file("reads.fq");
    ToolResult r = run_tool("simreads", {"-n", "3000", "-l", "100", "-g", "20000", "-s", "11", "-q", "33", "-N",
                                         "5", "-S", "10", "-c"});
    ASSERT_EQ(r.status, 0) << r.err;
    fastq_ = new std::string(r.out + rough_reads(2000, 33));
    write_file(reads_, *fastq_);
  }
  static void TearDownTestSuite() {
    delete fastq_;
    delete dir_;
  }
  // count-kmers with ARGS; expects success and returns standard output.
  static std::string counted(const std::string& args, std::string* err = nullptr) {
    ToolResult r = run_shell("count-kmers " + args);
    EXPECT_EQ(r.status, 0) << args << "\n" << r.err;
    if (err) *err = r.err;
    return r.out;
  }
  static std::string pipeline(const std::string& args) {
    ToolResult r = run_shell("readtally -t 4000000 " + args + " | LC_ALL=C sort | sumweights");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("sequences processed"), r.err.rfind("sequences processed")) << "readtally dumped";
    return r.out;
  }
  static TempDir* dir_;
  static std::string reads_;
  static std::string* fastq_;
};
TempDir* CountKmers::dir_ = nullptr;
std::string CountKmers::reads_;
std::string* CountKmers::fastq_ = nullptr;

TEST_F(CountKmers, SameBytesAsThePipeline) {
  // At k = 26 a window of weight below 1/8 adds no unit: readtally leaves
  // out the all-A k-mer of weight 0 (its slot reads as empty), not others.
  const std::string coarse = dir_->file("coarse.fq");
  write_file(coarse, "@a\n" + std::string(26, 'A') + "\n+\n" + std::string(26, '+') + "\n@c\n" +
                         std::string(26, 'C') + "\n+\n" + std::string(26, '+') + "\n");
  const struct {
    std::string args;
    size_t min_lines;
  } cases[] = {
      {"-k 15 -q 33 -f " + reads_, 10000},
      {"-k 1 -q 33 -f " + reads_, 2},
      {"-k 11 -q 33 -f " + reads_, 10000},
      {"-k 26 -q 33 -f " + reads_, 10000},
      {"-k 15 -m 3 -f " + reads_, 10000},  // a cap many k-mers reach; the offset guessed
      {"-k 15 -f " + examples, 10000},
      {"-k 26 -q 33 -f " + coarse, 1},
  };
  for (const auto& c : cases) {
    std::string want = pipeline(c.args);
    std::string got = counted(c.args);
    EXPECT_GE(std::count(got.begin(), got.end(), '\n'), long(c.min_lines)) << c.args;
    EXPECT_TRUE(got == want) << c.args;
  }
}

// The reference pipeline itself when readtally's table is small: a 512-slot
// table dumps after every few reads, and sorted and summed the dumps give
// the oracle's weights within the rounding of each dumped line.
TEST_F(CountKmers, PipelineWithDumpsMatchesTheOracle) {
  ToolResult raw = run_shell("readtally -k 15 -q 33 -t 1000 -f " + reads_);
  ASSERT_EQ(raw.status, 0) << raw.err;
  std::map<std::string, int> lines;
  std::istringstream in(raw.out);
  for (std::string line; std::getline(in, line);) ++lines[line.substr(0, line.find('\t'))];
  ASSERT_GT(std::count(raw.out.begin(), raw.out.end(), '\n'), long(3 * lines.size())) << "few dumps";
  ToolResult reduced = run_shell("LC_ALL=C sort | sumweights", raw.out);
  ASSERT_EQ(reduced.status, 0) << reduced.err;
  std::map<std::string, double> want = reference(*fastq_, 15, 33);
  std::istringstream got(reduced.out);
  auto it = want.begin();
  int bad = 0;
  for (std::string line; std::getline(got, line) && it != want.end(); ++it) {
    size_t tab = line.find('\t');
    ASSERT_EQ(line.substr(0, tab), it->first);
    double w = std::strtod(line.c_str() + tab + 1, nullptr);
    if (std::fabs(w - it->second) > 0.0005 * lines[it->first] + 1e-5 * it->second + 1e-5 && ++bad < 5)
      ADD_FAILURE() << line << " vs " << it->second;
  }
  EXPECT_EQ(it, want.end()) << "lines missing";
}

// The weight of a k-mer is capped once, on its total: a read repeated far
// past the cap gives exactly 500 (the pipeline with a table that dumps gives
// one cap per dump), also when the tables spill many times.
TEST_F(CountKmers, CapOnTheTotal) {
  std::string fq;
  for (int i = 0; i < 700; ++i) fq += "@r\nACGTTGCAAGGCTTAACCGGTATG\n+\nIIIIIIIIIIIIIIIIIIIIIIII\n";
  std::string file = dir_->file("repeats.fq");
  write_file(file, fq);
  std::string want = pipeline("-k 15 -q 33 -f " + file);
  ASSERT_NE(want.find("\t500\n"), std::string::npos) << want;
  EXPECT_TRUE(counted("-k 15 -q 33 " + file) == want);
  EXPECT_TRUE(counted("-k 15 -q 33 -j 4 -l 0.00001 " + file) == want);
  // A cap above the sums: weights of four digits and more, six significant.
  want = pipeline("-k 15 -q 33 -m 100000 -f " + file);
  ASSERT_NE(want.find("\t698.949\n"), std::string::npos) << want;
  EXPECT_TRUE(counted("-k 15 -q 33 -m 100000 " + file) == want);
  want = pipeline("-k 4 -q 33 -m 100000 -f " + file);
  double most = 0;
  std::istringstream lines(want);
  for (std::string line; std::getline(lines, line);) most = std::max(most, std::strtod(line.c_str() + 5, nullptr));
  ASSERT_GT(most, 1000) << want;
  EXPECT_TRUE(counted("-k 4 -q 33 -m 100000 " + file) == want);
}

// k above readtally's 26: every k-mer of the oracle, once, in byte order,
// with its weight within what the fixed point and six digits lose.
TEST_F(CountKmers, LongKmersMatchTheOracle) {
  for (int k : {27, 31}) {
    std::map<std::string, double> want = reference(*fastq_, k, 33);
    std::istringstream got(counted("-q 33 -k " + std::to_string(k) + " " + reads_));
    std::string line;
    auto it = want.begin();
    int bad = 0;
    for (; std::getline(got, line) && it != want.end(); ++it) {
      size_t tab = line.find('\t');
      ASSERT_EQ(line.substr(0, tab), it->first) << "k = " << k;
      double w = std::strtod(line.c_str() + tab + 1, nullptr);
      if (std::fabs(w - it->second) > 1e-5 * it->second + 1e-3 && ++bad < 5)
        ADD_FAILURE() << line << " vs " << it->second;
    }
    EXPECT_EQ(it, want.end()) << "k = " << k << ": lines missing";
    EXPECT_FALSE(std::getline(got, line)) << "k = " << k << ": extra line " << line;
  }
}

// One result whatever the number of workers and the memory limit: limits of
// tens of kilobytes make every table spill many runs.
TEST_F(CountKmers, SameBytesForAnyWorkersAndLimit) {
  for (int k : {15, 31}) {
    const std::string base = "-q 33 -k " + std::to_string(k) + " " + reads_;
    const std::string want = counted("-j 1 " + base);
    ASSERT_GT(want.size(), 100000u);
    for (std::string opts : {"-j 2", "-j 8", "-j 3 -l 0.00003", "-j 8 -l 0.0001"}) {
      std::string err;
      EXPECT_TRUE(counted(opts + " -T " + dir_->path() + " " + base, &err) == want) << opts << " k " << k;
      if (opts.find("-l") != std::string::npos) {
        // The closing line gives the spilled entries and the disk they took.
        unsigned long long kmers = 0, entries = 0, bytes = 0;
        char folder[4096] = "";
        const size_t at = err.rfind(" k-mers written");
        const size_t from = err.rfind('\n', at) == std::string::npos ? 0 : err.rfind('\n', at) + 1;
        ASSERT_EQ(sscanf(err.c_str() + from, "%llu k-mers written (%llu entries, %llu bytes, spilled to %4095s",
                         &kmers, &entries, &bytes, folder),
                  4)
            << err;
        EXPECT_GT(entries, 0u);
        // Runs are coded as two numbers an entry, 2 to 20 bytes; far less
        // than the 16 bytes of an entry in memory on these reads.
        EXPECT_GE(bytes, 2 * entries);
        EXPECT_LT(bytes, 12 * entries);
        EXPECT_EQ(err.substr(from), std::to_string(kmers) + " k-mers written (" + std::to_string(entries) +
                                        " entries, " + std::to_string(bytes) + " bytes, spilled to " +
                                        dir_->path() + " on the way)\n");
      }
    }
  }
  EXPECT_EQ(run_shell("ls -A " + dir_->path() + " | grep -c count-kmers").out, "0\n") << "spill files left";
}

// The parts 1..N of any N, concatenated, are the whole output; for k = 1
// most parts are empty.
TEST_F(CountKmers, PartsConcatenateToTheWhole) {
  for (int k : {1, 15, 31}) {
    const std::string base = "-q 33 -k " + std::to_string(k) + " " + reads_;
    const std::string whole = counted(base);
    for (int n : {2, 3, 7}) {
      std::string joined;
      size_t largest = 0;
      for (int i = 1; i <= n; ++i) {
        // Hosts may run other numbers of workers: the ranges are the same.
        std::string part = counted("--part " + std::to_string(i) + "/" + std::to_string(n) + " -j " +
                                   std::to_string(1 + i % 3) + " " + base);
        largest = std::max(largest, part.size());
        joined += part;
      }
      EXPECT_TRUE(joined == whole) << "k " << k << " parts " << n;
      if (k > 1) {
        EXPECT_LT(largest, 2 * whole.size() / size_t(n)) << "parts " << n << " unbalanced";
      }
    }
  }
}

// Several inputs count as their concatenation, as arguments, as repeated
// -f or mixed with standard input; standard input is guessed like a file.
TEST_F(CountKmers, SeveralInputsAndStandardInput) {
  std::string a = dir_->file("a.fq"), b = dir_->file("b.fq");
  size_t cut = fastq_->find("\n@", fastq_->size() / 3) + 1;
  write_file(a, fastq_->substr(0, cut));
  write_file(b, fastq_->substr(cut));
  std::string err;
  const std::string whole = counted("-k 15 " + reads_, &err);
  EXPECT_NE(err.find("Guessing quality values are on ascii 33 scale\n"), std::string::npos) << err;
  // gzip of one member and of two (a's member, then b's), from a file or
  // from standard input.
  const std::string gz = dir_->file("reads.fq.gz"), two = dir_->file("two.fq.gz");
  ASSERT_EQ(run_shell("gzip -1 -c " + reads_ + " > " + gz + " && gzip -c " + a + " > " + two + " && gzip -c " + b +
                      " >> " + two).status,
            0);
  for (std::string args : {a + " " + b, "-f " + a + " -f " + b, "-f " + a + " - < " + b, "- < " + reads_,
                           "< " + reads_, "-j 2 " + b + " -f " + a, gz, two, "< " + gz, a + " - < " + b + " -j 3", "-j 8 " + b + " " + a}) {
    std::string got = counted("-k 15 " + args, &err);
    EXPECT_TRUE(got == whole) << args;
    EXPECT_NE(err.find("Guessing quality values are on ascii 33 scale\n"), std::string::npos) << args << err;
  }
  // A named pipe: the check of the inputs before counting takes none of its
  // bytes (it once read the first ones away and then waited for a writer).
  const std::string fifo = dir_->file("reads.pipe");
  ToolResult piped =
      run_shell("mkfifo " + fifo + " && (cat " + gz + " > " + fifo + " &) && timeout 60 count-kmers -k 15 " + fifo);
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_TRUE(piped.out == whole);
  // Letters no scale allows at the offset given: the weights are wrong, and
  // the status says so.
  ToolResult wrong = run_shell("count-kmers -k 15 -q 64 < " + reads_);
  EXPECT_EQ(wrong.status, 1);
  EXPECT_TRUE(wrong.out != whole);
  EXPECT_NE(wrong.err.find("WARNING: standard input had "), std::string::npos) << wrong.err;
  EXPECT_NE(wrong.err.find(" quality letters below ';', which no scale allows at offset 64; its weights are wrong "
                           "(is it on offset 33? give -q 33)\n"),
            std::string::npos)
      << wrong.err;
}

TEST_F(CountKmers, PrintOffset) {
  std::string high = dir_->file("high.fq");
  write_file(high, "@r\nACGTACGTACGTACGT\n+\nhhhhhhhhhhhhhhhh\n");
  const struct {
    std::string args;
    int status;
    std::string out;
  } cases[] = {
      {"--print-offset " + reads_, 0, "33\n"},
      {"--print-offset - < " + reads_, 0, "33\n"},
      {"--print-offset " + high, 0, "64\n"},
      {"--print-offset -q 33 " + high, 0, "33\n"},
      {"--print-offset " + reads_ + " " + high, 1, ""},
      {"--print-offset " + dir_->file("missing.fq"), 1, ""},
  };
  for (const auto& c : cases) {
    ToolResult r = run_shell("count-kmers " + c.args);
    EXPECT_EQ(r.status, c.status) << c.args << r.err;
    EXPECT_EQ(r.out, c.out) << c.args;
    // No output was opened, so a failure says nothing of one.
    if (c.status) {
      EXPECT_EQ(r.err.find("output to"), std::string::npos) << r.err;
    }
  }
}

// Where -o points: standard output by its name or by -, a name with a
// leading dash, a link, a pipe; a file it replaces keeps its permissions,
// and a name as long as the system allows works.
TEST_F(CountKmers, OutputTargets) {
  const std::string run = "count-kmers -k 11 -q 33 " + examples;
  const std::string want = counted("-k 11 -q 33 " + examples);
  const std::string long_name(255, 'n');
  const struct {
    const char* what;
    std::string command;  // run in a fresh folder; the result is read from "got"
    std::string before;   // what "got" holds ahead of the result
  } cases[] = {
      {"-o /dev/stdout into a file", run + " -o /dev/stdout > got", ""},
      {"-o /dev/stdout appended to a file", "echo first > got && " + run + " -o /dev/stdout >> got", "first\n"},
      {"-o -", run + " -o - > got", ""},
      {"-o /dev/fd/3 into a pipe", "{ " + run + " -o /dev/fd/3 3>&1 >/dev/null; } | cat > got", ""},
      {"a name with a leading dash", run + " -o -dash.tsv && mv -- -dash.tsv got", ""},
      {"a link to a file yet to be made", "ln -s made.tsv link && " + run + " -o link && mv made.tsv got", ""},
      {"a name of 255 bytes", run + " -o " + long_name + " && mv " + long_name + " got", ""},
      {"a named pipe", "mkfifo p && (cat p > got &) && " + run + " -o p && sleep 0.2 && test -p p", ""},
  };
  for (const auto& c : cases) {
    TempDir d;
    ToolResult r = run_shell("cd " + d.path() + " && " + c.command);
    EXPECT_EQ(r.status, 0) << c.what << "\n" << r.err;
    EXPECT_TRUE(read_file(d.file("got")) == c.before + want) << c.what;
    EXPECT_EQ(run_shell("cd " + d.path() + " && ls -A | grep -v -x -e got -e link -e p").out, "") << c.what;
  }
  TempDir d;
  std::string out = d.file("kept.tsv");
  ASSERT_EQ(run_shell("echo old > " + out + " && chmod 640 " + out + " && " + run + " -o " + out).status, 0);
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_TRUE(read_file(out) == want);
}

// Failures say so in one line and exit 1, with nothing left under or beside
// the output's name.
TEST_F(CountKmers, FailuresLeaveNoOutput) {
  TempDir d;
  const std::string out = d.file("out.tsv");
  write_file(d.file("blank.fq"), "\nnot a record\n");
  run_shell("gzip -c " + reads_ + " | gzip -c > " + d.file("twice.fq.gz"));
  const struct {
    std::string args;
    std::string err_has;
  } cases[] = {
      {reads_ + " " + d.file("missing.fq") + " -o " + out,
       "count-kmers: " + d.file("missing.fq") + ": cannot open: No such file or directory\n"},
      {d.file("twice.fq.gz") + " -o " + out,
       "count-kmers: Couldn't read " + d.file("twice.fq.gz") + ": gzip-compressed data, not FASTQ text"},
      {reads_ + " " + d.path() + " -o " + out, "count-kmers: " + d.path() + ": is a directory, not a file\n"},
      {"-q 33 " + d.file("blank.fq") + " -o " + out, "Couldn't read " + d.file("blank.fq") + ": no FASTQ record in it"},
      {"-k 0 " + reads_, "count-kmers: bad k-mer length \"0\" (1 to 31)\n"},
      {"-k 32 " + reads_, "count-kmers: bad k-mer length \"32\" (1 to 31)\n"},
      {"-l abc " + reads_, "count-kmers: Bad memory limit \"abc\""},
      {"-l 1GB " + reads_, "count-kmers: Bad memory limit \"1GB\""},
      {"-l 0,5 " + reads_, "count-kmers: Bad memory limit \"0,5\""},
      {"--part 0/2 " + reads_, "count-kmers: bad part \"0/2\""},
      {"--part 3/2 " + reads_, "count-kmers: bad part \"3/2\""},
      {"-x " + reads_, "count-kmers: unknown option -x\n"},
      {"--nope " + reads_, "count-kmers: unknown option --nope\n"},
      {"- - < " + reads_, "count-kmers: standard input (-) can be read only once\n"},
      {reads_ + " -T " + d.file("nowhere"),
       "count-kmers: temporary folder \"" + d.file("nowhere") + "\" is not a writable folder (see -T): No such file or directory\n"},
      {reads_ + " -o " + d.file("no/such/folder.tsv"), "count-kmers: failed; " + d.file("no/such/folder.tsv") +
                                                            " not written\n"},
      {"-q 33 " + reads_ + " > /dev/full", "count-kmers: cannot write standard output: No space left on device\n"},
  };
  for (const auto& c : cases) {
    ToolResult r = run_shell("count-kmers " + c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << c.args << "\n" << r.err;
    EXPECT_EQ(run_shell("ls -A " + d.path() + " | grep -v -x -e twice.fq.gz -e blank.fq").out, "") << c.args;
  }
  // A reader that stops early ends the run as SIGPIPE would, quietly.
  ToolResult head = run_shell("(count-kmers -q 33 " + reads_ + "; echo \"status $?\" >&2) | head -n 1");
  EXPECT_NE(head.err.find("\nstatus 141\n"), std::string::npos) << head.err;
  EXPECT_EQ(head.err.find("count-kmers:"), std::string::npos) << head.err;
}

// An output that is one of the inputs, under any name, is refused with one
// line before anything is opened for writing: the reads keep their bytes and
// nothing is made beside them.
// FASTA has no qualities: every window weighs 1, so each canonical k-mer's
// weight is its number of occurrences. Records of several lines, CRLF line
// ends, lower case and N, and one record longer than a chunk of the input
// (counted in slices), from a file, gzip and standard input alike.
TEST_F(CountKmers, FastaWeighsOccurrences) {
  std::mt19937_64 rng(11);
  auto bases = [&](size_t n) {
    std::string b;
    for (size_t i = 0; i < n; ++i) b += "ACGTACGTACGTACGTacgN"[rng() % 20];
    return b;
  };
  const std::string seqs[] = {bases(500), "", bases(1500000), bases(3), bases(7000)};
  std::string fa = "\xef\xbb\xbf";  // a byte-order mark before the first header
  for (size_t r = 0; r < 5; ++r) {
    fa += ">rec" + std::to_string(r) + " some words\n";
    for (size_t i = 0; i < seqs[r].size(); i += 61) fa += seqs[r].substr(i, 61) + (r == 4 ? "\r\n" : "\n");
  }
  fa.pop_back();  // no newline at the end
  const int k = 13;
  std::map<std::string, uint64_t> want;
  auto rc = [](std::string w) {
    std::reverse(w.begin(), w.end());
    for (char& c : w) c = c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : 'A';
    return w;
  };
  for (const std::string& seq : seqs)
    for (size_t i = 0; i + k <= seq.size(); ++i) {
      const std::string w = seq.substr(i, k);
      if (w.find_first_not_of("ACGT") != std::string::npos) continue;
      ++want[std::min(w, rc(w))];
    }
  std::string expected;
  for (const auto& [w, n] : want) expected += w + "\t" + std::to_string(n) + "\n";
  TempDir d;
  write_file(d.file("g.fa"), fa);
  run_shell("gzip -c " + d.file("g.fa") + " > " + d.file("g.fa.gz"));
  for (const std::string& in : {d.file("g.fa"), d.file("g.fa.gz"), "- < " + d.file("g.fa")}) {
    ToolResult r = run_shell("count-kmers -k 13 -j 3 " + in);
    EXPECT_EQ(r.status, 0) << in << "\n" << r.err;
    EXPECT_TRUE(r.out == expected) << in;
    EXPECT_EQ(r.err.find("Guessing"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("5 sequences processed, 1507503 bp scanned\n"), std::string::npos) << r.err;
  }
  // FASTA beside FASTQ: the FASTQ input's offset is still guessed and shown.
  ToolResult both = run_shell("count-kmers -k 13 --print-offset " + d.file("g.fa") + " " + reads_);
  EXPECT_EQ(both.out, "33\n");
  ToolResult alone = run_shell("count-kmers --print-offset " + d.file("g.fa"));
  EXPECT_EQ(alone.status, 1);
  EXPECT_EQ(alone.out, "");
}

TEST_F(CountKmers, OutputThatIsAnInputIsRefused) {
  const std::string run = "count-kmers -k 11 -q 33 ";
  const struct {
    std::string command;  // run in a folder holding in.fq, other.fq and links to in.fq
    std::string err;
  } cases[] = {
      {run + "-o in.fq in.fq", "count-kmers: -o in.fq is the same file as the input in.fq: give another file\n"},
      {run + "-o ./in.fq in.fq", "count-kmers: -o ./in.fq is the same file as the input in.fq: give another file\n"},
      {run + "-o sym.fq in.fq", "count-kmers: -o sym.fq is the same file as the input in.fq: give another file\n"},
      {run + "-o hard.fq in.fq", "count-kmers: -o hard.fq is the same file as the input in.fq: give another file\n"},
      {run + "other.fq -f in.fq -o in.fq",
       "count-kmers: -o in.fq is the same file as the input in.fq: give another file\n"},
      {run + "-o in.fq - < in.fq",
       "count-kmers: -o in.fq is the same file as the input on standard input: give another file\n"},
      {run + "in.fq >> in.fq",
       "count-kmers: standard output is the same file as the input in.fq: give another file\n"},
      {run + "-o /dev/stdout sym.fq >> in.fq",
       "count-kmers: -o /dev/stdout is the same file as the input sym.fq: give another file\n"},
  };
  const std::string reads = read_file(examples);
  for (const auto& c : cases) {
    TempDir d;
    write_file(d.file("in.fq"), reads);
    write_file(d.file("other.fq"), reads);
    ToolResult r = run_shell("cd " + d.path() + " && ln -s in.fq sym.fq && ln in.fq hard.fq && " + c.command);
    EXPECT_EQ(r.status, 1) << c.command;
    EXPECT_EQ(r.err, c.err) << c.command;
    EXPECT_TRUE(read_file(d.file("in.fq")) == reads) << c.command;
    EXPECT_EQ(run_shell("cd " + d.path() + " && ls -A").out, "hard.fq\nin.fq\nother.fq\nsym.fq\n") << c.command;
  }
  // Another name is free, and so is a device.
  TempDir d;
  write_file(d.file("in.fq"), reads);
  EXPECT_EQ(run_shell("cd " + d.path() + " && " + run + "-o out.tsv in.fq && " + run + "in.fq > /dev/null").status,
            0);
}

// Wrong weights fail the run, and a failed run writes nothing under -o: a
// file there keeps its old bytes, and nothing is left beside it.
TEST_F(CountKmers, WrongWeightsLeaveTheOldFile) {
  TempDir d;
  const std::string out = d.file("low.tsv");
  write_file(out, "old\n");
  ToolResult r = run_shell("count-kmers -k 3 -q 64 -o " + out + " " + reads_);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("which no scale allows at offset 64; its weights are wrong (is it on offset 33? give -q 33)\n"
                       "count-kmers: failed; " + out + " not written\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("k-mers written"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(out), "old\n");
  EXPECT_EQ(run_shell("ls -A " + d.path()).out, "low.tsv\n");
}

// -q takes 33, 64 or -1 (guess); any other offset is refused with the usage
// before anything is read. Given 33, letters that only offset 64 explains
// (none below '@', some above 'S') get a warning naming 64; the run goes on,
// as such letters are possible at 33.
TEST_F(CountKmers, QualityOffsets) {
  for (const char* q : {"50", "0", "32", "63", "65", "-2", "33x"}) {
    ToolResult r = run_shell(std::string("count-kmers -k 5 -q ") + q + " " + reads_);
    EXPECT_EQ(r.status, 1) << q;
    EXPECT_EQ(r.err.rfind(std::string("count-kmers: bad quality offset \"") + q +
                              "\" (33 or 64; -1 guesses)\nusage: count-kmers [options] [fastq ...]\n",
                          0),
              0u)
        << q << "\n" << r.err;
    EXPECT_EQ(r.out, "") << q;
  }
  const std::string q64 = dir_->file("q64.fq"), high33 = dir_->file("high33.fq");
  write_file(q64, fastq_record("a", "ACGTACGTACGT", "hhhhhhhhhhhh") + fastq_record("b", "ACGTTTGTACGA", "BBBBhhhhggTT"));
  write_file(high33, fastq_record("a", "ACGTACGTACGT", "@@@@IIIIJJJS"));  // high, but within 33's scales
  const std::string warning = "' to 'h', as on offset 64 (none below '@', some above 'S'); at offset 33 its weights "
                              "are too high (is it on offset 64? give -q 64)\n";
  const struct {
    std::string args;
    std::string warned;  // the warning's start, or "" for none
  } cases[] = {
      {"-q 33 " + q64, "\nWARNING: the quality letters of " + q64 + " run from 'B" + warning},
      {"-q 33 - < " + q64, "WARNING: the quality letters of standard input run from 'B" + warning},
      {"-q 33 " + reads_ + " " + q64, "\nWARNING: the quality letters of " + q64 + " run from 'B" + warning},
      {"-q 33 " + high33, ""},
      {"-q 33 " + reads_, ""},
      {"-q -1 " + q64, ""},
      {"-q 64 " + q64, ""},
  };
  for (const auto& c : cases) {
    ToolResult r = run_shell("count-kmers -k 5 " + c.args);
    EXPECT_EQ(r.status, 0) << c.args << "\n" << r.err;
    const size_t first = r.err.find("WARNING: the quality letters");
    if (c.warned.empty()) {
      EXPECT_EQ(first, std::string::npos) << c.args << "\n" << r.err;
    } else {
      EXPECT_NE(r.err.find(c.warned), std::string::npos) << c.args << "\n" << r.err;
      EXPECT_EQ(first, r.err.rfind("WARNING: the quality letters")) << c.args << "\n" << r.err;
    }
  }
}

// Bytes that hold no record (zeros, high bytes, text without '@') are not an
// empty input: the run fails as readtally's does, whichever input they are,
// and writes no file. An empty or blank input counts nothing and succeeds.
TEST_F(CountKmers, JunkIsNotAnEmptyInput) {
  TempDir d;
  const std::string zeros = d.file("zeros.bin"), high = d.file("high.bin"), text = d.file("text.txt");
  std::string bytes;
  for (int i = 0; i < 100000; ++i) bytes += char(0x80 + i % 0x80);
  write_file(high, bytes);
  write_file(zeros, std::string(100000, '\0'));
  write_file(text, "no records here\n");
  write_file(d.file("empty.fq"), "");
  write_file(d.file("blank.fq"), "\n \t\r\n\n");
  const std::string out = d.file("out.tsv");
  for (const std::string& junk : {zeros, high, text}) {
    ToolResult tally = run_shell("readtally -q 33 -f " + junk + " > /dev/null");
    ASSERT_EQ(tally.status, 1);
    const std::string line = tally.err.substr(tally.err.rfind("Couldn't read "));
    ASSERT_EQ(line, "Couldn't read " + junk + ": no FASTQ record in it (a record begins with '@')\n");
    for (const std::string& args : {junk, reads_ + " " + junk, junk + " " + reads_, "-j 3 " + examples + " -f " + junk}) {
      ToolResult r = run_shell("count-kmers -q 33 -o " + out + " " + args);
      EXPECT_EQ(r.status, 1) << args;
      EXPECT_NE(r.err.find("\ncount-kmers: " + line + "count-kmers: failed; " + out + " not written\n"),
                std::string::npos)
          << args << "\n" << r.err;
      EXPECT_EQ(run_shell("ls -A " + d.path() + " | grep -c out.tsv").out, "0\n") << args;
    }
  }
  ToolResult piped = run_shell("count-kmers -q 33 - < " + zeros);
  EXPECT_EQ(piped.status, 1);
  EXPECT_NE(piped.err.find("count-kmers: Couldn't read standard input: no FASTQ record in it"), std::string::npos)
      << piped.err;
  for (const char* name : {"empty.fq", "blank.fq"}) {
    ToolResult r = run_shell("count-kmers -q 33 " + d.file(name));
    EXPECT_EQ(r.status, 0) << name << "\n" << r.err;
    EXPECT_EQ(r.out, "") << name;
    EXPECT_NE(r.err.find("\n0 k-mers written\n"), std::string::npos) << name << "\n" << r.err;
  }
}

// Every numeric option takes its whole argument or is refused with the
// usage; a number is never read from the start of a longer text.
TEST_F(CountKmers, NumbersAreWholeArguments) {
  const struct {
    std::string args;
    std::string err;  // the first line
  } refused[] = {
      {"-m 1e3", "bad maximum weight \"1e3\""},
      {"-m 2.5", "bad maximum weight \"2.5\""},
      {"-m 500x", "bad maximum weight \"500x\""},
      {"-m ' 500'", "bad maximum weight \" 500\""},
      {"-k 21x", "bad k-mer length \"21x\" (1 to 31)"},
      {"-k 0x10", "bad k-mer length \"0x10\" (1 to 31)"},
      {"-k ''", "bad k-mer length \"\" (1 to 31)"},
      {"-j 4x", "bad number of workers \"4x\" (1 to 4096)"},
      {"-j 1.5", "bad number of workers \"1.5\" (1 to 4096)"},
      {"-l 0x10", "Bad memory limit \"0x10\" (gigabytes, such as 4 or 0.5)"},
      {"-l ' 1'", "Bad memory limit \" 1\" (gigabytes, such as 4 or 0.5)"},
      {"-l inf", "Bad memory limit \"inf\" (gigabytes, such as 4 or 0.5)"},
      {"-l -1", "Bad memory limit \"-1\" (gigabytes, such as 4 or 0.5)"},
      {"--part '1/ 2'", "bad part \"1/ 2\" (I/N with 1 <= I <= N <= 65536)"},
      {"--part 1/2x", "bad part \"1/2x\" (I/N with 1 <= I <= N <= 65536)"},
      {"--part +1/2", "bad part \"+1/2\" (I/N with 1 <= I <= N <= 65536)"},
  };
  for (const auto& c : refused) {
    ToolResult r = run_shell("count-kmers " + c.args + " " + reads_);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_EQ(r.err.rfind("count-kmers: " + c.err + "\nusage: count-kmers [options] [fastq ...]\n", 0), 0u)
        << c.args << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.args;
  }
  // Whole numbers in their usual forms still run.
  const std::string want = counted("-k 11 -q 33 " + examples);
  for (std::string args : {"-k 011 -j 2", "-k 11 -l 5e-3", "-k 11 -l .5 -m 500", "-k 11 --part 1/1"})
    EXPECT_TRUE(counted(args + " -q 33 " + examples) == want) << args;
}

// A k-mer past the cap reads the cap exactly, at every k and for caps that
// the count bits do not divide (readtally's slots top out at 511.969 for 500
// at k = 25, 511.875 at k = 26).
TEST_F(CountKmers, SaturatedKmersReadTheCap) {
  const std::string seq = "ACGTTGCAAGGCTTAACCGGTATGCATCGATTGACCAGTA";
  std::string fq;
  // At k = 26 and -m 1000 an occurrence adds 0.75 (3 units of 1/4).
  for (int i = 0; i < 1400; ++i) fq += fastq_record("r", seq, std::string(seq.size(), 'I'));
  const std::string file = dir_->file("saturated.fq");
  write_file(file, fq);
  for (int k : {11, 15, 20, 25, 26, 27, 31}) {
    for (const char* m : {"500", "1000", "7"}) {
      const std::string got = counted("-q 33 -k " + std::to_string(k) + " -m " + m + " " + file);
      std::istringstream lines(got);
      int n = 0;
      for (std::string line; std::getline(lines, line); ++n)
        EXPECT_EQ(line.substr(line.find('\t') + 1), m) << "k " << k << " -m " << m << ": " << line;
      EXPECT_GE(n, int(seq.size()) - k) << "k " << k;
    }
  }
}

// -b writes a binary count file that counts-text turns back into the text,
// byte for byte, however the tables were spilled; --min-weight leaves out
// the k-mers whose weight, as their line shows it, is below it, in either
// form.
TEST_F(CountKmers, BinaryFileAndLeastWeight) {
  for (int k : {15, 31}) {
    SCOPED_TRACE(k);
    const std::string base = "-q 33 -k " + std::to_string(k) + " -T " + dir_->path() + " " + reads_;
    const std::string text = counted("-j 2 " + base);
    std::string kept;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
      if (strtod(line.c_str() + line.find('\t') + 1, nullptr) >= 1.5) kept += line + "\n";
    ASSERT_LT(kept.size(), text.size());
    ASSERT_GT(kept.size(), 0u);
    EXPECT_TRUE(counted("-j 3 --min-weight 1.5 " + base) == kept);
    for (std::string opts : {"-j 1", "-j 8 -l 0.0001"}) {
      const std::string bin = dir_->file("c.qtc");
      std::string err;
      counted(opts + " -b " + bin + " " + base, &err);
      ToolResult back = run_tool("counts-text", {bin});
      EXPECT_EQ(back.status, 0) << back.err;
      EXPECT_TRUE(back.out == text) << opts;
      counted(opts + " --min-weight 1.5 -b " + bin + " " + base, &err);
      back = run_tool("counts-text", {bin});
      EXPECT_TRUE(back.out == kept) << opts;
      EXPECT_NE(err.find(std::to_string(std::count(kept.begin(), kept.end(), '\n')) + " k-mers written"),
                std::string::npos)
          << err;
    }
  }
  struct Refusal {
    std::string args, first_line;
  } refusals[] = {
      {"-b x.qtc -o x.tsv", "count-kmers: -b writes the counts as a binary file in place of the text of -o: give one of them"},
      {"-b x.qtc --part 1/2", "count-kmers: -b writes a whole count file: a --part of one is no file of its own"},
      {"-b -", "count-kmers: -b needs a file: a count file's header is written last, which a pipe or device cannot take"},
      {"--min-weight 2x", "count-kmers: bad least weight \"2x\" (a number, such as 2 or 1.5)"},
      {"-b " + reads_, "count-kmers: -b " + reads_ + " is the same file as the input " + reads_ + ": give another file"},
  };
  for (const Refusal& r : refusals) {
    ToolResult got = run_shell("count-kmers -k 15 " + r.args + " " + reads_);
    EXPECT_EQ(got.status, 1) << r.args;
    EXPECT_EQ(got.err.substr(0, got.err.find('\n')), r.first_line) << r.args;
  }
}

// --hist writes, in the same pass, what weighthist prints for the k-mers of
// the run (of its part): every k-mer, those --min-weight leaves out too,
// whatever the workers, the memory limit or the form of the counts. FASTA
// weights are whole numbers, each on a bin's edge; past a million they lie
// in the sparse bins, which their line's six digits round.
TEST_F(CountKmers, HistogramInTheSamePass) {
  TempDir d;
  const std::string hist = d.file("h.tsv"), counts = d.file("c.tsv");
  write_file(d.file("many.fa"), ">a\n" + std::string(1234567, 'A') + "\n>c\n" + std::string(70000, 'C') + "G\n");
  const std::string base = "-q 33 -T " + d.path() + " " + reads_;
  const struct {
    std::string args;   // of the run with --hist
    std::string whole;  // of the run whose text weighthist reads
  } cases[] = {
      {"-k 15 -j 1 " + base, "-k 15 " + base},
      {"-k 15 -j 7 -l 0.0001 " + base, "-k 15 " + base},
      {"-k 15 -m 3 -j 2 " + base, "-k 15 -m 3 " + base},
      {"-k 31 -j 3 --part 2/3 " + base, "-k 31 --part 2/3 " + base},
      {"-k 21 -j 4 --part 1/2 " + base, "-k 21 --part 1/2 " + base},
      {"-k 25 -j 2 --min-weight 2 " + base, "-k 25 " + base},
      {"-k 31 -j 5 -b " + d.file("c.qtc") + " " + base, "-k 31 " + base},
      {"-k 1 -m 4000000000 -j 2 " + d.file("many.fa"), "-k 1 -m 4000000000 " + d.file("many.fa")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string text = counted(c.whole);
    write_file(counts, text);
    ToolResult want = run_tool("weighthist", {counts});
    ASSERT_EQ(want.status, 0) << want.err;
    ASSERT_GT(std::count(want.out.begin(), want.out.end(), '\n'), 2);
    const std::string out = counted("--hist " + hist + " " + c.args);
    EXPECT_TRUE(read_file(hist) == want.out) << read_file(hist) << "\n---\n" << want.out;
    if (c.args.find(" -b ") == std::string::npos && c.args.find("--min-weight") == std::string::npos) {
      EXPECT_TRUE(out == text);
    }
  }
  // The high bins as weighthist prints them: every one up to 70001, then a
  // weight of 1234567, which reads 1.23457e+06.
  EXPECT_NE(read_file(hist).find("\n70000\t0\n70001\t1\n1234570\t1\n"), std::string::npos);
  // To standard output while the counts go to a file.
  ToolResult r = run_shell("count-kmers -k 15 -j 2 --hist - -o " + counts + " " + base);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == run_tool("weighthist", {counts}).out);
}

// A --hist that names an input or the counts' file is refused before
// anything is written, and a run that fails leaves no histogram: an old one
// keeps its bytes and nothing is left beside it.
TEST_F(CountKmers, HistogramRefusalsAndFailures) {
  const struct {
    std::string command;  // run in a folder holding in.fq and old.tsv
    std::string err_has;
  } cases[] = {
      {"count-kmers --hist in.fq in.fq", "count-kmers: --hist in.fq is the same file as the input in.fq: give another file"},
      {"count-kmers --hist in.fq - < in.fq",
       "count-kmers: --hist in.fq is the same file as the input on standard input: give another file"},
      {"count-kmers --hist old.tsv -o old.tsv in.fq",
       "count-kmers: --hist old.tsv is the file of the counts (-o old.tsv): give another file"},
      {"count-kmers --hist ./old.tsv -b old.tsv in.fq",
       "count-kmers: --hist ./old.tsv is the file of the counts (-b old.tsv): give another file"},
      {"count-kmers --hist old.tsv in.fq >> old.tsv",
       "count-kmers: --hist old.tsv is the file of the counts (standard output): give another file"},
      {"count-kmers --hist - in.fq > /dev/null",
       "count-kmers: --hist - and the counts would both go to standard output: give --hist a file"},
      {"count-kmers --hist '' in.fq", "count-kmers: --hist needs a file name"},
      {"count-kmers --hist no/such/h.tsv -o out.tsv in.fq",
       "count-kmers: cannot create a temporary file in the folder of no/such/h.tsv: No such file or directory"},
      {"count-kmers -q 64 --hist old.tsv -o out.tsv in.fq", "count-kmers: failed; out.tsv not written\n"},
      {"count-kmers --hist old.tsv in.fq > /dev/full", "count-kmers: cannot write standard output: No space left on device"},
  };
  const std::string reads = read_file(examples);
  for (const auto& c : cases) {
    TempDir d;
    write_file(d.file("in.fq"), reads);
    write_file(d.file("old.tsv"), "old\n");
    ToolResult r = run_shell("cd " + d.path() + " && " + c.command);
    EXPECT_EQ(r.status, 1) << c.command;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << c.command << "\n" << r.err;
    EXPECT_TRUE(read_file(d.file("in.fq")) == reads) << c.command;
    EXPECT_EQ(read_file(d.file("old.tsv")), "old\n") << c.command;
    EXPECT_EQ(run_shell("cd " + d.path() + " && ls -A").out, "in.fq\nold.tsv\n") << c.command;
  }
}

TEST_F(CountKmers, HelpAndVersion) {
  for (const char* opt : {"-h", "--help"}) {
    ToolResult r = run_tool("count-kmers", {opt});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: count-kmers [options] [fastq ...]\n", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
  }
  ToolResult v = run_tool("count-kmers", {"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out.rfind("count-kmers ", 0), 0u);
}

// TERM or INT while the input is still coming ends the run at once, with
// the status of the signal and no file under or beside the output's name.
TEST_F(CountKmers, SignalsStopPromptly) {
  for (const char* sig : {"TERM", "INT"}) {
    TempDir d;
    std::string fifo = d.file("in.pipe"), out = d.file("stopped.tsv");
    ToolResult r = run_shell("mkfifo " + fifo + "\n(cat " + reads_ + "; exec sleep 30) > " + fifo +
                             " 2>/dev/null &\nw=$!\nenv --default-signal=INT count-kmers -q 33 " + fifo + " -o " +
                             out + " &\npid=$!\nsleep 1\nkill -" + sig + " $pid\n" +
                             "timeout 5 sh -c \"while kill -0 $pid 2>/dev/null; do sleep 0.05; done\"\n"
                             "s=$?\nwait $pid\necho \"status $? $s\"\nkill $w\n");
    EXPECT_EQ(r.out, std::string("status ") + (sig[0] == 'T' ? "143" : "130") + " 0\n") << sig << r.err;
    EXPECT_EQ(run_shell("ls -A " + d.path() + " | grep -v -x in.pipe").out, "") << sig;
    const std::string last = "\ncount-kmers: interrupted: nothing written\n";
    EXPECT_TRUE(r.err.size() > last.size() && r.err.compare(r.err.size() - last.size(), last.size(), last) == 0)
        << sig << "\n" << r.err;
  }
}

// A run on a terminal shows a progress line on standard error, rewritten
// with carriage returns and erased before the next line; anywhere else
// standard error gets the report alone. The input is a pipe held open past
// the first update (half a second in).
TEST_F(CountKmers, ProgressOnlyOnATerminal) {
  if (run_shell("command -v script").status != 0) GTEST_SKIP() << "script (bsdutils) is not installed";
  TempDir d;
  const std::string feed = "(cat " + reads_ + "; sleep 1.2) | count-kmers -q 33 -o " + d.file("out.tsv");
  ToolResult tty = run_shell("script -qec '" + feed + "' /dev/null");
  EXPECT_EQ(tty.status, 0) << tty.out;
  const std::string line = "\rcount-kmers: 0 MB read, ", erase = std::string(78, ' ') + "\r";
  ASSERT_NE(tty.out.find(line), std::string::npos) << tty.out;
  // Each progress line is erased before the next line of text begins.
  for (size_t at = 0; (at = tty.out.find("\rcount-kmers: ", at)) != std::string::npos; ++at) {
    const size_t gone = tty.out.find(erase, at), nl = tty.out.find('\n', at);
    EXPECT_LT(gone, nl) << tty.out.substr(at);
  }
  EXPECT_NE(tty.out.find("\n5000 sequences processed, "), std::string::npos) << tty.out;
  ToolResult file = run_shell(feed + " 2> " + d.file("err.txt"));
  EXPECT_EQ(file.status, 0);
  EXPECT_EQ(read_file(d.file("err.txt")).find('\r'), std::string::npos);
}

}  // namespace
