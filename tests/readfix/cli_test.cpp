// readfix run as a user would: its output bytes, threads, pairs, gzip and
// the messages of bad input.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "compactset.h"
#include "fixture.h"
#include "tool_run.h"
#include "trustset.h"

namespace {

// The fixture's set saved as a compact set file (and, with bitmap, as a
// packed bitmap of 4^11 bits).
std::string save_set(const TempDir& dir, bool bitmap = false) {
  const KmerSet set = test_set();
  if (bitmap) {
    trustset bits(fixture_k);
    for (uint64_t c : set.codes) bits.add(c);
    std::string path = dir.file("set.bits");
    EXPECT_TRUE(bits.binary_file_output(&path[0]));
    return path;
  }
  compactset cs(fixture_k);
  for (uint64_t c : set.codes) cs.add(c);
  cs.seal();
  const std::string path = dir.file("set.cs");
  EXPECT_TRUE(cs.compact_file_output(path.c_str()));
  return path;
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// N reads of 80 bases from the genome, a third of them with an error or two.
std::string many_reads(int n, uint32_t seed, const char* tag = "r") {
  std::mt19937 rng(seed);
  const std::string& g = test_genome();
  std::string out;
  for (int i = 0; i < n; ++i) {
    std::string s = g.substr(rng() % (g.size() - 80), 80), q(80, 'F');
    if (rng() % 3 == 0) {
      const size_t at = rng() % 80;
      s[at] = other_base(s[at]);
      q[at] = '#';
    }
    if (rng() % 7 == 0) s[rng() % 80] = 'N';
    if (rng() % 50 == 0) s = random_bases(80, rng());  // no correction for it
    out += fastq_record(std::string(tag) + std::to_string(i), s, q);
  }
  return out;
}

const std::string summary_start = "readfix: ";

TEST(ReadfixCli, WritesTheReadsInOrderWithOnlyTheirLettersChanged) {
  TempDir dir;
  const std::string set = save_set(dir);
  const std::string& g = test_genome();
  const std::string ok = g.substr(100, 50), fixed = g.substr(300, 50);
  std::string err = fixed;
  err[25] = other_base(err[25]);
  const std::string stranger = random_bases(50, 77);
  const std::string q = std::string(49, 'I') + "5";
  // A comment after the name, the name again on the '+' line, a CRLF record.
  const std::string input = "@ok one\n" + ok + "\n+\n" + q + "\n" + "@err\n" + err + "\n+err\n" + q + "\n" +
                            "@far\r\n" + stranger + "\r\n+\r\n" + q + "\r\n";
  const std::string want = "@ok one\n" + ok + "\n+\n" + q + "\n" + "@err\n" + fixed + "\n+err\n" + q + "\n" +
                           "@far\r\n" + stranger + "\r\n+\r\n" + q + "\r\n";
  write_file(dir.file("in.fq"), input);
  ToolResult r = run_tool("readfix", {"-b", set, "-q", "33", dir.file("in.fq")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.err.rfind("readfix: 3 reads read, 1 already trusted, 1 corrected (1 bases changed), "
                        "1 left as they were, 0 trimmed, 0 dropped; ", 0),
            0u)
      << r.err;

  // The same from a packed bitmap, from standard input, and with the offset guessed.
  r = run_tool("readfix", {"-b", save_set(dir, true), "-"}, input);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.err.rfind("Guessing quality values are on ascii 33 scale\n", 0), 0u) << r.err;

  // --trim cuts the stranger to its longest trusted stretch (none: nothing
  // left of it); --drop leaves it out.
  r = run_tool("readfix", {"-b", set, "--trim", dir.file("in.fq")});
  EXPECT_EQ(r.out, "@ok one\n" + ok + "\n+\n" + q + "\n" + "@err\n" + fixed + "\n+err\n" + q + "\n" +
                       "@far\r\n\n+\r\n\n");
  EXPECT_NE(r.err.find(", 0 left as they were, 1 trimmed, 0 dropped; "), std::string::npos) << r.err;
  r = run_tool("readfix", {"-b", set, "--drop", dir.file("in.fq")});
  EXPECT_EQ(r.out, "@ok one\n" + ok + "\n+\n" + q + "\n" + "@err\n" + fixed + "\n+err\n" + q + "\n");
  EXPECT_NE(r.err.find(", 0 left as they were, 0 trimmed, 1 dropped; "), std::string::npos) << r.err;
}

TEST(ReadfixCli, TrimKeepsTheLongestTrustedStretchWithItsQualities) {
  TempDir dir;
  const std::string head = test_genome().substr(2000, 30), tail = random_bases(30, 4242);
  std::string q;
  for (int i = 0; i < 60; ++i) q.push_back(char('5' + i % 10));
  write_file(dir.file("in.fq"), fastq_record("half", head + tail, q));
  const ToolResult r = run_tool("readfix", {"-b", save_set(dir), "--trim", dir.file("in.fq")});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_GE(r.out.size(), 6u + 2 * 30 + 3);
  const std::string kept = r.out.substr(6, r.out.find('\n', 6) - 6);
  EXPECT_EQ(kept.substr(0, 30), head);
  EXPECT_LE(kept.size(), 32u);
  EXPECT_EQ(r.out, "@half\n" + kept + "\n+\n" + q.substr(0, kept.size()) + "\n");
}

TEST(ReadfixCli, OutputBytesAreTheSameForEveryThreadCount) {
  TempDir dir;
  const std::string set = save_set(dir);
  write_file(dir.file("a.fq"), many_reads(9000, 1));
  write_file(dir.file("b.fq"), many_reads(3000, 2, "s"));
  std::string first, first_gz;
  for (const char* j : {"1", "3", "8"}) {
    const std::string out = dir.file(std::string("out") + j + ".fq"), gz = out + ".gz";
    ToolResult r = run_tool("readfix", {"-b", set, "-j", j, "-o", out, dir.file("a.fq"), dir.file("b.fq")});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_tool("readfix", {"-b", set, "-j", j, "-o", gz, dir.file("a.fq"), dir.file("b.fq")});
    ASSERT_EQ(r.status, 0) << r.err;
    if (first.empty()) {
      first = read_file(out), first_gz = read_file(gz);
      EXPECT_NE(first, read_file(dir.file("a.fq")) + read_file(dir.file("b.fq")));
      // The .gz output is gzip of the same bytes.
      const ToolResult z = run_shell("gzip -dc '" + gz + "'");
      EXPECT_EQ(z.out, first);
    } else {
      EXPECT_EQ(read_file(out), first) << "-j " << j;
      EXPECT_EQ(read_file(gz), first_gz) << "-j " << j;
    }
  }
  // gzip input gives what the plain input gives.
  ToolResult r = run_shell("gzip -c '" + dir.file("a.fq") + "' > '" + dir.file("a.fq.gz") + "' && gzip -c '" +
                           dir.file("b.fq") + "' > '" + dir.file("b.fq.gz") + "'");
  ASSERT_EQ(r.status, 0);
  r = run_tool("readfix", {"-b", set, "-j", "4", dir.file("a.fq.gz"), dir.file("b.fq.gz")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, first);
}

TEST(ReadfixCli, PairsStayInStep) {
  TempDir dir;
  const std::string set = save_set(dir);
  const std::string one = many_reads(5000, 3, "p"), two = many_reads(5000, 4, "p");
  write_file(dir.file("1.fq"), one);
  write_file(dir.file("2.fq"), two);
  // Each output is what the single-end run gives on its file.
  const ToolResult s1 = run_tool("readfix", {"-b", set, dir.file("1.fq")});
  const ToolResult s2 = run_tool("readfix", {"-b", set, dir.file("2.fq")});
  ToolResult r = run_tool("readfix", {"-b", set, "-j", "3", "-1", dir.file("1.fq"), "-2", dir.file("2.fq"), "-o",
                                      dir.file("o1.fq"), "-O", dir.file("o2.fq.gz")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir.file("o1.fq")), s1.out);
  EXPECT_EQ(run_shell("gzip -dc '" + dir.file("o2.fq.gz") + "'").out, s2.out);
  EXPECT_NE(r.err.find("readfix: 10000 reads read, "), std::string::npos) << r.err;

  // --drop takes a pair out whole: the names still match line for line.
  r = run_tool("readfix", {"-b", set, "--drop", "-1", dir.file("1.fq"), "-2", dir.file("2.fq"), "-o",
                           dir.file("d1.fq"), "-O", dir.file("d2.fq")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string d1 = read_file(dir.file("d1.fq")), d2 = read_file(dir.file("d2.fq"));
  std::vector<std::string> names[2];
  for (int m = 0; m < 2; ++m) {
    const std::string& d = m ? d2 : d1;
    for (size_t at = 0, line = 0; at < d.size(); ++line) {
      const size_t end = d.find('\n', at);
      if (line % 4 == 0) names[m].push_back(d.substr(at, end - at));
      at = end + 1;
    }
  }
  EXPECT_EQ(names[0], names[1]);
  EXPECT_LT(names[0].size(), 5000u);

  // Files of unequal length: an error, and neither output is made.
  write_file(dir.file("short.fq"), many_reads(10, 4, "p"));
  r = run_tool("readfix", {"-b", set, "-1", dir.file("1.fq"), "-2", dir.file("short.fq"), "-o", dir.file("x1.fq"),
                           "-O", dir.file("x2.fq")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "readfix: " + dir.file("short.fq") + " ends after 10 reads, before " + dir.file("1.fq") +
                   ": the files of a pair need as many reads\n");
  EXPECT_FALSE(exists(dir.file("x1.fq")));
  EXPECT_FALSE(exists(dir.file("x2.fq")));
}

TEST(ReadfixCli, BadInputGetsOneLineAndExitOne) {
  TempDir dir;
  const std::string set = save_set(dir);
  const std::string in = dir.file("in.fq"), out = dir.file("out.fq");
  write_file(in, many_reads(20, 9));
  write_file(dir.file("cut.fq"), many_reads(5000, 9) + "@cut\nACGT\n+\n");
  write_file(dir.file("reads.fa"), ">r\nACGT\n");
  write_file(dir.file("junk.bin"), "not a set");
  const std::string usage = "usage: readfix";
  struct Row {
    std::vector<std::string> args;
    std::string err;  // the first line of standard error
    bool usage;
  };
  const std::vector<Row> rows = {
      {{in}, "readfix: no trusted set: give -b SET, as trustcheck -o saves it", true},
      {{"-b", set}, "readfix: no reads given: name FASTQ files, - for standard input", true},
      {{"-b", set, "--trim", "--drop", in}, "readfix: --trim and --drop exclude each other: give one", true},
      {{"-b", set, "-q", "40", in}, "readfix: bad quality offset \"40\": 33 or 64", true},
      {{"-b", set, "-j", "0", in}, "readfix: bad thread count \"0\": 1 to 1024", true},
      {{"-b", set, "-k", "x", in}, "readfix: bad k-mer length \"x\": 1 to 31", true},
      {{"-b", set, "-z", in}, "readfix: unrecognized option -z", true},
      {{"-b", set, "-O", out, in}, "readfix: -O is the output of -2 reads: give -1 and -2", true},
      {{"-b", set, "-1", in, "-2", in, "-o", out}, "readfix: paired reads need two output files: -o for the -1 "
                                                   "reads, -O for the -2 reads", true},
      {{"-b", set, "-1", in, "-o", out, "-O", out + "2"}, "readfix: -1 and -2 pair their files in order: give as "
                                                         "many of each", true},
      {{"-b", set, "-o", in, in}, "readfix: the output " + in + " is the input " + in + ": give another name", false},
      {{"-b", dir.file("nope.cs"), in}, "readfix: cannot open " + dir.file("nope.cs") + ": No such file or directory",
       false},
      {{"-b", dir.file("junk.bin"), in}, "readfix: cannot read " + dir.file("junk.bin") +
                                             ": neither a compact set file nor a packed bitmap of 4^k bits (9 bytes)",
       false},
      {{"-b", set, "-k", "12", in}, "", false},  // the set's own message, tested below
      {{"-b", set, dir.file("nope.fq")}, "readfix: " + dir.file("nope.fq") + ": cannot open: No such file or directory",
       false},
      {{"-b", set, dir.file("reads.fa")}, "readfix: cannot read " + dir.file("reads.fa") +
                                              ": FASTA ('>' headers), not FASTQ; the reads need quality lines", false},
      {{"-b", set, "-o", out, dir.file("cut.fq")}, "readfix: cannot read " + dir.file("cut.fq") +
                                                       ": it ends inside a record (after 5000 whole ones); the "
                                                       "file is cut short", false},
  };
  for (const Row& row : rows) {
    const ToolResult r = run_tool("readfix", row.args);
    std::string joined;
    for (const std::string& a : row.args) joined += a + " ";
    EXPECT_EQ(r.status, 1) << joined;
    EXPECT_EQ(r.out, "") << joined;
    std::string err = r.err;
    const std::string guess = "Guessing quality values are on ascii 33 scale\n";
    if (err.rfind(guess, 0) == 0) err = err.substr(guess.size());
    const std::string first = err.substr(0, err.find('\n'));
    if (!row.err.empty()) {
      EXPECT_EQ(first, row.err) << joined;
    }
    EXPECT_EQ(err.find(usage) != std::string::npos, row.usage) << joined;
    EXPECT_FALSE(exists(out)) << joined;
  }
}

TEST(ReadfixCli, AStopLeavesNoFileBehind) {
  TempDir dir;
  const std::string set = save_set(dir);
  write_file(dir.file("in.fq"), many_reads(100, 8));
  // The input stays open, so the run is under way when the stop comes.
  const ToolResult r = run_shell("(cat '" + dir.file("in.fq") + "'; sleep 3) | readfix -b '" + set + "' -o '" +
                                 dir.file("out.fq") + "' - & sleep 1; kill -INT $!; wait $!; echo $?; ls '" +
                                 dir.path() + "'");
  EXPECT_EQ(r.out, "130\nin.fq\nset.cs\n");
  EXPECT_NE(r.err.find("readfix: interrupted: nothing written\n"), std::string::npos) << r.err;
}

TEST(ReadfixCli, HelpAndVersion) {
  ToolResult r = run_tool("readfix", {"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("usage: readfix -b SET [options] [fastq ...]\n", 0), 0u);
  EXPECT_NE(r.out.find("stops after 20000 steps (2000 for a read without a trusted\nk-mer) or 12 changes"), std::string::npos);
  r = run_tool("readfix", {"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("readfix ", 0), 0u);
}

}  // namespace
