// A mixture model of a k-mer weight histogram, fitted by maximum likelihood,
// and the cutoff it implies.
//
// A k-mer seen n times weighs about n times its occurrences' mean weight,
// each a little below 1 (the chance that its bases were read right). The
// model counts occurrences and then turns them into weights:
//   - error k-mers: n >= 1 occurrences, falling from the first: (1 - mix)
//     of them with P(n) proportional to n^-beta exp(-(n - 1) / tau), and mix
//     with a slow geometric tail of ratio q_slow (errors that recur in many
//     reads, at a weak spot of the run; more of them the higher the coverage);
//   - genome k-mers of 1, 2 and 3 copies: n negative binomial with mean
//     j * mu and size j * r (a copy number j sums j single copies; the size
//     takes the spread of coverage along the genome), n = 0 included (genome
//     k-mers never seen);
//   - the genome's floor: a Poisson of a mean spread evenly from 0 to mu
//     (the coverage's ramps at a sequence's ends, regions poorly covered);
//   - the weight of n occurrences: normal with mean n * a and variance
//     n * sigma^2, or, with probability 1 - (1 - rho)^n (an occurrence of
//     low quality among them), less by deficits of mean theta each; with a,
//     sigma, rho and theta of their own for errors (their occurrences carry
//     the erroneous, often poorly read, base) and for the genome.
// The fit runs over a window from 0 to a few times the coverage: the bins
// past it, among them a pile-up at the counter's cap (-m), are left out, and
// the likelihood is that of the window's k-mers given that they lie in it
// (a multinomial on its bins). It is maximised by Fisher scoring (Newton
// steps on the expected information, damped until each lowers the
// function), in parts: first on whole units of weight (all but the
// deficits), the genome alone, then the errors from each start of a fixed
// grid of tail shapes with the genome held, then the two in turn and all at
// once; then on half units, from 0 to the genome's left shoulder, the genome's occurrence weight and spread and the errors' shape
// within a unit with their tail, each from the best point of a fixed grid,
// which decide where the cutoff falls within a unit (an error k-mer seen n
// times weighs less than a genome k-mer seen n times); then the shares on
// whole units again. Last, for the cutoff, the errors' tail alone is
// refitted to the whole units from a weight of 2 on (the rest held), where
// the valley's few k-mers would otherwise weigh nothing against the millions
// below; before it the errors' shape within a unit is chosen again there
// (errors seen 4 or 5 times weigh more an occurrence than those seen once
// or twice, which ruled it), and the floor keeps a least share, so that the
// genome k-mers of the valley are not all taken for errors; where the whole
// fit left the genome's occurrence weight at its bound, the genome's shape
// within a unit is chosen again first, from how its left flank's units split
// between their halves, and the floor's share refitted on half units. Nothing in it
// is random or hangs on the order of
// earlier fits: the same histogram gives the same fit, and a start moved a
// little gives the same optimum.
//
// The cutoff is the half unit that makes the expected genome k-mers missed
// (unseen ones included) plus the expected other k-mers trusted least. Where
// the valley's half units hold more k-mers than the model expects, beyond
// chance and beyond the genome's share, the surplus counts among the errors
// (the errors' shape carried past the k-mers seen once or twice is the least
// certain part), from a weight of 2 up to the first unit without one; and
// from a weight of 3 on, where a half unit holds fewer than the model
// expects beyond chance, its errors are at most the k-mers seen less the
// genome expected. Where the error share falls steadily this is where a
// k-mer is as likely an error as a genome k-mer; the least sum stays right
// where the error tail's pattern within a unit makes the two cross more
// than once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace weighthist {

struct ModelFit {
  bool ok = false;
  std::string reason;  // why there is no cutoff, when !ok

  // The fitted parameters (see above).
  double mu = 0, size = 0, a_genome = 0, sigma_genome = 0, rho_genome = 0, theta_genome = 0;
  double q_slow = 0, mix = 0, beta = 0, tau = 0, a_error = 0, sigma_error = 0, rho_error = 0, theta_error = 0;
  // K-mers of each component over all weights, the window's share scaled
  // up: errors, and genome k-mers of 1, 2 and 3 copies (unseen ones
  // included).
  double errors = 0, genome[3] = {0, 0, 0};
  double low_coverage = 0;    // genome k-mers of the floor (see above)

  double coverage = 0;        // weight of a single-copy genome k-mer: mu * a_genome
  double genome_kmers = 0;    // distinct genome k-mers: the three genome components
  double genome_weight = 0;   // the genome components' expected sum of weights
  double error_share = 0;     // errors among the k-mers seen
  double cutoff = 0;          // least weight to trust, on half units
  double missed = 0;          // expected genome k-mers below the cutoff or unseen
  double trusted = 0;         // expected error k-mers at or above it

  // The window fitted: half units [0, window_end * 2); k-mers past it.
  double window_end = 0;
  uint64_t window_kmers = 0, left_out = 0;
  double cap = -1;            // the pile-up at the top left out, or -1
  uint64_t cap_kmers = 0;
  double misplaced = 0;       // share of the window's k-mers the fit puts in other whole units
  double noise = 0;           // the share a right model misplaces by chance, about

  // Expected k-mers by half unit of weight from 0 to window_end: errors,
  // and the genome's single, double and triple copies and its floor.
  std::vector<double> expected_errors, expected_genome[4];
};

// A fit is taken as too poor to trust where it misplaces more than this
// share of the window's k-mers, beyond twice what chance alone misplaces:
// half the sum over its whole units of |observed - expected|, divided by the
// k-mers in the window (chance: the same of sqrt(2 expected / pi), the mean
// |observed - expected| of a Poisson count). Measured on whole units: the
// genome's weights alternate between the halves of a unit near its peak in
// a way the model does not follow, and that does not touch the cutoff.
constexpr double max_misplaced = 0.08;

// Fits halves (counts by half unit of weight, entry i holding weights in
// [i / 2, (i + 1) / 2)), starting from a coverage peak at weight peak (>
// 0, as the histogram's peak finder gives it). start, where given and ok,
// is a fit of the whole to start from (for a part of it, as an A+T class).
ModelFit fit_model(const std::vector<uint64_t>& halves, double peak, const ModelFit* start = nullptr);

// The cap of a histogram by half units: the last non-empty entry where it
// holds more k-mers than the eight entries below it together (k-mers whose
// weight the counter clipped pile up there), else -1.
long cap_entry(const std::vector<uint64_t>& halves);

}  // namespace weighthist
