// scripts/count-kmers when a stage or the output fails: the chain's status
// tells, nothing half-written is left under the output's name, and an
// output that is a device or a pipe is written through, never replaced.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "tool_run.h"

namespace {

const std::string count_kmers = std::string(QT_SOURCE_DIR) + "/scripts/count-kmers";

bool is_fifo(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

class ChainFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    reads = dir.file("reads.fq");
    ASSERT_EQ(run_shell("simreads -n 300 -l 80 -g 5000 -s 9 > " + reads).status, 0);
    ToolResult r = run_shell(count_kmers + " -k 11 -q 33 -f " + reads);
    ASSERT_EQ(r.status, 0) << r.err;
    want = r.out;
    ASSERT_GT(want.size(), 1000u);
  }
  TempDir dir;
  std::string reads, want;
};

TEST_F(ChainFaults, OutputToAPipe) {
  std::string fifo = dir.file("out.pipe"), got = dir.file("got");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ToolResult r = run_shell("timeout 60 cat " + fifo + " > " + got + " & " + count_kmers + " -k 11 -q 33 -f " + reads +
                           " -o " + fifo + "; s=$?; wait; exit $s");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(is_fifo(fifo));
  EXPECT_TRUE(read_file(got) == want);
  EXPECT_FALSE(system(("test -e " + fifo + ".partial").c_str()) == 0);
}

TEST_F(ChainFaults, StagesAndOutputsThatFail) {
  std::string out = dir.file("counts.tsv"), gz = dir.file("reads.fq.gz");
  ASSERT_EQ(run_shell("gzip -c " + reads + " > " + gz).status, 0);
  const struct {
    const char* what;
    std::string command;
    int status;
    std::string err_has;
  } cases[] = {
      {"full disk", count_kmers + " -k 11 -q 33 -f " + reads + " > /dev/full", 1,
       "sumweights: cannot write standard output: No space left on device\n"},
      {"compressed reads", count_kmers + " -k 11 -f " + gz + " -o " + out, 1,
       "Couldn't read " + gz + ": gzip-compressed data, not FASTQ text; decompress it first\n"
       "count-kmers: failed; " + out + " not written\n"},
      {"sort cannot start", count_kmers + " -k 11 -q 33 -f " + reads + " -S 1Q -o " + out, 1,
       "count-kmers: failed; " + out + " not written\n"},
  };
  for (const auto& c : cases) {
    ToolResult r = run_shell(c.command);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << c.what << "\n" << r.err;
    EXPECT_FALSE(system(("test -e " + out + " || test -e " + out + ".partial").c_str()) == 0) << c.what;
  }
  // A reader that stops early: the chain ends by SIGPIPE, with no message.
  ToolResult head = run_shell("(" + count_kmers + " -k 11 -q 33 -f " + reads + "; echo \"status $?\" >&2) | head -n 1");
  EXPECT_EQ(head.status, 0);
  EXPECT_EQ(head.out, want.substr(0, want.find('\n') + 1));
  EXPECT_NE(head.err.find("\nstatus 141\n"), std::string::npos) << head.err;
  EXPECT_EQ(head.err.find("count-kmers:"), std::string::npos) << head.err;
  EXPECT_EQ(head.err.find("rror"), std::string::npos) << head.err;
}

}  // namespace
