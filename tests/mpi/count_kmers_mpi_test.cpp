// count-kmers-mpi against one count-kmers run over the same input: the
// same bytes at any number of ranks, -j and -l, text and binary, plain,
// gzip and BGZF inputs; failures and stops that leave nothing under -o. Ranks run on this machine
// (mpirun --oversubscribe), and on ssh hosts in network namespaces that
// tests/parallel/ssh-hosts makes (root only).
#include "tool_run.h"

#include "bgzf_make.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

const std::string kHosts = QT_SSH_HOSTS;
const std::string kBuild = QT_BUILD_DIR;

bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// The first line of text that holds part.
std::string line_with(const std::string& text, const std::string& part) {
  const size_t at = text.find(part);
  if (at == std::string::npos) return "(no line with \"" + part + "\")";
  const size_t from = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
  return text.substr(from, text.find('\n', at) - from);
}

// Why the program's tests cannot run here, or "".
std::string missing() {
  if (run_shell("command -v mpirun").status != 0) return "mpirun not found (Debian package openmpi-bin)";
  if (run_shell("test -x " + tool_path("count-kmers-mpi")).status != 0)
    return "count-kmers-mpi not built (CMake found no MPI: libopenmpi-dev)";
  return "";
}

// mpirun with N local ranks. Open MPI's own allocations live until exit,
// so a leak check asked for by the caller's environment is off in the ranks.
std::string mpirun(int n) {
  return std::string("mpirun --oversubscribe") + (getuid() == 0 ? " --allow-run-as-root" : "") +
         " -x ASAN_OPTIONS=detect_leaks=0 -n " + std::to_string(n) + " ";
}

// A run stopped by stopped_run in folder d (out.tsv holding "old", the
// messages in err): no rank left running, a failing status, the old output
// kept and nothing else left beside it.
void expect_stopped_with_nothing_written(const ToolResult& r, const TempDir& d) {
  const std::string err = read_file(d.file("err"));
  EXPECT_EQ(r.out.find("still running"), std::string::npos) << err;
  EXPECT_EQ(r.out.find("status 0"), std::string::npos) << err;
  ASSERT_GE(r.out.size(), 2u) << r.err;
  EXPECT_EQ(r.out.substr(r.out.size() - 2), "0\n") << r.out;
  EXPECT_EQ(read_file(d.file("out.tsv")), "old\n");
  EXPECT_EQ(run_shell("ls -A " + d.path()).out, "err\nout.tsv\n");
}

struct Case {
  int ranks;
  std::string args;  // count-kmers' and count-kmers-mpi's alike
};

class CountKmersMpi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!missing().empty()) return;
    dir_ = new TempDir;
    ToolResult r = run_tool("simreads", {"-n", "20000", "-g", "100000", "-s", "11"});
    ASSERT_EQ(r.status, 0) << r.err;
    write_file(file("reads.fq"), r.out);
    r = run_tool("simreads", {"-n", "3000", "-g", "100000", "-s", "12"});
    ASSERT_EQ(r.status, 0) << r.err;
    write_file(file("second.fq"), r.out);
    ASSERT_EQ(run_shell("gzip -k " + file("reads.fq")).status, 0);
    // FASTA, cut at its '>' lines; it begins with a byte-order mark.
    ASSERT_EQ(run_shell("(printf '\\357\\273\\277'; awk 'NR % 4 == 1 { print \">\" substr($0, 2) } NR % 4 == 2' " +
                        file("reads.fq") + ") > " + file("bom.fa"))
                  .status,
              0);
    // BGZF with small members, so that the cuts between ranks fall at every
    // kind of place: inside records, at record starts, and at quality lines
    // that begin with '@' (each record's, here).
    const std::string text = read_file(file("reads.fq"));
    write_file(file("reads.bgz"), bgzf_make::file(text, bgzf_make::every(text.size(), {1000, 1777, 2900, 1234})));
    write_file(file("second.bgz"), bgzf_make::file(read_file(file("second.fq")),
                                                   bgzf_make::every(read_file(file("second.fq")).size(), {3000})));
    std::string at_quality;
    std::vector<size_t> record_starts, quality_starts;
    for (size_t at = 0, line = 0; at < text.size(); ++line) {
      const size_t end = text.find('\n', at) + 1;
      if (line % 4 == 0 && line % 28 == 0) record_starts.push_back(at);
      if (line % 4 == 3 && line % 20 == 3) quality_starts.push_back(at);
      at_quality += text.substr(at, end - at);
      if (line % 4 == 3) at_quality[at] = '@';
      at = end;
    }
    record_starts.erase(record_starts.begin());
    write_file(file("records.bgz"), bgzf_make::file(text, record_starts));
    write_file(file("quality.fq"), at_quality);
    write_file(file("quality.bgz"), bgzf_make::file(at_quality, quality_starts));
    const std::string fasta = read_file(file("bom.fa"));
    write_file(file("bom.bgz"), bgzf_make::file(fasta, bgzf_make::every(fasta.size(), {1500, 2500})));
    // Gzip of several members that are not BGZF: read whole.
    ASSERT_EQ(run_shell("cd " + dir_->path() + " && split -n 3 reads.fq part. && for p in part.*; do gzip -c $p; done "
                        "> multi.gz && rm part.*")
                  .status,
              0);
    // Many copies, for runs that are stopped on their way.
    ASSERT_EQ(run_shell("for i in $(seq 40); do cat " + file("reads.fq") + "; done > " + file("big.fq")).status, 0);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    const std::string why = missing();
    if (!why.empty()) GTEST_SKIP() << why;
  }
  static std::string file(const std::string& name) { return dir_->file(name); }

  // The output of count-kmers with ARGS and OUT ("-o F" or "-b F"), read back.
  static std::string want(const std::string& args, bool binary) {
    const std::string f = file(binary ? "want.bin" : "want.tsv");
    ToolResult r = run_shell("count-kmers -j 2 " + args + (binary ? " -b " : " -o ") + f);
    EXPECT_EQ(r.status, 0) << r.err;
    return read_file(f);
  }

  // Runs count-kmers-mpi on c's ranks and arguments: its output must be
  // count-kmers' bytes, and its report count-kmers' line, printed once for all
  // ranks. Returns what it printed.
  static std::string same_as_count_kmers(const Case& c, bool binary) {
    SCOPED_TRACE(std::to_string(c.ranks) + " ranks: " + c.args + (binary ? " -b" : ""));
    const std::string expected = want(c.args, binary);
    const std::string out = file("got");
    ToolResult got = run_shell(mpirun(c.ranks) + "count-kmers-mpi " + c.args + (binary ? " -b " : " -o ") + out);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_TRUE(read_file(out) == expected) << "output differs from count-kmers'";
    const std::string line =
        line_with(run_shell("count-kmers -j 1 " + c.args + " -o /dev/null").err, " sequences processed, ");
    EXPECT_TRUE(has_line(got.err, line)) << line << "\n" << got.err;
    return got.err;
  }

  static TempDir* dir_;
};
TempDir* CountKmersMpi::dir_ = nullptr;

// Plain inputs are cut into byte ranges at record starts, gzip goes
// whole; a small -l spills the tables and keeps the exchange's messages in
// flight few and small.
TEST_F(CountKmersMpi, SameBytesAsCountKmersAtAnyRanksWorkersAndLimit) {
  const std::string r = file("reads.fq"), gz = file("reads.fq.gz"), two = file("second.fq");
  const Case cases[] = {
      {1, r},
      {2, "-j 1 " + r},
      {3, "-j 3 -l 0.004 " + r},
      {4, "-j 2 -k 31 " + r + " " + two},
      {4, "-j 1 -l 0.004 -k 31 " + r},
      {3, "-j 2 " + gz + " " + two},
      {2, "-k 5 -m 40 " + two + " " + r},
      {4, "--min-weight 2 " + r},
      {3, "-j 1 " + file("bom.fa")},
  };
  int spilling = 0;  // runs that spilled
  for (const Case& c : cases) {
    for (bool binary : {false, true}) {
      const std::string err = same_as_count_kmers(c, binary);
      // The spills' disk is what the coded runs took, not a fixed size an entry.
      unsigned long long entries = 0, bytes = 0;
      const size_t at = err.find(" k-mers written (");
      if (at != std::string::npos &&
          sscanf(err.c_str() + at, " k-mers written (%llu entries, %llu bytes", &entries, &bytes) == 2) {
        EXPECT_GE(bytes, 2 * entries);
        EXPECT_LT(bytes, 12 * entries);
        ++spilling;
      }
    }
  }
  EXPECT_GT(spilling, 0) << "no run spilled";
  // Ranks of different -l and -j (hosts of different memory and cores) send
  // messages of one size and cut the codes into the same tables.
  ToolResult mixed = run_shell(mpirun(1) + "count-kmers-mpi -j 1 -l 1 -o " + file("got") + " " + r +
                               " : -x ASAN_OPTIONS=detect_leaks=0 -n 2 " +
                               "count-kmers-mpi -j 3 -l 0.01 -o " + file("got") + " " + r);
  EXPECT_EQ(mixed.status, 0) << mixed.err;
  EXPECT_TRUE(read_file(file("got")) == want("-j 1 " + r, false));
  // Standard output gets the same bytes.
  ToolResult stdout_run = run_shell(mpirun(3) + "count-kmers-mpi -j 1 " + r);
  EXPECT_EQ(stdout_run.status, 0) << stdout_run.err;
  EXPECT_TRUE(stdout_run.out == want(r, false));
}

// BGZF inputs are cut at member starts, the records split between ranks as
// in plain inputs; other gzip, of one member or several, is read whole.
TEST_F(CountKmersMpi, BgzfInputsCutAtMembersGiveTheSameBytes) {
  const std::string bgz = file("reads.bgz"), rec = file("records.bgz"), qual = file("quality.bgz");
  const Case cases[] = {
      {1, bgz},
      {2, "-j 1 " + bgz},
      {3, "-j 3 -l 0.004 " + bgz},
      {4, "-j 2 -k 31 " + rec},
      {4, "-j 1 -l 0.004 " + qual},
      {3, "-j 2 " + qual},
      {2, "-j 2 " + file("bom.bgz")},
      {3, "-j 2 " + bgz + " " + file("reads.fq.gz")},
      {4, "-j 1 " + bgz + " " + file("second.bgz") + " " + file("second.fq")},
      {3, "-j 2 " + file("multi.gz")},
      {2, "-j 2 " + file("multi.gz") + " " + rec},
  };
  for (const Case& c : cases)
    for (bool binary : {false, true}) same_as_count_kmers(c, binary);
}

// A BGZF member that fails its check fails the run at any number of ranks,
// with the member named by its place in the whole file.
TEST_F(CountKmersMpi, CorruptBgzfMemberFailsWithOneLine) {
  const std::string text = read_file(file("reads.fq"));
  std::vector<uint64_t> starts;
  std::string bytes = bgzf_make::file(text, bgzf_make::every(text.size(), {1000, 1777, 2900, 1234}), &starts);
  const size_t bad = starts.size() / 2 + 3;  // a member past the middle, counted from 0
  bytes[starts[bad + 1] - 8] ^= 0x55;        // its CRC
  const std::string in = file("bad.bgz"), out = file("kept.tsv");
  write_file(in, bytes);
  const std::string line = "count-kmers: " + in + ": corrupt gzip data: CRC or length check failed in member " +
                           std::to_string(bad + 1) + ", which starts at compressed byte " + std::to_string(starts[bad]);
  for (int ranks = 1; ranks <= 4; ++ranks) {
    SCOPED_TRACE(ranks);
    write_file(out, "old\n");
    ToolResult r = run_shell(mpirun(ranks) + "count-kmers-mpi -j 2 -o " + out + " " + in);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(has_line(r.err, line)) << r.err;
    EXPECT_EQ(r.err.find("corrupt gzip data", r.err.find("corrupt gzip data") + 1), std::string::npos)
        << "said more than once: " << r.err;
    EXPECT_EQ(read_file(out), "old\n");
  }
  EXPECT_EQ(run_shell("ls -A " + dir_->path() + " | grep -c '^\\.'").out, "0\n") << "a temporary left behind";
  ASSERT_EQ(run_shell("rm " + in + " " + out).status, 0);
}

TEST_F(CountKmersMpi, RefusesWithOneLineAndWritesNothing) {
  const std::string out = file("kept.tsv");
  ASSERT_EQ(run_shell("mkfifo " + file("fifo")).status, 0);
  const struct {
    std::string args, line;
  } cases[] = {
      {"-l 0.0001 " + file("reads.fq"),
       "count-kmers-mpi: the memory limit of 107374 bytes (-l) cannot hold the messages of the exchange among 4 "
       "ranks, which take 196608 bytes, an eighth of the limit at most; give a larger -l"},
      {"- < " + file("reads.fq"),
       "count-kmers-mpi: standard input cannot be shared by the ranks: give the inputs as files every rank can open"},
      {"--part 1/2 " + file("reads.fq"), "count-kmers-mpi: --part is count-kmers' own: here the ranks are the parts"},
      {file("fifo"), ""},  // a named pipe
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    write_file(out, "old\n");
    ToolResult r = run_shell("bash -c '" + mpirun(4) + "count-kmers-mpi -o " + out + " " + c.args + "'");
    EXPECT_EQ(r.status, 1) << r.err;
    if (!c.line.empty()) {
      EXPECT_TRUE(has_line(r.err, c.line)) << r.err;
      EXPECT_EQ(r.err.find("count-kmers-mpi: ", r.err.find("count-kmers-mpi: ") + 1), std::string::npos)
          << "said more than once: " << r.err;
    } else {
      EXPECT_NE(r.err.find("is not a regular file: the ranks read their shares of the inputs from files"),
                std::string::npos)
          << r.err;
    }
    EXPECT_EQ(read_file(out), "old\n");
  }
  EXPECT_EQ(run_shell("ls -A " + dir_->path() + " | grep -c '^\\.'").out, "0\n") << "a temporary left behind";
  ASSERT_EQ(run_shell("rm " + file("fifo")).status, 0);
}

// The shell lines that start RUN in the background on the large input, with
// -o OUT, wait until NEED processes of it run (PS counts them), do ACTION,
// and print the run's status, or "still running" when it has not ended 5
// seconds later, and then how many of its processes are left.
std::string stopped_run(const std::string& run, const std::string& ps, int need, const std::string& action) {
  return "set -u\n" + run + " &\npid=$!\n"
         "for i in $(seq 1 200); do [ \"$( " + ps + ")\" -ge " + std::to_string(need) + " ] && break; sleep 0.05; done\n"
         "sleep 0.3\n" + action + "\n"
         "if timeout 5 sh -c \"while kill -0 $pid 2>/dev/null; do sleep 0.05; done\"; then wait $pid; echo \"status $?\"\n"
         "else echo still running; kill -KILL $pid; fi\n"
         "for i in $(seq 1 50); do [ \"$( " + ps + ")\" -eq 0 ] && break; sleep 0.1; done\n" + ps + "\n";
}

// TERM or INT to mpirun, or a rank killed, ends every rank within a few
// seconds; the old file under -o keeps its bytes and no temporary is left.
TEST_F(CountKmersMpi, StopsAndLostRanksLeaveNothing) {
  for (const std::string& action : {std::string("kill -TERM $pid"), std::string("kill -INT $pid"),
                                    std::string("kill -KILL $(grep -z -l -x OMPI_COMM_WORLD_RANK=2 $(for p in $(pgrep -f -- '-T " +
                                                dir_->path() + "/t'); do echo /proc/$p/environ; done) "
                                                "2>/dev/null | tr -d -c 0-9)")}) {
    SCOPED_TRACE(action);
    TempDir d;
    const std::string tmp = dir_->path() + "/t";
    ASSERT_EQ(run_shell("mkdir -p " + tmp).status, 0);
    write_file(d.file("out.tsv"), "old\n");
    // This run's programs, told by their -T folder (the shell that runs
    // these lines names it too).
    const std::string ps = "ps -eo comm=,args= | grep -F -- '-T " + tmp + "' | grep -c -e ^count-kmers -e ^mpirun";
    ToolResult r = run_shell(stopped_run(mpirun(3) + "count-kmers-mpi -j 1 -l 0.01 -T " + tmp + " -o " +
                                             d.file("out.tsv") + " " + file("big.fq") + " 2> " + d.file("err"),
                                         ps, 4, action));
    expect_stopped_with_nothing_written(r, d);
    EXPECT_EQ(run_shell("ls -A " + tmp).out, "");
    ASSERT_EQ(run_shell("rmdir " + tmp).status, 0);
  }
}

// Hosts of their own for a test, removed at its end (and by the harness's
// watchdog if this process dies first).
class HostSet {
 public:
  explicit HostSet(int n) : n_(n) {
    ToolResult r = run_shell(kHosts + " up " + dir_.path() + " " + std::to_string(n) + " " + kBuild + " " +
                             std::to_string(getpid()));
    status_ = r.status;
    message_ = r.err;
  }
  ~HostSet() {
    if (status_ == 0) run_shell(kHosts + " down " + dir_.path());
  }
  int status() const { return status_; }
  const std::string& message() const { return message_; }
  // mpirun in the client namespace, one rank on each of the first n hosts,
  // each running the count-kmers-mpi of its own install.
  std::string mpirun(int n) const {
    std::string hosts;
    for (int i = 1; i <= n; ++i) hosts += (i > 1 ? ",h" : "h") + std::to_string(i);
    return kHosts + " exec " + dir_.path() + " mpirun --allow-run-as-root --mca plm_rsh_agent 'ssh -F " +
           dir_.path() + "/ssh_config' --host " + hosts + " -n " + std::to_string(n) + " ";
  }
  std::string kill(int host) const { return kHosts + " kill " + dir_.path() + " " + std::to_string(host); }
  std::string ps(int host) const { return kHosts + " ps " + dir_.path() + " " + std::to_string(host); }
  int hosts() const { return n_; }

 private:
  TempDir dir_;
  int n_;
  int status_;
  std::string message_;
};

TEST_F(CountKmersMpi, HostsOverSshGiveTheSameBytes) {
  HostSet hosts(4);
  if (hosts.status() == 2) GTEST_SKIP() << hosts.message();
  ASSERT_EQ(hosts.status(), 0) << hosts.message();
  const std::string r = file("reads.fq"), gz = file("reads.fq.gz"), two = file("second.fq");
  const Case cases[] = {
      {1, "-j 2 " + r},
      {2, "-j 2 -k 31 " + r},
      {3, "-j 1 -l 0.004 " + r + " " + two},
      {4, "-j 2 " + gz + " " + two},
      {3, "-j 2 " + file("reads.bgz")},
  };
  for (const Case& c : cases) {
    for (bool binary : {false, true}) {
      SCOPED_TRACE(std::to_string(c.ranks) + " hosts: " + c.args + (binary ? " -b" : ""));
      const std::string expected = want(c.args, binary);
      ToolResult got = run_shell(hosts.mpirun(c.ranks) + "count-kmers-mpi " + c.args + (binary ? " -b " : " -o ") +
                                 file("got"));
      ASSERT_EQ(got.status, 0) << got.err;
      EXPECT_TRUE(read_file(file("got")) == expected) << "output differs from count-kmers'";
    }
  }
}

// A host lost mid-run (its sshd and all it started killed) fails the job;
// TERM to mpirun stops the ranks on every host.
TEST_F(CountKmersMpi, LostHostOrTermOverSshLeaveNothing) {
  HostSet hosts(3);
  if (hosts.status() == 2) GTEST_SKIP() << hosts.message();
  ASSERT_EQ(hosts.status(), 0) << hosts.message();
  const std::string ps = "(" + hosts.ps(1) + "; " + hosts.ps(2) + "; " + hosts.ps(3) + ") | grep -c '^count-kmers' || true";
  for (const std::string& action : {std::string("kill -TERM $pid"), hosts.kill(3)}) {
    SCOPED_TRACE(action);
    TempDir d;
    write_file(d.file("out.tsv"), "old\n");
    ToolResult r = run_shell(stopped_run(hosts.mpirun(3) + "count-kmers-mpi -j 1 -l 0.01 -o " + d.file("out.tsv") +
                                             " " + file("big.fq") + " 2> " + d.file("err"),
                                         ps, 3, action));
    expect_stopped_with_nothing_written(r, d);
  }
}

}  // namespace
