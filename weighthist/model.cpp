#include "model.h"

#include <gsl/gsl_cdf.h>
#include <gsl/gsl_errno.h>
#include <gsl/gsl_linalg.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace weighthist {

namespace {

// The parameters as the fit moves them, free of bounds: logs of the
// positive ones, squashed forms of those within a range, and the
// components' shares as logs against the single copies'.
enum { MU, SIZE, A_G, SIGMA_G, RHO_G, THETA_G, BETA, TAU, A_E, SIGMA_E, RHO_E, THETA_E, SH_E, SH_2, SH_3, SH_F, Q_SLOW, MIX, n_params };
// The shapes of the weights and of the error tail: an A+T class of a
// histogram keeps those of the whole and fits the rest.
constexpr int n_shape_free = 6;
const int class_free[n_shape_free] = {MU, SIZE, SH_E, SH_2, SH_3, SH_F};

struct Params {
  double mu, size, a_genome, sigma_genome, rho_genome, theta_genome;
  double q_slow, mix, beta, tau, a_error, sigma_error, rho_error, theta_error;
  double share[5];  // errors, copies 1, 2, 3, the floor; over all k-mers, unseen genome ones included
};

// Bounds of the error tail's shape: past a power of 20 every error is seen
// once; the exponential's scale from a fiftieth of an occurrence to 10^4.
constexpr double max_beta = 20;
// The slow tail falls by at least a fifth a unit (slower, it takes a flat
// floor of genome k-mers) and holds at most half the errors.
constexpr double max_q_slow = 0.8, max_mix = 0.5;
// The negative binomial's size past 10^4 is a Poisson's; an occurrence's
// spread of weight from a thousandth (binned qualities) to 1.
constexpr double min_size = 0.5, max_size = 1e4, min_sigma = 1e-3, max_sigma = 1;
// A genome k-mer's occurrences weigh much the same: a wide spread of their
// weights would stand in for the spread of the counts (a lower weight of
// more occurrences makes the same histogram on whole units), a ridge along
// which the fit slid to occurrences of 0.7.
constexpr double max_sigma_genome = 0.15;
// The span of the genome's shape within a unit fitted, in coverages.
constexpr double genome_shape_span = 0.7;
const double min_log_tau = std::log(0.02), max_log_tau = std::log(1e4);
// The least occurrence weight, of errors and genome alike.
constexpr double min_a = 0.3;

double squash(double x, double lo, double hi) { return lo + (hi - lo) / (1 + std::exp(-x)); }
double unsquash(double v, double lo, double hi) {
  const double t = std::clamp((v - lo) / (hi - lo), 1e-9, 1 - 1e-9);
  return -std::log(1 / t - 1);
}

// Positive values within a range, squashed in their logs.
double log_squash(double x, double lo, double hi) { return std::exp(squash(x, std::log(lo), std::log(hi))); }
double log_unsquash(double v, double lo, double hi) { return unsquash(std::log(v), std::log(lo), std::log(hi)); }

// a_max: the highest occurrence weight allowed (above 1 for plain integer
// counts only).
Params decode(const double* x, double a_max) {
  Params p;
  p.mu = std::exp(x[MU]);
  p.size = log_squash(x[SIZE], min_size, max_size);
  p.a_genome = squash(x[A_G], min_a, a_max);
  p.sigma_genome = log_squash(x[SIGMA_G], min_sigma, max_sigma_genome);
  p.rho_genome = squash(x[RHO_G], 0, 1);
  p.theta_genome = squash(x[THETA_G], 0.01, 1);
  p.beta = squash(x[BETA], 0, max_beta);
  p.q_slow = squash(x[Q_SLOW], 0, max_q_slow);
  p.mix = squash(x[MIX], 0, max_mix);
  p.tau = std::exp(squash(x[TAU], min_log_tau, max_log_tau));
  p.a_error = squash(x[A_E], min_a, a_max);
  p.sigma_error = log_squash(x[SIGMA_E], min_sigma, max_sigma);
  p.rho_error = squash(x[RHO_E], 0, 1);
  p.theta_error = squash(x[THETA_E], 0.01, 1);
  double e[5] = {x[SH_E], 0, x[SH_2], x[SH_3], x[SH_F]}, sum = 0;
  for (double& v : e) sum += v = std::exp(std::clamp(v, -40.0, 40.0));
  for (int i = 0; i < 5; ++i) p.share[i] = e[i] / sum;
  return p;
}

void encode(const ModelFit& f, double* x, double a_max) {
  x[MU] = std::log(f.mu);
  x[SIZE] = log_unsquash(f.size, min_size, max_size);
  x[A_G] = unsquash(f.a_genome, min_a, a_max);
  x[SIGMA_G] = log_unsquash(f.sigma_genome, min_sigma, max_sigma_genome);
  x[RHO_G] = unsquash(f.rho_genome, 0, 1);
  x[THETA_G] = unsquash(f.theta_genome, 0.01, 1);
  x[BETA] = unsquash(f.beta, 0, max_beta);
  x[Q_SLOW] = unsquash(f.q_slow, 0, max_q_slow);
  x[MIX] = unsquash(f.mix, 0, max_mix);
  x[TAU] = unsquash(std::log(f.tau), min_log_tau, max_log_tau);
  x[A_E] = unsquash(f.a_error, min_a, a_max);
  x[SIGMA_E] = log_unsquash(f.sigma_error, min_sigma, max_sigma);
  x[RHO_E] = unsquash(f.rho_error, 0, 1);
  x[THETA_E] = unsquash(f.theta_error, 0.01, 1);
  const double one = std::max(f.genome[0], 1e-300);
  x[SH_E] = std::log(std::max(f.errors, 1e-300) / one);
  x[SH_2] = std::log(std::max(f.genome[1], 1e-300) / one);
  x[SH_3] = std::log(std::max(f.genome[2], 1e-300) / one);
  x[SH_F] = std::log(std::max(f.low_coverage, 1e-300) / one);
}

// The standard normal's distribution function, from a table of it and of
// its density on steps of 1/64 over [-9, 9] by cubic Hermite interpolation
// (within 2e-10 of erfc's; erfc itself took nine tenths of a fit's time).
class NormalCdf {
 public:
  NormalCdf() {
    for (int i = 0; i <= n; ++i) {
      const double x = lo + double(i) / per;
      cdf_[i] = 0.5 * std::erfc(-x / std::sqrt(2.0));
      pdf_[i] = std::exp(-0.5 * x * x) / std::sqrt(2 * M_PI) / per;  // per step
    }
  }
  double operator()(double x) const {
    const double at = (x - lo) * per;
    if (!(at > 0)) return 0;
    if (at >= n) return 1;
    const int i = int(at);
    const double t = at - i, t2 = t * t, t3 = t2 * t;
    return (2 * t3 - 3 * t2 + 1) * cdf_[i] + (t3 - 2 * t2 + t) * pdf_[i] + (-2 * t3 + 3 * t2) * cdf_[i + 1] +
           (t3 - t2) * pdf_[i + 1];
  }

 private:
  static constexpr double lo = -9, per = 64;
  static constexpr int n = 18 * 64;
  double cdf_[n + 1], pdf_[n + 1];
};
const NormalCdf normal_cdf;

// Adds mass * (the share of N(m, sd) in each half unit) to out.
void spread_normal(double mass, double m, double sd, std::vector<double>& out) {
  const long bins = long(out.size());
  const long lo = std::max(0L, long(std::floor(2 * (m - 7 * sd))));
  const long hi = std::min(bins - 1, long(std::floor(2 * (m + 7 * sd))));
  if (hi < lo) return;
  double below = normal_cdf((double(lo) / 2 - m) / sd);
  for (long b = lo; b <= hi; ++b) {
    const double above = normal_cdf((double(b + 1) / 2 - m) / sd);
    out[size_t(b)] += mass * (above - below);
    below = above;
  }
}

// Adds mass times the weight distribution of n occurrences to out. An
// occurrence weighs a less a little noise, or, with probability rho (a base
// of low quality in it), less by an exponential deficit of mean theta: the
// sum is the clean sum with probability (1 - rho)^n, else that less K
// deficits, K >= 1, each taken as normal with the same mean and variance.
void spread(double mass, double n, double a, double sigma, double rho, double theta, std::vector<double>& out) {
  const double clean = std::pow(1 - rho, n);
  const double var = n * sigma * sigma + 1e-4;
  spread_normal(mass * clean, n * a, std::sqrt(var), out);
  if (clean >= 1 - 1e-12) return;
  const double k1 = n * rho / (1 - clean);                                 // E[K | K >= 1]
  const double k2 = (n * rho * (1 - rho) + n * n * rho * rho) / (1 - clean);  // E[K^2 | K >= 1]
  const double dvar = theta * theta * (k1 + std::max(k2 - k1 * k1, 0.0));
  spread_normal(mass * (1 - clean), n * a - theta * k1, std::sqrt(var + dvar), out);
}

// The error k-mers' distribution of occurrences, from n = 1: n^-beta
// exp(-(n - 1) / tau), beside a slow geometric tail of errors that recur in
// many reads (a weak spot of the run; more of them the higher the coverage),
// up to where their weights leave the window (end).
std::vector<double> error_occurrences(const Params& p, double end) {
  std::vector<double> pe;
  double total = 0;
  for (int n = 1; n < 100000; ++n) {
    const double v = std::exp(-p.beta * std::log(double(n)) - double(n - 1) / p.tau);
    if (n > 1 && (v < 1e-15 * total || double(n) * p.a_error - 7 * p.sigma_error * std::sqrt(double(n)) > end))
      break;
    pe.push_back(v);
    total += v;
  }
  double slow = 1 - p.q_slow;
  for (size_t i = 0; i < pe.size(); ++i) {
    pe[i] = (1 - p.mix) * pe[i] / total + p.mix * slow;
    slow *= p.q_slow;
  }
  for (int n = int(pe.size()) + 1; slow > 1e-15 && double(n) * p.a_error - 7 * p.sigma_error * std::sqrt(double(n)) <= end; ++n) {
    pe.push_back(p.mix * slow);
    slow *= p.q_slow;
  }
  return pe;
}

// Adds mass times the errors' weights to out (half units).
void add_errors(const Params& p, double mass, std::vector<double>& out) {
  const std::vector<double> pe = error_occurrences(p, double(out.size()) / 2);
  for (size_t i = 0; i < pe.size(); ++i)
    spread(mass * pe[i], double(i + 1), p.a_error, p.sigma_error, p.rho_error, p.theta_error, out);
}

// Adds mass times the distribution of occurrences of genome component c
// (0 to 2: copies 1 to 3; 3: the floor) to at[n], up to where the weights
// leave the window (end); returns the share never seen. Copies j: negative
// binomials of mean j mu and size j r, by recurrence. The floor: Poisson of
// a mean spread evenly from 0 to mu (the ramps of coverage at a sequence's
// ends, reads of a region poorly covered): P(n) = (1 / mu) integral over
// 0..mu of Poisson(n; l) dl = P(n + 1, mu) / mu, the regularised lower
// incomplete gamma, by its series from below.
double genome_occurrences(const Params& p, int c, double mass, double end, std::vector<double>& at) {
  auto beyond = [&](double x) { return x * p.a_genome - 7 * p.sigma_genome * std::sqrt(x) - 3 > end; };
  auto add = [&](long n, double v) {
    if (size_t(n) >= at.size()) at.resize(size_t(n) + 1, 0);
    at[size_t(n)] += v;
  };
  if (c < 3) {
    const double m = double(c + 1) * p.mu, r = double(c + 1) * p.size;
    const double q = m / (r + m);
    double pn = std::exp(r * std::log(r / (r + m)));  // n = 0
    const double unseen = pn;
    for (long n = 1;; ++n) {
      pn *= (double(n) - 1 + r) / double(n) * q;
      if (beyond(double(n)) || (double(n) > m && pn < 1e-16)) break;
      add(n, mass * pn);
    }
    return unseen;
  }
  double term = std::exp(-p.mu), cdf = term;  // Poisson(0; mu), and P(0 or fewer)
  for (long n = 1;; ++n) {
    term *= p.mu / double(n);
    cdf += term;
    const double pn = std::max(1 - cdf, 0.0) / p.mu;
    if (beyond(double(n)) || (double(n) > p.mu && pn < 1e-16)) break;
    add(n, mass * pn);
  }
  return (1 - std::exp(-p.mu)) / p.mu;  // P(1, mu) / mu
}

// Adds the weights of at[n] genome k-mers seen n times to out.
void spread_genome(const Params& p, const std::vector<double>& at, std::vector<double>& out) {
  for (size_t n = 1; n < at.size(); ++n)
    if (at[n] > 0) spread(at[n], double(n), p.a_genome, p.sigma_genome, p.rho_genome, p.theta_genome, out);
}

// The model's mass by half unit over the window, per component: errors,
// the genome's copies 1 to 3 and its floor, each as shares of all k-mers;
// unseen[j], the share of component j + 1 never seen.
struct Expected {
  std::vector<double> error, genome[4];
  double unseen[4];
};

Expected expect(const Params& p, size_t bins) {
  Expected e;
  e.error.assign(bins, 0);
  add_errors(p, p.share[0], e.error);
  for (int c = 0; c < 4; ++c) {
    std::vector<double> at;
    e.unseen[c] = genome_occurrences(p, c, p.share[c + 1], double(bins) / 2, at);
    e.genome[c].assign(bins, 0);
    spread_genome(p, at, e.genome[c]);
  }
  return e;
}

struct Data {
  const std::vector<uint64_t>* halves;
  size_t bins;            // the window
  size_t step;            // half units a bin of the likelihood
  size_t upto;            // the likelihood's bins: [from, upto), given that the k-mers lie there
  double a_max;           // the highest occurrence weight allowed
  const int* free;        // the parameters the fit moves, into x
  int n_free;
  double x[n_params];
  // While only the errors' parameters and the floor's share move, the
  // genome's weights are held: its copies (relative to the single copies'
  // share) and its floor (of share 1).
  bool held = false;
  std::vector<double> held_copies, held_floor;
  size_t from = 0;
  // The k-mers seen in half unit b (none past the histogram's end).
  double seen(size_t b) const { return double(b < halves->size() ? (*halves)[b] : 0); }
};

// The components' relative masses: errors, copies 1 to 3, the floor.
void relative_shares(const double* x, double* w) {
  const double e[5] = {x[SH_E], 0, x[SH_2], x[SH_3], x[SH_F]};
  for (int i = 0; i < 5; ++i) w[i] = std::exp(std::clamp(e[i], -40.0, 40.0));
}

// Holds the genome's weights at d.x for the moves that leave them.
void hold_genome(Data& d) {
  const Params p = decode(d.x, d.a_max);
  double w[5];
  relative_shares(d.x, w);
  std::vector<double> copies, floor;
  for (int c = 0; c < 3; ++c) genome_occurrences(p, c, w[c + 1], double(d.bins) / 2, copies);
  genome_occurrences(p, 3, 1, double(d.bins) / 2, floor);
  d.held_copies.assign(d.bins, 0);
  d.held_floor.assign(d.bins, 0);
  spread_genome(p, copies, d.held_copies);
  spread_genome(p, floor, d.held_floor);
  d.held = true;
}

// The likelihood's bins' probabilities at the parameters x (all of them),
// given that the k-mers lie in the window: false where x leaves a sane range.
bool bin_probabilities(const Data& d, const double* x, std::vector<double>& q) {
  for (int i = 0; i < n_params; ++i)
    if (!(std::fabs(x[i]) < 40)) return false;
  const Params p = decode(x, d.a_max);
  if (p.mu > 1e6 || p.mu < 0.1) return false;
  double w[5];
  relative_shares(x, w);
  std::vector<double> model(d.bins, 0);
  add_errors(p, w[0], model);
  if (d.held) {
    for (size_t b = 0; b < d.bins; ++b) model[b] += d.held_copies[b] + w[4] * d.held_floor[b];
  } else {
    std::vector<double> at;
    for (int c = 0; c < 4; ++c) genome_occurrences(p, c, w[c + 1], double(d.bins) / 2, at);
    spread_genome(p, at, model);
  }
  double window = 0;
  for (size_t b = d.from; b < d.upto; ++b) window += model[b];
  if (!(window > 0) || !std::isfinite(window)) return false;
  q.assign((d.upto + d.step - 1) / d.step, 0);
  for (size_t b = d.from; b < d.upto; ++b) q[b / d.step] += model[b] / window;
  return true;
}

// The k-mers of each of the likelihood's bins.
std::vector<double> bin_counts(const Data& d) {
  std::vector<double> o((d.upto + d.step - 1) / d.step, 0);
  for (size_t b = d.from; b < d.upto && b < d.halves->size(); ++b) o[b / d.step] += double((*d.halves)[b]);
  return o;
}

// The negative log-likelihood of the counts o under q, less its constant part.
double neg_log_likelihood(const std::vector<double>& o, const std::vector<double>& q) {
  double nll = 0;
  for (size_t b = 0; b < o.size(); ++b)
    if (o[b] > 0) nll -= o[b] * std::log(std::max(q[b], 1e-300));
  return std::isfinite(nll) ? nll : 1e300;
}

double value_at(const Data& d, const double* x) {
  std::vector<double> q;
  return bin_probabilities(d, x, q) ? neg_log_likelihood(bin_counts(d), q) : 1e300;
}

// Maximises the likelihood over d's free parameters from d.x by Fisher
// scoring with Levenberg's damping: each step solves (F + lambda diag F)
// step = -gradient, F the expected information of the multinomial, from the
// bins' probabilities and their derivatives by forward differences (one
// model a parameter). A step is taken only where it lowers the function,
// else lambda grows; so the fit ends at the same point for the same
// histogram, and from nearby starts. d.x becomes the best point; its value
// is returned.
double settle(Data& d, int iterations = 200) {
  const int n = d.n_free;
  const std::vector<double> o = bin_counts(d);
  double total = 0;
  for (double v : o) total += v;
  std::vector<double> q;
  if (!bin_probabilities(d, d.x, q)) return 1e300;
  double value = neg_log_likelihood(o, q);
  const size_t bins = q.size();
  std::vector<double> jac(size_t(n) * bins), grad(static_cast<size_t>(n)), info(size_t(n) * size_t(n));
  gsl_matrix* a = gsl_matrix_alloc(size_t(n), size_t(n));
  gsl_vector* rhs = gsl_vector_alloc(size_t(n));
  gsl_vector* step = gsl_vector_alloc(size_t(n));
  double lambda = 1e-3;
  constexpr double h = 1e-6;
  for (int it = 0; it < iterations; ++it) {
    std::vector<double> qk;
    for (int k = 0; k < n; ++k) {
      double xk[n_params];
      std::copy(d.x, d.x + n_params, xk);
      double dh = h;
      xk[d.free[k]] += dh;
      if (!bin_probabilities(d, xk, qk)) {
        dh = -h;
        xk[d.free[k]] = d.x[d.free[k]] + dh;
        if (!bin_probabilities(d, xk, qk)) qk = q;
      }
      for (size_t b = 0; b < bins; ++b) jac[size_t(k) * bins + b] = (qk[b] - q[b]) / dh;
    }
    for (int k = 0; k < n; ++k) {
      double g = 0;
      for (size_t b = 0; b < bins; ++b)
        if (q[b] > 1e-300) g -= o[b] * jac[size_t(k) * bins + b] / q[b];
      grad[size_t(k)] = g;
      for (int l = 0; l <= k; ++l) {
        double f = 0;
        for (size_t b = 0; b < bins; ++b)
          if (q[b] > 1e-300) f += jac[size_t(k) * bins + b] * jac[size_t(l) * bins + b] / q[b];
        info[size_t(k) * size_t(n) + size_t(l)] = info[size_t(l) * size_t(n) + size_t(k)] = total * f;
      }
    }
    double largest = 0;
    for (int k = 0; k < n; ++k) largest = std::max(largest, info[size_t(k) * size_t(n) + size_t(k)]);
    bool taken = false;
    double gain = 0;
    for (int tries = 0; tries < 12 && !taken; ++tries, lambda *= 8) {
      for (int k = 0; k < n; ++k) {
        for (int l = 0; l < n; ++l) gsl_matrix_set(a, size_t(k), size_t(l), info[size_t(k) * size_t(n) + size_t(l)]);
        const double diag = info[size_t(k) * size_t(n) + size_t(k)];
        gsl_matrix_set(a, size_t(k), size_t(k), diag * (1 + lambda) + 1e-9 * largest + 1e-12);
        gsl_vector_set(rhs, size_t(k), -grad[size_t(k)]);
      }
      if (gsl_linalg_cholesky_decomp1(a) != GSL_SUCCESS || gsl_linalg_cholesky_solve(a, rhs, step) != GSL_SUCCESS)
        continue;
      double trial[n_params];
      std::copy(d.x, d.x + n_params, trial);
      double longest = 0;
      for (int k = 0; k < n; ++k) longest = std::max(longest, std::fabs(gsl_vector_get(step, size_t(k))));
      const double shrink = longest > 2 ? 2 / longest : 1;  // no leaps across the space
      for (int k = 0; k < n; ++k) trial[d.free[k]] += shrink * gsl_vector_get(step, size_t(k));
      std::vector<double> qt;
      if (!bin_probabilities(d, trial, qt)) continue;
      const double v = neg_log_likelihood(o, qt);
      if (v < value) {
        gain = value - v;
        value = v;
        q.swap(qt);
        std::copy(trial, trial + n_params, d.x);
        taken = true;
        lambda = std::max(lambda / 64, 1e-9);  // the loop's *= 8 follows
      }
    }
    if (!taken || gain < 1e-6) break;  // to a millionth of a unit of log-likelihood
  }
  gsl_vector_free(step);
  gsl_vector_free(rhs);
  gsl_matrix_free(a);
  return value;
}

// What moves in each part of the fit.
const int all_free[] = {MU, SIZE, A_G, SIGMA_G, BETA, TAU, A_E, SIGMA_E, SH_E, SH_2, SH_3, SH_F, Q_SLOW, MIX};
constexpr int n_all_free = int(sizeof all_free / sizeof *all_free);
const int error_free[] = {BETA, TAU, A_E, SIGMA_E, SH_E, SH_F, Q_SLOW, MIX};
constexpr int n_error_free = int(sizeof error_free / sizeof *error_free);
const int genome_free[] = {MU, SIZE, A_G, SIGMA_G, SH_E, SH_2, SH_3, SH_F};
constexpr int n_genome_free = int(sizeof genome_free / sizeof *genome_free);
const int within_error[] = {A_E, SIGMA_E, RHO_E, THETA_E, BETA, TAU, Q_SLOW, MIX};
constexpr int n_within_error = int(sizeof within_error / sizeof *within_error);
const int shares_again[] = {SH_E, MU, SIZE, SH_2, SH_3};
constexpr int n_shares_again = int(sizeof shares_again / sizeof *shares_again);

double total_kmers(const Data& d) {
  double n = 0;
  for (size_t b = 0; b < d.bins && b < d.halves->size(); ++b) n += double((*d.halves)[b]);
  return n;
}

// Sets what the fit moves; held, the genome's weights are held at d.x.
void moving(Data& d, const int* free, int n, bool held) {
  d.free = free;
  d.n_free = n;
  if (held) hold_genome(d);
  else d.held = false;
}

// The fit on whole units of weight from the start in d.x; returns the
// likelihood's value. The error tail's shape has local optima far apart (a
// steep power with a slow tail beside it, or a gentle one without, and the
// slow tail taking the genome's floor): after the genome alone, the errors
// are fitted from each start of a fixed grid with the genome held and the
// best is kept; then genome and errors in turn, then all at once.
double fit_whole_units(Data& d) {
  // Starts whose optima lie within this of each other are taken as one:
  // the first is kept, so that a hair's change of the histogram or of the
  // arithmetic does not swap them.
  constexpr double tail_tie = 0.5;
  static const double tails[][4] = {  // beta, tau, q_slow, mix
      {0.7, 0.4, 0.3, 0.01}, {0.7, 0.4, 0.7, 0.001}, {3, 1, 0.3, 0.01}, {3, 1, 0.7, 0.001},
      {1.5, 0.5, 0.5, 1e-6}, {0.2, 2, 0.5, 1e-6}};
  double* x = d.x;
  moving(d, genome_free, n_genome_free, false);
  settle(d);
  double start[n_params], best_x[n_params];
  std::copy(x, x + n_params, start);
  double best = 1e300;
  moving(d, error_free, n_error_free, true);
  for (const auto& t : tails) {
    std::copy(start, start + n_params, x);
    x[BETA] = unsquash(t[0], 0, max_beta);
    x[TAU] = unsquash(std::log(t[1]), min_log_tau, max_log_tau);
    x[Q_SLOW] = unsquash(t[2], 0, max_q_slow);
    x[MIX] = unsquash(t[3], 0, max_mix);
    const double v = settle(d);
    if (v < best - tail_tie) best = v, std::copy(x, x + n_params, best_x);  // the first of near ties
  }
  std::copy(best_x, best_x + n_params, x);
  for (int round = 0; round < 6; ++round) {
    moving(d, genome_free, n_genome_free, false);
    settle(d);
    moving(d, error_free, n_error_free, true);
    const double v = settle(d);
    const bool better = v < best - 0.01;
    best = std::min(best, v);
    if (!better) break;
  }
  moving(d, all_free, n_all_free, false);
  return settle(d);
}

// Of the grid's points (each a list of values for the parameters at index),
// puts the likeliest into d.x.
void best_of_grid(Data& d, const int* index, const std::vector<std::vector<double>>& points) {
  double best = 1e300;
  std::vector<double> best_point;
  for (const std::vector<double>& point : points) {
    double trial[n_params];
    std::copy(d.x, d.x + n_params, trial);
    for (size_t i = 0; i < point.size(); ++i) trial[index[i]] = point[i];
    const double v = value_at(d, trial);
    if (v < best) best = v, best_point = point;
  }
  for (size_t i = 0; i < best_point.size(); ++i) d.x[index[i]] = best_point[i];
}

// The grid of the errors' shapes within a unit (the values of A_E, SIGMA_E,
// RHO_E and THETA_E) that the fits start from.
const int error_grid[] = {A_E, SIGMA_E, RHO_E, THETA_E};
std::vector<std::vector<double>> error_shapes(double a_max) {
  std::vector<std::vector<double>> points;
  for (double a : {0.8, 0.85, 0.9, 0.93, 0.96, 0.98, 0.99, 1.0})
    for (double sigma : {0.01, 0.03, 0.1, 0.3})
      for (double rho : {0.0, 0.1, 0.3})
        for (double theta : {0.1, 0.3, 0.6}) {
          if (rho == 0 && theta != 0.3) continue;
          points.push_back({unsquash(std::min(a, a_max - 1e-6), min_a, a_max), log_unsquash(sigma, min_sigma, max_sigma),
                            unsquash(rho, 0, 1), unsquash(theta, 0.01, 1)});
        }
  return points;
}

// Then the shapes within a unit, on half units from 0 to the genome's left
// shoulder, where they decide in which half the cutoff falls (an error
// k-mer seen n times weighs less than a genome k-mer seen n times): the genome's occurrence weight and spread, then the errors' with
// their tail, the genome held; then the shares on whole units again, most
// errors lying below 1. Near its peak the genome's weights alternate
// between a unit's halves in a way the model does not follow; that is left
// out. The likelihood on half units is rugged in these shapes (weights of
// a few values, as binned qualities give, fall wholly on one side of an
// edge or the other): each starts from the best of a grid. Kept only where
// the whole units stay about as likely as whole_best says.
void fit_within_units(Data& d, double whole_best) {
  double* x = d.x;
  double before[n_params];
  std::copy(x, x + n_params, before);
  const Params start = decode(x, d.a_max);
  const double coverage = start.mu * start.a_genome;
  d.step = 1;
  d.upto = std::min(d.bins, size_t(2 * std::ceil(genome_shape_span * coverage)) + 2);

  static const int genome_grid[] = {A_G, SIGMA_G, MU};
  std::vector<std::vector<double>> points;
  for (double a : {0.85, 0.9, 0.93, 0.95, 0.97, 0.98, 0.99, 0.995, 1.0})
    for (double sigma : {0.003, 0.01, 0.03, 0.1}) {
      const double ag = std::min(a, d.a_max - 1e-6);
      points.push_back({unsquash(ag, min_a, d.a_max), log_unsquash(sigma, min_sigma, max_sigma_genome),
                        std::log(coverage / ag)});
    }
  best_of_grid(d, genome_grid, points);
  static const int genome_shape[] = {A_G, SIGMA_G, MU, SIZE};
  moving(d, genome_shape, 4, false);
  settle(d);

  moving(d, within_error, n_within_error, true);
  best_of_grid(d, error_grid, error_shapes(d.a_max));
  settle(d);

  d.step = 2;
  d.upto = d.bins;
  moving(d, shares_again, n_shares_again, false);
  if (settle(d) > whole_best + 1e-3 * total_kmers(d)) std::copy(before, before + n_params, x);
}

// The errors' tail from weight tail_from on, refitted with the rest held.
// The fit above is ruled by the millions of k-mers below a weight of 2, and
// its tail's shape, carried out past them, can overshoot the few k-mers of
// the valley several times over (at 60x and more: 40 errors expected from 6
// to 10 where there are 7), which then pushes the cutoff high into genome
// k-mers. Here the likelihood is that of the whole units from tail_from on,
// given that the k-mers lie there: the tail's power, scale and the slow
// tail's share move with the errors' share, while the slow tail's ratio,
// the genome and its floor stay: freed, the slow tail and the floor would
// take the genome's left flank wherever its fitted shape falls short of it
// there.
//
// Two things come first. The errors' shape within a unit is fitted on n of
// 1 to 3 occurrences, which leave an occurrence's weight anywhere from 0.84
// to 1 (n of them still fall in the same half unit); errors seen 4 and 5
// times then land in the wrong half (ART's HiSeq profiles: 171 expected in
// [3, 3.5) where 15 lie, 5 in [3.5, 4) where 161 lie), and the cutoff with
// them. So that shape is chosen again, the likeliest point of its grid on
// half units from tail_from to tail_shape_span coverages, where the fit has
// the errors make most of the unit at tail_from (at low coverage the
// genome's misfitted left flank lies there too and would steer it); only
// the grid's point, as settling from it ends in optima within a unit of
// log-likelihood of each other that a k-mer more or less swaps. And the
// floor's share is held at least at min_log_floor (against the single
// copies'): fitted on whole units, the flat floor of genome k-mers that the
// valley shows (the ramps of coverage at each end of a sequence, R - k + 1
// k-mers for reads of length R, and poorly covered stretches) can go to
// nothing, taken by the slow tail of the errors, and then cutting anywhere
// in the valley looks free.
//
// Returns, by half unit from tail_from on (0 below), the errors, the floor
// and the copies expected, scaled to the k-mers seen there.
constexpr double tail_from = 2;
constexpr double tail_shape_span = 0.5;
// A tenth: a floor fitted on whole units can put a few percent of the unit
// at 2 in the genome while its errors lie wholly in the wrong half
// (hp6-NS50-30: 33 genome k-mers expected against 398 errors in [2, 2.5),
// where 59 errors lie and 370 in [2.5, 3)).
constexpr double max_genome_share_at_tail = 0.1;
// On the ridge (below) the whole fit's floor lies evenly in both halves of
// each unit and overstates the genome there (vc8-NS50-25 at 25x: a third of
// the unit at 2 in the genome where 34 of 839 k-mers are): there the shape
// is chosen again wherever the errors make most of that unit.
constexpr double max_genome_share_at_tail_on_ridge = 0.5;
// Where the genome makes more of the unit at 2 than that, the shape is still
// chosen again if the data put more of the unit's k-mers in its lower half
// than the model does, by more than a fifth of the unit, and the model's
// genome there fits in the upper half seen (where genome k-mers, n
// occurrences of about 0.98, lie): the lower half's surplus is then errors
// the model places a half too high (vc10-MSv3-20 at 20x: the genome half of
// the unit in the fit, 44 % in the data, 566 errors in [2, 2.5) where the
// model expects none). Where the model's genome exceeds the upper half seen
// its share there is overstated, and choosing the errors' shape beside it
// would hand the upper half to the genome (sa-MSv3-20 at 20x: 48 % in the
// fit, 8 % in the data).
constexpr double max_lower_half_surplus = 0.2;
// e^-9.5: 7.5e-5 of the single copies, 330 k-mers of a genome of 4.4 Mb,
// 110 of one of 1.5 Mb (one sequence read at 125 bases has 2 * 111 at its
// ends alone).
constexpr double min_log_floor = -9.5;
struct Tail {
  std::vector<double> errors, floor, copies[3];
};
// The negative log-likelihood of how each whole unit's k-mers in [d.from,
// d.upto) split between its two halves, given the unit's count: a binomial
// on the model's split at x. Blind to how the model spreads the k-mers over
// whole units.
double split_value(const Data& d, const double* x) {
  std::vector<double> q;
  if (!bin_probabilities(d, x, q)) return 1e300;
  double v = 0;
  for (size_t b = d.from; b + 1 < d.upto; b += 2) {
    if (!(q[b] + q[b + 1] > 0)) continue;
    const double lower = std::clamp(q[b] / (q[b] + q[b + 1]), 1e-12, 1 - 1e-12);
    v -= d.seen(b) * std::log(lower) + d.seen(b + 1) * std::log(1 - lower);
  }
  return v;
}

// Where the whole fit ends with the genome's occurrence weight at its bound
// (within ridge_a of it), the spread of the counts is taken by occurrences of
// 0.3 weight with a wide spread, a ridge on whole units that the fit within
// units does not leave: the genome and its floor then fall evenly in both
// halves of a unit, where the data have them in the upper (n occurrences of
// about 0.98 weigh a little less than n). For the cutoff the genome's
// occurrence weight and spread are chosen again, on the left flank from
// genome_split_from to genome_split_to coverages, where the genome's
// k-mers make the units: the likeliest point of a grid by how the units'
// k-mers split between their halves (the whole units' shape, which the
// ridge fits, is left out), with the coverage and the weights' variance
// kept. Returns whether it was.
constexpr double ridge_a = 0.01, genome_split_from = 0.2, genome_split_to = 0.7;
bool genome_shape_off_ridge(Data& d) {
  const Params p = decode(d.x, d.a_max);
  if (p.a_genome > min_a + ridge_a) return false;
  const double coverage = p.mu * p.a_genome;
  const double variance = p.a_genome * p.a_genome * (p.mu + p.mu * p.mu / p.size) + p.mu * p.sigma_genome * p.sigma_genome;
  Data h = d;
  h.step = 1;
  h.from = std::min(h.bins, size_t(2 * std::floor(genome_split_from * coverage)));
  h.upto = std::min(h.bins, size_t(2 * std::ceil(genome_split_to * coverage)));
  if (h.upto <= h.from + 4) return false;
  moving(h, genome_free, n_genome_free, false);
  double best = split_value(h, h.x), best_x[n_params];
  std::copy(h.x, h.x + n_params, best_x);
  for (int i = 0; i <= 30; ++i)
    for (double sigma : {0.003, 0.005, 0.01, 0.02, 0.03, 0.04, 0.05, 0.06, 0.08, 0.1, 0.12, 0.15}) {
      const double a = std::min(0.85 + 0.005 * i, d.a_max - 1e-6), mu = coverage / a;
      const double over = (variance - mu * sigma * sigma) / (a * a) - mu;  // mu^2 / size
      const double size = over > mu * mu / max_size ? std::max(mu * mu / over, min_size) : max_size;
      double trial[n_params];
      std::copy(h.x, h.x + n_params, trial);
      trial[A_G] = unsquash(a, min_a, d.a_max);
      trial[SIGMA_G] = log_unsquash(sigma, min_sigma, max_sigma_genome);
      trial[MU] = std::log(mu);
      trial[SIZE] = log_unsquash(size, min_size, max_size);
      const double v = split_value(h, trial);
      if (v < best) best = v, std::copy(trial, trial + n_params, best_x);
    }
  std::copy(best_x, best_x + n_params, d.x);
  return true;
}

Tail refit_tail(const Data& whole) {
  Data d = whole;
  d.from = std::min(d.bins, size_t(2 * tail_from));
  d.step = 2;
  d.upto = d.bins;
  const bool off_ridge = genome_shape_off_ridge(d);
  const Params p = decode(d.x, d.a_max);
  const Expected before = expect(p, d.bins);
  double genome = 0, errors = 0;
  for (size_t b = d.from; b < d.from + 2 && b < d.bins; ++b) {
    genome += before.genome[0][b] + before.genome[1][b] + before.genome[2][b] + before.genome[3][b];
    errors += before.error[b];
  }
  // The fit on half units from tail_from to tail_shape_span coverages.
  const auto half_units = [&] {
    Data h = d;
    h.step = 1;
    h.upto = std::min(h.bins, size_t(2 * std::ceil(tail_shape_span * p.mu * p.a_genome)));
    return h;
  };
  // How the unit at tail_from splits between its halves, in the model and
  // in the data (genome + errors is the model's unit there).
  bool errors_misplaced = false;
  if (d.from + 1 < d.bins && genome + errors > 0) {
    double lower = before.error[d.from];
    for (int c = 0; c < 4; ++c) lower += before.genome[c][d.from];
    const double seen_unit = d.seen(d.from) + d.seen(d.from + 1);
    const double seen_lower = seen_unit > 0 ? d.seen(d.from) / seen_unit : 0;
    errors_misplaced = seen_unit > 0 && seen_lower > lower / (genome + errors) + max_lower_half_surplus &&
                       genome / (genome + errors) <= 1 - seen_lower;
  }
  if (errors_misplaced || genome < (off_ridge ? max_genome_share_at_tail_on_ridge : max_genome_share_at_tail) * (genome + errors)) {
    Data h = half_units();
    moving(h, within_error, n_within_error, true);
    best_of_grid(h, error_grid, error_shapes(h.a_max));
    std::copy(h.x, h.x + n_params, d.x);
  }
  if (off_ridge) {
    // The ridge's floor was fitted spread over both halves: its share again,
    // on half units, the rest held.
    Data h = half_units();
    static const int floor_free[] = {SH_F};
    moving(h, floor_free, 1, true);
    settle(h);
    d.x[SH_F] = h.x[SH_F];
  }
  d.x[SH_F] = std::max(d.x[SH_F], min_log_floor);
  static const int tail_free[] = {BETA, TAU, MIX, SH_E};
  moving(d, tail_free, int(sizeof tail_free / sizeof *tail_free), true);
  settle(d);
  const Expected e = expect(decode(d.x, d.a_max), d.bins);
  double model = 0, seen = 0;
  for (size_t b = d.from; b < d.bins; ++b) {
    model += e.error[b] + e.genome[0][b] + e.genome[1][b] + e.genome[2][b] + e.genome[3][b];
    seen += d.seen(b);
  }
  Tail t;
  t.errors.assign(d.bins, 0);
  t.floor.assign(d.bins, 0);
  for (std::vector<double>& c : t.copies) c.assign(d.bins, 0);
  if (model > 0)
    for (size_t b = d.from; b < d.bins; ++b) {
      t.errors[b] = e.error[b] * seen / model;
      t.floor[b] = e.genome[3][b] * seen / model;
      for (int j = 0; j < 3; ++j) t.copies[j][b] = e.genome[j][b] * seen / model;
    }
  return t;
}

// The errors' shape is the least certain part of the model in the valley:
// fitted on the millions of k-mers seen once or twice, and carried out past
// them, it can fall short of the errors seen three or four times by tens of
// times (sa13-MSv3-25 at 25x: 4.5 errors expected in [2.5, 3) where 343
// lie, beside 16 genome k-mers expected and 9 there), and the cutoff then
// trusts them. The genome's expected k-mers there are firmer, its shapes
// fitted on the coverage peak. So the errors are also taken from the data: from tail_from
// on, unit by unit, where a half unit holds more k-mers than the model
// expects there, beyond chance (a Poisson's upper tail below
// surplus_chance), the surplus is added to its errors. The errors so added
// are never more in a unit than in the unit below (the error k-mers fall
// from 0), and only a surplus larger than the genome expected in its half
// counts; the run ends at the first unit without one. Past it, where the
// errors no longer make most of what is seen, a surplus is mostly the
// genome's floor or left flank falling outside its fitted shape (at 20x
// that flank, some thousands a half unit, is off by a tenth, far beyond
// chance), and taken for errors it would push the cutoff into genome
// k-mers.
constexpr double surplus_chance = 3.17e-5;  // a normal's tail beyond 4 standard deviations

// The chance that a Poisson count of mean m is at least seen.
double upper_tail(double seen, double m) {
  if (seen <= 0) return 1;
  if (!(m > 0)) return 0;
  return gsl_cdf_poisson_Q(static_cast<unsigned>(std::min(seen - 1, 4e9)), m);
}

// The k-mers seen in half unit b, and the genome's expected there (its
// copies and floor together).
double seen_at(const std::vector<uint64_t>& halves, size_t b) { return double(b < halves.size() ? halves[b] : 0); }
double genome_at(const ModelFit& f, size_t b) {
  return f.expected_genome[0][b] + f.expected_genome[1][b] + f.expected_genome[2][b] + f.expected_genome[3][b];
}

void add_surplus_errors(const std::vector<uint64_t>& halves, size_t last, ModelFit& f) {
  double most = -1;  // the fewest errors added to a unit below
  for (size_t b = size_t(2 * tail_from); b + 1 < last; b += 2) {
    double surplus[2] = {0, 0};
    for (size_t h = 0; h < 2; ++h) {
      const size_t at = b + h;
      const double seen = seen_at(halves, at), genome = genome_at(f, at);
      const double want = f.expected_errors[at] + genome;
      if (seen - want > genome && upper_tail(seen, want) < surplus_chance) surplus[h] = seen - want;
    }
    const double unit = surplus[0] + surplus[1];
    if (!(unit > 0)) break;
    most = most < 0 ? unit : std::min(most, unit);
    for (size_t h = 0; h < 2; ++h) f.expected_errors[b + h] += surplus[h] * most / unit;
  }
}

// The same errors' shape can also overshoot: carried out into a wide valley
// at high coverage it expects errors in half units that hold far fewer
// k-mers (ec5-HSXt-60 at 60x: 2.3 to 3.5 errors and 3.1 of the floor
// expected in each lower half from 9 to 12, where none lie), and the cutoff
// climbs through the genome k-mers beside them to leave those errors out. So from
// deficit_from on, where a half unit holds fewer k-mers than the model
// expects there beyond chance (a Poisson's lower tail below
// deficit_chance), its errors are at most the k-mers seen less the genome
// expected. Not in the unit at tail_from: at 20x the genome's left flank
// lies there and its expected share is off either way (sa-MSv3-20: 322
// genome k-mers expected in [2.5, 3) where 57 lie), so a shortfall there is
// the genome's as much as the errors'.
constexpr double deficit_from = tail_from + 1;
constexpr double deficit_chance = 1.35e-3;  // a normal's tail beyond 3 standard deviations

// The chance that a Poisson count of mean m is at most seen.
double lower_tail(double seen, double m) {
  if (!(m > 0)) return 1;
  return gsl_cdf_poisson_P(static_cast<unsigned>(std::clamp(seen, 0.0, 4e9)), m);
}

void cap_errors_at_deficits(const std::vector<uint64_t>& halves, size_t last, ModelFit& f) {
  for (size_t b = size_t(2 * deficit_from); b < last; ++b) {
    const double seen = seen_at(halves, b), genome = genome_at(f, b);
    if (lower_tail(seen, f.expected_errors[b] + genome) < deficit_chance)
      f.expected_errors[b] = std::min(f.expected_errors[b], std::max(seen - genome, 0.0));
  }
}

}  // namespace

long cap_entry(const std::vector<uint64_t>& halves) {
  long last = long(halves.size()) - 1;
  while (last >= 0 && halves[size_t(last)] == 0) --last;
  if (last < 8) return -1;
  uint64_t below = 0;
  for (long b = last - 8; b < last; ++b) below += halves[size_t(b)];
  return halves[size_t(last)] > below && halves[size_t(last)] >= 10 ? last : -1;
}

ModelFit fit_model(const std::vector<uint64_t>& halves, double peak, const ModelFit* start) {
  static const bool quiet = [] {
    gsl_set_error_handler_off();  // errors come back as codes, never an abort
    return true;
  }();
  (void)quiet;
  ModelFit f;
  // The window: the single copies' peak and those at 2 and 3 times it, up
  // to the cap's pile-up.
  const double top = std::ceil(3.6 * peak + 6 * std::sqrt(peak) + 4);
  size_t bins = size_t(2 * top);
  const long cap = cap_entry(halves);
  if (cap >= 0) {
    f.cap = double(cap) / 2;
    f.cap_kmers = halves[size_t(cap)];
    bins = std::min(bins, size_t(cap));
  }
  f.window_end = double(bins) / 2;
  for (size_t b = 0; b < halves.size(); ++b) (b < bins ? f.window_kmers : f.left_out) += halves[b];
  if (f.window_kmers == 0) {
    f.reason = "no k-mers below the weight " + std::to_string(int(f.window_end));
    return f;
  }

  // Weights of whole numbers only (plain counts) may have occurrences of
  // weight 1; else each weighs less.
  bool whole = true;
  for (size_t b = 1; b < halves.size() && whole; b += 2) whole = halves[b] == 0;
  Data d{&halves, bins, 2, bins, whole ? 1.05 : 1.0, all_free, n_all_free, {}, false, {}, {}};
  double* x = d.x;
  if (start && start->ok) {
    encode(*start, x, d.a_max);
    moving(d, class_free, n_shape_free, false);
    settle(d);  // near the whole's fit already
  } else {
    uint64_t low = 0;  // k-mers below half the peak: mostly errors
    for (size_t b = 0; b < std::min({bins, halves.size(), size_t(peak)}); ++b) low += halves[b];
    ModelFit s;
    s.mu = std::max(peak + 0.5, 1.0) / 0.97;
    s.size = 20;
    s.a_genome = 0.97;
    s.sigma_genome = 0.05;
    s.rho_genome = 0;
    s.theta_genome = 0.3;
    s.beta = 1.5;
    s.tau = 0.5;
    s.q_slow = 0.5;
    s.mix = 1e-4;
    s.a_error = 0.95;
    s.sigma_error = 0.05;
    if (whole) {  // plain counts: every occurrence weighs 1
      s.a_genome = s.a_error = 1;
      s.sigma_genome = s.sigma_error = 0.01;
    }
    s.rho_error = 0;
    s.theta_error = 0.3;
    s.errors = double(std::max<uint64_t>(low, 1));
    s.genome[0] = double(std::max<uint64_t>(f.window_kmers - std::min(low, f.window_kmers), 1));
    // The repeats' shares from the k-mers around 2 and 3 times the peak
    // against those around it: a start on the wrong side of a large 2x
    // peak does not find its way over.
    auto around = [&](double times) {
      double n = 0;
      for (size_t b = size_t(2 * (times - 0.5) * peak); b < std::min({bins, halves.size(), size_t(2 * (times + 0.5) * peak)}); ++b)
        n += double(halves[b]);
      return n;
    };
    const double one = std::max(around(1), 1.0);
    s.genome[1] = std::clamp(around(2) / one, 0.005, 3.0) * s.genome[0];
    s.genome[2] = std::clamp(around(3) / one, 0.001, 3.0) * s.genome[0];
    s.low_coverage = 0.001 * s.genome[0];
    encode(s, x, d.a_max);
    fit_within_units(d, fit_whole_units(d));
  }

  const Params p = decode(x, d.a_max);
  const Tail tail = refit_tail(d);
  f.mu = p.mu;
  f.size = p.size;
  f.a_genome = p.a_genome;
  f.sigma_genome = p.sigma_genome;
  f.rho_genome = p.rho_genome;
  f.theta_genome = p.theta_genome;
  f.beta = p.beta;
  f.q_slow = p.q_slow;
  f.mix = p.mix;
  f.tau = p.tau;
  f.a_error = p.a_error;
  f.sigma_error = p.sigma_error;
  f.rho_error = p.rho_error;
  f.theta_error = p.theta_error;
  const Expected e = expect(p, bins);
  double window = 0;
  for (size_t b = 0; b < bins; ++b) window += e.error[b] + e.genome[0][b] + e.genome[1][b] + e.genome[2][b] + e.genome[3][b];
  const double all = double(f.window_kmers) / window;  // k-mers of every weight, unseen genome ones included
  f.errors = p.share[0] * all;
  for (int j = 0; j < 3; ++j) f.genome[j] = p.share[j + 1] * all;
  f.low_coverage = p.share[4] * all;
  f.expected_errors.resize(bins);
  for (int j = 0; j < 4; ++j) f.expected_genome[j].resize(bins);
  double off = 0, noise = 0, genome_weight = 0, unit_o = 0, unit_want = 0;  // misplaced on whole units
  for (size_t b = 0; b < bins; ++b) {
    f.expected_errors[b] = e.error[b] * all;
    double g = 0;
    for (int j = 0; j < 4; ++j) g += f.expected_genome[j][b] = e.genome[j][b] * all;
    const double o = seen_at(halves, b);
    const double want = f.expected_errors[b] + g;
    if (b % 2 == 0) unit_o = 0, unit_want = 0;
    unit_o += o;
    unit_want += want;
    if (b % 2 == 1 || b + 1 == bins) {
      off += std::fabs(unit_o - unit_want);
      noise += std::sqrt(2 * unit_want / M_PI);  // E|o - e| of a Poisson count of mean e, about
    }
    if (want > 0) genome_weight += o * g / want * (double(b) + 0.5) / 2;
  }
  for (size_t b = bins; b < halves.size(); ++b) genome_weight += double(halves[b]) * (double(b) + 0.5) / 2;
  f.misplaced = off / 2 / double(f.window_kmers);
  f.noise = noise / 2 / double(f.window_kmers);
  f.coverage = p.mu * p.a_genome;
  f.genome_kmers = f.genome[0] + f.genome[1] + f.genome[2] + f.low_coverage;
  f.genome_weight = genome_weight;
  double seen = f.errors;
  for (int j = 0; j < 3; ++j) seen += f.genome[j] * (1 - e.unseen[j]);
  seen += f.low_coverage * (1 - e.unseen[3]);
  f.error_share = f.errors / seen;

  // From the tail's start on, the errors, floor and copies of its refit
  // (the fit's quality, genome size and the genome's share of each bin above
  // are the whole fit's).
  for (size_t b = size_t(2 * tail_from); b < bins; ++b) {
    f.expected_errors[b] = tail.errors[b];
    f.expected_genome[3][b] = tail.floor[b];
    for (int j = 0; j < 3; ++j) f.expected_genome[j][b] = tail.copies[j][b];
  }

  // The cutoff: the half unit, up to the coverage, with the least expected
  // missed + trusted in error.
  const size_t last = std::min(bins, size_t(2 * f.coverage) + 1);
  add_surplus_errors(halves, last, f);
  cap_errors_at_deficits(halves, last, f);
  double missed = 0, trusted = 0;
  for (int j = 0; j < 3; ++j) missed += f.genome[j] * e.unseen[j];
  missed += f.low_coverage * e.unseen[3];
  for (size_t b = 0; b < bins; ++b) trusted += f.expected_errors[b];
  double best_sum = missed + trusted;
  f.missed = missed;
  f.trusted = trusted;
  for (size_t b = 0; b < last; ++b) {
    missed += genome_at(f, b);
    trusted -= f.expected_errors[b];
    if (missed + trusted < best_sum) {
      best_sum = missed + trusted;
      f.cutoff = double(b + 1) / 2;
      f.missed = missed;
      f.trusted = std::max(trusted, 0.0);
    }
  }

  char buf[160];
  if (!(f.coverage >= 2) || f.genome_kmers < 1) {
    snprintf(buf, sizeof buf, "the fitted genome component lies with the errors (coverage %.3g)", f.coverage);
    f.reason = buf;
  } else if (f.misplaced > max_misplaced + 2 * f.noise) {
    snprintf(buf, sizeof buf, "the fit is too poor to trust: it misplaces %.1f%% of the k-mers (more than %.3g%%)",
             100 * f.misplaced, 100 * (max_misplaced + 2 * f.noise));
    f.reason = buf;
  } else {
    f.ok = true;
  }
  return f;
}

}  // namespace weighthist
