// trustcheck's inputs and habits: reads as FASTQ or FASTA, plain or gzip,
// named after the options or with -f; failures said before anything is
// loaded; the progress line on a terminal; a stop that leaves no output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool_run.h"

namespace {

const std::string counts_k4 = "ACGT\t12\nGGCA\t10\nAAAA\t3\n";

// The same reads as FASTQ and as FASTA (one sequence over two lines), and
// the lines trustcheck gives for them at -c 10.
const std::string fastq_k4 =
    "@r1 x\nACGTACGTNGGCA\n+\nIIIIIIIIIIIII\n"
    "@r2\nTGCC\n+\nIIII\n"
    "@short\nACG\n+\nIII\n"
    "@crlf\r\nACGT\r\n+\r\nIIII\r\n"
    "@empty\n\n+\n\n";
const std::string fasta_k4 =
    ">r1 x\nACGTAC\nGTNGGCA\n"
    ">r2\nTGCC\n"
    ">short\nACG\n"
    ">crlf\r\nACGT\r\n"
    ">empty\n";
const std::string lines_k4 = "r1 x\t10\t7\nr2\t1\t0\nshort\t0\t0\ncrlf\t1\t0\nempty\t0\t0\n";
const std::string summary_k4 = "5 reads checked, 2 fully trusted (40.0%), 12 windows, 7 not trusted (58.3%)\n";

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Every form of the same reads gives the same lines and the same summary;
// -F and -U copy each record's bytes as they came (decompressed). Before,
// gzip and FASTA were refused and a file named after the options was an
// error.
TEST(TrustcheckInputs, GzipFastaAndPositionalReadsGiveTheSameLines) {
  TempDir dir;
  const std::string counts = dir.file("counts.tsv"), fq = dir.file("r.fq"), fa = dir.file("r.fa");
  write_file(counts, counts_k4);
  write_file(fq, fastq_k4);
  write_file(fa, fasta_k4);
  ASSERT_EQ(run_shell("gzip -c " + quoted(fq) + " > " + quoted(fq + ".gz") + " && gzip -c " + quoted(fa) + " > " +
                      quoted(fa + ".gz"))
                .status,
            0);
  const std::string run = "trustcheck -k 4 -c 10 -t " + quoted(counts) + " ";
  const struct {
    const char* what;
    std::string command, out;
  } cases[] = {
      {"plain FASTQ", run + "-f " + quoted(fq), lines_k4},
      {"gzip FASTQ", run + "-f " + quoted(fq + ".gz"), lines_k4},
      {"gzip FASTQ on standard input", run + "-f - < " + quoted(fq + ".gz"), lines_k4},
      {"FASTA", run + quoted(fa), lines_k4},
      {"gzip FASTA", run + quoted(fa + ".gz"), lines_k4},
      {"positional and -f, in the order given", run + quoted(fa) + " -f " + quoted(fq + ".gz") + " " + quoted(fq),
       lines_k4 + lines_k4 + lines_k4},
  };
  for (const auto& c : cases) {
    const ToolResult r = run_shell(c.command);
    EXPECT_EQ(r.status, 0) << c.what << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.what;
    const size_t n = c.out == lines_k4 ? 1 : 3;
    const std::string summary =
        n == 1 ? summary_k4 : "15 reads checked, 6 fully trusted (40.0%), 36 windows, 21 not trusted (58.3%)\n";
    EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), summary.size())), summary) << c.what << "\n" << r.err;
  }
  // -F and -U: the records' bytes, from the plain file and from its gzip.
  for (const std::string& in : {fq, fq + ".gz", fa, fa + ".gz"}) {
    const bool fasta = in.find(".fa") != std::string::npos;
    const ToolResult r = run_shell(run + quoted(in) + " -F " + quoted(dir.file("f")) + " -U " + quoted(dir.file("u")));
    ASSERT_EQ(r.status, 0) << in << "\n" << r.err;
    EXPECT_EQ(read_file(dir.file("f")), fasta ? ">r2\nTGCC\n>crlf\r\nACGT\r\n" : "@r2\nTGCC\n+\nIIII\n@crlf\r\nACGT\r\n+\r\nIIII\r\n")
        << in;
    EXPECT_EQ(read_file(dir.file("u")), fasta ? ">r1 x\nACGTAC\nGTNGGCA\n>short\nACG\n>empty\n"
                                              : "@r1 x\nACGTACGTNGGCA\n+\nIIIIIIIIIIIII\n@short\nACG\n+\nIII\n@empty\n\n+\n\n")
        << in;
  }
}

// -F and -U hold records of one format: FASTA after FASTQ is refused, and
// neither file is written.
TEST(TrustcheckInputs, CopiesDoNotMixFastqAndFasta) {
  TempDir dir;
  const std::string counts = dir.file("counts.tsv"), fq = dir.file("r.fq"), fa = dir.file("r.fa");
  write_file(counts, counts_k4);
  write_file(fq, fastq_k4);
  write_file(fa, fasta_k4);
  write_file(dir.file("f"), "old\n");
  const ToolResult r = run_tool("trustcheck", {"-k", "4", "-c", "10", "-t", counts, fq, fa, "-F", dir.file("f")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1),
            "trustcheck: -F and -U copy reads as they came: " + fa +
                " is FASTA, the reads before it FASTQ; check them in separate runs\n");
  EXPECT_EQ(read_file(dir.file("f")), "old\n");
  EXPECT_EQ(run_shell("ls -A " + quoted(dir.path())).out, "counts.tsv\nf\nr.fa\nr.fq\n");
}

// The temporaries of -o and -F are made at the start; a count line the
// loader refuses half-way (it ends the process itself) leaves none behind.
TEST(TrustcheckInputs, AFailedLoadLeavesNoTemporary) {
  TempDir dir;
  write_file(dir.file("c.tsv"), "ACGT\t5\nACGTA\t5\n");
  write_file(dir.file("f.fq"), "old\n");
  const ToolResult r = run_tool(
      "trustcheck", {"-k", "4", "-t", dir.file("c.tsv"), "-o", dir.file("s.bits"), "-F", dir.file("f.fq"), "-f", "-"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1), "trustcheck: Kmers are not of expected length 4\n");
  EXPECT_EQ(read_file(dir.file("f.fq")), "old\n");
  EXPECT_EQ(run_shell("ls -A " + quoted(dir.path())).out, "c.tsv\nf.fq\n");
}

// What cannot work is said before the set is made or loaded: the whole of
// standard error is the one line. Before, the set (up to 512 MiB) was made
// and loaded first.
TEST(TrustcheckInputs, FailuresComeBeforeTheLoad) {
  TempDir dir;
  const std::string counts = dir.file("counts.tsv"), bits = dir.file("set.bits"), dump = dir.file("dump.fa");
  write_file(counts, counts_k4);
  write_file(dump, ">12\nACGTA\n");
  ASSERT_EQ(run_tool("trustcheck", {"-k", "4", "-t", counts, "-o", bits}).status, 0);
  const std::string nodir = dir.file("nodir");
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"-o into a missing folder", {"-t", counts, "-o", nodir + "/t.bits"},
       "Cannot write bitmap file " + nodir + "/t.bits: cannot create a temporary file in its folder: No such file or directory"},
      {"-F into a missing folder", {"-t", counts, "-f", "-", "-F", nodir + "/f.fq"},
       "Couldn't write " + nodir + "/f.fq: cannot create a temporary file in its folder: No such file or directory"},
      {"missing reads after a saved set", {"-b", bits, "-f", dir.file("nope.fq")},
       "Couldn't open " + dir.file("nope.fq") + ": No such file or directory"},
      {"missing reads named last", {"-b", bits, "-f", "-", dir.file("nope.fq")},
       "Couldn't open " + dir.file("nope.fq") + ": No such file or directory"},
      {"a dump for another k", {"-m", dump}, dump + " holds kmers of 5 letters, not k = 4"},
      {"compact set file from k = 17", {"-k", "17", "-b", dir.file("none.set")},
       "Couldn't open " + dir.file("none.set") + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-k", "4"};
    if (c.args[0] == "-k") args.clear();
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolResult r = run_tool("trustcheck", args, fastq_k4);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(r.err, "trustcheck: " + c.err + "\n") << c.what;
  }
  EXPECT_EQ(run_shell("ls -A " + quoted(dir.path())).out, "counts.tsv\ndump.fa\nset.bits\n");
}

// A count file for another k on standard input or a FIFO is named with the
// k it holds, as a named file is; the rest of it still loads when it fits.
// Before: "Kmers are not of expected length 21".
TEST(TrustcheckInputs, WrongKFromAPipeNamesIt) {
  TempDir dir;
  const std::string fifo = dir.file("c.fifo");
  ASSERT_EQ(run_shell("mkfifo " + quoted(fifo)).status, 0);
  const ToolResult piped = run_tool("trustcheck", {"-k", "21", "-t", "-"}, counts_k4);
  EXPECT_EQ(piped.status, 1);
  EXPECT_EQ(piped.err.substr(piped.err.rfind('\n', piped.err.size() - 2) + 1),
            "trustcheck: standard input holds kmers of 4 letters, not k = 21\n")
      << piped.err;
  const ToolResult named =
      run_shell("(printf 'ACGTA\\t3\\n' > " + quoted(fifo) + " &) && trustcheck -k 4 -t " + quoted(fifo));
  EXPECT_EQ(named.status, 1);
  EXPECT_EQ(named.err.substr(named.err.rfind('\n', named.err.size() - 2) + 1),
            "trustcheck: " + fifo + " holds kmers of 5 letters, not k = 4\n")
      << named.err;
  const ToolResult fits = run_tool("trustcheck", {"-k", "4", "-c", "10", "-t", "-"}, counts_k4);
  EXPECT_EQ(fits.status, 0) << fits.err;
  EXPECT_NE(fits.err.find("\nTrusted kmers: 3\n"), std::string::npos) << fits.err;
}

// On a terminal, standard error shows the share of the input read and the
// reads per second, rewritten in place and cleared before the summary.
// Elsewhere it shows none (the other tests see the whole of standard error).
TEST(TrustcheckInputs, ProgressLineOnlyOnATerminal) {
  if (run_shell("command -v script").status != 0) GTEST_SKIP() << "no script(1) to make a terminal";
  TempDir dir;
  const std::string counts = dir.file("counts.tsv"), fq = dir.file("r.fq");
  write_file(counts, counts_k4);
  write_file(fq, fastq_k4);
  const ToolResult r = run_shell("script -qec \"trustcheck -k 4 -c 10 -t " + quoted(counts) + " " + quoted(fq) +
                                 " > " + quoted(dir.file("out")) + "\" /dev/null");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read_file(dir.file("out")), lines_k4);
  const std::string shown = "\rtrustcheck: " + fq + " ";
  const size_t at = r.out.find(shown);
  ASSERT_NE(at, std::string::npos) << r.out;
  const size_t cleared = r.out.find("\r\033[K" + summary_k4.substr(0, summary_k4.size() - 1), at);
  EXPECT_NE(cleared, std::string::npos) << r.out;
  const std::string line = r.out.substr(at + shown.size(), cleared - at - shown.size());
  EXPECT_NE(line.find("%, "), std::string::npos) << line;
  EXPECT_NE(line.find(" reads/s"), std::string::npos) << line;
}

// INT and TERM while the reads are checked: one line saying so, the exit
// status of the signal, and -o, -F and -U as they were, with no temporary
// left. Before, -F and -U were left half written and -o was already saved.
TEST(TrustcheckInputs, AStopWritesNothing) {
  const struct {
    const char* sig;
    int status;
  } cases[] = {{"INT", 130}, {"TERM", 143}};
  for (const auto& c : cases) {
    TempDir dir;
    const std::string counts = dir.file("counts.tsv"), fifo = dir.file("reads.fifo");
    write_file(counts, counts_k4);
    for (const char* name : {"set.bits", "f.fq", "u.fq"}) write_file(dir.file(name), "old\n");
    // The reads come from a FIFO whose writer stays, so that the check is
    // under way when the signal comes; trustcheck runs in the foreground,
    // where INT is not ignored.
    const std::string script =
        "cd " + quoted(dir.path()) + " && mkfifo reads.fifo && { (cat <<'EOF'\n" + fastq_k4 +
        "EOF\nsleep 30) > reads.fifo & } && writer=$!\n"
        "(i=0; while ! grep -q 'Checking reads' err 2>/dev/null && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done;"
        " kill -" + c.sig + " $(cat pid)) &\n"
        "sh -c 'echo $$ > pid; exec trustcheck -k 4 -c 10 -t counts.tsv -o set.bits -F f.fq -U u.fq -f reads.fifo'"
        " > out 2> err; echo \"status $?\"\n"
        "kill $writer 2>/dev/null; rm -f pid reads.fifo; wait\n";
    const ToolResult r = run_shell(script);
    EXPECT_EQ(r.out, "status " + std::to_string(c.status) + "\n") << c.sig << "\n" << read_file(dir.file("err"));
    const std::string err = read_file(dir.file("err"));
    // The shell may add its own word ("Terminated") after trustcheck's last line.
    EXPECT_NE(err.find("\nChecking reads...\ntrustcheck: interrupted: nothing written\n"), std::string::npos)
        << c.sig << "\n" << err;
    for (const char* name : {"set.bits", "f.fq", "u.fq"}) EXPECT_EQ(read_file(dir.file(name)), "old\n") << c.sig << " " << name;
    EXPECT_EQ(run_shell("ls -A " + quoted(dir.path())).out, "counts.tsv\nerr\nf.fq\nout\nset.bits\nu.fq\n") << c.sig;
  }
}

}  // namespace
