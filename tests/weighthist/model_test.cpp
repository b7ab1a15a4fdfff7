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

// Read sets of bench/cutoffs.sh (counted at k = 15), by half unit of
// weight {half unit, k-mers}, with their error k-mers (the rest are the
// genome's) and the genome k-mers never seen.
struct ValleyCase {
  const char* name;
  std::vector<std::pair<uint64_t, uint64_t>> halves, errors;
  uint64_t unseen;
  double best;  // the least missed + trusted of any cutoff on halves
};

// sim-2M-100: a simreads genome of 2 Mb at 100x (100 bp reads). Its valley
// is wide and nearly empty: the errors that recur end by a weight of 5, and
// a floor of about one genome k-mer a unit runs on from there. Fitted on the
// whole histogram, the errors' tail follows the millions below a weight of
// 2 and overshoots the valley (150 errors expected from 4 to 6 where there
// is one), and the cutoff went up into the floor: 7.5 where 4 to 4.5 is
// best, 14 errors against 10. Refitted from a weight of 2 on, the tail ends
// where the errors do.
const ValleyCase sim_2m_100{"sim-2M-100",
  {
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
  },
  {{0, 720825}, {1, 5367086}, {2, 59347}, {3, 161393}, {4, 2772}, {5, 3168}, {6, 93}, {7, 35}, {9, 1}},
  1, 10};

// hp3-NS50-50: ART's NextSeq profile (75 bp) at 50x on an H. pylori strain.
// The errors end by a weight of 6; from there to the genome's flank at 13
// lie 2 to 5 genome k-mers a unit, all in the upper half (the sequence's
// ends, a k-mer's occurrences weighing about 0.97 each). Fitted on whole
// units the floor's share went to nothing and the slow tail of the errors
// took those k-mers, and the errors' shape within a unit, fitted on n of 1
// to 3 occurrences, put errors seen 4 or 5 times in the lower halves: the
// cutoff was 10.5, 29 errors where 15 is best (at 5).
const ValleyCase hp3_ns50_50{"hp3-NS50-50",
  {
    {0, 179414}, {1, 2010575}, {2, 9155}, {3, 51836}, {4, 445}, {5, 1448}, {6, 29}, {7, 51}, {8, 2}, {9, 8},
    {11, 3}, {13, 4}, {17, 5}, {19, 4}, {21, 4}, {23, 1}, {24, 4}, {26, 5}, {27, 5}, {28, 9}, {29, 5}, {30, 19},
    {31, 11}, {32, 48}, {33, 18}, {34, 86}, {35, 41}, {36, 205}, {37, 97}, {38, 379}, {39, 144}, {40, 632},
    {41, 179}, {42, 1236}, {43, 314}, {44, 2051}, {45, 515}, {46, 3324}, {47, 1025}, {48, 5403}, {49, 1629},
    {50, 7770}, {51, 2797}, {52, 10852}, {53, 4818}, {54, 14000}, {55, 8068}, {56, 17973}, {57, 12633},
    {58, 21527}, {59, 18342}, {60, 24387}, {61, 25913}, {62, 27068}, {63, 34945}, {64, 28483}, {65, 43852},
    {66, 28741}, {67, 53836}, {68, 28978}, {69, 62318}, {70, 28269}, {71, 68701}, {72, 27320}, {73, 72940},
    {74, 26351}, {75, 74682}, {76, 25721}, {77, 72802}, {78, 25531}, {79, 69238}, {80, 25347}, {81, 62883},
    {82, 24765}, {83, 55363}, {84, 23986}, {85, 47385}, {86, 23107}, {87, 38228}, {88, 21733}, {89, 30227},
    {90, 19831}, {91, 23522}, {92, 17356}, {93, 17185}, {94, 14764}, {95, 12510}, {96, 12508}, {97, 9140},
    {98, 10195}, {99, 6403}, {100, 8107}, {101, 4474}, {102, 6288}, {103, 3112}, {104, 4539}, {105, 2058},
    {106, 3359}, {107, 1481}, {108, 2358}, {109, 1045}, {110, 1689}, {111, 707}, {112, 1212}, {113, 579},
    {114, 736}, {115, 396}, {116, 562}, {117, 388}, {118, 469}, {119, 295}, {120, 382}, {121, 337}, {122, 364},
    {123, 348}, {124, 368}, {125, 400}, {126, 382}, {127, 507}, {128, 454}, {129, 637}, {130, 524}, {131, 757},
    {132, 528}, {133, 893}, {134, 591}, {135, 1046}, {136, 601}, {137, 1123}, {138, 714}, {139, 1263},
    {140, 822}, {141, 1312}, {142, 891}, {143, 1333}, {144, 933}, {145, 1435}, {146, 1058}, {147, 1436},
    {148, 1094}, {149, 1403}, {150, 1100}, {151, 1359}, {152, 1189}, {153, 1338}, {154, 1288}, {155, 1262},
    {156, 1223}, {157, 1169}, {158, 1185}, {159, 1051}, {160, 1224}, {161, 975}, {162, 1090}, {163, 872},
    {164, 1018}, {165, 766}, {166, 946}, {167, 633}, {168, 882}, {169, 669}, {170, 793}, {171, 529}, {172, 692},
    {173, 460}, {174, 607}, {175, 416}, {176, 522}, {177, 343}, {178, 445}, {179, 349}, {180, 367}, {181, 282},
    {182, 316}, {183, 229}, {184, 240}, {185, 199}, {186, 180}, {187, 162}, {188, 142}, {189, 148}, {190, 125},
    {191, 133}, {192, 88}, {193, 101}, {194, 91}, {195, 91}, {196, 72}, {197, 72}, {198, 74}, {199, 61},
    {200, 50}, {201, 71}, {202, 43}, {203, 76}, {204, 57}, {205, 76}, {206, 38}, {207, 72}, {208, 57},
    {209, 75}, {210, 56}, {211, 75}, {212, 65}, {213, 85}, {214, 54}, {215, 76}, {216, 59}, {217, 86},
    {218, 78}, {219, 68}, {220, 66}, {221, 79}, {222, 75}, {223, 78}, {224, 95}, {225, 64}, {226, 75},
    {227, 79}, {228, 81}, {229, 72}, {230, 74}, {231, 81}, {232, 91}, {233, 69}, {234, 89}, {235, 75},
    {236, 86}, {237, 78}, {238, 87}, {239, 80}, {240, 71}, {241, 59}, {242, 72}, {243, 62}, {244, 65},
    {245, 65}, {246, 60}, {247, 45}, {248, 42}, {249, 54}, {250, 49}, {251, 51}, {252, 36}, {253, 39},
    {254, 51}, {255, 42}, {256, 31}, {257, 23}, {258, 30}, {259, 29}, {260, 23}, {261, 31}, {262, 14},
    {263, 23}, {264, 25}, {265, 15}, {266, 20}, {267, 13}, {268, 18}, {269, 17}, {270, 11}, {271, 20},
    {272, 11}, {273, 12}, {274, 18}, {275, 18}, {276, 13}, {277, 15}, {278, 18}, {279, 13}, {280, 21}, {281, 7},
    {282, 33}, {283, 21}, {284, 22}, {285, 16}, {286, 18}, {287, 15}, {288, 20}, {289, 14}, {290, 17},
    {291, 14}, {292, 12}, {293, 12}, {294, 22}, {295, 11}, {296, 19}, {297, 7}, {298, 14}, {299, 17}, {300, 14},
    {301, 9}, {302, 11}, {303, 12}, {304, 19}, {305, 20}, {306, 6}, {307, 19}, {308, 12}, {309, 7}, {310, 13},
    {311, 8}, {312, 6}, {313, 10}, {314, 14}, {315, 9}, {316, 13}, {317, 14}, {318, 12}, {319, 12}, {320, 14},
    {321, 7}, {322, 9}, {323, 8}, {324, 11}, {325, 10}, {326, 6}, {327, 7}, {328, 4}, {329, 12}, {330, 10},
    {331, 11}, {332, 7}, {333, 5}, {334, 7}, {335, 4}, {336, 13}, {337, 11}, {338, 7}, {339, 5}, {340, 7},
    {341, 5}, {342, 6}, {343, 2}, {344, 4}, {345, 7}, {346, 10}, {347, 1}, {348, 5}, {349, 6}, {350, 7},
    {351, 3}, {352, 3}, {353, 3}, {354, 7}, {355, 6}, {356, 8}, {357, 3}, {358, 2}, {359, 7}, {360, 4},
    {361, 5}, {362, 2}, {363, 5}, {364, 7}, {365, 5}, {366, 5}, {367, 6}, {368, 5}, {369, 7}, {370, 10},
    {371, 5}, {372, 7}, {373, 4}, {374, 10}, {375, 4}, {376, 9}, {377, 6}, {378, 11}, {379, 6}, {380, 5},
    {381, 8}, {382, 7}, {383, 5}, {384, 9}, {385, 4}, {386, 4}, {387, 7}, {388, 3}, {389, 6}, {390, 5},
    {391, 5}, {392, 6}, {393, 7}, {394, 3}, {395, 6}, {396, 4}, {397, 6}, {398, 8}, {400, 4}, {401, 5},
    {402, 6}, {403, 8}, {404, 10}, {405, 6}, {406, 9}, {407, 5}, {408, 7}, {409, 5}, {410, 12}, {411, 10},
    {412, 16}, {413, 13}, {414, 10}, {415, 13}, {416, 11}, {417, 18}, {418, 17}, {419, 19}, {420, 17},
    {421, 10}, {422, 18}, {423, 19}, {424, 17}, {425, 21}, {426, 9}, {427, 19}, {428, 19}, {429, 10}, {430, 15},
    {431, 22}, {432, 10}, {433, 18}, {434, 17}, {435, 21}, {436, 16}, {437, 11}, {438, 14}, {439, 20},
    {440, 26}, {441, 19}, {442, 23}, {443, 26}, {444, 33}, {445, 25}, {446, 28}, {447, 23}, {448, 31},
    {449, 35}, {450, 20}, {451, 32}, {452, 23}, {453, 20}, {454, 23}, {455, 19}, {456, 12}, {457, 19},
    {458, 20}, {459, 20}, {460, 15}, {461, 14}, {462, 7}, {463, 17}, {464, 9}, {465, 14}, {466, 14}, {467, 15},
    {468, 22}, {469, 15}, {470, 22}, {471, 15}, {472, 20}, {473, 14}, {474, 14}, {475, 21}, {476, 18},
    {477, 16}, {478, 16}, {479, 27}, {480, 12}, {481, 11}, {482, 8}, {483, 15}, {484, 11}, {485, 21}, {486, 16},
    {487, 13}, {488, 13}, {489, 20}, {490, 18}, {491, 22}, {492, 11}, {493, 16}, {494, 12}, {495, 16},
    {496, 18}, {497, 14}, {498, 20}, {499, 22}, {500, 9}, {501, 13}, {502, 14}, {503, 16}, {504, 13}, {505, 12},
    {506, 15}, {507, 16}, {508, 6}, {509, 11}, {510, 12}, {511, 15}, {512, 3}, {513, 7}, {514, 8}, {515, 5},
    {516, 10}, {517, 5}, {518, 7}, {519, 11}, {520, 10}, {521, 4}, {522, 10}, {523, 3}, {524, 5}, {525, 3},
    {526, 3}, {527, 3}, {528, 3}, {529, 2}, {530, 6}, {531, 3}, {534, 1}, {535, 2}, {536, 4}, {537, 5},
    {538, 2}, {540, 2}, {542, 2}, {544, 2}, {545, 1}, {546, 2}, {547, 2}, {548, 5}, {549, 1}, {550, 1},
    {551, 1}, {552, 3}, {553, 4}, {554, 2}, {555, 2}, {556, 1}, {557, 2}, {558, 2}, {559, 3}, {560, 3},
    {561, 5}, {562, 1}, {563, 2}, {564, 1}, {565, 1}, {567, 2}, {569, 3}, {571, 2}, {574, 1}, {579, 2},
    {581, 2}, {583, 1}, {585, 1}, {587, 1}, {588, 1}, {589, 2}, {590, 1}, {591, 2}, {594, 3}, {595, 4},
    {596, 1}, {597, 2}, {598, 1}, {599, 1}, {600, 3}, {603, 2}, {604, 2}, {605, 1}, {606, 2}, {607, 1},
    {608, 1}, {610, 3}, {613, 1}, {616, 1}, {617, 2}, {625, 1}, {626, 1}, {627, 1}, {634, 1}, {635, 1},
    {638, 1}, {647, 1}, {650, 1}, {678, 1}, {688, 1}, {693, 1}, {702, 2}, {712, 1}, {725, 1}, {737, 1},
    {749, 1}, {755, 1}, {756, 1}, {764, 1}, {766, 1}, {773, 2}, {775, 1}, {785, 1}, {787, 2}, {789, 1},
    {790, 1}, {807, 1}, {812, 1}, {816, 1}, {817, 1}, {820, 2}, {822, 1}, {841, 1}, {847, 1}, {849, 1},
    {851, 1}, {853, 1}, {968, 1}, {1000, 9},
  },
  {{0, 179414}, {1, 2010573}, {2, 9155}, {3, 51835}, {4, 445}, {5, 1447}, {6, 29}, {7, 48}, {8, 2}, {9, 5}, {11, 1}},
  4, 15};

// ec-HSXt-30: ART's HiSeq X profile at 30x on E. coli (150 bp reads). The
// fit on whole units ends on a ridge, the genome's occurrences at the least
// weight of 0.3 with a wide spread; its genome k-mers and their floor then
// fall evenly in both halves of each unit of the valley, where they lie in
// the upper (n occurrences of about 0.98), and the floor priced the lower
// valley high: 3.5 (89 missed + trusted) where 4.5 (55) is best.
const ValleyCase ec_hsxt_30{"ec-HSXt-30",
  {
    {0, 15840}, {1, 2989479}, {2, 1092}, {3, 41640}, {4, 171}, {5, 716}, {6, 15}, {7, 41}, {8, 3}, {9, 24},
    {11, 10}, {12, 1}, {13, 23}, {14, 1}, {15, 77}, {16, 11}, {17, 238}, {18, 25}, {19, 562}, {20, 99}, {21, 1379},
    {22, 303}, {23, 3077}, {24, 748}, {25, 6509}, {26, 1902}, {27, 11489}, {28, 4229}, {29, 18813}, {30, 7817},
    {31, 29634}, {32, 14566}, {33, 44625}, {34, 24511}, {35, 62059}, {36, 39407}, {37, 81501}, {38, 57073},
    {39, 102104}, {40, 80513}, {41, 122599}, {42, 105857}, {43, 139029}, {44, 133496}, {45, 152131}, {46, 156846},
    {47, 159751}, {48, 177325}, {49, 159864}, {50, 189834}, {51, 152732}, {52, 195238}, {53, 143842}, {54, 189196},
    {55, 128139}, {56, 178934}, {57, 111875}, {58, 160054}, {59, 93655}, {60, 138865}, {61, 77841}, {62, 116228},
    {63, 61464}, {64, 95206}, {65, 47694}, {66, 74665}, {67, 36941}, {68, 56365}, {69, 27682}, {70, 40849},
    {71, 19338}, {72, 28577}, {73, 13867}, {74, 20234}, {75, 9580}, {76, 13283}, {77, 6700}, {78, 8794},
    {79, 4506}, {80, 5736}, {81, 3222}, {82, 4071}, {83, 2312}, {84, 2976}, {85, 1938}, {86, 2442}, {87, 1720},
    {88, 2039}, {89, 1824}, {90, 1946}, {91, 1847}, {92, 1941}, {93, 1814}, {94, 1928}, {95, 2036}, {96, 1991},
    {97, 2158}, {98, 2120}, {99, 2303}, {100, 2037}, {101, 2382}, {102, 2106}, {103, 2471}, {104, 2129},
    {105, 2470}, {106, 2098}, {107, 2426}, {108, 1966}, {109, 2290}, {110, 1862}, {111, 2125}, {112, 1666},
    {113, 1978}, {114, 1461}, {115, 1783}, {116, 1288}, {117, 1540}, {118, 1098}, {119, 1338}, {120, 935},
    {121, 1118}, {122, 778}, {123, 883}, {124, 703}, {125, 762}, {126, 582}, {127, 655}, {128, 431}, {129, 548},
    {130, 408}, {131, 486}, {132, 335}, {133, 387}, {134, 320}, {135, 346}, {136, 307}, {137, 275}, {138, 278},
    {139, 262}, {140, 226}, {141, 220}, {142, 222}, {143, 212}, {144, 242}, {145, 231}, {146, 244}, {147, 224},
    {148, 263}, {149, 196}, {150, 263}, {151, 217}, {152, 239}, {153, 220}, {154, 223}, {155, 220}, {156, 230},
    {157, 198}, {158, 230}, {159, 174}, {160, 219}, {161, 212}, {162, 216}, {163, 201}, {164, 247}, {165, 236},
    {166, 219}, {167, 212}, {168, 211}, {169, 212}, {170, 209}, {171, 181}, {172, 185}, {173, 136}, {174, 133},
    {175, 117}, {176, 141}, {177, 116}, {178, 122}, {179, 95}, {180, 104}, {181, 99}, {182, 91}, {183, 79},
    {184, 70}, {185, 92}, {186, 58}, {187, 74}, {188, 72}, {189, 78}, {190, 64}, {191, 64}, {192, 74}, {193, 76},
    {194, 60}, {195, 73}, {196, 58}, {197, 75}, {198, 54}, {199, 75}, {200, 64}, {201, 55}, {202, 71}, {203, 48},
    {204, 55}, {205, 61}, {206, 59}, {207, 41}, {208, 39}, {209, 63}, {210, 45}, {211, 53}, {212, 41}, {213, 49},
    {214, 44}, {215, 55}, {216, 42}, {217, 54}, {218, 51}, {219, 43}, {220, 60}, {221, 48}, {222, 59}, {223, 40},
    {224, 50}, {225, 48}, {226, 57}, {227, 43}, {228, 51}, {229, 50}, {230, 46}, {231, 30}, {232, 40}, {233, 29},
    {234, 47}, {235, 48}, {236, 55}, {237, 55}, {238, 68}, {239, 49}, {240, 50}, {241, 61}, {242, 48}, {243, 55},
    {244, 65}, {245, 48}, {246, 53}, {247, 44}, {248, 33}, {249, 34}, {250, 44}, {251, 46}, {252, 43}, {253, 36},
    {254, 39}, {255, 37}, {256, 40}, {257, 39}, {258, 36}, {259, 47}, {260, 64}, {261, 49}, {262, 37}, {263, 44},
    {264, 35}, {265, 41}, {266, 35}, {267, 38}, {268, 48}, {269, 33}, {270, 25}, {271, 25}, {272, 39}, {273, 18},
    {274, 30}, {275, 18}, {276, 28}, {277, 16}, {278, 24}, {279, 27}, {280, 31}, {281, 30}, {282, 35}, {283, 40},
    {284, 38}, {285, 37}, {286, 40}, {287, 40}, {288, 36}, {289, 45}, {290, 40}, {291, 53}, {292, 45}, {293, 46},
    {294, 42}, {295, 50}, {296, 44}, {297, 39}, {298, 50}, {299, 43}, {300, 53}, {301, 46}, {302, 45}, {303, 63},
    {304, 48}, {305, 60}, {306, 48}, {307, 66}, {308, 56}, {309, 48}, {310, 51}, {311, 44}, {312, 48}, {313, 50},
    {314, 47}, {315, 63}, {316, 37}, {317, 61}, {318, 54}, {319, 75}, {320, 56}, {321, 59}, {322, 67}, {323, 59},
    {324, 71}, {325, 63}, {326, 53}, {327, 53}, {328, 57}, {329, 63}, {330, 71}, {331, 54}, {332, 54}, {333, 53},
    {334, 61}, {335, 65}, {336, 52}, {337, 52}, {338, 64}, {339, 78}, {340, 60}, {341, 72}, {342, 56}, {343, 53},
    {344, 64}, {345, 65}, {346, 52}, {347, 56}, {348, 60}, {349, 84}, {350, 51}, {351, 63}, {352, 72}, {353, 64},
    {354, 68}, {355, 64}, {356, 79}, {357, 66}, {358, 70}, {359, 82}, {360, 77}, {361, 92}, {362, 85}, {363, 88},
    {364, 89}, {365, 89}, {366, 62}, {367, 79}, {368, 67}, {369, 61}, {370, 66}, {371, 49}, {372, 81}, {373, 49},
    {374, 61}, {375, 60}, {376, 61}, {377, 66}, {378, 51}, {379, 60}, {380, 50}, {381, 56}, {382, 48}, {383, 60},
    {384, 37}, {385, 47}, {386, 37}, {387, 47}, {388, 52}, {389, 44}, {390, 41}, {391, 43}, {392, 36}, {393, 36},
    {394, 40}, {395, 33}, {396, 51}, {397, 31}, {398, 35}, {399, 28}, {400, 32}, {401, 29}, {402, 29}, {403, 30},
    {404, 24}, {405, 32}, {406, 23}, {407, 21}, {408, 28}, {409, 24}, {410, 19}, {411, 18}, {412, 19}, {413, 19},
    {414, 20}, {415, 19}, {416, 18}, {417, 9}, {418, 9}, {419, 12}, {420, 11}, {421, 20}, {422, 14}, {423, 17},
    {424, 14}, {425, 17}, {426, 15}, {427, 9}, {428, 11}, {429, 15}, {430, 8}, {431, 12}, {432, 15}, {433, 18},
    {434, 12}, {435, 11}, {436, 3}, {437, 8}, {438, 5}, {439, 9}, {440, 6}, {441, 6}, {442, 6}, {443, 3}, {444, 2},
    {445, 3}, {446, 1}, {447, 4}, {448, 3}, {449, 1}, {450, 2}, {451, 2}, {452, 2}, {453, 3}, {454, 3}, {456, 5},
    {457, 3}, {458, 1}, {459, 2}, {460, 6}, {461, 9}, {462, 7}, {463, 4}, {464, 3}, {465, 8}, {466, 4}, {467, 1},
    {468, 1}, {469, 2}, {470, 5}, {471, 4}, {472, 3}, {473, 1}, {474, 4}, {475, 3}, {476, 4}, {477, 3}, {478, 5},
    {479, 7}, {480, 3}, {481, 6}, {483, 7}, {484, 12}, {485, 11}, {486, 5}, {487, 6}, {488, 13}, {489, 8},
    {490, 3}, {491, 9}, {492, 7}, {493, 5}, {494, 6}, {495, 8}, {496, 8}, {497, 8}, {498, 11}, {499, 9}, {500, 6},
    {501, 6}, {502, 5}, {503, 12}, {504, 9}, {505, 10}, {506, 10}, {507, 13}, {508, 13}, {509, 15}, {510, 17},
    {511, 21}, {512, 15}, {513, 21}, {514, 16}, {515, 16}, {516, 15}, {517, 19}, {518, 18}, {519, 15}, {520, 15},
    {521, 11}, {522, 17}, {523, 10}, {524, 16}, {525, 9}, {526, 13}, {527, 11}, {528, 12}, {529, 20}, {530, 11},
    {531, 4}, {532, 10}, {533, 9}, {534, 6}, {535, 8}, {536, 4}, {537, 8}, {538, 6}, {539, 3}, {540, 10},
    {541, 14}, {542, 4}, {543, 7}, {544, 7}, {545, 6}, {546, 4}, {547, 7}, {548, 8}, {549, 10}, {550, 10},
    {551, 10}, {552, 14}, {553, 9}, {554, 8}, {555, 1}, {556, 8}, {557, 13}, {558, 4}, {559, 11}, {560, 12},
    {561, 9}, {562, 9}, {563, 9}, {564, 13}, {565, 10}, {566, 4}, {567, 11}, {568, 8}, {569, 12}, {570, 5},
    {571, 8}, {572, 6}, {573, 8}, {574, 6}, {575, 5}, {576, 7}, {577, 8}, {578, 9}, {579, 7}, {580, 4}, {581, 2},
    {582, 1}, {583, 3}, {584, 5}, {585, 6}, {586, 6}, {587, 7}, {588, 6}, {589, 5}, {590, 4}, {591, 8}, {592, 5},
    {593, 4}, {594, 4}, {595, 7}, {596, 3}, {597, 3}, {598, 7}, {599, 6}, {600, 2}, {601, 4}, {602, 5}, {603, 1},
    {604, 6}, {605, 2}, {606, 2}, {607, 1}, {608, 2}, {609, 4}, {611, 4}, {612, 6}, {613, 3}, {614, 4}, {615, 6},
    {616, 1}, {618, 2}, {619, 4}, {620, 4}, {621, 5}, {622, 2}, {623, 4}, {624, 1}, {625, 3}, {626, 3}, {627, 3},
    {628, 1}, {629, 4}, {630, 4}, {631, 3}, {632, 5}, {633, 2}, {634, 6}, {635, 3}, {636, 5}, {637, 1}, {638, 2},
    {639, 4}, {640, 3}, {641, 1}, {642, 2}, {643, 2}, {644, 5}, {645, 2}, {646, 3}, {647, 2}, {648, 3}, {649, 2},
    {650, 2}, {652, 5}, {653, 2}, {654, 1}, {655, 2}, {656, 3}, {658, 5}, {659, 3}, {662, 3}, {669, 1}, {670, 1},
    {675, 1}, {677, 1}, {678, 1}, {679, 1}, {680, 1}, {686, 2}, {687, 1}, {688, 1}, {689, 1}, {690, 1}, {692, 1},
    {695, 1}, {697, 1}, {699, 1}, {701, 1}, {703, 1}, {711, 2}, {713, 1}, {715, 2}, {721, 1}, {722, 1}, {723, 1},
    {726, 1}, {730, 1}, {732, 1}, {734, 1}, {735, 1}, {737, 1}, {740, 1}, {744, 1}, {745, 1}, {747, 1}, {751, 1},
    {752, 1}, {755, 1}, {757, 1}, {758, 1}, {759, 1}, {765, 1}, {769, 1}, {770, 1}, {777, 1}, {782, 1}, {790, 2},
    {797, 1}, {799, 1}, {809, 1}, {812, 1}, {816, 1}, {822, 1}, {824, 1}, {833, 1}, {836, 1}, {838, 1}, {844, 1},
    {847, 1}, {854, 1}, {856, 1}, {876, 1}, {880, 1}, {905, 1}, {911, 1}, {915, 2}, {921, 1}, {934, 1}, {939, 1},
    {942, 1}, {944, 2}, {946, 1}, {947, 1}, {949, 1}, {950, 1}, {953, 1}, {954, 1}, {955, 2}, {959, 1}, {968, 1},
    {978, 1}, {993, 1}, {998, 1}, {1000, 115},
  },
  {{0, 15840}, {1, 2989463}, {2, 1092}, {3, 41634}, {4, 171}, {5, 708}, {6, 15}, {7, 36}, {8, 3}, {9, 3}, {12, 1}},
  16, 55};

// Whatever its valley holds, the suggestion's missed + trusted stays within
// 1.2 times the best cutoff's.
TEST(Model, ValleysOfReadSetsCutNearTheBest) {
  for (const ValleyCase* c : {&sim_2m_100, &hp3_ns50_50, &ec_hsxt_30}) {
    SCOPED_TRACE(c->name);
    Histogram h(1.0, false);
    h.set_kmer_len(15);
    std::vector<uint64_t> genome, error;
    for (const auto& [b, n] : c->halves) {
      for (uint64_t i = 0; i < n; ++i) h.add((double(b) + 0.5) / 2, 0);
      genome.resize(size_t(b) + 1, 0);
      genome[size_t(b)] = n;
    }
    error.resize(genome.size(), 0);
    for (const auto& [b, n] : c->errors) {
      error[size_t(b)] = n;
      genome[size_t(b)] -= n;
    }
    auto errors_at = [&](double cut) {  // missed + trusted
      double sum = double(c->unseen);
      for (size_t b = 0; b < genome.size(); ++b) sum += double(double(b) < 2 * cut - 1e-9 ? genome[b] : error[b]);
      return sum;
    };
    double best = 1e300;
    for (size_t cut = 0; cut <= genome.size(); ++cut) best = std::min(best, errors_at(double(cut) / 2));
    const Peaks p = weighthist::find_peaks(h);
    ASSERT_TRUE(p.found) << p.reason;
    EXPECT_EQ(best, c->best);
    EXPECT_LE(errors_at(p.cutoff), 1.2 * best) << "cutoff " << p.cutoff;
  }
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
