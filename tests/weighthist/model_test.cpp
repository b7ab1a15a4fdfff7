// The mixture model: fits of histograms drawn from known mixtures, a pile-up
// at the counter's cap, no coverage peak, a repeat peak at twice the
// coverage, and cutoffs by A+T class.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "model.h"
#include "weighthist.h"

namespace {

using weighthist::Histogram;
using weighthist::ModelFit;
using weighthist::Peaks;

// A mixture to draw from: error k-mers seen a geometric number of times,
// genome k-mers of one copy and of two, each seen a negative binomial number
// of times (a Poisson of a gamma-distributed mean). An occurrence weighs
// 0.97 to 1, or, one time in ten, anything from 0.3 to 1 (a base of low
// quality); an error's occurrences weigh 0.6 to 1.
struct Mixture {
  double coverage;     // occurrences of a single-copy genome k-mer, on average
  double size;         // the negative binomial's size: the spread of coverage
  uint64_t genome;     // single-copy genome k-mers
  uint64_t repeats;    // genome k-mers of two copies
  uint64_t errors;
  double error_ratio;  // P(n + 1) / P(n) of the errors
};

struct Drawn {
  Histogram h{1.0, true};
  // Truth by half unit: genome and error k-mers, for the best fixed cutoff;
  // and the same by A+T class.
  std::vector<uint64_t> genome, error;
  uint64_t unseen = 0;
  std::vector<uint64_t> class_genome[3], class_error[3];
  uint64_t class_unseen[3] = {0, 0, 0};
  double class_errors_at(unsigned at, double cut) const {  // missed + trusted of one class
    double sum = double(class_unseen[at]);
    for (size_t b = 0; b < class_genome[at].size(); ++b)
      sum += double(double(b) < 2 * cut - 1e-9 ? class_genome[at][b] : class_error[at][b]);
    return sum;
  }
  double best_errors() const {  // missed + trusted of the best cutoff on halves
    double best = 1e300;
    for (size_t c = 0; c <= genome.size(); ++c) {
      double sum = double(unseen);
      for (size_t b = 0; b < genome.size(); ++b) sum += double(b < c ? genome[b] : error[b]);
      best = std::min(best, sum);
    }
    return best;
  }
  double errors_at(double cut) const {
    double sum = double(unseen);
    for (size_t b = 0; b < genome.size(); ++b) sum += double(double(b) < 2 * cut - 1e-9 ? genome[b] : error[b]);
    return sum;
  }
};

// Draws m into a histogram of k = 2 whose A+T class is 0 for genome k-mers
// of the first `shifted` ones, drawn at shift times the coverage, else 1 (the
// errors too): classes let the cutoffs by A+T count be tried.
Drawn draw(const Mixture& m, uint64_t seed, double cap = 1e9, uint64_t shifted = 0, double shift = 1) {
  Drawn d;
  d.h.set_kmer_len(2);
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  auto weigh = [&](uint64_t n, bool error) {
    double w = 0;
    for (uint64_t i = 0; i < n; ++i) {
      if (error) w += 0.6 + 0.4 * u(rng);
      else w += u(rng) < 0.1 ? 0.3 + 0.7 * u(rng) : 0.97 + 0.03 * u(rng);
    }
    return std::min(w, cap);
  };
  auto note = [&](bool error, unsigned at, double w) {
    const size_t b = size_t(std::floor(2 * w + 1e-9));
    for (auto* v : {&d.genome, &d.error, &d.class_genome[at], &d.class_error[at]})
      if (b >= v->size()) v->resize(b + 1, 0);
    ++(error ? d.error : d.genome)[b];
    ++(error ? d.class_error : d.class_genome)[at][b];
  };
  // copies places along the genome, each of its own coverage.
  auto genome_kmer = [&](double mean, unsigned at, int copies = 1) {
    std::gamma_distribution<double> g(m.size, mean / m.size);
    double coverage = 0;
    for (int i = 0; i < copies; ++i) coverage += g(rng);
    const uint64_t n = std::poisson_distribution<uint64_t>(coverage)(rng);
    if (n == 0) {
      ++d.unseen;
      ++d.class_unseen[at];
      return;
    }
    const double w = weigh(n, false);
    d.h.add(w, at);
    note(false, at, w);
  };
  for (uint64_t i = 0; i < m.genome; ++i)
    genome_kmer(i < shifted ? shift * m.coverage : m.coverage, i < shifted ? 0 : 1);
  for (uint64_t i = 0; i < m.repeats; ++i) genome_kmer(m.coverage, 1, 2);
  std::geometric_distribution<uint64_t> geo(1 - m.error_ratio);
  for (uint64_t i = 0; i < m.errors; ++i) {
    const double w = weigh(1 + geo(rng), true);
    d.h.add(w, 1);
    note(true, 1, w);
  }
  d.genome.resize(std::max(d.genome.size(), d.error.size()), 0);
  d.error.resize(d.genome.size(), 0);
  for (unsigned at = 0; at < 3; ++at) {
    d.class_genome[at].resize(d.genome.size(), 0);
    d.class_error[at].resize(d.genome.size(), 0);
  }
  return d;
}

// The parameters come back: the coverage in weight within 3 % (an
// occurrence weighs 0.9515 on average), genome k-mers and repeats within 3 %,
// the error share within a point, and the cutoff's errors at most 1.4 times
// the best fixed cutoff's, plus 10 for the noise of a few k-mers (these sets
// are small; bench/cutoffs.sh measures the cutoff on large ones).
TEST(Model, FitsMixturesItWasDrawnFrom) {
  const struct {
    const char* name;
    Mixture m;
  } cases[] = {
      {"30x", {30, 20, 100000, 5000, 200000, 0.03}},
      {"60x, more errors that repeat", {60, 30, 50000, 2500, 200000, 0.08}},
      {"20x, spread", {20, 8, 100000, 5000, 150000, 0.05}},
      {"2x repeat peak of a third of the genome", {25, 20, 100000, 50000, 200000, 0.03}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Drawn d = draw(c.m, 7);
    const Peaks p = weighthist::find_peaks(d.h);
    ASSERT_TRUE(p.found) << p.reason;
    const ModelFit& f = p.fit;
    EXPECT_NEAR(f.coverage, 0.9515 * c.m.coverage, 0.03 * c.m.coverage);
    EXPECT_NEAR(f.genome[0] + f.low_coverage, double(c.m.genome), 0.03 * double(c.m.genome));
    EXPECT_NEAR(f.genome[1], double(c.m.repeats), 0.03 * double(c.m.repeats) + 0.002 * double(c.m.genome));
    const double seen = double(d.h.kmers());
    EXPECT_NEAR(f.error_share, double(c.m.errors) / seen, 0.01);
    EXPECT_LE(d.errors_at(p.cutoff), 1.4 * d.best_errors() + 10) << "cutoff " << p.cutoff;
    EXPECT_LT(f.misplaced, weighthist::max_misplaced);
  }
}

// A histogram of high coverage whose valley is wide and nearly empty: a
// simreads genome of 2 Mb at 100x (100 bp reads, counted at k = 15; the
// sim-2M-100 set of bench/cutoffs.sh), by half unit of weight, and which of
// its k-mers are errors. The errors that recur end by a weight of 5, and a
// floor of about one genome k-mer a unit runs on from there. Fitted on the
// whole histogram, the errors' tail follows the millions below a weight of 2
// and overshoots the valley (150 errors expected from 4 to 6 where there is
// one), and the cutoff went up into the floor: 7.5 where 4 to 4.5 is best,
// 14 errors against 10. Refitted from a weight of 2 on, the tail ends where
// the errors do.
TEST(Model, ErrorsTailRefittedWhereTheValleyIsNearlyEmpty) {
  static const uint64_t halves[][2] = {  // {half unit, k-mers}
    {0, 720825}, {1, 5367087}, {2, 59347}, {3, 161394}, {4, 2772}, {5, 3169}, {6, 93}, {7, 40}, {9, 4},
    {11, 1}, {13, 1}, {15, 1}, {17, 1}, {19, 1}, {21, 4}, {22, 2}, {23, 2}, {27, 1}, {30, 2}, {34, 2},
    {35, 2}, {36, 3}, {38, 1}, {40, 3}, {42, 2}, {44, 3}, {46, 3}, {48, 2}, {50, 2}, {52, 1}, {54, 1},
    {58, 2}, {60, 1}, {62, 3}, {66, 1}, {69, 1}, {72, 1}, {73, 2}, {74, 1}, {75, 3}, {77, 1}, {79, 4},
    {80, 3}, {81, 4}, {82, 1}, {83, 4}, {84, 6}, {85, 5}, {86, 8}, {87, 3}, {88, 20}, {89, 6}, {90, 10},
    {91, 17}, {92, 17}, {93, 44}, {94, 43}, {95, 66}, {96, 91}, {97, 105}, {98, 136}, {99, 147}, {100, 218},
    {101, 243}, {102, 301}, {103, 336}, {104, 466}, {105, 495}, {106, 664}, {107, 731}, {108, 1003},
    {109, 1081}, {110, 1418}, {111, 1571}, {112, 1967}, {113, 2133}, {114, 2658}, {115, 2836}, {116, 3487},
    {117, 3787}, {118, 4633}, {119, 5118}, {120, 5872}, {121, 6231}, {122, 7616}, {123, 7943}, {124, 9721},
    {125, 10033}, {126, 11863}, {127, 12526}, {128, 14282}, {129, 15073}, {130, 17071}, {131, 17975},
    {132, 20448}, {133, 20921}, {134, 22990}, {135, 23921}, {136, 26631}, {137, 27802}, {138, 29774},
    {139, 31305}, {140, 33050}, {141, 34644}, {142, 36579}, {143, 37646}, {144, 39406}, {145, 40803},
    {146, 41521}, {147, 43471}, {148, 43883}, {149, 44954}, {150, 45527}, {151, 46410}, {152, 45946},
    {153, 46977}, {154, 45462}, {155, 46871}, {156, 45479}, {157, 45817}, {158, 44616}, {159, 44799},
    {160, 42887}, {161, 43167}, {162, 41197}, {163, 40624}, {164, 38304}, {165, 38014}, {166, 35840},
    {167, 35115}, {168, 33052}, {169, 31901}, {170, 29871}, {171, 28561}, {172, 26766}, {173, 25378},
    {174, 23668}, {175, 22134}, {176, 20629}, {177, 19038}, {178, 17900}, {179, 16328}, {180, 15371},
    {181, 14096}, {182, 12944}, {183, 11903}, {184, 10642}, {185, 9571}, {186, 8728}, {187, 8126},
    {188, 7230}, {189, 6473}, {190, 5807}, {191, 5083}, {192, 4687}, {193, 3899}, {194, 3567}, {195, 3112},
    {196, 2849}, {197, 2453}, {198, 2145}, {199, 1880}, {200, 1660}, {201, 1472}, {202, 1233}, {203, 1089},
    {204, 976}, {205, 755}, {206, 703}, {207, 559}, {208, 526}, {209, 416}, {210, 370}, {211, 313},
    {212, 288}, {213, 253}, {214, 200}, {215, 175}, {216, 173}, {217, 142}, {218, 108}, {219, 102}, {220, 75},
    {221, 60}, {222, 55}, {223, 46}, {224, 35}, {225, 29}, {226, 31}, {227, 16}, {228, 11}, {229, 14},
    {230, 10}, {231, 6}, {232, 3}, {233, 1}, {234, 1}, {235, 3}, {236, 1}, {238, 1}, {239, 1}, {242, 3},
    {244, 1}, {246, 6}, {247, 3}, {248, 1}, {249, 3}, {250, 6}, {251, 4}, {252, 4}, {253, 2}, {254, 5},
    {255, 1}, {256, 9}, {257, 8}, {258, 8}, {259, 8}, {260, 7}, {261, 6}, {262, 14}, {263, 13}, {264, 8},
    {265, 18}, {266, 14}, {267, 18}, {268, 12}, {269, 13}, {270, 13}, {271, 11}, {272, 15}, {273, 16},
    {274, 18}, {275, 22}, {276, 24}, {277, 29}, {278, 35}, {279, 32}, {280, 35}, {281, 42}, {282, 25},
    {283, 42}, {284, 33}, {285, 36}, {286, 34}, {287, 43}, {288, 39}, {289, 29}, {290, 47}, {291, 67},
    {292, 61}, {293, 43}, {294, 46}, {295, 65}, {296, 44}, {297, 57}, {298, 50}, {299, 58}, {300, 52},
    {301, 61}, {302, 57}, {303, 54}, {304, 64}, {305, 58}, {306, 61}, {307, 82}, {308, 59}, {309, 46},
    {310, 48}, {311, 61}, {312, 63}, {313, 54}, {314, 39}, {315, 55}, {316, 55}, {317, 61}, {318, 56},
    {319, 47}, {320, 58}, {321, 52}, {322, 59}, {323, 45}, {324, 52}, {325, 34}, {326, 50}, {327, 44},
    {328, 48}, {329, 34}, {330, 35}, {331, 48}, {332, 27}, {333, 35}, {334, 41}, {335, 34}, {336, 33},
    {337, 27}, {338, 28}, {339, 31}, {340, 29}, {341, 17}, {342, 18}, {343, 23}, {344, 24}, {345, 16},
    {346, 15}, {347, 21}, {348, 10}, {349, 15}, {350, 9}, {351, 16}, {352, 14}, {353, 11}, {354, 9},
    {355, 17}, {356, 7}, {357, 16}, {358, 8}, {359, 7}, {360, 7}, {361, 8}, {362, 6}, {363, 5}, {364, 4},
    {365, 7}, {366, 7}, {367, 7}, {368, 5}, {369, 3}, {370, 3}, {371, 2}, {372, 2}, {373, 2}, {374, 4},
    {375, 5}, {376, 1}, {377, 1}, {378, 1}, {379, 1}, {382, 3}, {383, 1}, {386, 2}, {391, 2}, {394, 1},
    {398, 1}, {426, 1}, {431, 1}, {450, 1}, {455, 1}, {458, 1}, {502, 1}, {517, 1},
  };
  // Error k-mers by half unit (the rest are the genome's), and the genome
  // k-mers never seen.
  static const uint64_t errors[][2] = {{0, 720825}, {1, 5367086}, {2, 59347}, {3, 161393}, {4, 2772},
                                       {5, 3168},   {6, 93},      {7, 35},    {9, 1}};
  const uint64_t unseen = 1;
  Histogram h(1.0, false);
  h.set_kmer_len(15);
  std::vector<uint64_t> genome, error;
  for (const auto& [b, n] : halves) {
    for (uint64_t i = 0; i < n; ++i) h.add((double(b) + 0.5) / 2, 0);
    genome.resize(size_t(b) + 1, 0);
    genome[size_t(b)] = n;
  }
  error.resize(genome.size(), 0);
  for (const auto& [b, n] : errors) {
    error[size_t(b)] = n;
    genome[size_t(b)] -= n;
  }
  auto errors_at = [&](double cut) {  // missed + trusted
    double sum = double(unseen);
    for (size_t b = 0; b < genome.size(); ++b) sum += double(double(b) < 2 * cut - 1e-9 ? genome[b] : error[b]);
    return sum;
  };
  double best = 1e300;
  for (size_t c = 0; c <= genome.size(); ++c) best = std::min(best, errors_at(double(c) / 2));
  const Peaks p = weighthist::find_peaks(h);
  ASSERT_TRUE(p.found) << p.reason;
  EXPECT_EQ(best, 10);
  EXPECT_LE(errors_at(p.cutoff), 1.2 * best) << "cutoff " << p.cutoff;
}

// Every weight above a cap piles up at it, as the counter's -m makes it:
// that bin is left out and said so. The cap here cuts the 2x peak, so the
// window fitted is shorter than without it: the cutoff moves by half a unit
// at most. (A cap past the window, as -m 500 against 2000 usually is, leaves
// the fit as it was.)
TEST(Model, LeavesOutAPileUpAtTheCap) {
  const Mixture m{30, 20, 100000, 3000, 200000, 0.03};
  const Peaks free = weighthist::find_peaks(draw(m, 3).h);
  const Drawn capped = draw(m, 3, 50);  // the 2x peak at 60 and above it clipped
  const Peaks p = weighthist::find_peaks(capped.h);
  ASSERT_TRUE(free.found && p.found) << free.reason << p.reason;
  EXPECT_EQ(p.fit.cap, 50);
  EXPECT_GT(p.fit.cap_kmers, 1000u);
  EXPECT_EQ(p.fit.window_end, 50);
  EXPECT_NEAR(p.cutoff, free.cutoff, 0.5);
  EXPECT_NEAR(p.fit.coverage, free.fit.coverage, 0.02 * free.fit.coverage);
  const Drawn high = draw(m, 3, 500);  // past the window: nothing piles up within it
  EXPECT_EQ(weighthist::find_peaks(high.h).cutoff, free.cutoff);
  EXPECT_NE(weighthist::describe_fit(p.fit).find(" of them at the cap 50\n"), std::string::npos);
  EXPECT_EQ(weighthist::describe_fit(free.fit).find("cap"), std::string::npos);
}

TEST(Model, NoCoveragePeakNoCutoff) {
  // Errors only, and genome k-mers at a coverage of 1.5 among them.
  for (const Mixture& m : {Mixture{30, 20, 0, 0, 300000, 0.05}, Mixture{1.5, 20, 100000, 0, 300000, 0.05}}) {
    const Peaks p = weighthist::find_peaks(draw(m, 5).h);
    EXPECT_FALSE(p.found);
    EXPECT_EQ(weighthist::describe(p).rfind("No coverage peak, no cutoff suggested: ", 0), 0u) << describe(p);
  }
}

TEST(Model, ATClassesOfTheirOwnCoverage) {
  // A quarter of the genome (class 0) at 1.6 times the coverage, as GC bias
  // makes it; class 2 is too small for a fit of its own.
  const Mixture m{20, 20, 200000, 2000, 300000, 0.05};
  Drawn d = draw(m, 11, 1e9, 50000, 1.6);
  for (int i = 0; i < 500; ++i) d.h.add(30 + 0.01 * i, 2);
  const Peaks p = weighthist::find_peaks(d.h);
  ASSERT_TRUE(p.found) << p.reason;
  const std::vector<double> cuts = weighthist::cutoffs_by_at(d.h, p);
  ASSERT_EQ(cuts.size(), 3u);
  EXPECT_EQ(cuts[2], p.cutoff);
  // Class 0 holds no errors: its own fit trusts lower than class 1, which
  // holds them all.
  EXPECT_LT(cuts[0], cuts[1]);
}

// Where one A+T class lies at a coverage of its own (here a third of the
// genome at 0.3 times the rest's, as a strong GC bias makes it, and no
// errors), its own cutoff keeps its genome k-mers that the overall cutoff,
// set by the rest's errors that recur, throws away: the cutoffs by A+T
// count (-a auto) make fewer errors in all than the overall one (-c auto).
TEST(Model, CutoffsByATClassBeatTheOverallOneWhereAClassIsShifted) {
  const Mixture m{40, 20, 150000, 2000, 300000, 0.3};
  const Drawn d = draw(m, 13, 1e9, 50000, 0.3);
  const Peaks p = weighthist::find_peaks(d.h);
  ASSERT_TRUE(p.found) << p.reason;
  const std::vector<double> cuts = weighthist::cutoffs_by_at(d.h, p);
  ASSERT_EQ(cuts.size(), 3u);
  EXPECT_LT(cuts[0], p.cutoff);   // the shifted class, trusted lower
  EXPECT_EQ(cuts[1], p.cutoff);   // the rest, at the whole's coverage
  EXPECT_EQ(cuts[2], p.cutoff);   // empty
  double overall = 0, by_class = 0;
  for (unsigned at = 0; at < 3; ++at) {
    overall += d.class_errors_at(at, p.cutoff);
    by_class += d.class_errors_at(at, cuts[at]);
  }
  EXPECT_EQ(overall, d.errors_at(p.cutoff));
  EXPECT_LT(by_class, overall - 300) << "cutoffs " << cuts[0] << " " << cuts[1] << ", overall " << p.cutoff;
  EXPECT_LT(d.class_errors_at(0, cuts[0]), 0.5 * d.class_errors_at(0, p.cutoff));
}

// The fit is a function of the histogram alone: the same histogram gives
// the same parameters to the bit, and so does one drawn into another
// Histogram in the other order; a start from a coverage peak read a unit
// off (its window a few units longer or shorter), or one k-mer more at the
// coverage, gives the same cutoff and a coverage within a thousandth.
TEST(Model, SameHistogramSameFitWhateverTheStart) {
  const Mixture m{40, 20, 100000, 3000, 200000, 0.05};
  const Drawn d = draw(m, 17);
  const Peaks p = weighthist::find_peaks(d.h);
  ASSERT_TRUE(p.found) << p.reason;
  const ModelFit again = weighthist::fit_model(d.h.halves(), p.peak_found);
  EXPECT_EQ(again.cutoff, p.fit.cutoff);
  EXPECT_EQ(again.mu, p.fit.mu);
  EXPECT_EQ(again.beta, p.fit.beta);
  EXPECT_EQ(again.a_error, p.fit.a_error);
  EXPECT_EQ(again.genome_kmers, p.fit.genome_kmers);

  Histogram reversed(1.0, true);
  reversed.set_kmer_len(2);
  const std::vector<uint64_t>& halves = d.h.halves();
  for (size_t b = halves.size(); b-- > 0;)
    for (uint64_t i = 0; i < halves[b]; ++i) reversed.add((double(b) + 0.5) / 2, 1);
  const Peaks r = weighthist::find_peaks(reversed);
  ASSERT_TRUE(r.found);
  EXPECT_EQ(r.fit.cutoff, p.fit.cutoff);
  EXPECT_EQ(r.fit.mu, p.fit.mu);

  std::vector<uint64_t> one_more = halves;
  ++one_more[size_t(2 * p.fit.coverage)];
  for (double start : {p.peak_found - 1, p.peak_found + 1}) {
    SCOPED_TRACE(start);
    const ModelFit f = weighthist::fit_model(halves, start);
    ASSERT_TRUE(f.ok) << f.reason;
    EXPECT_EQ(f.cutoff, p.fit.cutoff);
    EXPECT_NEAR(f.coverage, p.fit.coverage, 1e-3 * p.fit.coverage);
  }
  const ModelFit f = weighthist::fit_model(one_more, p.peak_found);
  EXPECT_EQ(f.cutoff, p.fit.cutoff);
  EXPECT_NEAR(f.coverage, p.fit.coverage, 1e-3 * p.fit.coverage);
}

TEST(Model, CapEntry) {
  EXPECT_EQ(weighthist::cap_entry({}), -1);
  EXPECT_EQ(weighthist::cap_entry({5, 4, 3, 2, 2, 2, 2, 2, 2, 2, 30}), 10);
  EXPECT_EQ(weighthist::cap_entry({5, 4, 3, 2, 2, 2, 2, 2, 2, 2, 10, 0, 0}), -1);  // no more than the 8 below
  EXPECT_EQ(weighthist::cap_entry({1, 0, 0, 0, 0, 0, 0, 0, 0, 9}), -1);             // too few to tell
}

}  // namespace
