// trustcheck on reads and count files handed over by mistake, and on a
// machine short of memory: one line naming the problem and status 1, or the
// documented answers; never an abort, never a failure taken for success.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tool_run.h"

namespace {

const std::string counts_k4 = "ACGT\t12\nGGCA\t10\n";
const std::string reads_k4 = "@r1\nACGTT\n+\nIIIII\n@r2\nTGCC\n+\nIIII\n";
const std::string lines_k4 = "r1\t2\t1\nr2\t1\t0\n";

// Reads that hold no records: one line naming the input and what it holds.
// Before, gzip and FASTA were refused here too; they are read now.
TEST(TrustcheckBadInput, ReadsThatAreNotReads) {
  TempDir dir;
  std::string counts = dir.file("counts.tsv"), reads = dir.file("reads");
  write_file(counts, counts_k4);
  const struct {
    const char* what;
    std::string bytes;
    std::string named, piped;  // the message after "trustcheck: "
  } cases[] = {
      {"bzip2", "BZh91AY&SY\x12\x34", reads + ": input is bzip2-compressed (decompress it first, e.g. bzip2 -dc)",
       "standard input: input is bzip2-compressed (decompress it first, e.g. bzip2 -dc)"},
      {"records without '@'", "r1\nACGTT\n+\nIIIII\n",
       "Couldn't read " + reads + ": no FASTQ record in it (a record begins with '@')",
       "Couldn't read stdin: no FASTQ record in it (a record begins with '@')"},
  };
  for (const auto& c : cases) {
    write_file(reads, c.bytes);
    ToolResult named = run_tool("trustcheck", {"-k", "4", "-t", counts, "-f", reads});
    EXPECT_EQ(named.status, 1) << c.what;
    EXPECT_EQ(named.out, "") << c.what;
    EXPECT_EQ(named.err.substr(named.err.rfind('\n', named.err.size() - 2) + 1), "trustcheck: " + c.named + "\n")
        << c.what;
    ToolResult piped = run_tool("trustcheck", {"-k", "4", "-t", counts, "-f", "-"}, c.bytes);
    EXPECT_EQ(piped.status, 1) << c.what;
    EXPECT_NE(piped.err.find("\ntrustcheck: " + c.piped + "\n"), std::string::npos) << c.what << "\n" << piped.err;
  }
}

// Binary junk with no '@' in it (zero bytes, bytes of 0x80 to 0xff) is no
// empty input: an error naming it, also after another -f or on standard
// input, and nothing more on standard output than the reads before it.
TEST(TrustcheckBadInput, JunkIsNotAnEmptyInput) {
  TempDir dir;
  const std::string counts = dir.file("counts.tsv"), good = dir.file("good.fq"), junk = dir.file("junk.bin");
  write_file(counts, counts_k4);
  write_file(good, reads_k4);
  std::string high(100000, '\0');
  for (size_t i = 0; i < high.size(); ++i) high[i] = char(0x80 + (i * 37) % 0x80);
  for (const auto& [what, bytes] : {std::pair<const char*, std::string>{"zeros", std::string(100000, '\0')},
                                    {"high bytes", high}}) {
    write_file(junk, bytes);
    const struct {
      const char* where;
      std::vector<std::string> reads;
      std::string input, name, out;
    } cases[] = {
        {"alone", {"-f", junk}, "", junk, ""},
        {"second", {"-f", good, "-f", junk}, "", junk, lines_k4},
        {"standard input", {"-f", "-"}, bytes, "stdin", ""},
    };
    for (const auto& c : cases) {
      std::vector<std::string> args = {"-k", "4", "-t", counts};
      args.insert(args.end(), c.reads.begin(), c.reads.end());
      ToolResult r = run_tool("trustcheck", args, c.input);
      EXPECT_EQ(r.status, 1) << what << ", " << c.where;
      EXPECT_EQ(r.out, c.out) << what << ", " << c.where;
      EXPECT_EQ(r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1),
                "trustcheck: Couldn't read " + c.name + ": no FASTQ record in it (a record begins with '@')\n")
          << what << ", " << c.where << "\n" << r.err;
    }
  }
}

// Compressed count files are refused by name; before, a compressed dump
// loaded as an empty set and the run went on. A dump in a pipe is still read
// whole: only regular files are looked at first.
TEST(TrustcheckBadInput, CountFilesThatAreCompressed) {
  TempDir dir;
  std::string tab = dir.file("counts.tsv"), dump = dir.file("dump.fa");
  write_file(tab, counts_k4);
  write_file(dump, ">12\nACGT\n>10\nGGCA\n");
  ASSERT_EQ(run_shell("gzip -k " + tab + " " + dump).status, 0);
  write_file(dump + ".bz2", "BZh91AY&SY\x12\x34");  // the start of a bzip2 stream
  const struct {
    const char* option;
    std::string path;
    const char* kind;
  } cases[] = {{"-t", tab + ".gz", "gzip"}, {"-m", dump + ".gz", "gzip"}, {"-m", dump + ".bz2", "bzip2"}};
  for (const auto& c : cases) {
    ToolResult r = run_tool("trustcheck", {"-k", "4", c.option, c.path, "-f", "-"}, reads_k4);
    EXPECT_EQ(r.status, 1) << c.path;
    EXPECT_EQ(r.out, "") << c.path;
    EXPECT_EQ(r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1),
              "trustcheck: Couldn't read " + c.path + ": " + c.kind + "-compressed data, not count text; decompress it first\n")
        << r.err;
  }
  std::string fifo = dir.file("dump.pipe");
  ToolResult piped = run_shell("mkfifo " + fifo + " && (cat " + dump + " > " + fifo + " &) && trustcheck -k 4 -m " +
                               fifo + " -c 10 -f -", reads_k4);
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, lines_k4);
}

// An output that is one of the inputs under another name is refused before
// anything is written, and every input keeps its bytes. Before, -F in.fq
// emptied the reads and exited 0, and -U b.fq after -f b.fq read its own
// output without end (bounded here by a file size limit).
TEST(TrustcheckBadInput, AnOutputThatIsAnInput) {
  TempDir dir;
  const std::string counts = dir.file("counts.tsv"), a = dir.file("a.fq"), b = dir.file("b.fq"),
                    bits = dir.file("set.bits");
  write_file(counts, counts_k4);
  write_file(a, reads_k4);
  write_file(b, reads_k4);
  ASSERT_EQ(run_tool("trustcheck", {"-k", "4", "-t", counts, "-o", bits}).status, 0);
  const std::string bits_bytes = read_file(bits);
  ASSERT_EQ(symlink(a.c_str(), dir.file("link.fq").c_str()), 0);
  ASSERT_EQ(link(a.c_str(), dir.file("hard.fq").c_str()), 0);
  const std::string dot_a = dir.path() + "/./a.fq";
  const struct {
    const char* what;
    std::string args;  // after "trustcheck -k 4", shell words
    std::string err;
  } cases[] = {
      {"-F, same name", "-t " + counts + " -f " + a + " -F " + a,
       "-F " + a + " is the same file as the input " + a},
      {"-F through ./", "-t " + counts + " -f " + a + " -F " + dot_a,
       "-F " + dot_a + " is the same file as the input " + a},
      {"-U through a symbolic link", "-t " + counts + " -f " + a + " -U " + dir.file("link.fq"),
       "-U " + dir.file("link.fq") + " is the same file as the input " + a},
      {"-F through a hard link", "-t " + counts + " -f " + a + " -F " + dir.file("hard.fq"),
       "-F " + dir.file("hard.fq") + " is the same file as the input " + a},
      {"-U, the second of two reads", "-t " + counts + " -f " + a + " -f " + b + " -U " + b,
       "-U " + b + " is the same file as the input " + b},
      {"-F, the count file", "-t " + counts + " -f " + a + " -F " + counts,
       "-F " + counts + " is the same file as the input " + counts},
      {"-o, the count file", "-t " + counts + " -o " + counts,
       "-o " + counts + " is the same file as the input " + counts},
      {"-o, the set file", "-b " + bits + " -t " + counts + " -o " + bits,
       "-o " + bits + " is the same file as the input " + bits},
      {"-o, the reads", "-t " + counts + " -f " + a + " -o " + a,
       "-o " + a + " is the same file as the input " + a},
      {"-U, reads on standard input", "-t " + counts + " -f - -U " + a + " < " + a,
       "-U " + a + " is the same file as the input on standard input"},
  };
  for (const auto& c : cases) {
    ToolResult r = run_shell("ulimit -f 2000 && exec trustcheck -k 4 " + c.args);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(r.err, "trustcheck: " + c.err + ": give another file\n") << c.what;
    EXPECT_EQ(read_file(a), reads_k4) << c.what;
    EXPECT_EQ(read_file(b), reads_k4) << c.what;
    EXPECT_EQ(read_file(counts), counts_k4) << c.what;
    EXPECT_EQ(read_file(bits), bits_bytes) << c.what;
  }
}

// -c auto and -a auto on count files that can be read only once (standard
// input, a pipe, a FIFO) choose and load as from the file itself, and leave
// nothing in the temporary folder. Before, the histogram took the whole
// pipe and an empty set was saved with exit 0, a FIFO hung, and standard
// input was refused.
TEST(TrustcheckBadInput, AutoCutoffsFromPipes) {
  TempDir dir;
  // k = 8: an error peak at weight 1, a coverage peak at 10.
  std::string counts;
  uint64_t code = 0;
  for (const auto& [weight, n] : std::vector<std::pair<int, int>>{
           {1, 4000}, {2, 600}, {3, 90}, {4, 15}, {5, 3}, {6, 2}, {7, 4}, {8, 40}, {9, 120}, {10, 200}, {11, 120},
           {12, 40}})
    for (int i = 0; i < n; ++i, code += 7) {
      for (int b = 7; b >= 0; --b) counts.push_back("ACGT"[(code >> (2 * b)) & 3]);
      counts += "\t" + std::to_string(weight) + "\n";
    }
  const std::string file = dir.file("c8.tsv"), fifo = dir.file("c8.fifo"), reads = dir.file("reads.fq"),
                    tmp = dir.file("tmp");
  write_file(file, counts);
  const std::string trusted = counts.substr(counts.find("\t10\n") - 8, 8);  // at the coverage peak
  write_file(reads, fastq_record("peak", trusted, "IIIIIIII") + fastq_record("error", "AAAAAAAA", "IIIIIIII"));
  ASSERT_EQ(run_shell("mkfifo '" + fifo + "' && mkdir '" + tmp + "'").status, 0);
  // Standard error without the line naming the count file.
  auto report = [](std::string err) {
    const size_t at = err.find("Loading count file ");
    return at == std::string::npos ? err : err.erase(at, err.find('\n', at) + 1 - at);
  };
  for (const char* choice : {"-c", "-a"}) {
    const std::string tail = std::string(" ") + choice + " auto -f '" + reads + "'";
    const ToolResult named = run_shell("trustcheck -k 8 -t '" + file + "'" + tail);
    ASSERT_EQ(named.status, 0) << named.err;
    ASSERT_NE(named.err.find("Chosen cutoff"), std::string::npos) << named.err;
    ASSERT_EQ(named.out, "peak\t1\t0\nerror\t1\t1\n");
    const struct {
      const char* what;
      std::string command;
    } cases[] = {
        {"-t -", "trustcheck -k 8 -t -" + tail + " < '" + file + "'"},
        {"a pipe", "cat '" + file + "' | trustcheck -k 8 -t /dev/stdin" + tail},
        {"a FIFO", "(cat '" + file + "' > '" + fifo + "' &) && trustcheck -k 8 -t '" + fifo + "'" + tail},
    };
    for (const auto& c : cases) {
      const ToolResult r = run_shell("TMPDIR='" + tmp + "' timeout 60 sh -c \"" + c.command + "\"");
      EXPECT_EQ(r.status, 0) << choice << ", " << c.what << "\n" << r.err;
      EXPECT_EQ(r.out, named.out) << choice << ", " << c.what;
      EXPECT_EQ(report(r.err), report(named.err)) << choice << ", " << c.what;
      EXPECT_EQ(run_shell("ls -A '" + tmp + "'").out, "") << choice << ", " << c.what;
    }
  }
  // The copy needs a folder to be made in.
  const ToolResult nowhere = run_shell("TMPDIR='" + dir.file("none") + "' trustcheck -k 8 -c auto -t - < '" + file + "'");
  EXPECT_EQ(nowhere.status, 1);
  EXPECT_EQ(nowhere.err, "trustcheck: -c auto keeps a copy of - in " + dir.file("none") + ": No such file or directory\n");
}

TEST(TrustcheckBadInput, ReadsCutShort) {
  TempDir dir;
  std::string counts = dir.file("counts.tsv");
  write_file(counts, counts_k4);
  const std::string warning = "trustcheck: Warning: input ended inside a record; that last record was not checked\n";
  for (const std::string tail : {"@r3\nACG", "@", "\n"}) {
    ToolResult r = run_tool("trustcheck", {"-k", "4", "-t", counts, "-f", "-"}, reads_k4 + tail);
    EXPECT_EQ(r.status, 0) << tail;
    EXPECT_EQ(r.out, lines_k4) << tail;
    EXPECT_EQ(r.err.find(warning) != std::string::npos, tail != "\n") << tail << "\n" << r.err;
    EXPECT_NE(r.err.find("\n2 reads checked, 1 fully trusted (50.0%), 3 windows, 1 not trusted (33.3%)\n"), std::string::npos) << r.err;
  }
}

// A reader that stops early while SIGPIPE is ignored: quiet, status 1.
TEST(TrustcheckBadInput, ReaderGoneWithSigpipeIgnored) {
  TempDir dir;
  std::string counts = dir.file("counts.tsv");
  write_file(counts, counts_k4);
  ToolResult r = run_shell("trap '' PIPE; simreads -n 50000 -l 100 -g 5000 -s 2 2>/dev/null | (trustcheck -k 4 -t " +
                           counts + " -f -; echo \"status $?\" >&2) | head -n 1");
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  EXPECT_NE(r.err.find("status 1\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Cannot"), std::string::npos) << r.err;
}

// Address space too small for one long line of each input: at every limit
// the run either ends as documented or says in one line that memory ran
// out, status 1. Before, a count dump ended early as if complete.
TEST(TrustcheckBadInput, NoMemoryForALongLine) {
  if (under_address_sanitizer()) GTEST_SKIP() << "AddressSanitizer needs more address space";
  TempDir dir;
  const size_t long_size = 40000000;
  std::string counts = dir.file("counts.tsv"), dump = dir.file("dump.fa"), tab = dir.file("long.tsv"),
              reads = dir.file("reads.fq");
  write_file(counts, counts_k4);
  write_file(dump, ">5" + std::string(long_size, ' ') + "\nACGG\n");  // a header padded with blanks
  write_file(tab, "ACGG\t5" + std::string(long_size, ' ') + "\n");
  write_file(reads, "@r\n" + std::string(long_size, 'A') + "\n+\n" + std::string(long_size, 'I') + "\n");
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> refusals;  // last lines of a run stopped for want of memory
    std::string done;                   // a line of the complete run
  } cases[] = {
      {"count dump", {"-m", dump, "-c", "5"}, {"trustcheck: Cannot read count dump " + dump + ": Cannot allocate memory\n"},
       "Trusted kmers: 2\n"},
      {"count file", {"-t", tab, "-c", "5"}, {"trustcheck: Read error on " + tab + "\n"}, "Trusted kmers: 2\n"},
      {"reads",
       {"-t", counts, "-f", reads},
       {"trustcheck: Out of memory: a read or a line is too long for the memory left\n"},
       "1 reads checked, 0 fully trusted (0.0%), 39999997 windows, 39999997 not trusted (100.0%)\n"},
  };
  for (const auto& c : cases) {
    bool refused = false, done = false;
    for (int kb : {4000, 8000, 16000, 32000, 64000, 128000, 256000, 1024000}) {
      std::string command = "ulimit -v " + std::to_string(kb) + " && exec trustcheck -k 4";
      for (const auto& a : c.args) command += " '" + a + "'";
      ToolResult r = run_shell(command + " > /dev/null");
      std::string label = std::string(c.what) + ", " + std::to_string(kb) + " kB: " + r.err;
      if (r.status == 127) {
        EXPECT_NE(r.err.find("error while loading shared libraries"), std::string::npos) << label;
      } else if (r.status == 1) {
        std::string last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
        bool known = false;
        for (const auto& m : c.refusals) known = known || last == m;
        EXPECT_TRUE(known) << label;
        refused = true;
      } else {
        EXPECT_EQ(r.status, 0) << label;
        EXPECT_NE(r.err.find(c.done), std::string::npos) << label;
        done = true;
      }
    }
    EXPECT_TRUE(refused) << c.what;
    EXPECT_TRUE(done) << c.what;
  }
}

}  // namespace
