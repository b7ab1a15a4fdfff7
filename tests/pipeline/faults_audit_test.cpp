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
  EXPECT_EQ(run_shell("ls -d " + fifo + ".partial*").out, "");
}

// Where -o points: standard output by its name or by -, a name with a
// leading dash, a link. The result is the chain's, and no partial file is
// left beside it.
TEST_F(ChainFaults, OutputTargets) {
  const std::string chain = count_kmers + " -k 11 -q 33 -f " + reads;
  const struct {
    const char* what;
    std::string command;  // run in the test's folder; the result is read from "got"
    std::string before;   // what "got" holds ahead of the result
  } cases[] = {
      {"-o /dev/stdout into a file", chain + " -o /dev/stdout > got", ""},
      {"-o /dev/stdout appended to a file", "echo first > got && " + chain + " -o /dev/stdout >> got",
       "first\n"},
      {"-o -", chain + " -o - > got", ""},
      {"-o /dev/fd/3 into a pipe", "{ " + chain + " -o /dev/fd/3 3>&1 >/dev/null; } | cat > got", ""},
      {"a name with a leading dash", chain + " -o -dash.tsv && mv -- -dash.tsv got", ""},
      {"a link to a file yet to be made", "ln -s made.tsv link && " + chain + " -o link && mv made.tsv got", ""},
  };
  for (const auto& c : cases) {
    ToolResult r = run_shell("cd " + dir.path() + " && rm -f -- got link && " + c.command);
    EXPECT_EQ(r.status, 0) << c.what << "\n" << r.err;
    EXPECT_TRUE(read_file(dir.file("got")) == c.before + want) << c.what;
    EXPECT_EQ(run_shell("cd " + dir.path() + " && ls -d -- *partial*").out, "") << c.what;
  }
}

// Failures of the chain or of the output say so in one line and exit 1,
// with no file left under or beside the output's name; a run ended by a
// signal leaves none either.
TEST_F(ChainFaults, FailuresSayWhatWasNotWritten) {
  const std::string chain = count_kmers + " -k 11 -q 33 -f " + reads;
  const std::string missing_dir = dir.file("no-such-folder");
  const struct {
    const char* what;
    std::string command;
    std::string err_has;
  } cases[] = {
      {"no -o, sort cannot start", chain + " -S 1Q > /dev/null",
       "count-kmers: failed; the output to standard output is incomplete\n"},
      {"a link into a missing folder", "ln -sf " + missing_dir + "/x.tsv " + dir.file("dangling") + " && " +
                                           chain + " -o " + dir.file("dangling"),
       "count-kmers: failed; " + dir.file("dangling") + " not written (its link points into a missing folder)\n"},
      {"an output in a missing folder", chain + " -o " + missing_dir + "/x.tsv",
       "count-kmers: failed; " + missing_dir + "/x.tsv not written\n"},
  };
  for (const auto& c : cases) {
    ToolResult r = run_shell(c.command);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << c.what << "\n" << r.err;
  }
  EXPECT_EQ(run_shell("ls -A " + dir.path() + " | grep -v -x -e reads.fq -e dangling").out, "");

  // SIGTERM while readtally waits for its input: the script ends with 143
  // once the chain is done, and the partial file goes with it.
  std::string fifo = dir.file("in.pipe"), out = dir.file("stopped.tsv");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ToolResult stopped = run_shell(count_kmers + " -k 11 -q 33 -f " + fifo + " -o " + out +
                                 " & pid=$!; sleep 1; kill -TERM $pid; cat " + reads + " > " + fifo +
                                 "; wait $pid; echo \"status $?\"");
  EXPECT_EQ(stopped.out, "status 143\n") << stopped.err;
  EXPECT_EQ(run_shell("ls -d " + out + "*").out, "");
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
    EXPECT_EQ(run_shell("ls -d " + out + "*").out, "") << c.what;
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
