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
  // Both branches write the same codes to different file names, so a test can hold both forms in
  // one folder. test_set() already contains the reverse complement of each k-mer, so nothing is
  // added for the other strand here.
  const KmerSet set = test_set();
  if (bitmap) {
    trustset bits(fixture_k);
    for (uint64_t c : set.codes) bits.add(c);
    // This path is not const because &path[0] has to be a plain char pointer for the call below.
    std::string path = dir.file("set.bits");
    // gtest's fatal ASSERT macros need a function returning void, so a failed write is only
    // recorded here and the caller still gets the path.
    EXPECT_TRUE(bits.binary_file_output(&path[0]));
    return path;
  }
  compactset cs(fixture_k);
  for (uint64_t c : set.codes) cs.add(c);
  // The set is sealed once, after the last add and before it is written; keep that order when
  // changing what goes in.
  cs.seal();
  const std::string path = dir.file("set.cs");
  EXPECT_TRUE(cs.compact_file_output(path.c_str()));
  return path;
}

// A failure of stat for whatever reason counts as absent, and symbolic links are followed.
bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// N reads of 80 bases from the genome, a third of them with an error or two.
std::string many_reads(int n, uint32_t seed, const char* tag = "r") {
  // One generator drives every choice, so the reads depend only on the seed and on the order of
  // the draws. An extra rng() call shifts all reads after it. It also means that a smaller n with
  // the same seed gives the first n of the same reads.
  std::mt19937 rng(seed);
  const std::string& g = test_genome();
  std::string out;
  for (int i = 0; i < n; ++i) {
    // With a genome of 3000 bases the start is 0 to 2919, so the 80 bases always fit: the last
    // possible read covers 2919 to 2998. 'F' is quality 37 on the 33 scale.
    std::string s = g.substr(rng() % (g.size() - 80), 80), q(80, 'F');
    if (rng() % 3 == 0) {
      const size_t at = rng() % 80;
      s[at] = other_base(s[at]);
      // The wrong letter gets quality 2 ('#' is 35, less 33), so the qualities point at the error.
      q[at] = '#';
    }
    // The N keeps the quality its place already had, usually 37, so low quality does not mark it.
    // It may also fall on the wrong letter set above.
    if (rng() % 7 == 0) s[rng() % 80] = 'N';
    // This replaces the whole sequence and with it any error or N put in above, but a '#' already
    // set in the qualities stays. About one read in 50 ends up here, which gives --drop something
    // to remove.
    if (rng() % 50 == 0) s = random_bases(80, rng());  // no correction for it
    // The name depends only on the tag and the index, not on the seed. Two calls with the same tag
    // therefore give files whose names match record for record, as the pair test needs.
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
  // Base 25 lies in the eleven windows starting at 15 to 25. The windows at 0 to 14 and 26 to 39
  // stay as in the genome, so there is trusted sequence on both sides of the error.
  err[25] = other_base(err[25]);
  const std::string stranger = random_bases(50, 77);
  // The last quality differs from the rest, so a reversed or shifted quality line would show. '5'
  // is 53, which would be -11 on the 64 scale, so only 33 fits when the offset has to be guessed.
  const std::string q = std::string(49, 'I') + "5";
  // A comment after the name, the name again on the '+' line, a CRLF record.
  const std::string input = "@ok one\n" + ok + "\n+\n" + q + "\n" + "@err\n" + err + "\n+err\n" + q + "\n" +
                            "@far\r\n" + stranger + "\r\n+\r\n" + q + "\r\n";
  // Only the wrong base differs from the input: the comment, the repeated name on the '+' line and
  // the CRLF line ends must all come through as they were.
  const std::string want = "@ok one\n" + ok + "\n+\n" + q + "\n" + "@err\n" + fixed + "\n+err\n" + q + "\n" +
                           "@far\r\n" + stranger + "\r\n+\r\n" + q + "\r\n";
  write_file(dir.file("in.fq"), input);
  ToolResult r = run_tool("readfix", {"-b", set, "-q", "33", dir.file("in.fq")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, want);
  // rfind with position 0 can match only at the very start, so this is a starts-with test. The
  // rest of the line after the last semicolon is left open. It also shows that with -q given no
  // line about guessing comes first.
  EXPECT_EQ(r.err.rfind("readfix: 3 reads read, 1 already trusted, 1 corrected (1 bases changed), "
                        "1 left as they were, 0 trimmed, 0 dropped; ", 0),
            0u)
      << r.err;

  // The same from a packed bitmap, from standard input, and with the offset guessed.
  r = run_tool("readfix", {"-b", save_set(dir, true), "-"}, input);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, want);
  // Without -q the line about the guessed offset has to come before everything else on standard
  // error.
  EXPECT_EQ(r.err.rfind("Guessing quality values are on ascii 33 scale\n", 0), 0u) << r.err;

  // --trim cuts the stranger to its longest trusted stretch (none: nothing
  // left of it); --drop leaves it out.
  r = run_tool("readfix", {"-b", set, "--trim", dir.file("in.fq")});
  // A read trimmed to nothing is still a record of four lines. Its name and '+' lines keep their
  // CR, while the emptied sequence and quality lines end in a bare newline.
  EXPECT_EQ(r.out, "@ok one\n" + ok + "\n+\n" + q + "\n" + "@err\n" + fixed + "\n+err\n" + q + "\n" +
                       "@far\r\n\n+\r\n\n");
  // The stranger moves from the count of reads left as they were to the count of trimmed ones, so
  // each read is counted under one outcome.
  EXPECT_NE(r.err.find(", 0 left as they were, 1 trimmed, 0 dropped; "), std::string::npos) << r.err;
  r = run_tool("readfix", {"-b", set, "--drop", dir.file("in.fq")});
  EXPECT_EQ(r.out, "@ok one\n" + ok + "\n+\n" + q + "\n" + "@err\n" + fixed + "\n+err\n" + q + "\n");
  EXPECT_NE(r.err.find(", 0 left as they were, 0 trimmed, 1 dropped; "), std::string::npos) << r.err;
}

TEST(ReadfixCli, TrimKeepsTheLongestTrustedStretchWithItsQualities) {
  TempDir dir;
  const std::string head = test_genome().substr(2000, 30), tail = random_bases(30, 4242);
  std::string q;
  // The qualities run from '5' to '>' and repeat every ten bases, so qualities cut from the wrong
  // place would not match unless they were off by a multiple of ten.
  for (int i = 0; i < 60; ++i) q.push_back(char('5' + i % 10));
  write_file(dir.file("in.fq"), fastq_record("half", head + tail, q));
  const ToolResult r = run_tool("readfix", {"-b", save_set(dir), "--trim", dir.file("in.fq")});
  ASSERT_EQ(r.status, 0) << r.err;
  // "@half" and its newline are 6 bytes, so the sequence starts at 6. Checking the size first
  // keeps the substr below from throwing on an output that is too short.
  ASSERT_GE(r.out.size(), 6u + 2 * 30 + 3);
  const std::string kept = r.out.substr(6, r.out.find('\n', 6) - 6);
  EXPECT_EQ(kept.substr(0, 30), head);
  // The first tail base continues the genome by chance about one time in four, which makes one
  // more window trusted. Up to two such bases are allowed, and the exact length is taken from the
  // output.
  EXPECT_LE(kept.size(), 32u);
  EXPECT_EQ(r.out, "@half\n" + kept + "\n+\n" + q.substr(0, kept.size()) + "\n");
}

TEST(ReadfixCli, OutputBytesAreTheSameForEveryThreadCount) {
  TempDir dir;
  const std::string set = save_set(dir);
  write_file(dir.file("a.fq"), many_reads(9000, 1));
  write_file(dir.file("b.fq"), many_reads(3000, 2, "s"));
  std::string first, first_gz;
  // The run with one thread comes first and fills the reference; the runs with 3 and 8 threads are
  // compared with it.
  for (const char* j : {"1", "3", "8"}) {
    const std::string out = dir.file(std::string("out") + j + ".fq"), gz = out + ".gz";
    ToolResult r = run_tool("readfix", {"-b", set, "-j", j, "-o", out, dir.file("a.fq"), dir.file("b.fq")});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_tool("readfix", {"-b", set, "-j", j, "-o", gz, dir.file("a.fq"), dir.file("b.fq")});
    ASSERT_EQ(r.status, 0) << r.err;
    if (first.empty()) {
      first = read_file(out), first_gz = read_file(gz);
      // Had nothing been corrected, the comparisons between thread counts would pass on a plain
      // copy of the input. This makes sure that there were changes to compare.
      EXPECT_NE(first, read_file(dir.file("a.fq")) + read_file(dir.file("b.fq")));
      // The .gz output is gzip of the same bytes.
      const ToolResult z = run_shell("gzip -dc '" + gz + "'");
      EXPECT_EQ(z.out, first);
    } else {
      EXPECT_EQ(read_file(out), first) << "-j " << j;
      // The compressed bytes themselves must match, not just what they unpack to, so the way the
      // output is cut up for compression may not depend on the number of threads.
      EXPECT_EQ(read_file(gz), first_gz) << "-j " << j;
    }
  }
  // gzip input gives what the plain input gives.
  ToolResult r = run_shell("gzip -c '" + dir.file("a.fq") + "' > '" + dir.file("a.fq.gz") + "' && gzip -c '" +
                           dir.file("b.fq") + "' > '" + dir.file("b.fq.gz") + "'");
  ASSERT_EQ(r.status, 0);
  // No -o here, so the reads go to standard output. The two files must still come out one after
  // the other, as in the reference.
  r = run_tool("readfix", {"-b", set, "-j", "4", dir.file("a.fq.gz"), dir.file("b.fq.gz")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, first);
}

TEST(ReadfixCli, PairsStayInStep) {
  TempDir dir;
  const std::string set = save_set(dir);
  // The same tag gives both files the names p0 to p4999, while different seeds give unrelated
  // sequences. A mate written to the wrong file would therefore show.
  const std::string one = many_reads(5000, 3, "p"), two = many_reads(5000, 4, "p");
  write_file(dir.file("1.fq"), one);
  write_file(dir.file("2.fq"), two);
  // Each output is what the single-end run gives on its file.
  const ToolResult s1 = run_tool("readfix", {"-b", set, dir.file("1.fq")});
  const ToolResult s2 = run_tool("readfix", {"-b", set, dir.file("2.fq")});
  // One output is plain and the other is compressed, so the ending of each name has to be judged
  // by itself.
  ToolResult r = run_tool("readfix", {"-b", set, "-j", "3", "-1", dir.file("1.fq"), "-2", dir.file("2.fq"), "-o",
                                      dir.file("o1.fq"), "-O", dir.file("o2.fq.gz")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir.file("o1.fq")), s1.out);
  EXPECT_EQ(run_shell("gzip -dc '" + dir.file("o2.fq.gz") + "'").out, s2.out);
  // Both mates count as reads: 2 x 5000.
  EXPECT_NE(r.err.find("readfix: 10000 reads read, "), std::string::npos) << r.err;

  // --drop takes a pair out whole: the names still match line for line.
  r = run_tool("readfix", {"-b", set, "--drop", "-1", dir.file("1.fq"), "-2", dir.file("2.fq"), "-o",
                           dir.file("d1.fq"), "-O", dir.file("d2.fq")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string d1 = read_file(dir.file("d1.fq")), d2 = read_file(dir.file("d2.fq"));
  std::vector<std::string> names[2];
  for (int m = 0; m < 2; ++m) {
    const std::string& d = m ? d2 : d1;
    // Names are found by line number, every fourth line from 0, because a quality line may also
    // begin with '@'. The walk relies on each output ending in a newline.
    for (size_t at = 0, line = 0; at < d.size(); ++line) {
      const size_t end = d.find('\n', at);
      if (line % 4 == 0) names[m].push_back(d.substr(at, end - at));
      at = end + 1;
    }
  }
  EXPECT_EQ(names[0], names[1]);
  // Equal lists would also result if nothing had been dropped. With about one read in 50 replaced
  // by random bases, some pairs have to go.
  EXPECT_LT(names[0].size(), 5000u);

  // Files of unequal length: an error, and neither output is made.
  write_file(dir.file("short.fq"), many_reads(10, 4, "p"));
  // short.fq has the seed of 2.fq, so it is the first ten records of that file. The names agree up
  // to the point where it ends, and the length is the only thing wrong.
  r = run_tool("readfix", {"-b", set, "-1", dir.file("1.fq"), "-2", dir.file("short.fq"), "-o", dir.file("x1.fq"),
                           "-O", dir.file("x2.fq")});
  EXPECT_EQ(r.status, 1);
  // The whole of standard error is compared, so this message must be the only line.
  EXPECT_EQ(r.err, "readfix: " + dir.file("short.fq") + " ends after 10 reads, before " + dir.file("1.fq") +
                   ": the files of a pair need as many reads\n");
  // The mismatch comes to light only after ten good pairs, so this checks that reads already
  // handled do not leave a partial file under either output name.
  EXPECT_FALSE(exists(dir.file("x1.fq")));
  EXPECT_FALSE(exists(dir.file("x2.fq")));
}

// The set made from count files, text or binary, with the cutoff chosen or
// given, and from the reads themselves: the same as trustcheck's set of the
// same counts and cutoff, saved and given with -b.
TEST(ReadfixCli, MakesItsSetFromCountsOrFromTheReads) {
  TempDir dir;
  const std::string a = dir.file("a.fq"), b = dir.file("b.fq");
  write_file(a, many_reads(2500, 21));
  write_file(b, many_reads(2500, 22, "s"));
  const std::string k = std::to_string(fixture_k), tsv = dir.file("c.tsv"), bin = dir.file("c.bin");
  ToolResult r = run_tool("count-kmers", {"-k", k, "-o", tsv, a});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run_tool("count-kmers", {"-k", k, "-b", bin, a});
  ASSERT_EQ(r.status, 0) << r.err;
  // The cutoff readfix chooses, given to trustcheck for the set to compare with.
  r = run_tool("readfix", {"-t", bin, "-o", "/dev/null", a});
  ASSERT_EQ(r.status, 0) << r.err;
  const size_t at = r.err.find("readfix: cutoff chosen: ");
  ASSERT_NE(at, std::string::npos) << r.err;
  // The text searched for above is 24 characters long, so the number runs from at + 24 to the end
  // of that line. It stays a string and reaches the other commands exactly as it was printed.
  const std::string cutoff = r.err.substr(at + 24, r.err.find('\n', at) - at - 24);
  // The cutoff came from the binary counts and this set is made from the text ones, so the
  // comparison also covers both formats agreeing.
  r = run_tool("trustcheck", {"-k", k, "-t", tsv, "-c", cutoff, "-o", dir.file("set")});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run_tool("readfix", {"-b", dir.file("set"), a});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string want = r.out;
  ASSERT_NE(want, read_file(a));

  // An empty folder of its own serves as TMPDIR for the runs below, so anything they leave behind
  // can be seen.
  const std::string tmp = dir.file("tmp");
  ASSERT_EQ(run_shell("mkdir '" + tmp + "'").status, 0);
  // The cutoff is chosen in two of them (a slow fit on so small a histogram),
  // given in the others.
  const std::vector<std::vector<std::string>> runs = {
      {"-t", tsv, a},
      {"-k", k, a},
      {"-t", tsv, "-c", cutoff, a},
      {"-t", tsv, "-t", bin, "-c", cutoff, a},
      {"-k", k, "-c", cutoff, "-"},
      {"-t", "-", "-c", cutoff, a},
  };
  for (const auto& args : runs) {
    // A shell command is built, rather than a call of run_tool, to set TMPDIR and to redirect a
    // file to standard input.
    std::string cmd = "TMPDIR='" + tmp + "' readfix -j 3";
    for (const std::string& arg : args) cmd += " '" + arg + "'";
    // A '-' in last place means that the reads come from standard input, and one right after the
    // first option means the counts do; the next line picks the file to match. bin must still hold
    // the counts of a alone here, as it is overwritten further down.
    const bool from_stdin = args.back() == "-" || args[1] == "-";
    r = run_shell(cmd + (from_stdin ? " < '" + (args[1] == "-" ? bin : a) + "'" : ""));
    EXPECT_EQ(r.status, 0) << cmd << "\n" << r.err;
    // Comparing inside EXPECT_TRUE keeps a failure from printing two outputs of 2500 reads each.
    EXPECT_TRUE(r.out == want) << cmd;
    // Three arguments means that no -c was given: these are the two runs that choose the cutoff
    // themselves, and they must arrive at the same one.
    if (args.size() == 3) {
      EXPECT_NE(r.err.find("readfix: cutoff chosen: " + cutoff + "\n"), std::string::npos) << cmd << "\n" << r.err;
    }
    if (args[0] == "-k") {  // counting says the offset once, through count-kmers
      size_t guesses = 0;
      for (size_t p = r.err.find("Guessing quality"); p != std::string::npos; p = r.err.find("Guessing quality", p + 1))
        ++guesses;
      EXPECT_EQ(guesses, 1u) << r.err;
    }
    // ls -A also lists names that begin with a dot, so hidden leftovers would show too.
    EXPECT_EQ(run_shell("ls -A '" + tmp + "'").out, "") << cmd;  // no copy or count file left
  }
  r = run_tool("readfix", {"-t", tsv, "-a", "auto", a});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("readfix: cutoffs chosen by A+T count: "), std::string::npos) << r.err;

  // Pairs: the set from both files' reads.
  r = run_tool("count-kmers", {"-k", k, "-b", bin, a, b});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run_tool("readfix",
               {"-t", bin, "-c", cutoff, "-1", a, "-2", b, "-o", dir.file("w1.fq"), "-O", dir.file("w2.fq")});
  ASSERT_EQ(r.status, 0) << r.err;
  // The counts are made by readfix itself this time. The w files of the run above, made from the
  // count file, are what these outputs have to equal.
  r = run_tool("readfix",
               {"-k", k, "-c", cutoff, "-1", a, "-2", b, "-o", dir.file("o1.fq"), "-O", dir.file("o2.fq")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(dir.file("o1.fq")) == read_file(dir.file("w1.fq")));
  EXPECT_TRUE(read_file(dir.file("o2.fq")) == read_file(dir.file("w2.fq")));
  EXPECT_NE(read_file(dir.file("o2.fq")), read_file(b));
}

TEST(ReadfixCli, BadInputGetsOneLineAndExitOne) {
  TempDir dir;
  const std::string set = save_set(dir);
  const std::string in = dir.file("in.fq"), out = dir.file("out.fq");
  write_file(in, many_reads(20, 9));
  // The last record lacks its quality line and comes after 5000 whole ones, so the error is met
  // only when much of the input has already been read.
  write_file(dir.file("cut.fq"), many_reads(5000, 9) + "@cut\nACGT\n+\n");
  write_file(dir.file("reads.fa"), ">r\nACGT\n");
  write_file(dir.file("junk.bin"), "not a set");
  const std::string counts = dir.file("c.tsv");
  // A single k-mer seen nine times is enough to make a set with -c, but it has no coverage peak
  // from which a cutoff could be chosen.
  write_file(counts, test_genome().substr(0, 11) + "\t9\n");
  write_file(dir.file("c12.tsv"), test_genome().substr(0, 12) + "\t9\n");
  run_shell("gzip -c '" + counts + "' > '" + dir.file("c.tsv.gz") + "'");
  const std::string usage = "usage: readfix";
  struct Row {
    std::vector<std::string> args;
    // Left empty, the text is not compared, but the exit status and the other checks still apply
    // to the row.
    std::string err;  // the first line of standard error
    // True if the usage text has to follow the message, false if it must not appear. In the table,
    // mistakes in the options show it and trouble with a file's contents does not.
    bool usage;
  };
  // The message on the cutoff list follows from one value per possible count of A and T in a
  // k-mer: with k = 11 that is 0 to 11, so 12 values.
  const std::vector<Row> rows = {
      {{"-b", set}, "readfix: no reads given: name FASTQ files, - for standard input", true},
      {{"-b", set, "-t", counts, in}, "readfix: -b gives the set, -t the counts to make it from: give one", true},
      {{"-b", set, "-c", "3", in}, "readfix: -c and -a set the cutoff of count files: not with -b", true},
      {{"-t", counts, "-c", "3", "-a", "auto", in}, "readfix: -c and -a exclude each other: give one", true},
      {{"-t", counts, "-c", "0x10", in}, "readfix: bad cutoff \"0x10\": a number, or auto", true},
      {{"-t", counts, "-a", "1,2", in}, "readfix: cutoff list \"1,2\" has 2 values; k = 11 needs 12", true},
      {{"-t", counts, "-t", dir.file("c12.tsv"), "-c", "1", in},
       "readfix: " + dir.file("c12.tsv") + " holds k-mers of 12 letters, not k = 11", false},
      {{"-t", counts, "-k", "12", "-c", "1", in}, "readfix: " + counts + " holds k-mers of 11 letters, not k = 12",
       false},
      {{"-t", dir.file("c.tsv.gz"), "-c", "1", in},
       "readfix: cannot read " + dir.file("c.tsv.gz") + ": gzip-compressed data, not count text; decompress it first",
       false},
      {{"-t", counts, in}, "", false},  // no coverage peak, tested below
      {{"-t", in, "-k", "11", "-c", "1", in}, "readfix: Kmers are not of expected length 11", false},  // the loader's own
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
      {{"-b", set, "-k", "12", in},
       "readfix: Cannot read compact set file " + set + ": it holds a set of k = 11, not k = 12", false},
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
    // Some errors are found only after reads have been looked at, when the guessed offset may
    // already have been reported. That line is taken off so that the message is the first one in
    // either case.
    if (err.rfind(guess, 0) == 0) err = err.substr(guess.size());
    const std::string first = err.substr(0, err.find('\n'));
    if (!row.err.empty()) {
      EXPECT_EQ(first, row.err) << joined;
    }
    // This checks both directions: a missing usage text fails as well as one that should not be
    // there.
    EXPECT_EQ(err.find(usage) != std::string::npos, row.usage) << joined;
    // The check runs for rows that do not name this output too. A file left by one row would make
    // all later rows fail as well, so look at the first failure.
    EXPECT_FALSE(exists(out)) << joined;
  }
  const ToolResult r = run_tool("readfix", {"-t", counts, in});
  // Only the start and the end of the message are fixed; the details in between may vary.
  EXPECT_EQ(r.err.rfind("readfix: cannot choose a cutoff: no coverage peak in the counts: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("; give -c\n"), std::string::npos) << r.err;
  // Counting needs the count-kmers beside readfix.
  const ToolResult alone = run_shell("cp \"$(command -v readfix)\" '" + dir.path() + "/' && '" + dir.path() +
                                     "/readfix' -o '" + out + "' '" + in + "'");
  EXPECT_EQ(alone.status, 1);
  EXPECT_EQ(alone.err, "readfix: cannot run " + dir.path() + "/count-kmers: No such file or directory (readfix "
                       "counts the reads with the count-kmers beside it)\n");
  EXPECT_FALSE(exists(out));
}

TEST(ReadfixCli, AStopLeavesNoFileBehind) {
  TempDir dir;
  const std::string set = save_set(dir);
  write_file(dir.file("in.fq"), many_reads(100, 8));
  // The input stays open, so the run is under way when the stop comes.
  const ToolResult r = run_shell("(cat '" + dir.file("in.fq") + "'; sleep 3) | readfix -b '" + set + "' -o '" +
                                 dir.file("out.fq") + "' - & sleep 1; kill -INT $!; wait $!; echo $?; ls '" +
                                 dir.path() + "'");
  // 130 is 128 plus 2, the number of SIGINT. The listing after it holds only the files made by the
  // test, so out.fq must not be there.
  EXPECT_EQ(r.out, "130\nin.fq\nset.cs\n");
  EXPECT_NE(r.err.find("readfix: interrupted: nothing written\n"), std::string::npos) << r.err;
  // The same while the reads to be counted are copied: no copy, count
  // folder or output left.
  const ToolResult c = run_shell("mkdir '" + dir.file("tmp") + "'; (cat '" + dir.file("in.fq") +
                                 "'; sleep 3) | TMPDIR='" + dir.file("tmp") + "' readfix -k 11 -o '" +
                                 dir.file("out.fq") + "' - & sleep 1; kill -INT $!; wait $!; echo $?; ls -A '" +
                                 dir.path() + "' '" + dir.file("tmp") + "'");
  // Given two folders, ls prints a heading for each with a blank line between them. Nothing may
  // follow the heading of tmp.
  EXPECT_EQ(c.out, "130\n" + dir.path() + ":\nin.fq\nset.cs\ntmp\n\n" + dir.file("tmp") + ":\n");
}

TEST(ReadfixCli, HelpAndVersion) {
  ToolResult r = run_tool("readfix", {"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("usage: readfix [-b SET | -t COUNTS] [options] [fastq ...]\n", 0), 0u);
  // The line break is part of the text looked for, so rewrapping the help breaks this test just as
  // changing one of the limits does.
  EXPECT_NE(r.out.find("stops after 20000 steps (2000 for a read without a trusted\nk-mer) or 12 changes"), std::string::npos);
  r = run_tool("readfix", {"--version"});
  EXPECT_EQ(r.status, 0);
  // Only the program's name is checked, so a new version number does not need a change here.
  EXPECT_EQ(r.out.rfind("readfix ", 0), 0u);
}

}  // namespace
