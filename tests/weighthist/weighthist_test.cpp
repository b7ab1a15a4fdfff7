// The cutoff finder on small histograms, reading count files, and the
// weighthist program's bytes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "common.h"
#include "count_line.h"
#include "tool_run.h"
#include "weighthist.h"

namespace {

using weighthist::Histogram;
using weighthist::Peaks;

struct FinderCase {
  const char* name;
  std::vector<uint64_t> bins;
  double width;
  bool found;
  double error_peak, coverage_peak, valley, cutoff;
  std::vector<uint64_t> halves = {};  // counts by half unit of weight; none: the bins alone
};

// The bins of width 1 that a list of halves adds up to.
std::vector<uint64_t> whole(const std::vector<uint64_t>& halves) {
  std::vector<uint64_t> bins((halves.size() + 1) / 2, 0);
  for (size_t i = 0; i < halves.size(); ++i) bins[i / 2] += halves[i];
  return bins;
}

// The halves of 3,991,820 simulated reads of a 4.6 Mb genome (86x, k = 15)
// up to a weight of 13, then a short floor and a coverage peak in place of
// the true one at 66. Whole bins 3 to 5 hold 328, 8 and 4 k-mers; of bin 4's
// 8, six are errors (at 4.1 to 4.5) and two of the genome, and the floor
// holds about 4 k-mers a bin. A cutoff of 4 missed 13 genome k-mers and
// trusted 7 errors; 5 missed 15 and trusted 1; 4.5 misses 15 and trusts 2.
const std::vector<uint64_t> halves_86x = {
    1429047, 10647905, 123057, 325455, 5880, 7302, 185, 143, 7, 1, 3, 1, 4, 4, 1, 0, 0, 4, 0, 2,
    0, 0, 3, 0, 8, 4, 1, 1, 2, 1, 20, 20, 450, 450, 4500, 4500, 10000, 10000, 4500, 4500};

TEST(Finder, PeaksAndValleysOfSmallHistograms) {
  const FinderCase cases[] = {
      {"clean valley", {1000, 300, 40, 8, 30, 120, 200, 150, 60, 10}, 1, true, 0, 6, 3, 3},
      {"plain counts start at 1", {0, 900, 200, 30, 60, 150, 90}, 1, true, 1, 5, 3, 3},
      {"plain counts by halves: every odd half empty, a whole cutoff",
       {0, 900, 200, 30, 60, 150, 90}, 1, true, 1, 5, 3, 3,
       {0, 0, 900, 0, 200, 0, 30, 0, 60, 0, 150, 0, 90, 0}},
      {"bin width scales the edges", {1000, 300, 40, 8, 30, 120, 200, 150}, 2, true, 0, 12, 6, 6},
      {"two close peaks: no fall of the tail to go by, the cutoff at the valley",
       {500, 120, 100, 180, 90}, 1, true, 0, 3, 2, 2},
      {"two peaks after the valley: the higher one, the valley before both",
       {800, 100, 20, 90, 60, 40, 150, 220, 100}, 1, true, 0, 7, 2, 2},
      {"a spike in the valley is not the coverage peak",
       {100000, 5000, 200, 20, 5, 20, 3, 40, 300, 2000, 5000, 2000, 300}, 1, true, 0, 10, 6, 3},
      {"a long floor: the cutoff where the tail's fall foretells fewer errors than the floor holds",
       {1900000, 38000, 620, 7, 4, 6, 2, 2, 5, 4, 4, 1, 2, 3, 6, 40, 900, 9000, 20000, 9000}, 1, true,
       0, 18, 11, 4},
      {"86x, whole bins: bin 4 foretold to hold 8 errors, the cutoff 5 (was 4)", whole(halves_86x), 1,
       true, 0, 18, 10, 5},
      {"86x by halves: errors foretold in 4 to 4.5, few in 4.5 to 5, the cutoff 4.5",
       whole(halves_86x), 1, true, 0, 18, 10, 4.5, halves_86x},
      {"no coverage peak: counts only fall", {1000, 400, 100, 20, 5, 1}, 1, false, 0, 0, 0, 0},
      {"a dip in the error tail is no valley", {1000, 400, 410, 100, 30, 10, 3, 1}, 1, false, 0, 0, 0, 0},
      {"a tiny file's noise is no peak", {5, 1, 0, 3, 1}, 1, false, 0, 0, 0, 0},
      {"a shallow rise is no peak", {1000, 300, 200, 250, 120}, 1, false, 0, 0, 0, 0},
      {"empty input", {}, 1, false, 0, 0, 0, 0},
      {"only empty bins", {0, 0, 0}, 1, false, 0, 0, 0, 0},
  };
  for (const FinderCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Peaks p = weighthist::find_peaks(c.bins, c.width, c.halves);
    EXPECT_EQ(p.found, c.found);
    if (c.found) {
      EXPECT_EQ(p.error_peak, c.error_peak);
      EXPECT_EQ(p.coverage_peak, c.coverage_peak);
      EXPECT_EQ(p.valley, c.valley);
      EXPECT_EQ(p.cutoff, c.cutoff);
    } else {
      EXPECT_FALSE(p.reason.empty());
    }
  }
}

// A histogram built from weights gives the model its halves: the same
// cutoff whatever the width of the bins it prints.
TEST(Finder, HistogramGivesItsHalvesWhateverTheWidth) {
  double first = -1;
  for (double width : {1.0, 2.0, 0.25}) {
    SCOPED_TRACE(width);
    Histogram h(width);
    for (size_t i = 0; i < halves_86x.size(); ++i)
      for (uint64_t n = 0; n < halves_86x[i]; ++n) h.add(double(i) / 2 + 0.25, 0);
    EXPECT_EQ(h.halves(), halves_86x);
    const Peaks p = weighthist::find_peaks(h);
    ASSERT_TRUE(p.found) << p.reason;
    if (first < 0) first = p.cutoff;
    EXPECT_EQ(p.cutoff, first);
  }
  // The error tail runs to 4 (see halves_86x). The floor beyond it runs to
  // a peak put in place of the true one, and the model's slow error tail
  // takes some of it: up to 7 rather than the best 4.5.
  EXPECT_GE(first, 4);
  EXPECT_LE(first, 7);
}

TEST(Finder, DescribesTheCutoffOrWhyThereIsNone) {
  EXPECT_EQ(weighthist::describe(weighthist::find_peaks({1000, 300, 40, 8, 30, 120, 200, 150}, 0.5)),
            "Suggested cutoff: 1.5 (error peak at 0, coverage peak at 3, valley at 1.5)");
  EXPECT_EQ(weighthist::describe(weighthist::find_peaks(whole(halves_86x), 1, halves_86x)),
            "Suggested cutoff: 4.5 (error peak at 0, coverage peak at 18, valley at 10)");
  EXPECT_EQ(weighthist::describe(weighthist::find_peaks({0, 0}, 1)),
            "No coverage peak, no cutoff suggested: the input holds no k-mers");
  EXPECT_EQ(weighthist::describe(weighthist::find_peaks({0, 50, 10}, 1)),
            "No coverage peak, no cutoff suggested: the counts fall from the error peak at 1 with "
            "no clear valley (coverage too low, or too few k-mers)");
}

Histogram read_text(const std::string& text, weighthist::Status& st, bool by_at = false,
                    double width = 1) {
  TempDir dir;
  write_file(dir.file("c"), text);
  const int fd = open(dir.file("c").c_str(), O_RDONLY);
  Histogram h(width, by_at);
  st = h.read(fd, "c.tsv");
  close(fd);
  return h;
}

TEST(Reading, BinsAndALastLineWithoutNewline) {
  weighthist::Status st;
  const Histogram h = read_text("ACG\t0.999\nTTT 1\r\nAAC\t  2.5 \nCCC\t0.3", st, false, 0.1);
  ASSERT_EQ(st.code, weighthist::Status::ok) << st.message;
  EXPECT_EQ(h.kmer_len(), 3);
  EXPECT_EQ(h.kmers(), 4u);
  std::vector<uint64_t> want(26, 0);
  want[3] = want[9] = want[10] = want[25] = 1;  // 0.3 falls in the bin printed as 0.3
  EXPECT_EQ(h.dense(), want);
}

TEST(Reading, MalformedLinesNameTheLine) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"ACG\t1\nACGT\n", "c.tsv, line 2: no tab after the k-mer"},
      {"ACG\t1\n\nACG\t2\n", "c.tsv, line 2: an empty line, not KMER<TAB>WEIGHT"},
      {"\t3\n", "c.tsv, line 1: no k-mer before the tab"},
      {"ACG\t1\nACGT\t1\n", "c.tsv, line 2: a k-mer of 4 letters; the first one has 3"},
      {"ACG\t-1\n", "c.tsv, line 1: the weight \"-1\" is below 0"},
      {"ACG\t -inf \r\n", "c.tsv, line 1: the weight \"-inf\" is below 0"},
      {"ACG\t1\nACG\tnan\n", "c.tsv, line 2: the weight \"nan\" is not a number"},
      {"ACG\tNAN(1)x\n", "c.tsv, line 1: the weight \"NAN(1)x\" is not a number"},
  };
  for (const auto& c : cases) {
    weighthist::Status st;
    read_text(c.text, st);
    EXPECT_EQ(st.code, weighthist::Status::bad_input) << c.text;
    EXPECT_EQ(st.message, c.message);
  }
}

// A weight is the number the trusted set's loaders read from the same text
// (strtod's reading: blanks skipped, the rest ignored, no number is 0), so
// that trustcheck -c 3 and -c auto see one file alike; the values at the
// ends of the double range land in bins that say what they are.
TEST(Reading, WeightsAreTheNumbersTheLoadersRead) {
  const std::string none_near = "No coverage peak, no cutoff suggested: every k-mer weighs ";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string text, out, err = "";  // err: checked when not empty
  } cases[] = {
      {"text after the number", {}, "ACG\t5x\nACC\t2.5 junk\n", "0\t0\n1\t0\n2\t1\n3\t0\n4\t0\n5\t1\n"},
      {"no number reads as 0", {}, "ACG\t\nACC\t   \r\nAAA\tx\n", "0\t3\n"},
      {"signs, hexadecimal, exponents", {}, "ACG\t+3\nACC\t-0\nAAA\t0x2\nCCC\t2e0\n",
       "0\t1\n1\t0\n2\t2\n3\t1\n"},
      {"below the double range is 0", {}, "ACG\t1e-400\n", "0\t1\n"},
      {"1e308 has a bin at its own weight", {}, "ACG\t1e308\n", "1e+308\t1\n",
       none_near + "1e+308 or more, beyond the weights below 1048576 where peaks are looked for\n"},
      {"inf and past the double range: a bin at infinity", {}, "ACG\tinf\nACC\t1e400\n", "inf\t2\n",
       none_near + "inf or more, beyond the weights below 1048576 where peaks are looked for\n"},
      {"narrow bins, weights whose bin index overflows", {"-w", "0.5"},
       "ACG\t1\nACC\t1e308\nAAA\t1.7e308\nCCC\tInfinity\nGGG\t1.7e308\n",
       "0\t0\n0.5\t0\n1\t1\n1e+308\t1\n1.7e+308\t2\ninf\t1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolResult r = run_tool("weighthist", c.args, c.text);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
  }
}

// The shared count reader gives strtod's value of the text and reads nothing
// past its end, also where the line sits in a larger buffer.
TEST(Reading, CountTextsAsStrtodReadsThem) {
  const char* texts[] = {"12",      "12.000",  "1.999",   " \t 7",    "0.1",       "123456789012345",
                         "1234567890123456789", "1e3",  "1.5E-2",  "5x",        "-3",        "+.5",
                         ".",       "",        "x",       "0x1p-2",    "inf",       "1e400",
                         "1e-400",  "4.9e-324", "12.5\r", "3 4",       "007",       "1.2.3"};
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    const std::string text = t;
    const double want = strtod(text.c_str(), nullptr);
    EXPECT_EQ(count_line::value(text.data(), text.data() + text.size()), want);
    const std::string inside = text + "98765\n";  // digits right after the line's end
    const double got = count_line::value(inside.data(), inside.data() + text.size());
    EXPECT_EQ(got, want);
  }
  const std::string nan = "nan";
  EXPECT_TRUE(std::isnan(count_line::value(nan.data(), nan.data() + nan.size())));
}

// Error k-mers near 0, a coverage peak at 4, one far repeat beyond the dense bins.
const std::string fixture =
    "AAT\t0.2\nACG\t0.5\nCCG\t0.7\nGGA\t0.1\nTTA\t0.9\nCGC\t0.4\nATA\t0.3\nGCG\t0.6\nCAC\t0.8\n"
    "TAT\t0.05\nAGC\t1.2\nCTA\t1.5\nGAT\t1.9\n"
    "ACC\t3.5\nAGG\t3.1\nCAT\t4.2\nTGC\t4.4\nGTA\t4.0\nCTC\t4.9\nGAG\t4.6\nTCA\t4.1\nCCA\t4.3\n"
    "GTC\t4.8\nAAC\t4.5\nTTG\t4.7\nCGA\t4.25\nGCA\t4.75\nACA\t5.5\nTGT\t5.1\nCAG\t5.3\n"
    "GGG\t3000000\n";

const std::string fixture_fit =
    "Suggested cutoff: 1.5 (error peak at 0, coverage peak at 4, valley at 1)\n"
    "Fitted coverage: 4.22 (weight of a single-copy genome k-mer; 6.294 occurrences)\n"
    "Estimated genome size: 18 k-mers (sum of weights over the genome component / coverage: 19)\n"
    "Error k-mers: 39.80% of the k-mers seen\n"
    "At the cutoff: 1 genome k-mers expected missed, 0 other k-mers trusted\n"
    "Fitted weights 0 to 31: 30 k-mers; left out above 31: 1 k-mers\n";

// The fit's lines follow the cutoff's; the far repeat is left out of it.
TEST(Program, HistogramAndSuggestedCutoffBytes) {
  ToolResult r = run_tool("weighthist", {"-"}, fixture);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "0\t10\n1\t3\n2\t0\n3\t2\n4\t12\n5\t3\n3000000\t1\n");
  EXPECT_EQ(r.err, fixture_fit);

  r = run_tool("weighthist", {"-a"}, fixture);  // columns for 0..3 A+T letters
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "0\t10\t3\t3\t0\t4\n1\t3\t0\t1\t2\t0\n2\t0\t0\t0\t0\t0\n3\t2\t0\t2\t0\t0\n"
            "4\t12\t0\t7\t5\t0\n5\t3\t0\t1\t2\t0\n3000000\t1\t1\t0\t0\t0\n");
  EXPECT_EQ(r.err, fixture_fit + "Suggested cutoffs by A+T count: 1.5,1.5,1.5,1.5\n");

  r = run_tool("weighthist", {"-w", "2.5"}, fixture);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "0\t13\n2.5\t14\n5\t3\n3000000\t1\n");
  EXPECT_EQ(r.err, fixture_fit);  // the cutoff does not hang on the width of the bins printed

  // Errors alone: no coverage peak, and the reason.
  r = run_tool("weighthist", {"-"}, "AAT\t0.2\nACG\t0.5\nCCG\t0.7\nGGA\t1.1\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "No coverage peak, no cutoff suggested: the counts fall from the error peak at 0 "
            "with no clear valley (coverage too low, or too few k-mers)\n");
}

// -h and --help: the usage on standard output, status 0; --version: the
// build's version. Neither reads the input.
TEST(Program, HelpAndVersion) {
  ToolResult help = run_tool("weighthist", {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out,
            "\n"
            ".USAGE.\n"
            "  weighthist [-w width] [-a] [-p plot.png|plot.svg] [counts | -]\n"
            "\n"
            ".DESCRIPTION.\n"
            "  Histogram of a count file of KMER<TAB>WEIGHT lines in any order (count-kmers,\n"
            "  sumweights, jellyfish dump -c -t), read from the file or standard input.\n"
            "  Output is to stdout, one line per bin: its lower edge and its k-mers. The\n"
            "  suggested cutoff is written to stderr: the weight where a mixture model\n"
            "  fitted to the histogram expects the fewest genome k-mers missed plus\n"
            "  error k-mers trusted; then what the fit tells (coverage, genome size).\n"
            "\n"
            ".OPTIONS.\n"
            "  -w <width>  Bin width [Default: 1]\n"
            "  -a          One more column per A+T count 0..k, and cutoffs by A+T count\n"
            "  -p <file>   Draw the histogram to a .png or .svg file (needs gnuplot)\n"
            "  -h, --help  This text;  --version  the version\n"
            "\n");
  EXPECT_EQ(help.err, "");
  ToolResult h = run_tool("weighthist", {"-h"});
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.out, help.out);
  ToolResult v = run_tool("weighthist", {"-a", "--version", "no-such-file"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, std::string("weighthist ") + common::version() + "\n");
}

TEST(Program, ClearErrors) {
  TempDir dir;
  const struct {
    std::vector<std::string> args;
    std::string input, first_line;
  } cases[] = {
      {{dir.file("none")}, "", "weighthist: cannot open " + dir.file("none") + ": No such file or directory"},
      {{dir.path()}, "", "weighthist: cannot open " + dir.path() + ": Is a directory"},
      {{"-w", "0"}, "", "weighthist: bad bin width \"0\": give a number above 0"},
      {{"-w", "2x"}, "", "weighthist: bad bin width \"2x\": give a number above 0"},
      {{"-w", " 2"}, "", "weighthist: bad bin width \" 2\": give a number above 0"},
      {{"-w", "0x2"}, "", "weighthist: bad bin width \"0x2\": give a number above 0"},
      {{"-w", "1,5"}, "", "weighthist: bad bin width \"1,5\": give a number above 0"},
      {{"-w", "inf"}, "", "weighthist: bad bin width \"inf\": give a number above 0"},
      {{"-w", "1e16"}, "", "weighthist: bad bin width \"1e16\": give a number above 0"},
      {{"-w", "1e"}, "", "weighthist: bad bin width \"1e\": give a number above 0"},
      {{"-w", ""}, "", "weighthist: bad bin width \"\": give a number above 0"},
      {{"-p", dir.file("h.gif")}, "", "weighthist: the plot file \"" + dir.file("h.gif") + "\" must end in .png or .svg"},
      {{"a", "b"}, "", "weighthist: give one count file, or - for standard input"},
      {{}, "ACGT 1\nAC 1\n", "weighthist: standard input, line 2: a k-mer of 2 letters; the first one has 4"},
  };
  for (const auto& c : cases) {
    const ToolResult r = run_tool("weighthist", c.args, c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line);
    EXPECT_EQ(r.out, "");
  }
  // Option errors add the usage; widths that are whole decimals are taken.
  EXPECT_NE(run_tool("weighthist", {"-w", "2x"}).err.find(".USAGE."), std::string::npos);
  for (const char* w : {"2", "2.5", ".5", "5.", "1e1", "2E-1"}) {
    const ToolResult r = run_tool("weighthist", {"-w", w, "-"}, "ACG\t1\n");
    EXPECT_EQ(r.status, 0) << w << ": " << r.err;
  }
}

// No input named and standard input a terminal: the usage, as the other
// programs give it, instead of waiting for typed count lines.
TEST(Program, NoInputAtATerminalPrintsTheUsage) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || !ptsname(master))
    GTEST_SKIP() << "no pseudo-terminal to stand for a terminal";
  const std::string terminal = ptsname(master);
  const ToolResult r = run_shell("timeout 10 weighthist < " + terminal);
  close(master);
  EXPECT_EQ(r.status, 1);  // as after an option error; 124 when it waited
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, run_tool("weighthist", {"--help"}).out);
}

TEST(Program, DrawsPngAndSvgThroughGnuplot) {
  if (run_shell("command -v gnuplot").status != 0) GTEST_SKIP() << "gnuplot is not installed";
  TempDir dir;
  write_file(dir.file("old.png"), "keep");
  ToolResult r = run_tool("weighthist", {"-p", dir.file("h.png"), "-"}, fixture);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir.file("h.png")).substr(0, 8), "\x89PNG\r\n\x1a\n");
  r = run_tool("weighthist", {"-p", dir.file("h.SVG"), "-"}, "");  // no k-mers: still a picture
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(read_file(dir.file("h.SVG")).find("<svg"), std::string::npos);
  // A plot that cannot be made leaves what was there.
  r = run_shell("PATH=/nonexistent " + tool_path("weighthist") + " -p " + dir.file("old.png"), fixture);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("weighthist: cannot run gnuplot"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(dir.file("old.png")), "keep");
  EXPECT_EQ(run_shell("LC_ALL=C ls -A " + dir.path()).out, "h.SVG\nh.png\nold.png\n");  // no temporary left
}

// gnuplot exits 0 when its output is cut short, so the picture is checked
// to be whole (PNG's IEND chunk, SVG's closing tag) before it replaces the
// old one: a cut one leaves the old plot, no temporary and exit status 1.
const std::string cut_short =
    "weighthist: gnuplot's picture came out incomplete (a full disk or a file-size limit?); "
    "no plot written to ";

// Under a file-size limit whose signal is ignored (so that writes fail with
// EFBIG as on a full disk), with old plots in place.
TEST(Plot, ACutShortPictureKeepsTheOldPlot) {
  if (run_shell("command -v gnuplot").status != 0) GTEST_SKIP() << "gnuplot is not installed";
  TempDir dir;
  for (const char* name : {"h.png", "h.svg"}) {
    SCOPED_TRACE(name);
    const std::string plot = dir.file(name);
    ToolResult r = run_tool("weighthist", {"-p", plot, "-"}, fixture);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string good = read_file(plot);
    ASSERT_GT(good.size(), 4096u);
    r = run_shell("trap '' XFSZ; ulimit -f 4; exec weighthist -p " + plot + " -", fixture);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "0\t10\n1\t3\n2\t0\n3\t2\n4\t12\n5\t3\n3000000\t1\n");  // the histogram is whole
    EXPECT_EQ(r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1), cut_short + plot + "\n");
    EXPECT_EQ(read_file(plot), good);
  }
  EXPECT_EQ(run_shell("ls -A " + dir.path()).out, "h.png\nh.svg\n");
}

// On a full disk: a small tmpfs of a private mount namespace, filled up to
// one page after a good plot, so that the new one is cut at 4 KiB.
TEST(Plot, AFullDiskKeepsTheOldPlot) {
  if (run_shell("command -v gnuplot").status != 0) GTEST_SKIP() << "gnuplot is not installed";
  if (geteuid() != 0 || run_shell("unshare -m true").status != 0)
    GTEST_SKIP() << "needs root and unshare -m to mount a small tmpfs";
  TempDir dir;
  write_file(dir.file("c.tsv"), fixture);
  run_shell("mkdir " + dir.file("disk"));
  const ToolResult r = run_shell(
      "unshare -m sh -c '"
      "D=" + dir.file("disk") + "; C=" + dir.file("c.tsv") + "\n"
      "mount -t tmpfs -o size=64k tmpfs \"$D\" || exit 77\n"
      "weighthist -p \"$D/h.png\" \"$C\" >/dev/null 2>&1 || exit 78\n"
      "cp \"$D/h.png\" \"$D/../good.png\"\n"
      "free=$(df -B1 --output=avail \"$D\" | tail -n 1)\n"
      "head -c $((free - 4096)) /dev/zero > \"$D/fill\"\n"
      "weighthist -p \"$D/h.png\" \"$C\" >/dev/null\n"
      "echo status $?\n"
      "cmp \"$D/h.png\" \"$D/../good.png\" && echo kept\n"
      "ls -A \"$D\"'");
  if (r.status == 77) GTEST_SKIP() << "cannot mount a tmpfs here: " << r.err;
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "status 1\nkept\nfill\nh.png\n");
  EXPECT_EQ(r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1), cut_short + dir.file("disk") + "/h.png\n");
}

}  // namespace
