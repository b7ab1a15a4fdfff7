// count-kmers within the limits it is given: -l bounds the peak memory
// (long reads are counted in slices, buffers shrink for many workers), a
// limit too small or too large is said so, and running out of memory,
// threads or file size under ulimit ends the run in one line with nothing
// left behind. readtally's one warning for a tiny -l is here too.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>

#include "tool_run.h"

namespace {

struct Peak {
  int status = -1;
  long kb = 0;  // the largest resident set of the command and what it waited for
};

// Runs COMMAND with /bin/sh -c in its own child, whose peak memory wait4
// reports apart from anything else this test ran.
Peak run_measured(const std::string& command) {
  Peak p;
  const std::string bin = tool_path("count-kmers");
  const std::string with_path = "PATH=" + bin.substr(0, bin.rfind('/')) + ":$PATH; " + command;
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", with_path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  if (pid > 0 && wait4(pid, &status, 0, &ru) == pid) {
    p.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    p.kb = ru.ru_maxrss;
  }
  return p;
}

// A read of n bases sampled from a short genome, so that its k-mers repeat,
// with scattered N, lower-case letters, a space and a carriage return
// inside its lines, and qualities from Q2 to Q41 at offset 33.
std::string long_record(const std::string& name, size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string genome;
  for (int i = 0; i < 5000; ++i) genome += "ACGT"[rng() % 4];
  std::string seq, qual;
  seq.reserve(n + 2);
  qual.reserve(n + 2);
  for (size_t i = 0; i < n; ++i) {
    char c = genome[(i * 7 + i / 5000) % genome.size()];
    const uint64_t r = rng() % 1000;
    if (r == 0) c = 'N';
    else if (r == 1) c = char(c | 0x20);
    seq += c;
    qual += char(33 + 2 + rng() % 40);
  }
  seq.insert(n / 2, " \r");
  qual.insert(n / 3, "\t");
  return fastq_record(name, seq, qual);
}

class Limits : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    ToolResult r = run_tool("simreads", {"-n", "2000", "-l", "100", "-g", "20000", "-s", "4", "-q", "33"});
    ASSERT_EQ(r.status, 0) << r.err;
    short_reads_ = new std::string(r.out);
    write_file(dir_->file("short.fq"), *short_reads_);
  }
  static void TearDownTestSuite() {
    delete short_reads_;
    delete dir_;
  }
  static TempDir* dir_;
  static std::string* short_reads_;
};
TempDir* Limits::dir_ = nullptr;
std::string* Limits::short_reads_ = nullptr;

// The peak stays under -l, and the bytes are those of a run with memory to
// spare: long reads (across many slices of the temporary file, with a
// short read between them, a long header and a last line without its
// newline) give readtally's bytes, and many workers on a tiny input the
// bytes of one.
TEST_F(Limits, PeakMemoryStaysUnderTheLimit) {
  const std::string longs = dir_->file("longs.fq"), longer = dir_->file("longer.fq");
  std::string text = short_reads_->substr(0, 2000) + long_record("five", 5000000, 1);
  text += short_reads_->substr(0, short_reads_->find("\n@", 100) + 1);
  text += "@" + std::string(3000000, 'h') + "\nACGTACGTACGTACGTAC\n+\nIIIIIIIIIIIIIIIIII\n";
  text += long_record("two", 2000000, 2);
  text.pop_back();
  write_file(longs, text);
  write_file(longer, long_record("forty", 40000000, 3));
  std::string().swap(text);
  const std::string tiny = dir_->file("tiny.fq");
  write_file(tiny, short_reads_->substr(0, short_reads_->find("\n@", 20000) + 1));
  const std::string pipeline = " | LC_ALL=C sort | sumweights";
  // Each run is measured before its bytes to compare with are made, so that
  // the test holds little when it forks (a child's peak starts at what its
  // parent held).
  const struct {
    const char* what;
    std::string args;
    double gigabytes;
    std::string want;  // the command that writes the bytes expected
  } cases[] = {
      {"reads of 5 and 2 Mb at k 15", "-q 33 -k 15 -j 2 " + longs, 0.03,
       "readtally -t 4000000 -q 33 -k 15 -f " + longs + pipeline},
      {"reads of 5 and 2 Mb at k 26", "-k 26 -j 3 " + longs, 0.03,
       "readtally -t 4000000 -q 33 -k 26 -f " + longs + pipeline},
      {"reads of 5 and 2 Mb at k 31, from a pipe", "-q 33 -k 31 -j 2 - < " + longs, 0.03,
       "count-kmers -k 31 -j 1 " + longs},
      {"a read of 40 Mb", "-k 21 -j 4 " + longer, 0.05, "count-kmers -k 21 -j 1 " + longer},
      {"256 workers on a tiny input", "-k 31 -j 256 " + tiny, 0.1, "count-kmers -k 31 -j 1 " + tiny},
  };
  const std::string out = dir_->file("out.tsv");
  for (const auto& c : cases) {
    Peak p = run_measured("count-kmers -l " + std::to_string(c.gigabytes) + " -T " + dir_->path() + " -o " + out +
                          " " + c.args + " 2>/dev/null");
    EXPECT_EQ(p.status, 0) << c.what;
    // AddressSanitizer's shadow memory is no part of the program's.
    if (!under_address_sanitizer()) {
      EXPECT_LT(p.kb * 1024.0, c.gigabytes * 1073741824.0) << c.what << ": " << p.kb << " kB";
    }
    const std::string want = run_shell(c.want + " 2>/dev/null").out;
    ASSERT_GT(want.size(), 1000u) << c.what;
    EXPECT_TRUE(read_file(out) == want) << c.what;
  }
  EXPECT_EQ(run_shell("ls -A " + dir_->path()).out, "longer.fq\nlongs.fq\nout.tsv\nshort.fq\ntiny.fq\n");
}

// A limit too small for the run's least, or for the buffers of its workers,
// gets one warning line and the same bytes; readtally's table cut to a few
// hundred slots by -l gets one line after "Table size" and nothing else
// changes.
TEST_F(Limits, TinyLimitsWarnOnce) {
  const std::string reads = dir_->file("short.fq");
  const std::string want = run_shell("count-kmers -k 15 " + reads).out;
  const struct {
    std::string args;
    std::string warning;
  } cases[] = {
      {"-l 1e-9 -j 2", "WARNING: the memory limit is below the "},
      {"-l 0.05 -j 64", "WARNING: the memory limit leaves little room for the buffers of 64 workers; "},
  };
  for (const auto& c : cases) {
    ToolResult r = run_shell("count-kmers -k 15 -T " + dir_->path() + " " + c.args + " " + reads);
    EXPECT_EQ(r.status, 0) << c.args << r.err;
    EXPECT_TRUE(r.out == want) << c.args;
    const size_t at = r.err.find("\nWARNING: the memory limit");
    EXPECT_EQ(r.err.find("\nWARNING: the memory limit", at + 1), std::string::npos) << r.err;
    EXPECT_EQ(r.err.compare(at + 1, c.warning.size(), c.warning), 0) << r.err;
  }
  ToolResult cut = run_tool("readtally", {"-k", "15", "-l", "1e-12", "-f", reads});
  ToolResult small = run_tool("readtally", {"-k", "15", "-t", "512", "-f", reads});
  ASSERT_EQ(small.status, 0);
  EXPECT_EQ(cut.status, 0);
  EXPECT_TRUE(cut.out == small.out);
  ASSERT_EQ(small.err.rfind("Table size: 512\n", 0), 0u) << small.err;
  EXPECT_EQ(cut.err, "Table size: 512\nWARNING: -l 1e-12 leaves room for a table of only 512 slots, dumped after "
                     "every 460 or so k-mers added; the output will hold the same k-mers many times (give -l "
                     "0.001 or more)\n" +
                         small.err.substr(16));
  ToolResult enough = run_tool("readtally", {"-k", "15", "-l", "0.001", "-f", reads});
  EXPECT_EQ(enough.err.find("WARNING: -l"), std::string::npos) << enough.err;
}

// -l beyond what a process can address is refused with the usage (9e9 once
// hung: the arena's size doubled past 2^64 to 0); the most it takes runs.
TEST_F(Limits, LimitsBeyondTheAddressSpaceAreRefused) {
  const std::string reads = dir_->file("short.fq");
  const std::string usage = run_tool("count-kmers", {"-h"}).out;
  for (std::string gb : {"9e9", "131073", "1e6"}) {
    ToolResult r = run_shell("timeout 20 count-kmers -l " + gb + " " + reads);
    EXPECT_EQ(r.status, 1) << gb;
    EXPECT_EQ(r.err, "count-kmers: Bad memory limit \"" + gb +
                         "\" (more than the 131072 gigabytes a process can address)\n" + usage)
        << gb;
    EXPECT_EQ(r.out, "") << gb;
  }
  ToolResult most = run_shell("timeout 60 count-kmers -k 15 -l 131072 " + reads);
  EXPECT_EQ(most.status, 0) << most.err;
  EXPECT_TRUE(most.out == run_shell("count-kmers -k 15 " + reads).out);
}

// Under ulimit -f the output, a spilled run or a long read's temporary
// file meets the limit; under ulimit -v an allocation or a thread fails.
// Either way: one line saying what ran out, then the line that the output
// was not written, status 1, the old output's bytes kept and no temporary
// left beside it or in -T's folder.
TEST_F(Limits, RunningOutEndsInOneLine) {
  TempDir d;
  const std::string out = d.file("x.tsv"), spill = d.file("spill"), reads = dir_->file("short.fq");
  ASSERT_EQ(run_shell("mkdir " + spill).status, 0);
  const std::string longs = d.file("long.fq");
  write_file(longs, long_record("long", 3000000, 5));
  struct Case {
    std::string what;
    std::string command;
    std::vector<std::string> reasons;  // what may have run out, the line before the last
  };
  std::vector<Case> cases = {
      {"ulimit -f, the output", "ulimit -f 100 && exec count-kmers -k 31 -o " + out + " " + reads,
       {"count-kmers: cannot write " + out + ": File too large\n"}},
      {"ulimit -f, a spilled run",
       "ulimit -f 20 && exec count-kmers -k 31 -j 2 -l 1e-6 -T " + spill + " -o " + out + " " + reads,
       {"count-kmers: cannot write to the temporary folder " + spill + " (see -T): File too large\n"}},
      {"ulimit -f, a long read", "ulimit -f 100 && exec count-kmers -k 31 -T " + spill + " -o " + out + " " + longs,
       {"count-kmers: cannot write to the temporary folder " + spill + " (see -T): File too large\n"}},
  };
  // AddressSanitizer needs far more address space than these limits give.
  if (!under_address_sanitizer())
    for (int kb : {20000, 40000, 80000, 120000, 200000, 400000, 800000})
      cases.push_back({"ulimit -v " + std::to_string(kb),
                       "ulimit -v " + std::to_string(kb) + " && exec count-kmers -j 16 -l 4 -k 31 -o " + out + " " +
                           reads,
                       {"count-kmers: out of memory: an allocation failed; give a smaller -l (or fewer workers, -j) "
                        "than the memory this process may use\n",
                        "count-kmers: cannot start a thread: Resource temporarily unavailable; give fewer workers "
                        "(-j) or allow more memory\n",
                        "count-kmers: cannot allocate a table of "}});
  int refused = 0;  // runs that ran out of memory
  for (const auto& c : cases) {
    write_file(out, "old\n");
    ToolResult r = run_shell(c.command);
    if (r.status == 127) {  // the loader itself had no room
      EXPECT_NE(r.err.find("error while loading shared libraries"), std::string::npos) << c.what << r.err;
      continue;
    }
    if (r.status == 0 && c.what.rfind("ulimit -v", 0) == 0) continue;  // room enough
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.err;
    const size_t last = r.err.rfind('\n', r.err.size() - 2);
    EXPECT_EQ(r.err.substr(last + 1), "count-kmers: failed; " + out + " not written\n") << c.what << r.err;
    // The reason comes first; a reader's report of its input may still be
    // written after it.
    const size_t at = r.err.find("count-kmers: ");
    const std::string reason = r.err.substr(at, r.err.find('\n', at) + 1 - at);
    bool known = false;
    for (const auto& m : c.reasons) known = known || reason.compare(0, m.size(), m) == 0;
    EXPECT_TRUE(known) << c.what << "\n" << r.err;
    size_t lines = 0;
    for (size_t at = r.err.find("count-kmers: "); at != std::string::npos; at = r.err.find("count-kmers: ", at + 1))
      ++lines;
    EXPECT_EQ(lines, 2u) << c.what << "\n" << r.err;
    EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << c.what;
    EXPECT_EQ(read_file(out), "old\n") << c.what;
    EXPECT_EQ(run_shell("ls -A " + d.path()).out, "long.fq\nspill\nx.tsv\n") << c.what;
    EXPECT_EQ(run_shell("ls -A " + spill).out, "") << c.what;
    refused += c.what.rfind("ulimit -v", 0) == 0;
  }
  if (!under_address_sanitizer()) {
    EXPECT_GE(refused, 1) << "no memory limit was too small";
  }
}

}  // namespace
