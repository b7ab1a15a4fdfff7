// trustcheck as a user runs it: output lines, messages, exit status, faults.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tool_run.h"

namespace {

const std::string usage_text =
    "\n"
    ".USAGE.\n"
    "  trustcheck [-k len] [-t counts | -m dump | -b bitmap]... [options] [reads]...\n"
    "\n"
    ".DESCRIPTION.\n"
    "  Build a set of trusted kmers and check reads against it. Output is to\n"
    "  stdout, one line per read: header, kmer windows, windows not trusted\n"
    "  (a window with a letter other than ACGT is not trusted). Reads are\n"
    "  FASTQ or FASTA, plain or gzip-compressed.\n"
    "\n"
    ".OPTIONS.\n"
    "  -k <len>    Length of kmer [Default: 15]\n"
    "  -t <file>   Load a tab-separated count file: kmer, tab or space, count\n"
    "  -m <file>   Load a count dump: >count lines, each followed by its kmers\n"
    "  -b <file>   Load a set file written by -o for the same k\n"
    "  -c <count>  Least count of a trusted kmer [Default: 1]; auto: the\n"
    "              cutoff weighthist suggests for the -t files' histogram\n"
    "  -a <list>   Cutoffs for -t files by the kmer's A+T count: k + 1\n"
    "              comma-separated values, for 0 to k A+T letters; auto:\n"
    "              from the -t files' histograms by A+T count\n"
    "  -o <file>   Save the set: a packed bitmap file (4^k / 8 bytes) up to\n"
    "              k = 16, a compact set file (about 10 bytes a kmer) above;\n"
    "              a failed save leaves the file as it was\n"
    "  -f <reads>  Reads to check, - for stdin; repeat for several, checked in\n"
    "              order (reads named after the options are checked too)\n"
    "  -p          Add a column: starts of the untrusted windows, as 17-31,64\n"
    "  -F <file>   Write the reads whose windows are all trusted to file\n"
    "  -U <file>   Write the other reads to file\n"
    "  -h, --help  Print this text to stdout and exit\n"
    "  --version   Print the version and exit\n"
    "  -t, -m and -b may be repeated and mixed; the set is their union.\n"
    "\n";

const std::string counts_k4 = "ACGT\t12\nGGCA\t10\nAAAA\t3\n";

const std::string reads_k4 =
    "@r1 x\nACGTACGTNGGCA\n+\nIIIIIIIIIIIII\n"
    "@r2\nTGCC\n+\nIIII\n"
    "@short\nACG\n+\nIII\n"
    "@lower\nacgt\n+\nIIII\n"
    "@crlf\r\nACGT\r\n+\r\nIIII\r\n"
    "@empty\n\n+\n\n"
    "@nn\nNNNNNN\n+\nIIIIII\n"
    "@ctl\nA\x01GT\n+\nIIII\n";

const std::string lines_k4 =
    "r1 x\t10\t7\n"  // ACGT, ACGT and GGCA trusted; windows with the N are not
    "r2\t1\t0\n"     // the reverse complement of GGCA
    "short\t0\t0\n"
    "lower\t1\t0\n"  // case does not matter
    "crlf\t1\t0\n"
    "empty\t0\t0\n"
    "nn\t3\t3\n"
    "ctl\t1\t1\n";  // a control byte is no C, though binary_nt() gives it as 1

TEST(Trustcheck, OneLinePerReadAndTheSetOnStderr) {
  TempDir dir;
  std::string counts = dir.file("counts.tsv");
  write_file(counts, counts_k4);
  ToolResult r = run_tool("trustcheck", {"-k", "4", "-t", counts, "-c", "10", "-f", "-"}, reads_k4);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, lines_k4);
  EXPECT_EQ(r.err, "Set size: 256 bits, 32 bytes (k = 4)\n"
                   "Loading count file " + counts + "\n"
                   "Trusted kmers: 3\n"
                   "A+T bases: 3, C+G bases: 5\n"
                   "Checking reads...\n"
                   "8 reads checked, 3 fully trusted (37.5%), 17 windows, 11 not trusted (64.7%)\n");
}

TEST(Trustcheck, SavedBitmapGivesTheSameAnswers) {
  TempDir dir;
  std::string counts = dir.file("counts.tsv"), bits = dir.file("set.bits"),
              reads = dir.file("reads.fq");
  write_file(counts, counts_k4);
  write_file(reads, reads_k4);
  ToolResult save = run_tool("trustcheck", {"-k", "4", "-c", "10", "-t", counts, "-o", bits});
  ASSERT_EQ(save.status, 0) << save.err;
  EXPECT_EQ(save.out, "");
  EXPECT_EQ(read_file(bits).size(), 32u);
  ToolResult r = run_tool("trustcheck", {"-k", "4", "-b", bits, "-f", reads});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, lines_k4);
  // ACGT and GGCA, as from the count file: TGCC is GGCA's reverse complement.
  EXPECT_EQ(r.err, "Set size: 256 bits, 32 bytes (k = 4)\n"
                   "Loading bitmap file " + bits + "\n"
                   "Trusted kmers: 3\n"
                   "A+T bases: 3, C+G bases: 5\n" +
                   reads + "\n"
                   "Checking reads...\n"
                   "8 reads checked, 3 fully trusted (37.5%), 17 windows, 11 not trusted (64.7%)\n");
}

// The A+T report is the set's, each k-mer with its reverse complement once,
// however the set was loaded. Before, a saved set reported every bit (twice
// the count file's figures) and a count file every line it took.
TEST(Trustcheck, BasesReportedForTheSetHoweverLoaded) {
  const struct {
    const char* k;
    std::string canonical;  // one line per k-mer
    std::string repeated;   // the same k-mers, some in both orientations, some twice
    std::string report;
  } cases[] = {
      {"4", "ACGT\t12\nGGCA\t10\nAAAA\t3\n", "ACGT\t12\nTGCC\t10\nGGCA\t10\nACGT\t12\nTGCC\t10\n",
       "A+T bases: 3, C+G bases: 5\n"},  // ACGT (a palindrome) and GGCA
      {"17", "AAAAACCCCCGGGGGTT\t9\nACACACACACACACACA\t1\n",
       "AAAAACCCCCGGGGGTT\t9\nAACCCCCGGGGGTTTTT\t9\nAAAAACCCCCGGGGGTT\t9\n", "A+T bases: 7, C+G bases: 10\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string canonical = dir.file("canonical.tsv"), repeated = dir.file("repeated.tsv"),
                      saved = dir.file("saved");
    write_file(canonical, c.canonical);
    write_file(repeated, c.repeated);
    const std::vector<std::vector<std::string>> loads = {
        {"-t", canonical, "-o", saved}, {"-b", saved}, {"-t", repeated}, {"-b", saved, "-t", repeated}};
    for (const auto& load : loads) {
      std::vector<std::string> args = {"-k", c.k, "-c", "5"};
      args.insert(args.end(), load.begin(), load.end());
      const ToolResult r = run_tool("trustcheck", args);
      ASSERT_EQ(r.status, 0) << c.k << " " << load[0] << " " << load[1] << "\n" << r.err;
      EXPECT_NE(r.err.find("\n" + c.report), std::string::npos) << c.k << " " << load[0] << " " << load[1] << "\n" << r.err;
    }
  }
  // A bitmap from elsewhere may hold a k-mer without its reverse complement:
  // AA alone reports as AA with TT.
  TempDir dir;
  for (const std::string& bytes : {std::string("\x80\x00", 2), std::string("\x80\x01", 2)}) {
    write_file(dir.file("aa.bits"), bytes);
    const ToolResult r = run_tool("trustcheck", {"-k", "2", "-b", dir.file("aa.bits")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("\nA+T bases: 2, C+G bases: 0\n"), std::string::npos) << r.err;
  }
}

TEST(Trustcheck, SourcesMixAndCutoffsByAtCount) {
  TempDir dir;
  std::string counts = dir.file("counts.tsv"), dump = dir.file("dump.fa");
  write_file(counts, "AAAA\t3\nACGT\t3\n");
  write_file(dump, ">12\nGGCA\n>1\nTTTT\n");
  // -a: A+T 4 needs 3, A+T 2 needs 4: AAAA in, ACGT out. -c 10 serves the dump.
  ToolResult r = run_tool("trustcheck", {"-k", "4", "-a", "9,9,4,9,3", "-c", "10", "-t", counts,
                                         "-m", dump, "-f", "-"},
                          "@a\nAAAAT\n+\nIIIII\n@b\nACGTGGCA\n+\nIIIIIIII\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "a\t2\t1\nb\t5\t4\n");
  EXPECT_NE(r.err.find("Trusted kmers: 4\n"), std::string::npos) << r.err;  // AAAA TTTT GGCA TGCC
}

// A count line whose k-mer holds N or another byte is left out; before,
// NNNN was read as AAAA and TTTT and trusted both.
TEST(Trustcheck, CountLinesWithOtherLettersAreLeftOutWithOneWarning) {
  TempDir dir;
  std::string reads = dir.file("reads.fq");
  write_file(reads, "@a\nAAAA\n+\nIIII\n@t\nTTTT\n+\nIIII\n@c\nACGT\n+\nIIII\n");
  ToolResult r = run_tool("trustcheck", {"-k", "4", "-t", "-", "-f", reads}, "NNNN\t9\nAC-T\t9\nACGT\t9\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "a\t1\t1\nt\t1\t1\nc\t1\t0\n");
  EXPECT_NE(r.err.find("Loading count file -\n"
                       "trustcheck: Warning: 2 kmers of the count files hold a letter other than A, C, G, T and "
                       "were not loaded\n"
                       "Trusted kmers: 1\n"),
            std::string::npos)
      << r.err;
}

// Every -f is checked, in order, as if the files were one; before, only the
// last one was.
TEST(Trustcheck, SeveralReadFilesAreCheckedInOrder) {
  TempDir dir;
  std::string counts = dir.file("counts.tsv"), first = dir.file("first.fq"), second = dir.file("second.fq");
  write_file(counts, counts_k4);
  const size_t cut = reads_k4.find("@short");
  write_file(first, reads_k4.substr(0, cut));
  write_file(second, reads_k4.substr(cut));
  ToolResult r = run_tool("trustcheck", {"-k", "4", "-c", "10", "-t", counts, "-f", first, "-f", "-", "-f", second},
                          "@again\nTGCC\n+\nIIII\n");
  EXPECT_EQ(r.status, 0) << r.err;
  const size_t split = lines_k4.find("short");
  EXPECT_EQ(r.out, lines_k4.substr(0, split) + "again\t1\t0\n" + lines_k4.substr(split));
  EXPECT_NE(r.err.find("Trusted kmers: 3\nA+T bases: 3, C+G bases: 5\n" + first +
                       "\nChecking reads...\nChecking reads...\n" + second +
                       "\nChecking reads...\n9 reads checked, 4 fully trusted (44.4%), 18 windows, 11 not trusted (61.1%)\n"),
            std::string::npos)
      << r.err;
}

TEST(Trustcheck, HelpGoesToStandardOutput) {
  for (const char* option : {"-h", "--help"}) {
    ToolResult r = run_tool("trustcheck", {option});
    EXPECT_EQ(r.status, 0) << option;
    EXPECT_EQ(r.out, usage_text) << option;
    EXPECT_EQ(r.err, "") << option;
  }
}

TEST(Trustcheck, VersionGoesToStandardOutput) {
  ToolResult r = run_tool("trustcheck", {"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::regex_match(r.out, std::regex("trustcheck [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << r.out;
  EXPECT_EQ(r.err, "");
}

// -o never leaves a partial file under its name: a save that fails or is
// stopped keeps the file it would have replaced, and leaves no temporary
// beside it; a save that succeeds keeps that file's permissions. Before,
// the file was truncated first and written in place.
class TrustcheckSave : public testing::Test {
 protected:
  void SetUp() override {
    write_file(old_counts, "ACGTACGTACGT\t5\n");
    write_file(new_counts, "AAAACCCCGGGG\t5\nACGTTTTTACGT\t5\n");
    ASSERT_EQ(run_tool("trustcheck", {"-k", k, "-t", old_counts, "-o", bits}).status, 0);
    old_bytes = read_file(bits);
    ASSERT_EQ(chmod(bits.c_str(), 0640), 0);
  }
  // The folder holds only the counts and the bitmap, with the old bytes.
  void expect_kept(const std::string& what) {
    EXPECT_EQ(read_file(bits) == old_bytes, true) << what;
    EXPECT_EQ(run_shell("ls -A '" + dir.path() + "'").out, "bits\nnew.tsv\nold.tsv\n") << what;
  }
  TempDir dir;
  const char* k = "12";  // a 2 MiB file
  std::string old_counts = dir.file("old.tsv"), new_counts = dir.file("new.tsv"), bits = dir.file("bits");
  std::string old_bytes;
};

TEST_F(TrustcheckSave, ASuccessfulSaveKeepsThePermissions) {
  ToolResult r = run_tool("trustcheck", {"-k", k, "-t", new_counts, "-o", bits});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(run_tool("trustcheck", {"-k", k, "-b", bits, "-f", "-"}, "@r\nAAAACCCCGGGG\n+\nIIIIIIIIIIII\n").out,
            "r\t1\t0\n");
  struct stat st;
  ASSERT_EQ(stat(bits.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(run_shell("ls -A '" + dir.path() + "'").out, "bits\nnew.tsv\nold.tsv\n");
}

TEST_F(TrustcheckSave, AFileSizeLimitKeepsTheOldFile) {
  ToolResult r = run_shell("ulimit -f 100 && exec trustcheck -k 12 -t '" + new_counts + "' -o '" + bits + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1),
            "trustcheck: Cannot write bitmap file " + bits + ": File too large\n")
      << r.err;
  expect_kept("ulimit -f");
}

TEST_F(TrustcheckSave, AnUnwritableFolderKeepsTheOldFile) {
  // root writes anywhere, except on a read-only mount of its own namespace.
  const bool root = geteuid() == 0;
  if (root && run_shell("unshare -m true").status != 0) GTEST_SKIP() << "no mount namespace for root";
  const std::string save = "trustcheck -k 12 -t '" + new_counts + "' -o '" + bits + "'";
  ToolResult r = root ? run_shell("unshare -m sh -c \"mount --bind -o ro '" + dir.path() + "' '" + dir.path() +
                                  "' && " + save + "\"")
                      : run_shell("chmod 555 '" + dir.path() + "' && " + save + "; s=$?; chmod 755 '" +
                                  dir.path() + "'; exit $s");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1),
            "trustcheck: Cannot write bitmap file " + bits + ": cannot create a temporary file in its folder: " +
                (root ? "Read-only file system" : "Permission denied") + "\n")
      << r.err;
  expect_kept("unwritable folder");
}

// TERM while the temporary is being written: it is removed and the old file
// stays. The save of a k = 14 set (32 MiB) is long enough to be caught.
TEST_F(TrustcheckSave, TermDuringTheSaveKeepsTheOldFile) {
  write_file(new_counts, "AAAACCCCGGGGTT\t5\n");
  const std::string script =
      "trustcheck -k 14 -t '" + new_counts + "' -o '" + bits + "' 2>/dev/null & pid=$!\n"
      "i=0; seen=no\n"
      "while [ $i -lt 2000000 ] && kill -0 $pid 2>/dev/null; do\n"
      "  for f in '" + dir.path() + "'/.*.tmp; do [ -e \"$f\" ] && seen=yes; done\n"
      "  [ $seen = yes ] && break; i=$((i+1))\n"
      "done\n"
      "kill -TERM $pid 2>/dev/null; wait $pid; echo \"$seen $?\"\n";
  int stopped = 0;
  for (int attempt = 0; attempt < 5 && stopped == 0; ++attempt) {
    write_file(bits, old_bytes);
    ToolResult r = run_shell(script);
    if (r.out == "yes 143\n") {
      ++stopped;
      expect_kept("TERM");
    } else {
      // Done before the signal came: the new set, whole.
      EXPECT_EQ(r.out.substr(r.out.size() - 2), "0\n") << r.out;
      EXPECT_EQ(read_file(bits).size(), size_t(1) << 25);
    }
  }
  EXPECT_EQ(stopped, 1) << "no attempt was stopped during its save";
}

struct ErrorCase {
  const char* name;
  std::vector<std::string> args;
  std::string input;
  std::string err;  // the whole standard error, or its last line when tail is set
  bool tail;
};

TEST(Trustcheck, ErrorsAreOneLineAndStatusOne) {
  TempDir dir;
  std::string counts = dir.file("counts.tsv"), wide = dir.file("k15.tsv");
  write_file(counts, counts_k4);
  write_file(wide, "ACGTACGTACGTACG\t2.000\n");
  std::string missing = dir.file("missing"), k5_bits = dir.file("k5.bits");
  write_file(k5_bits, std::string(128, '\0'));
  const ErrorCase cases[] = {
      {"no source", {}, "", "No trusted kmers to load: give -t, -m or -b\n" + usage_text, false},
      {"k 0", {"-k", "0", "-t", counts}, "", "Bad kmer length value \"0\"\n" + usage_text, false},
      {"k with text", {"-k", "4x", "-t", counts}, "",
       "Bad kmer length value \"4x\"\n" + usage_text, false},
      {"k 32", {"-k", "32", "-t", counts}, "", "Kmer length must be <= 31\n", false},
      {"bad cutoff", {"-c", "two", "-t", counts}, "", "Bad cutoff value \"two\"\n" + usage_text,
       false},
      // Numbers are whole arguments in decimal; before, strtod took these.
      {"k with a blank", {"-k", " 4", "-t", counts}, "", "Bad kmer length value \" 4\"\n" + usage_text, false},
      {"k with a sign", {"-k", "+4", "-t", counts}, "", "Bad kmer length value \"+4\"\n" + usage_text, false},
      {"hexadecimal cutoff", {"-k", "4", "-c", "0x10", "-t", counts}, "",
       "Bad cutoff value \"0x10\"\n" + usage_text, false},
      {"cutoff with a blank", {"-k", "4", "-c", " 3", "-t", counts}, "",
       "Bad cutoff value \" 3\"\n" + usage_text, false},
      {"infinite cutoff", {"-k", "4", "-c", "inf", "-t", counts}, "", "Bad cutoff value \"inf\"\n" + usage_text,
       false},
      {"cutoff past a double", {"-k", "4", "-c", "1e400", "-t", counts}, "",
       "Bad cutoff value \"1e400\"\n" + usage_text, false},
      {"cutoff with text", {"-k", "4", "-c", "3x", "-t", counts}, "", "Bad cutoff value \"3x\"\n" + usage_text,
       false},
      {"cutoff list with text", {"-k", "1", "-a", "1,2x", "-t", counts}, "",
       "Bad cutoff list \"1,2x\"\n" + usage_text, false},
      {"hexadecimal cutoff list", {"-k", "1", "-a", "0x1,2", "-t", counts}, "",
       "Bad cutoff list \"0x1,2\"\n" + usage_text, false},
      {"cutoff list with blanks", {"-k", "1", "-a", "1, 2", "-t", counts}, "",
       "Bad cutoff list \"1, 2\"\n" + usage_text, false},
      {"unknown option", {"-x", "-t", counts}, "", "Unrecognized option -x\n" + usage_text, false},
      {"missing value", {"-t", counts, "-k"}, "", "Unrecognized option -k\n" + usage_text, false},
      // A word that is no option's value names reads; before, it was refused.
      {"missing reads named after the options", {"-k", "4", "-t", counts, missing}, "",
       "Couldn't open " + missing + ": No such file or directory\n", false},
      {"unknown long option", {"--frobnicate", "-t", counts}, "", "Unrecognized option --frobnicate\n" + usage_text,
       false},
      {"short cutoff list", {"-k", "4", "-a", "1,2", "-t", counts}, "",
       "Cutoff list \"1,2\" has 2 values; k = 4 needs 5\n" + usage_text, false},
      {"bad cutoff list", {"-k", "1", "-a", "1,", "-t", counts}, "",
       "Bad cutoff list \"1,\"\n" + usage_text, false},
      {"stdin twice", {"-t", "-", "-f", "-"}, "",
       "Standard input can feed only one of the -t, -m, -b and -f files\n", false},
      {"stdin twice for reads", {"-t", counts, "-f", "-", "-f", "-"}, "",
       "Standard input can feed only one of the -t, -m, -b and -f files\n", false},
      {"missing second reads file", {"-k", "4", "-t", counts, "-f", "-", "-f", missing}, "",
       "Couldn't open " + missing + ": No such file or directory\n", true},
      {"missing count file", {"-k", "4", "-t", missing}, "",
       "Couldn't open " + missing + ": No such file or directory\n", true},
      {"count file is a folder", {"-k", "4", "-t", dir.path()}, "",
       "Couldn't open " + dir.path() + ": Is a directory\n", true},
      // Named before anything is loaded; before, "Kmers are not of expected
      // length 4" after the load had begun, naming neither file nor length.
      {"count file for another k", {"-k", "4", "-t", wide}, "",
       wide + " holds kmers of 15 letters, not k = 4\n", false},
      {"missing dump", {"-k", "4", "-m", missing}, "",
       "Cannot open count dump " + missing + ": No such file or directory\n", true},
      {"dump is a folder", {"-k", "4", "-m", dir.path()}, "",
       "Cannot read count dump " + dir.path() + ": Is a directory\n", true},
      {"bitmap for another k", {"-k", "4", "-b", k5_bits}, "",
       "Cannot read bitmap file " + k5_bits + ": its 128 bytes are the size of a set for k = 5, not for k = 4\n",
       true},
      {"bitmap is a folder", {"-k", "4", "-b", dir.path()}, "",
       "Cannot read bitmap file " + dir.path() + ": Is a directory\n", true},
      {"missing bitmap", {"-k", "4", "-b", missing}, "",
       "Cannot open bitmap file " + missing + ": No such file or directory\n", true},
      {"bitmap to a full disk", {"-k", "4", "-t", counts, "-o", "/dev/full"}, "",
       "Cannot write bitmap file /dev/full: No space left on device\n", true},
      {"missing reads", {"-k", "4", "-t", counts, "-f", missing}, "",
       "Couldn't open " + missing + ": No such file or directory\n", true},
      {"reads are a folder", {"-k", "4", "-t", counts, "-f", dir.path()}, "",
       "Couldn't open " + dir.path() + ": Is a directory\n", true},
  };
  for (const ErrorCase& c : cases) {
    ToolResult r = run_tool("trustcheck", c.args, c.input);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    std::string err = r.err;
    if (c.tail && !err.empty()) {
      size_t cut = err.rfind('\n', err.size() - 2);
      err = cut == std::string::npos ? err : err.substr(cut + 1);
    }
    EXPECT_EQ(err, "trustcheck: " + c.err) << c.name << "\n" << r.err;
  }
  // k = 31 takes the compact set, which needs no 2^59 bytes: the count
  // file's 4-mers are what is wrong, said before the set is made.
  ToolResult huge = run_tool("trustcheck", {"-k", "31", "-t", counts});
  EXPECT_EQ(huge.status, 1);
  EXPECT_EQ(huge.err, "trustcheck: " + counts + " holds kmers of 4 letters, not k = 31\n");
}

// The forms of a decimal number that the checks above refuse nothing of.
TEST(Trustcheck, CutoffsInEveryDecimalForm) {
  TempDir dir;
  std::string counts = dir.file("counts.tsv");
  write_file(counts, counts_k4);
  for (const char* cutoff : {"10", "10.0", "+10", "1e1", "1E+1", "100e-1", "9.5"}) {
    ToolResult r = run_tool("trustcheck", {"-k", "04", "-c", cutoff, "-t", counts});
    EXPECT_EQ(r.status, 0) << cutoff << "\n" << r.err;
    EXPECT_NE(r.err.find("\nTrusted kmers: 3\n"), std::string::npos) << cutoff << "\n" << r.err;
  }
  ToolResult list = run_tool("trustcheck", {"-k", "4", "-a", "1e1,10,.5,-1,10.", "-t", counts});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.err.find("\nTrusted kmers: 3\n"), std::string::npos) << list.err;  // GGCA, TGCC, ACGT
}

TEST(Trustcheck, OutputFaults) {
  TempDir dir;
  std::string counts = dir.file("counts.tsv");
  write_file(counts, counts_k4);
  ToolResult full = run_shell("trustcheck -k 4 -t '" + counts + "' -f - > /dev/full", reads_k4);
  EXPECT_EQ(full.status, 1);
  EXPECT_NE(full.err.find("\ntrustcheck: Cannot write to standard output: No space left on device\n"),
            std::string::npos)
      << full.err;
  // A reader that stops early ends the run quietly, as with any filter.
  ToolResult head = run_shell("simreads -n 50000 -l 100 -g 5000 -s 2 | trustcheck -k 4 -t '" +
                              counts + "' -f - | head -n 1");
  EXPECT_EQ(head.status, 0);
  EXPECT_EQ(std::count(head.out.begin(), head.out.end(), '\n'), 1) << head.out;
  EXPECT_EQ(head.err.find("Cannot"), std::string::npos) << head.err;
}

// Bitmaps of the wrong size load what they cover with one warning; inputs
// from pipes closed early end like files.
TEST(Trustcheck, ShortLongAndPipedInputs) {
  TempDir dir;
  std::string bits = dir.file("set.bits");
  const struct {
    std::string bytes;
    std::string warning;  // after "Warning: bitmap file PATH "
    std::string out;
  } cases[] = {
      {"", "has 0 bytes, fewer than the 2 of a k = 2 set; only the codes it covers were read\n",
       "r\t3\t3\n"},
      {"\x80", "has 1 bytes, fewer than the 2 of a k = 2 set; only the codes it covers were read\n",
       "r\t3\t2\n"},
      {"\x80\x41\xff", "has 3 bytes, more than the 2 of a k = 2 set; the rest was ignored\n",
       "r\t3\t1\n"},
      {"\x80\x41", "", "r\t3\t1\n"},
  };
  const std::string read = "@r\nAAGC\n+\nIIII\n";  // AA, AG, GC
  for (const auto& c : cases) {
    write_file(bits, c.bytes);
    ToolResult r = run_tool("trustcheck", {"-k", "2", "-b", bits, "-f", "-"}, read);
    EXPECT_EQ(r.status, 0) << c.bytes.size();
    EXPECT_EQ(r.out, c.out) << c.bytes.size();
    if (c.warning.empty())
      EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
    else
      EXPECT_NE(r.err.find("\ntrustcheck: Warning: bitmap file " + bits + " " + c.warning), std::string::npos)
          << r.err;
  }
  // A bitmap through a pipe, one byte too long, and reads from a pipe whose
  // writer stops inside the second record.
  std::string fifo = dir.file("fifo");
  ToolResult r = run_shell("mkfifo '" + fifo + "' && (printf '\\200\\101\\001' > '" + fifo +
                           "' &) && trustcheck -k 2 -b '" + fifo + "' -f -", read);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "r\t3\t1\n");
  EXPECT_NE(r.err.find("trustcheck: Warning: bitmap file " + fifo +
                       " is longer than the 2 bytes of a k = 2 set; the rest was ignored\n"),
            std::string::npos)
      << r.err;
  write_file(bits, "\x80\x41");
  ToolResult cut = run_shell("rm -f '" + fifo + "' && mkfifo '" + fifo +
                             "' && (printf '@r1\\nAAGC\\n+\\nIIII\\n@r2\\nAC' > '" + fifo +
                             "' &) && trustcheck -k 2 -b '" + bits + "' -f '" + fifo + "'");
  EXPECT_EQ(cut.status, 0) << cut.err;
  EXPECT_EQ(cut.out, "r1\t3\t1\n");
  EXPECT_NE(cut.err.find("\n1 reads checked, 0 fully trusted (0.0%), 3 windows, 1 not trusted (33.3%)\n"), std::string::npos)
      << cut.err;
}

// A plain reference of what trustcheck must answer: a window is trusted when
// its letters are all A, C, G or T (either case) and the count of its
// canonical form reaches the cutoff.
std::string reverse_complement(const std::string& s) {
  std::string rc(s.rbegin(), s.rend());
  for (char& c : rc) c = c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : 'A';
  return rc;
}

std::string expected_lines(const std::string& fastq, const std::map<std::string, double>& counts,
                           size_t k, double cutoff, size_t* fully_trusted, size_t* partly) {
  std::istringstream in(fastq);
  std::string header, seq, plus, qual, out;
  *fully_trusted = *partly = 0;
  while (std::getline(in, header) && std::getline(in, seq) && std::getline(in, plus) &&
         std::getline(in, qual)) {
    size_t windows = seq.size() >= k ? seq.size() - k + 1 : 0, untrusted = 0;
    for (size_t i = 0; i < windows; ++i) {
      std::string w = seq.substr(i, k);
      for (char& c : w) c = char(toupper(static_cast<unsigned char>(c)));
      bool ok = w.find_first_not_of("ACGT") == std::string::npos;
      if (ok) {
        std::string canon = std::min(w, reverse_complement(w));
        auto it = counts.find(canon);
        ok = it != counts.end() && it->second >= cutoff;
      }
      untrusted += !ok;
    }
    if (windows > 0 && untrusted == 0) ++*fully_trusted;
    if (untrusted > 0 && untrusted < windows) ++*partly;
    out += header.substr(1) + "\t" + std::to_string(windows) + "\t" + std::to_string(untrusted) +
           "\n";
  }
  return out;
}

TEST(Trustcheck, MatchesAReferenceOnHandMadeCounts) {
  TempDir dir;
  const size_t k = 9;
  ToolResult sim = run_tool("simreads", {"-n", "400", "-l", "60", "-g", "3000", "-s", "4"});
  ASSERT_EQ(sim.status, 0);
  std::map<std::string, double> counts;
  {
    std::istringstream in(sim.out);
    std::string header, seq, plus, qual;
    while (std::getline(in, header) && std::getline(in, seq) && std::getline(in, plus) &&
           std::getline(in, qual))
      for (size_t i = 0; i + k <= seq.size(); ++i) {
        std::string w = seq.substr(i, k);
        if (w.find_first_not_of("ACGT") != std::string::npos) continue;
        counts[std::min(w, reverse_complement(w))] += 1;
      }
  }
  std::string text;
  for (const auto& [kmer, n] : counts) text += kmer + "\t" + std::to_string(int(n)) + "\n";
  std::string file = dir.file("counts.tsv"), reads = dir.file("reads.fq");
  write_file(file, text);
  write_file(reads, sim.out);

  size_t fully, partly;
  std::string want = expected_lines(sim.out, counts, k, 4, &fully, &partly);
  EXPECT_GT(fully, 20u);
  EXPECT_GT(partly, 20u);
  ToolResult r = run_tool("trustcheck", {"-k", "9", "-c", "4", "-t", file, "-f", reads});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, want);
}

// The whole chain: readtally's weights, sorted and summed by sumweights, make
// the trusted set at a cutoff; every read is answered as the reference says,
// and reads made only of trusted k-mers come out fully trusted.
TEST(Trustcheck, EndToEndFromReadtallyAndSumweights) {
  TempDir dir;
  const size_t k = 11;
  const double cutoff = 3;
  std::string reads = dir.file("reads.fq"), weights = dir.file("weights.tsv");
  ToolResult sim = run_shell("simreads -n 600 -l 70 -g 4000 -s 8 > '" + reads + "'");
  ASSERT_EQ(sim.status, 0) << sim.err;
  ToolResult count = run_shell("readtally -k 11 -q 33 -f '" + reads +
                               "' | LC_ALL=C sort | sumweights > '" + weights + "'");
  ASSERT_EQ(count.status, 0) << count.err;

  std::map<std::string, double> summed;
  std::vector<std::string> trusted_kmers;
  {
    std::istringstream in(read_file(weights));
    std::string kmer, value;
    while (in >> kmer >> value) {
      double w = strtod(value.c_str(), nullptr);
      summed[kmer] = w;
      if (w >= cutoff) trusted_kmers.push_back(kmer);
    }
  }
  ASSERT_GT(trusted_kmers.size(), 1000u);

  // Reads built from trusted k-mers: one alone, its reverse complement, and
  // in lower case.
  std::string built, built_lines;
  for (size_t i = 0; i < trusted_kmers.size(); i += trusted_kmers.size() / 40) {
    std::string t = trusted_kmers[i], lower = t;
    for (char& c : lower) c = char(tolower(static_cast<unsigned char>(c)));
    const std::string variants[] = {t, reverse_complement(t), lower};
    for (size_t v = 0; v < 3; ++v) {
      std::string name = "built" + std::to_string(i) + "_" + std::to_string(v);
      built += "@" + name + "\n" + variants[v] + "\n+\n" + std::string(k, 'I') + "\n";
      built_lines += name + "\t1\t0\n";
    }
  }
  ToolResult b = run_tool("trustcheck", {"-k", "11", "-c", "3", "-t", weights, "-f", "-"}, built);
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(b.out, built_lines);

  std::string fastq = read_file(reads);
  size_t fully, partly;
  std::string want = expected_lines(fastq, summed, k, cutoff, &fully, &partly);
  EXPECT_GT(fully, 50u);
  EXPECT_GT(partly, 50u);
  ToolResult r = run_tool("trustcheck", {"-k", "11", "-c", "3", "-t", weights, "-f", reads});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, want);

  // The same through a saved bitmap.
  std::string bits = dir.file("set.bits");
  ASSERT_EQ(run_tool("trustcheck", {"-k", "11", "-c", "3", "-t", weights, "-o", bits}).status, 0);
  ToolResult again = run_tool("trustcheck", {"-k", "11", "-b", bits, "-f", reads});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, want);
}

}  // namespace
