// trustcheck's cutoffs chosen from the data (-c auto, -a auto), the
// positions of untrusted windows (-p), the reads split by verdict (-F, -U)
// and the compact set at large k.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "tool_run.h"

namespace {

const std::string counts_k4 = "ACGT\t12\nGGCA\t10\nAAAA\t3\nCCCC\t8\n";
const std::string reads_k4 =
    "@r1 x\nACGTACGTNGGCA\n+\nIIIIIIIIIIIII\n"
    "@r2\nTGCC\n+\nIIII\n"
    "@short\nACG\n+\nIII\n"
    "@crlf\r\nACGT\r\n+\r\nIIII\r\n"
    "@all\nGGGGGGGG\n+\nIIIIIIII\n"
    "@mixed\nAAAAACGTTT\n+\n!!!!!!!!!!\n";

TEST(TrustcheckChoice, PositionsAndReadsByVerdict) {
  TempDir dir;
  write_file(dir.file("c.tsv"), counts_k4);
  const ToolResult r = run_tool("trustcheck", {"-k", "4", "-c", "5", "-t", dir.file("c.tsv"), "-f", "-",
                                               "-p", "-F", dir.file("f.fq"), "-U", dir.file("u.fq")},
                                reads_k4);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "r1 x\t10\t7\t1-3,5-8\n"  // ACGT at 0 and 4 and GGCA at 9 trusted; the N spoils 5-8
            "r2\t1\t0\t-\n"
            "short\t0\t0\t-\n"
            "crlf\t1\t0\t-\n"
            "all\t5\t0\t-\n"           // GGGG: the reverse complement of CCCC
            "mixed\t7\t6\t0-3,5-6\n");  // AAAA is below the cutoff
  // Reads with every window trusted, and the others: a read without windows
  // is not called trusted.
  EXPECT_EQ(read_file(dir.file("f.fq")),
            "@r2\nTGCC\n+\nIIII\n@crlf\r\nACGT\r\n+\r\nIIII\r\n@all\nGGGGGGGG\n+\nIIIIIIII\n");
  EXPECT_EQ(read_file(dir.file("u.fq")),
            "@r1 x\nACGTACGTNGGCA\n+\nIIIIIIIIIIIII\n@short\nACG\n+\nIII\n"
            "@mixed\nAAAAACGTTT\n+\n!!!!!!!!!!\n");
  EXPECT_NE(r.err.find("\n6 reads checked, 3 fully trusted (50.0%), 24 windows, 13 not trusted (54.2%)\n"),
            std::string::npos)
      << r.err;

  // Without -p the lines keep their three columns; -F alone works.
  const ToolResult plain =
      run_tool("trustcheck", {"-k", "4", "-c", "5", "-t", dir.file("c.tsv"), "-f", "-", "-F", dir.file("g.fq")},
               reads_k4);
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out.substr(0, plain.out.find('\n')), "r1 x\t10\t7");
  EXPECT_EQ(read_file(dir.file("g.fq")), read_file(dir.file("f.fq")));
}

// -F and -U copy each record's bytes as they came: the input is a run of
// pieces, each a record for -F, one for -U, or bytes that begin no record
// (skipped), and each file is its records' pieces in input order.
TEST(TrustcheckChoice, ReadFilesHoldTheInputBytes) {
  TempDir dir;
  write_file(dir.file("c.tsv"), counts_k4);
  struct Piece {
    char to;  // 'F', 'U', or '-' for bytes that are no record
    std::string bytes;
  };
  const struct {
    const char* name;
    std::vector<Piece> pieces;
  } cases[] = {
      {"odd lines",
       {{'-', "\xef\xbb\xbf\n"},                                   // a byte-order mark, a blank line
        {'F', "@  r1 x\r\nAC GT\r\n+r1 x\r\nI\tI I I\r\n"},      // CRLF, a named '+', white space inside
        {'-', "\n\njunk\n"},                                      // blank lines and stray text
        {'U', "@short\nACG\n+short\nIII\n"},                       // no window
        {'U', "@r2\nAAAAAAA\n+\n\n"},                              // an empty quality line
        {'F', "@last\nTGCC\n+\nIIII"}}},                           // no final newline
      {"a wrapped sequence is four lines and a stray rest",
       {{'F', "@w\nACGT\nACGT\nIIII\n"}, {'-', "+\nIIIIIIII\n"}, {'U', "@r\nAAAA\n+\nIIII\n"}}},
  };
  for (const auto& c : cases) {
    std::string input, want[2];
    for (const Piece& p : c.pieces) {
      input += p.bytes;
      if (p.to != '-') want[p.to == 'U'] += p.bytes;
    }
    const ToolResult r = run_tool("trustcheck", {"-k", "4", "-c", "5", "-t", dir.file("c.tsv"), "-f", "-",
                                                 "-F", dir.file("f.fq"), "-U", dir.file("u.fq")},
                                  input);
    EXPECT_EQ(r.status, 0) << c.name << r.err;
    EXPECT_EQ(read_file(dir.file("f.fq")), want[0]) << c.name;
    EXPECT_EQ(read_file(dir.file("u.fq")), want[1]) << c.name;
  }
  // Two inputs: a newline follows a record that ended the first without
  // one, before the next record in the same file, and nowhere else.
  write_file(dir.file("a.fq"), "@a\nACGT\n+\nIIII");
  write_file(dir.file("b.fq"), "@b\r\nGGCA\r\n+\r\nIIII\r\n@c\nAAAA\n+\nIIII");
  const ToolResult r = run_tool("trustcheck", {"-k", "4", "-c", "5", "-t", dir.file("c.tsv"), "-f", dir.file("a.fq"),
                                               "-f", dir.file("b.fq"), "-F", dir.file("f.fq"), "-U", dir.file("u.fq")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir.file("f.fq")), "@a\nACGT\n+\nIIII\n@b\r\nGGCA\r\n+\r\nIIII\r\n");
  EXPECT_EQ(read_file(dir.file("u.fq")), "@c\nAAAA\n+\nIIII");
}

// The compact set (k >= 17) asks for a read's windows all at once: a window
// across an N or a lower-case letter is judged as with the bitmap set.
TEST(TrustcheckChoice, CompactSetWindowsAndPositions) {
  TempDir dir;
  const std::string x = "ACGTTGCAACGGTACCATGCA";  // 21 letters
  std::string lower = x;
  lower[5] = char(lower[5] | 0x20);
  write_file(dir.file("c.tsv"), x + "\t10\nCCCCCCCCCCCCCCCCCCCCC\t1\n");
  const std::string reads = "@twice\n" + x + "N" + x + "\n+\n" + std::string(43, 'I') + "\n" +
                            "@lower\n" + lower + "\n+\n" + std::string(21, 'I') + "\n" +
                            "@low\nCCCCCCCCCCCCCCCCCCCCCC\n+\n" + std::string(22, 'I') + "\n" +
                            "@short\nACGT\n+\nIIII\n";
  const ToolResult r =
      run_tool("trustcheck", {"-k", "21", "-c", "5", "-t", dir.file("c.tsv"), "-f", "-", "-p"}, reads);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "twice\t23\t21\t1-21\nlower\t1\t0\t-\nlow\t2\t2\t0-1\nshort\t0\t0\t-\n");
}

TEST(TrustcheckChoice, OptionErrors) {
  TempDir dir;
  const std::string c = dir.file("c.tsv"), tiny = dir.file("tiny.tsv");
  write_file(c, counts_k4);
  write_file(tiny, "ACGT\t1\nAAAA\t0.5\n");
  const struct {
    std::vector<std::string> args;
    std::string input, err;
  } cases[] = {
      {{"-k", "4", "-t", c, "-F", dir.file("f.fq")}, "", "-F and -U need reads to check: give -f or name them\n"},
      {{"-k", "4", "-t", c, "-f", "-", "-F", "-"}, "", "-F and -U write files: give a file name, not -\n"},
      {{"-k", "4", "-t", c, "-f", "-", "-F", dir.file("x"), "-U", dir.file("x")}, "",
       "-F and -U need two different files\n"},
      {{"-k", "4", "-t", c, "-p"}, "", "-p needs reads to check: give -f or name them\n"},
      {{"-k", "4", "-a", "auto", "-m", c}, "", "-a auto chooses from the -t count files: give at least one\n"},
      // Named before the histogram is read.
      {{"-k", "5", "-c", "auto", "-t", c}, "", c + " holds kmers of 4 letters, not k = 5\n"},
      {{"-k", "4", "-c", "auto", "-t", tiny}, "",
       "Cannot choose a cutoff: no coverage peak in the -t files: the counts fall from the error peak at 0 "
       "with no clear valley (coverage too low, or too few k-mers)\n"},
      {{"-k", "4", "-c", "auto", "-t", dir.file("none")}, "",
       "Couldn't open " + dir.file("none") + ": No such file or directory\n"},
  };
  for (const auto& t : cases) {
    const ToolResult r = run_tool("trustcheck", t.args, t.input);
    EXPECT_EQ(r.status, 1) << t.err;
    EXPECT_EQ(r.err, "trustcheck: " + t.err);
    EXPECT_EQ(r.out, "");
  }
}

// One count file written two ways: plain numbers, and the same numbers with
// blanks before them, text after them or below the double range. -c auto
// (through the weight histogram) and a given -c (through the set's loader)
// read both as the same numbers: the same chosen cutoff, the same set.
TEST(TrustcheckChoice, AutoAndGivenCutoffsReadTheSameCounts) {
  TempDir dir;
  const char* letters = "ACGT";
  const char* forms[] = {"%s", "  %s", "%sx", "%s\r", "%s junk"};
  std::string plain, odd;
  for (unsigned c = 0; c < 4096; ++c) {  // every 6-mer: errors near 0, the genome at 18 to 24
    std::string kmer;
    for (int i = 5; i >= 0; --i) kmer += letters[(c >> (2 * i)) & 3];
    char w[32], text[48];
    if (c < 2600) {
      snprintf(w, sizeof w, "%g", c % 5 == 0 ? 1.25 : 0.1 + (c % 17) * 0.05);
    } else {
      snprintf(w, sizeof w, "%u", 18 + c % 7);
    }
    snprintf(text, sizeof text, forms[c % 5], w);
    plain += kmer + "\t" + (c % 97 == 0 ? "0" : w) + "\n";
    odd += kmer + "\t" + (c % 97 == 0 ? "1e-400" : text) + "\n";
  }
  write_file(dir.file("plain.tsv"), plain);
  write_file(dir.file("odd.tsv"), odd);

  const ToolResult hist = run_tool("weighthist", {dir.file("plain.tsv")});
  ASSERT_EQ(hist.status, 0) << hist.err;
  const ToolResult odd_hist = run_tool("weighthist", {dir.file("odd.tsv")});
  EXPECT_EQ(odd_hist.status, 0) << odd_hist.err;
  EXPECT_EQ(odd_hist.out, hist.out);
  EXPECT_EQ(odd_hist.err, hist.err);

  for (const char* cutoff : {"auto", "3"}) {
    SCOPED_TRACE(cutoff);
    // The histogram is no genome's, so the model may refuse it: -c auto must
    // then refuse both files alike.
    std::string bits[2], err[2];
    int status[2];
    for (int i = 0; i < 2; ++i) {
      const std::string name = i == 0 ? "plain" : "odd";
      const ToolResult r = run_tool("trustcheck", {"-k", "6", "-c", cutoff, "-t", dir.file(name + ".tsv"), "-o",
                                                   dir.file(name + ".bits")});
      status[i] = r.status;
      if (std::string(cutoff) == "3") {
        EXPECT_EQ(r.status, 0) << r.err;
      }
      bits[i] = r.status == 0 ? read_file(dir.file(name + ".bits")) : "";
      err[i] = r.err;
      for (size_t at; (at = err[i].find(dir.file(name))) != std::string::npos;)
        err[i].replace(at, dir.file(name).size(), "FILE");
    }
    EXPECT_EQ(status[1], status[0]);
    EXPECT_EQ(bits[1], bits[0]);
    if (status[0] == 0) {
      EXPECT_EQ(bits[0].size(), 512u);
    }
    EXPECT_EQ(err[1], err[0]);
  }
  EXPECT_EQ(hist.err.rfind("Suggested cutoff: ", 0) == 0 || hist.err.rfind("No cutoff suggested: ", 0) == 0, true)
      << hist.err;
}

// A count file (k = 15) whose A+T-rich genome k-mers (12 A or T of 15)
// lie at 0.3 times the coverage of the rest, as a strong GC bias leaves
// them, beside errors that recur: -a auto trusts that class from a lower
// weight than the overall cutoff of -c auto, and so misses fewer of its
// genome k-mers and makes fewer errors in all. Errors are told by checking
// every genome k-mer as a read of its own.
TEST(TrustcheckChoice, ByATCountWhereAClassLiesAtACoverageOfItsOwn) {
  TempDir dir;
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(0, 1);
  std::unordered_set<uint64_t> seen;
  auto revcomp = [](uint64_t code) {
    uint64_t r = 0;
    for (int i = 0; i < 15; ++i, code >>= 2) r = (r << 2) | (3 - (code & 3));
    return r;
  };
  auto text = [](uint64_t code) {
    std::string t(15, 'A');
    for (int i = 14; i >= 0; --i, code >>= 2) t[size_t(i)] = "ACGT"[code & 3];
    return t;
  };
  // A new canonical k-mer, with `at` A or T letters where at >= 0.
  auto draw_kmer = [&](int at) {
    for (;;) {
      uint64_t code = 0;
      int n_at = 0;
      for (int i = 0; i < 15; ++i) {
        const uint64_t base = rng() & 3;
        code = (code << 2) | base;
        n_at += base == 0 || base == 3;
      }
      if (at >= 0 && n_at != at) continue;
      if (revcomp(code) < code || !seen.insert(code).second) continue;
      return code;
    }
  };
  std::string counts, genome_reads;
  uint64_t genome = 0;
  auto genome_kmer = [&](double coverage, int at) {
    const uint64_t code = draw_kmer(at);
    const uint64_t n = std::poisson_distribution<uint64_t>(
        std::gamma_distribution<double>(20, coverage / 20)(rng))(rng);
    if (n == 0) return;
    double w = 0;
    for (uint64_t i = 0; i < n; ++i) w += u(rng) < 0.1 ? 0.3 + 0.7 * u(rng) : 0.97 + 0.03 * u(rng);
    char line[40];
    snprintf(line, sizeof line, "\t%.3f\n", w);
    counts += text(code) + line;
    genome_reads += ">g\n" + text(code) + "\n";
    ++genome;
  };
  for (int i = 0; i < 100000; ++i) genome_kmer(40, -1);
  for (int i = 0; i < 30000; ++i) genome_kmer(12, 12);
  std::geometric_distribution<uint64_t> occurrences(0.7);
  for (int i = 0; i < 200000; ++i) {
    const uint64_t n = 1 + occurrences(rng);
    double w = 0;
    for (uint64_t j = 0; j < n; ++j) w += 0.6 + 0.4 * u(rng);
    char line[40];
    snprintf(line, sizeof line, "\t%.3f\n", w);
    counts += text(draw_kmer(-1)) + line;
  }
  write_file(dir.file("c15.tsv"), counts);
  write_file(dir.file("genome.fa"), genome_reads);

  // Errors of a choice: genome k-mers not trusted, plus trusted k-mers (both
  // orientations counted) that are not the genome's.
  auto errors = [&](const char* choice, std::string* chosen) {
    const ToolResult r = run_tool("trustcheck", {"-k", "15", choice, "auto", "-t", dir.file("c15.tsv"), "-f",
                                                 dir.file("genome.fa")});
    EXPECT_EQ(r.status, 0) << r.err;
    *chosen = r.err.substr(0, r.err.find('\n'));
    const size_t t = r.err.find("Trusted kmers: "), f = r.err.find(" reads checked, ");
    if (t == std::string::npos || f == std::string::npos) return 1e300;
    const double trusted = double(std::stoull(r.err.substr(t + 15))) / 2;
    const double found = double(std::stoull(r.err.substr(f + 16)));
    return double(genome) - found + (trusted - found);
  };
  std::string overall, by_at;
  const double single = errors("-c", &overall), classes = errors("-a", &by_at);
  ASSERT_EQ(overall.rfind("Chosen cutoff: ", 0), 0u) << overall;
  ASSERT_EQ(by_at.rfind("Chosen cutoffs by A+T count: ", 0), 0u) << by_at;
  const std::string cut = overall.substr(15);
  std::vector<std::string> cuts;
  for (size_t at = 29; at <= by_at.size();) {
    const size_t comma = std::min(by_at.find(',', at), by_at.size());
    cuts.push_back(by_at.substr(at, comma - at));
    at = comma + 1;
  }
  ASSERT_EQ(cuts.size(), 16u) << by_at;
  EXPECT_LT(std::stod(cuts[12]), std::stod(cut)) << by_at << "; " << overall;
  EXPECT_LT(classes, 0.5 * single) << by_at << "; " << overall;
}

// Reads of a known genome: the chosen cutoff trusts nearly all genome k-mers
// and few others, told by checking the genome itself as one read.
class GenomeReads : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const std::string d = "'" + dir_->path() + "'";
    const ToolResult r = run_shell(
        "cd " + d + " && simreads -n 12000 -l 100 -g 40000 -s 9 -G genome.fa > reads.fq && "
        "(echo @genome; sed -n 2p genome.fa; echo +; sed -n 2p genome.fa | tr ACGT IIII) > genome.fq && "
        "readtally -k 15 -f reads.fq 2>/dev/null | LC_ALL=C sort | sumweights > c15.tsv && "
        "readtally -k 21 -l 1 -f reads.fq 2>/dev/null | LC_ALL=C sort | sumweights > c21.tsv");
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static void TearDownTestSuite() { delete dir_; }
  static TempDir* dir_;

  // "N reads checked, ..., W windows, U not trusted (..)" of the genome read.
  static uint64_t missed(const std::string& err) {
    const size_t at = err.find(" windows, ");
    return at == std::string::npos ? ~0ULL : std::stoull(err.substr(at + 10));
  }
  static uint64_t trusted_kmers(const std::string& err) {
    const size_t at = err.find("Trusted kmers: ");
    return at == std::string::npos ? 0 : std::stoull(err.substr(at + 15));
  }
};
TempDir* GenomeReads::dir_ = nullptr;

TEST_F(GenomeReads, AutoCutoffsSeparateGenomeFromErrors) {
  const uint64_t genome_kmers = 40000 - 15 + 1;
  const ToolResult hist = run_tool("weighthist", {dir_->file("c15.tsv")});
  const ToolResult r = run_tool("trustcheck", {"-k", "15", "-c", "auto", "-t", dir_->file("c15.tsv"),
                                               "-f", dir_->file("genome.fq")});
  ASSERT_EQ(r.status, 0) << r.err;
  // The same cutoff as weighthist suggests.
  const std::string suggested = hist.err.substr(18, hist.err.find(' ', 18) - 18);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "Chosen cutoff: " + suggested);
  EXPECT_LT(missed(r.err), genome_kmers / 500) << r.err;
  // Both orientations of nearly every genome k-mer, and few more.
  EXPECT_LT(trusted_kmers(r.err), 2 * genome_kmers + genome_kmers / 500) << r.err;

  const ToolResult by_at = run_tool("trustcheck", {"-k", "15", "-a", "auto", "-t", dir_->file("c15.tsv"),
                                                   "-f", dir_->file("genome.fq")});
  ASSERT_EQ(by_at.status, 0) << by_at.err;
  const std::string first = by_at.err.substr(0, by_at.err.find('\n'));
  ASSERT_EQ(first.rfind("Chosen cutoffs by A+T count: ", 0), 0u) << by_at.err;
  EXPECT_EQ(std::count(first.begin(), first.end(), ','), 15);
  EXPECT_LT(missed(by_at.err), genome_kmers / 500) << by_at.err;
}

TEST_F(GenomeReads, CompactSetAtK21SavesAndLoadsBack) {
  const uint64_t genome_kmers = 40000 - 21 + 1;
  const std::string saved = dir_->file("set21");
  const ToolResult r = run_tool("trustcheck", {"-k", "21", "-c", "auto", "-t", dir_->file("c21.tsv"), "-o",
                                               saved, "-f", dir_->file("genome.fq"), "-p"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Set kind: compact, memory follows the trusted kmers (k = 21)\n"), std::string::npos);
  EXPECT_LT(missed(r.err), genome_kmers / 500) << r.err;
  const ToolResult back = run_tool("trustcheck", {"-k", "21", "-b", saved, "-f", dir_->file("genome.fq"), "-p"});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(back.out, r.out);
  EXPECT_EQ(trusted_kmers(back.err), trusted_kmers(r.err));
  // Another k, or a bitmap where a compact set file is due, is refused.
  const ToolResult other = run_tool("trustcheck", {"-k", "22", "-b", saved});
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.err.find("Cannot read compact set file " + saved + ": it holds a set of k = 21, not k = 22\n"),
            std::string::npos)
      << other.err;
  write_file(dir_->file("bits"), std::string(64, '\xff'));
  const ToolResult bitmap = run_tool("trustcheck", {"-k", "21", "-b", dir_->file("bits")});
  EXPECT_EQ(bitmap.status, 1);
  EXPECT_NE(bitmap.err.find("Couldn't read " + dir_->file("bits") +
                            ": not a compact set file; from k = 17 the set is saved as one (-o), not as a "
                            "packed bitmap\n"),
            std::string::npos)
      << bitmap.err;
}

}  // namespace
