// scripts/parallel-count against one count-kmers run over the same input:
// the parts it spreads over hosts, written in order, must be the same bytes.
// Parts on this machine (-S :) take the whole road but ssh; the ParallelHosts
// tests run them on ssh hosts that tests/parallel/ssh-hosts makes in network
// namespaces (root only; skipped elsewhere).
#include "tool_run.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace {

const std::string kScript = QT_PARALLEL_COUNT;
const std::string kHosts = QT_SSH_HOSTS;
const std::string kBuild = QT_BUILD_DIR;

int count_lines_with(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

std::string last_line(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text.substr(text.rfind('\n') + 1);  // npos + 1 is 0
}

// Reads shared by every test: a simulated set on offset 33, its gzip form,
// a second file, and one on offset 64 whose first 1000 records give no
// letter below '@' only after record 1000 would.
class ParallelCount : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    reads_ = dir_->file("reads.fq");
    ToolResult r = run_tool("simreads", {"-n", "20000", "-g", "100000", "-s", "11"});
    ASSERT_EQ(r.status, 0) << r.err;
    write_file(reads_, r.out);
    r = run_tool("simreads", {"-n", "3000", "-g", "100000", "-s", "12"});
    ASSERT_EQ(r.status, 0) << r.err;
    write_file(dir_->file("second.fq"), r.out);
    ASSERT_EQ(run_shell("gzip -c " + reads_ + " > " + reads_ + ".gz").status, 0);
    // Offset 64: the quality letters moved up by 31, so none is below '@'.
    ASSERT_EQ(run_shell("perl -pe 'if ($. % 4 == 0) { chomp; s/(.)/chr(ord($1) + 31)/ge; $_ .= \"\\n\" }' " +
                        dir_->file("second.fq") + " > " + dir_->file("q64.fq"))
                  .status,
              0);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // count-kmers itself, one worker.
  static ToolResult whole(const std::string& args) {
    ToolResult r = run_shell("count-kmers -j 1 " + args);
    EXPECT_EQ(r.status, 0) << args << "\n" << r.err;
    return r;
  }

  // parallel-count with a temporary folder of its own (its name holds a
  // space), which must be empty again afterwards, whatever the outcome.
  // PREFIX goes before the command (a PATH, or ssh-hosts exec).
  static ToolResult pc(const std::string& args, const std::string& prefix = "") {
    TempDir tmp;
    std::string tmpdir = "'" + tmp.path() + "/tmp dir'";
    EXPECT_EQ(run_shell("mkdir " + tmpdir).status, 0);
    ToolResult r = run_shell("TMPDIR=" + tmpdir + " " + prefix + " " + kScript + " " + args);
    EXPECT_EQ(run_shell("ls -A " + tmpdir).out, "") << "temporary files left behind";
    return r;
  }

  static std::string file(const std::string& name) { return dir_->file(name); }

  static TempDir* dir_;
  static std::string reads_;
};
TempDir* ParallelCount::dir_ = nullptr;
std::string ParallelCount::reads_;

struct JoinCase {
  std::string args;  // parallel-count's, input redirection included
  std::string same;  // the count-kmers arguments that must give the same bytes
};

// Checks a run against count-kmers: the same bytes, the offset guessed once
// for each input as count-kmers guesses it, and one total line at the end.
void expect_joined(const ToolResult& got, const ToolResult& want, bool hosts) {
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_TRUE(got.out == want.out) << "output differs from count-kmers (" << got.out.size() << " bytes against "
                                   << want.out.size() << ")";
  const std::string guess = "Guessing quality values are on ascii";
  EXPECT_EQ(count_lines_with(got.err, guess), count_lines_with(want.err, guess)) << got.err;
  EXPECT_EQ(count_lines_with(got.err, " k-mers written"), 1) << got.err;
  if (hosts) {
    EXPECT_NE(last_line(got.err).find(" k-mers written by "), std::string::npos) << got.err;
  }
}

TEST_F(ParallelCount, PartsJoinToOneCountKmersRun) {
  const std::string r = reads_, gz = reads_ + ".gz", two = file("second.fq"), q64 = file("q64.fq");
  const JoinCase cases[] = {
      {r, r},  // no hosts: count-kmers itself
      {"-S 2/: " + r, r},
      {"-S :,: < " + r, r},
      {"-S 3/: < " + gz, r},
      {"--shared -S 2/: -f " + gz, r},
      {"-S : -S 2/: -j 2 -f " + gz + " -f " + two, r + " " + two},
      {"-S 2/: " + r + " - < " + two, r + " " + two},
      {"-S 2/: -l 0.002 " + r, r},  // parts spill their tables
      {"-S 3/: -k 1 " + r, "-k 1 " + r},
      {"-S 2/: -k 31 -m 40 " + r, "-k 31 -m 40 " + r},
      {"-S 2/: < " + q64, q64},  // offset 64, settled on standard input's head
      {"-S 2/: -q 33 < " + r, "-q 33 " + r},
  };
  for (const JoinCase& c : cases) {
    SCOPED_TRACE(c.args);
    expect_joined(pc(c.args), whole(c.same), c.args.find("-S") != std::string::npos);
  }
  EXPECT_TRUE(has_line(pc("-S 2/: < " + q64).err, "Guessing quality values are on ascii 64 scale"));
}

// An input whose last line has no newline ends its last record all the same
// when another input follows, in the one stream the hosts read as in
// count-kmers' own reading of each input: gzip or plain, named or standard
// input, before gzip or plain.
TEST_F(ParallelCount, LastRecordWithoutNewlineBeforeAnotherInputCounts) {
  TempDir d;
  const std::string open = fastq_record("a1", "ACGTACGATT", "II5III5III") + "@a2\nGGCATTAC\n+\nI5IIII5I";
  const std::string next = fastq_record("b1", "TTGCAGGAC", "5IIIIIII5");
  write_file(d.file("a.fq"), open);
  write_file(d.file("b.fq"), next);
  ASSERT_EQ(run_shell("cd " + d.path() + " && gzip -k a.fq b.fq").status, 0);
  const std::string a = d.file("a.fq"), b = d.file("b.fq");
  const JoinCase cases[] = {
      {a + ".gz " + b + ".gz", a + ".gz " + b + ".gz"},
      {a + ".gz " + b, a + ".gz " + b},
      {a + " " + b + ".gz", a + " " + b + ".gz"},
      {a + " " + b, a + " " + b},
      {a + ".gz " + a + ".gz " + b, a + ".gz " + a + ".gz " + b},
      {a + ".gz - < " + b, a + ".gz " + b},
      {"- " + b + ".gz < " + a, a + " " + b + ".gz"},
      {"- " + b + " < " + a + ".gz", a + ".gz " + b},
  };
  for (const JoinCase& c : cases) {
    SCOPED_TRACE(c.args);
    ToolResult want = whole("-k 5 " + c.same);
    ToolResult got = pc("-S 2/: -k 5 " + c.args);
    expect_joined(got, want, true);
    EXPECT_NE(got.out, "");
    // Every record read, as count-kmers reads them.
    const size_t at = want.err.find(" sequences processed");
    ASSERT_NE(at, std::string::npos) << want.err;
    const size_t from = want.err.rfind('\n', at) + 1;
    const std::string line = want.err.substr(from, want.err.find('\n', at) - from);
    EXPECT_TRUE(has_line(got.err, line)) << line << "\n" << got.err;
  }
}

TEST_F(ParallelCount, RejectsBadUsageWithOneLineAndNoOutput) {
  struct Case {
    std::string args;
    std::string message;  // a whole line of the error stream
    bool usage;           // the usage text follows
  } cases[] = {
      {"-S : " + file("missing.fq"), "parallel-count: cannot open " + file("missing.fq") + ": no such file", false},
      {"-S : " + dir_->path(),
       "parallel-count: cannot open " + dir_->path() + ": it is a folder, not a FASTQ file", false},
      {"-S : -k 40 " + reads_, "parallel-count: count-kmers rejects -k 40: count-kmers: bad k-mer length \"40\" (1 to 31)",
       false},
      {"-S : -j 0", "parallel-count: bad value for -j: \"0\" (a number of workers, 1 or more)", true},
      {"-S : -q 40", "parallel-count: bad value for -q: \"40\" (33, 64 or -1 to guess)", true},
      {"-S : -x", "parallel-count: unknown option \"-x\"", true},
      {"-S : -k", "parallel-count: option -k needs a value", true},
      {"-S ''", "parallel-count: empty value for -S", true},
      {"-S 0/h1", "parallel-count: bad host \"0/h1\" (N/login, N 1 or more)", true},
      {"-S : - -", "parallel-count: standard input (-) can be read only once", false},
      {"-S : --shared -", "parallel-count: standard input is not on the hosts' shared file system; drop --shared to send it",
       false},
      {"-S : -f " + reads_ + " > /dev/full", "parallel-count: cannot write the result to standard output", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    ToolResult r = pc(c.args + " < /dev/null");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(has_line(r.err, c.message)) << r.err;
    EXPECT_EQ(r.err.find("usage: parallel-count") != std::string::npos, c.usage) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// A part that fails stops the run: its messages and its host are told, and
// nothing is written, neither under -o's name (which keeps its old bytes and
// permissions) nor to standard output.
TEST_F(ParallelCount, FailedPartWritesNothing) {
  TempDir fake;
  write_file(fake.file("count-kmers"),
             "#!/bin/sh\ncase \" $* \" in *\" --part 2/3 \"*) cat >/dev/null; "
             "echo 'count-kmers: simulated failure' >&2; exit 1 ;; esac\nexec " +
                 tool_path("count-kmers") + " \"$@\"\n");
  ASSERT_EQ(run_shell("chmod +x " + fake.file("count-kmers")).status, 0);
  const std::string out = fake.file("old.tsv");
  for (const std::string& to : {std::string(""), "-o " + out}) {
    SCOPED_TRACE(to);
    write_file(out, "old\n");
    ASSERT_EQ(run_shell("chmod 640 " + out).status, 0);
    for (const std::string& mode : {"< " + reads_, "--shared " + reads_}) {
      ToolResult r = pc("-S 3/: " + to + " " + mode, "PATH=" + fake.path() + ":$PATH");
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(has_line(r.err, "count-kmers: simulated failure")) << r.err;
      EXPECT_TRUE(has_line(r.err, "parallel-count: part 2/3 on : failed (exit status 1)")) << r.err;
      EXPECT_EQ(last_line(r.err), "parallel-count: counting failed; nothing written");
      EXPECT_EQ(read_file(out), "old\n");
      EXPECT_EQ(run_shell("stat -c %a " + out).out, "640\n");
      EXPECT_EQ(run_shell("ls -A " + fake.path()).out, "count-kmers\nold.tsv\n") << "a file beside the output";
    }
  }
  // Parts that fail alike say so once; their word on their own output,
  // which goes nowhere, is left out.
  std::string gz = read_file(reads_ + ".gz");
  write_file(fake.file("cut.gz"), gz.substr(0, gz.size() / 2));
  ToolResult cut = pc("-S 3/: -q 33 -o " + out + " " + fake.file("cut.gz"));
  EXPECT_EQ(cut.status, 1);
  EXPECT_EQ(count_lines_with(cut.err, "truncated gzip data"), 1) << cut.err;
  EXPECT_EQ(cut.err.find("count-kmers: failed;"), std::string::npos) << cut.err;
  EXPECT_EQ(last_line(cut.err), "parallel-count: counting failed; nothing written");
  EXPECT_EQ(read_file(out), "old\n");
  ASSERT_EQ(run_shell("rm " + fake.file("cut.gz")).status, 0);

  // A result written whole keeps the permissions of the file it replaces.
  ToolResult r = pc("-S 2/: -o " + out + " " + reads_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(out) == whole(reads_).out);
  EXPECT_EQ(run_shell("stat -c %a " + out).out, "640\n");
}

// A reader that goes away ends the run quietly, with SIGPIPE's status, as
// count-kmers does.
TEST_F(ParallelCount, ReaderThatGoesAwayEndsQuietly) {
  for (const std::string& hosts : {std::string(""), std::string("-S 2/:")}) {
    SCOPED_TRACE(hosts);
    ToolResult r = run_shell("bash -c '" + kScript + " " + hosts + " " + reads_ +
                             " | head -c 100 >/dev/null; echo ${PIPESTATUS[0]}'");
    EXPECT_EQ(r.out, "141\n");
    EXPECT_EQ(r.err.find("parallel-count:"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("k-mers written"), std::string::npos) << r.err;
  }
}

TEST_F(ParallelCount, HelpAndVersion) {
  for (const char* h : {"-h", "--help"}) {
    ToolResult r = run_shell(kScript + " " + h);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: parallel-count [options] [fastq ...] > counts.tsv\n", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
  }
  ToolResult v = run_shell(kScript + " --version");
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "parallel-count " + run_tool("count-kmers", {"--version"}).out.substr(12));
}

// The shell lines that start parallel-count on input that never ends (a
// FIFO held open), wait until PARTS count-kmers runs read it, and then do
// ACTION; STATUS gets the run's exit status, or "still running" if it has
// not ended 5 seconds later. HOST_PS lists the programs of the hosts.
std::string stopped_run(const std::string& dir, const std::string& run, int parts, const std::string& action,
                        const std::string& host_ps) {
  return "set -u\nmkfifo " + dir + "/in.pipe\n"
         "(cat " + dir + "/head.fq; exec sleep 60) > " + dir + "/in.pipe 2>/dev/null &\nw=$!\n"
         "env --default-signal=INT " + run + " < " + dir + "/in.pipe > " + dir + "/out 2> " + dir + "/err &\n"
         "pid=$!\n"
         "for i in $(seq 1 100); do [ \"$( (" + host_ps + ") | grep -c '^count-kmers')\" -ge " +
         std::to_string(parts) + " ] && break; sleep 0.1; done\n" +
         action + "\n"
         "if timeout 5 sh -c \"while kill -0 $pid 2>/dev/null; do sleep 0.05; done\"; then wait $pid; echo \"status $?\"\n"
         "else echo still running; kill -KILL $pid; fi\n"
         "kill $w\n"
         // The parts, here or on the hosts, end too.
         "for i in $(seq 1 50); do (" + host_ps + ") | grep -q '^count-kmers' || break; sleep 0.1; done\n"
         "(" + host_ps + ") | grep -c '^count-kmers'\n";
}

// TERM or INT ends every part and the run within about a second (the bound
// here is looser), with the signal's status and nothing left behind.
TEST_F(ParallelCount, SignalsStopEveryPart) {
  for (const char* sig : {"TERM", "INT"}) {
    SCOPED_TRACE(sig);
    TempDir d;
    ASSERT_EQ(run_shell("head -n 8000 " + reads_ + " > " + d.file("head.fq")).status, 0);
    std::string tmp = d.file("tmp");
    ASSERT_EQ(run_shell("mkdir " + tmp).status, 0);
    // Parts of this run are told apart from other tests' by their -T folder.
    std::string ps = "ps -eo comm=,args= | grep -F -- '-T " + tmp + "' | grep -v grep | cut -d' ' -f1";
    ToolResult r = run_shell(stopped_run(d.path(), "env TMPDIR=" + tmp + " " + kScript + " -S 2/: -j 1 -T " + tmp, 2,
                                         std::string("kill -") + sig + " $pid", ps));
    EXPECT_EQ(r.out, std::string("status ") + (sig[0] == 'T' ? "143" : "130") + "\n0\n") << read_file(d.file("err"));
    EXPECT_EQ(read_file(d.file("out")), "");
    EXPECT_EQ(run_shell("ls -A " + tmp).out, "");
  }
}

// Hosts of their own for a test: made in SetUp, removed in TearDown (and by
// the harness's watchdog if this process dies first).
class HostSet {
 public:
  explicit HostSet(int n) {
    ToolResult r = run_shell(kHosts + " up " + dir_.path() + " " + std::to_string(n) + " " + kBuild + " " +
                             std::to_string(getpid()));
    status_ = r.status;
    message_ = r.err;
  }
  ~HostSet() {
    if (status_ == 0) run_shell(kHosts + " down " + dir_.path());
  }
  // 0 when the hosts are up; 2 when this machine cannot make them.
  int status() const { return status_; }
  const std::string& message() const { return message_; }
  std::string exec() const { return kHosts + " exec " + dir_.path(); }
  std::string ps(int host) const { return kHosts + " ps " + dir_.path() + " " + std::to_string(host); }
  std::string kill(int host) const { return kHosts + " kill " + dir_.path() + " " + std::to_string(host); }

 private:
  TempDir dir_;
  int status_;
  std::string message_;
};

#define REQUIRE_HOSTS(hosts)                                                  \
  do {                                                                        \
    if ((hosts).status() == 2) GTEST_SKIP() << (hosts).message();            \
    ASSERT_EQ((hosts).status(), 0) << (hosts).message();                     \
  } while (0)

class ParallelHosts : public ParallelCount {};

TEST_F(ParallelHosts, PartsFromHostsJoinToOneRun) {
  HostSet hosts(3);
  REQUIRE_HOSTS(hosts);
  const std::string r = reads_, gz = reads_ + ".gz", two = file("second.fq");
  const JoinCase cases[] = {
      {"-S h1,h2,h3 " + r, r},
      {"-S h1 -S 2/h2 --shared -f " + gz, r},
      {"-S h1,h3,: < " + gz, r},
      {"--sshlogin h2 --sshlogin=h3 -j 2 -f " + r + " -f " + two, r + " " + two},
  };
  for (const JoinCase& c : cases) {
    SCOPED_TRACE(c.args);
    expect_joined(pc(c.args, hosts.exec()), whole(c.same), true);
  }
  // Each host ran its part with its own install.
  ToolResult where = run_shell(hosts.exec() + " parallel --will-cite -k -S h1,h2,h3 'echo {} $(command -v count-kmers)' ::: 1 2 3");
  EXPECT_NE(where.out.find("/h1/prefix/bin/count-kmers\n"), std::string::npos) << where.out << where.err;
}

// A host lost mid-run fails the whole run, leaving the old result under
// -o's name; TERM stops the parts on every host.
TEST_F(ParallelHosts, LostHostOrSignalStopsEveryHost) {
  HostSet hosts(2);
  REQUIRE_HOSTS(hosts);
  const std::string both = "(" + hosts.ps(1) + "; " + hosts.ps(2) + ")";
  struct Case {
    std::string action;
    std::string status;
  } cases[] = {
      {"kill -TERM $pid", "status 143"},
      {hosts.kill(2), "status 1"},  // host 2's sshd and its sessions die: the last case
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    TempDir d;
    ASSERT_EQ(run_shell("head -n 8000 " + reads_ + " > " + d.file("head.fq")).status, 0);
    write_file(d.file("result.tsv"), "old\n");
    ToolResult r = run_shell(stopped_run(d.path(),
                                         hosts.exec() + " " + kScript + " -S h1,h2 -j 1 -o " + d.file("result.tsv"), 2,
                                         c.action, both));
    EXPECT_EQ(r.out, c.status + "\n0\n") << read_file(d.file("err"));
    EXPECT_EQ(read_file(d.file("result.tsv")), "old\n");
    EXPECT_EQ(run_shell("ls -A " + d.path() + " | grep -v -x -e in.pipe -e head.fq -e out -e err -e result.tsv").out, "");
    if (c.status == "status 1") {
      std::string err = read_file(d.file("err"));
      // Either part may have run on h2.
      EXPECT_TRUE(has_line(err, "parallel-count: part 1/2 on h2 failed (exit status 255)") ||
                  has_line(err, "parallel-count: part 2/2 on h2 failed (exit status 255)"))
          << err;
      EXPECT_EQ(err.find("Killed"), std::string::npos) << err;
      EXPECT_EQ(last_line(err), "parallel-count: counting failed; nothing written");
    }
  }
}

}  // namespace
