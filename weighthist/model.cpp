#include "model.h"

#include <gsl/gsl_errno.h>
#include <gsl/gsl_multimin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace weighthist {

namespace {

// The parameters as the simplex moves them, free of bounds: logs of the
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

double squash(double x, double lo, double hi) { return lo + (hi - lo) / (1 + std::exp(-x)); }
double unsquash(double v, double lo, double hi) {
  const double t = std::clamp((v - lo) / (hi - lo), 1e-9, 1 - 1e-9);
  return -std::log(1 / t - 1);
}

Params decode(const double* x) {
  Params p;
  p.mu = std::exp(x[MU]);
  p.size = std::exp(x[SIZE]);
  p.a_genome = squash(x[A_G], 0.3, 1.05);  // above 1 for plain integer counts
  p.sigma_genome = std::exp(x[SIGMA_G]);
  p.rho_genome = squash(x[RHO_G], 0, 1);
  p.theta_genome = squash(x[THETA_G], 0.01, 1);
  p.beta = std::exp(x[BETA]);
  p.q_slow = squash(x[Q_SLOW], 0, 0.8);
  p.mix = squash(x[MIX], 0, 0.5);
  p.tau = std::exp(x[TAU]);
  p.a_error = squash(x[A_E], 0.3, 1.05);
  p.sigma_error = std::exp(x[SIGMA_E]);
  p.rho_error = squash(x[RHO_E], 0, 1);
  p.theta_error = squash(x[THETA_E], 0.01, 1);
  double e[5] = {x[SH_E], 0, x[SH_2], x[SH_3], x[SH_F]}, sum = 0;
  for (double& v : e) sum += v = std::exp(std::clamp(v, -40.0, 40.0));
  for (int i = 0; i < 5; ++i) p.share[i] = e[i] / sum;
  return p;
}

void encode(const ModelFit& f, double* x) {
  x[MU] = std::log(f.mu);
  x[SIZE] = std::log(f.size);
  x[A_G] = unsquash(f.a_genome, 0.3, 1.05);
  x[SIGMA_G] = std::log(f.sigma_genome);
  x[RHO_G] = unsquash(f.rho_genome, 0, 1);
  x[THETA_G] = unsquash(f.theta_genome, 0.01, 1);
  x[BETA] = std::log(std::max(f.beta, 1e-6));
  x[Q_SLOW] = unsquash(f.q_slow, 0, 0.8);
  x[MIX] = unsquash(f.mix, 0, 0.5);
  x[TAU] = std::log(f.tau);
  x[A_E] = unsquash(f.a_error, 0.3, 1.05);
  x[SIGMA_E] = std::log(f.sigma_error);
  x[RHO_E] = unsquash(f.rho_error, 0, 1);
  x[THETA_E] = unsquash(f.theta_error, 0.01, 1);
  const double one = std::max(f.genome[0], 1e-300);
  x[SH_E] = std::log(std::max(f.errors, 1e-300) / one);
  x[SH_2] = std::log(std::max(f.genome[1], 1e-300) / one);
  x[SH_3] = std::log(std::max(f.genome[2], 1e-300) / one);
  x[SH_F] = std::log(std::max(f.low_coverage, 1e-300) / one);
}

double normal_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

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

// The model's mass by half unit over the window, per component: errors,
// the genome's copies 1 to 3 and its floor, each as shares of all k-mers;
// unseen[j], the share of component j + 1 never seen.
struct Expected {
  std::vector<double> error, genome[4];
  double unseen[4];
};

Expected expect(const Params& p, size_t bins, bool by_copy) {
  Expected e;
  e.error.assign(bins, 0);
  for (auto& g : e.genome) g.assign(by_copy ? bins : 0, 0);
  const double end = double(bins) / 2;
  // Errors: n^-beta exp(-(n - 1) / tau), summed until it no longer counts.
  std::vector<double> pe;
  double total = 0;
  for (int n = 1; n < 100000; ++n) {
    const double v = std::exp(-p.beta * std::log(double(n)) - double(n - 1) / p.tau);
    if (n > 1 && (v < 1e-15 * total || double(n) * p.a_error - 7 * p.sigma_error * std::sqrt(double(n)) > end))
      break;
    pe.push_back(v);
    total += v;
  }
  // and a slow geometric tail beside it: errors that recur in many reads
  // (a weak spot of the run), more of them the higher the coverage.
  double slow = 1 - p.q_slow;
  for (size_t i = 0; i < pe.size(); ++i) {
    pe[i] = (1 - p.mix) * pe[i] / total + p.mix * slow;
    slow *= p.q_slow;
  }
  for (int n = int(pe.size()) + 1; slow > 1e-15 && double(n) * p.a_error - 7 * p.sigma_error * std::sqrt(double(n)) <= end; ++n) {
    pe.push_back(p.mix * slow);
    slow *= p.q_slow;
  }
  for (size_t i = 0; i < pe.size(); ++i)
    spread(p.share[0] * pe[i], double(i + 1), p.a_error, p.sigma_error, p.rho_error, p.theta_error,
           e.error);
  // Genome: negative binomials of mean j mu and size j r, by recurrence;
  // the floor: Poisson of a mean spread evenly from 0 to mu (the ramps of
  // coverage at a sequence's ends, reads of a region poorly covered).
  std::vector<double> mass_at;  // by n, summed over the components (when !by_copy)
  std::vector<double> one(4);
  auto add = [&](int c, long n, double mass) {
    if (by_copy) {
      std::vector<double>& to = e.genome[c];
      spread(mass, double(n), p.a_genome, p.sigma_genome, p.rho_genome, p.theta_genome, to);
    } else {
      if (size_t(n) >= mass_at.size()) mass_at.resize(size_t(n) + 1, 0);
      mass_at[size_t(n)] += mass;
    }
  };
  auto beyond = [&](double x) { return x * p.a_genome - 7 * p.sigma_genome * std::sqrt(x) - 3 > end; };
  for (int j = 0; j < 3; ++j) {
    const double m = double(j + 1) * p.mu, r = double(j + 1) * p.size;
    const double q = m / (r + m);
    double pn = std::exp(r * std::log(r / (r + m)));  // n = 0
    e.unseen[j] = pn;
    for (long n = 1;; ++n) {
      pn *= (double(n) - 1 + r) / double(n) * q;
      if (beyond(double(n)) || (double(n) > m && pn < 1e-16)) break;
      add(j, n, p.share[j + 1] * pn);
    }
  }
  // P(n) = (1 / mu) integral over 0..mu of Poisson(n; l) dl = P(n + 1, mu) / mu,
  // the regularised lower incomplete gamma, by its series from below.
  {
    double term = std::exp(-p.mu), cdf = term;  // Poisson(0; mu), and P(0 or fewer)
    e.unseen[3] = (1 - cdf) / p.mu;             // P(1, mu) / mu
    for (long n = 1;; ++n) {
      term *= p.mu / double(n);
      cdf += term;
      const double pn = std::max(1 - cdf, 0.0) / p.mu;
      if (beyond(double(n)) || (double(n) > p.mu && pn < 1e-16)) break;
      add(3, n, p.share[4] * pn);
    }
  }
  if (!by_copy) {
    e.genome[0].assign(bins, 0);
    for (size_t n = 1; n < mass_at.size(); ++n)
      if (mass_at[n] > 0)
        spread(mass_at[n], double(n), p.a_genome, p.sigma_genome, p.rho_genome, p.theta_genome, e.genome[0]);
  }
  return e;
}

struct Data {
  const std::vector<uint64_t>* halves;
  size_t bins;            // the window
  size_t step;            // half units a bin of the likelihood
  size_t upto;            // the likelihood's bins: [0, upto), given that the k-mers lie there
  double a_max;           // the highest occurrence weight allowed
  const int* free;        // the parameters the simplex moves, into x
  int n_free;
  double x[n_params];
};

// The window's negative log-likelihood, less its constant part.
double neg_log_likelihood(const gsl_vector* v, void* data) {
  Data& d = *static_cast<Data*>(data);
  double x[n_params];
  std::copy(d.x, d.x + n_params, x);
  for (int i = 0; i < d.n_free; ++i) x[d.free[i]] = gsl_vector_get(v, size_t(i));
  // Keep the simplex in a sane range.
  for (int i = 0; i < n_params; ++i)
    if (!(std::fabs(x[i]) < 40)) return 1e300;
  const Params p = decode(x);
  if (p.mu > 1e6 || p.mu < 0.1 || p.tau > 1e4 || p.a_genome > d.a_max || p.a_error > d.a_max) return 1e300;
  const Expected e = expect(p, d.bins, false);
  double window = 0;
  for (size_t b = 0; b < d.upto; ++b) window += e.error[b] + e.genome[0][b];
  if (!(window > 0)) return 1e300;
  double nll = 0;
  for (size_t b = 0; b < d.upto; b += d.step) {
    uint64_t o = 0;
    double q = 0;
    for (size_t i = b; i < b + d.step && i < d.upto; ++i) {
      o += i < d.halves->size() ? (*d.halves)[i] : 0;
      q += (e.error[i] + e.genome[0][i]) / window;
    }
    if (o == 0) continue;
    nll -= double(o) * std::log(std::max(q, 1e-300));
  }
  return std::isfinite(nll) ? nll : 1e300;
}

// Minimises over d's free parameters from d.x, which becomes the best point;
// the function's value there is returned.
double minimise(Data& d, double step, int iterations) {
  gsl_multimin_function f{&neg_log_likelihood, size_t(d.n_free), &d};
  gsl_vector* at = gsl_vector_alloc(size_t(d.n_free));
  gsl_vector* steps = gsl_vector_alloc(size_t(d.n_free));
  for (int i = 0; i < d.n_free; ++i) gsl_vector_set(at, size_t(i), d.x[d.free[i]]);
  gsl_vector_set_all(steps, step);
  gsl_multimin_fminimizer* m = gsl_multimin_fminimizer_alloc(gsl_multimin_fminimizer_nmsimplex2, size_t(d.n_free));
  gsl_multimin_fminimizer_set(m, &f, at, steps);
  for (int i = 0; i < iterations; ++i) {
    if (gsl_multimin_fminimizer_iterate(m) != GSL_SUCCESS) break;
    if (gsl_multimin_test_size(gsl_multimin_fminimizer_size(m), 1e-4) == GSL_SUCCESS) break;
  }
  for (int i = 0; i < d.n_free; ++i) d.x[d.free[i]] = gsl_vector_get(m->x, size_t(i));
  const double best = m->fval;
  gsl_multimin_fminimizer_free(m);
  gsl_vector_free(steps);
  gsl_vector_free(at);
  return best;
}

// The simplex from d.x, restarted from its best point until that no longer
// improves.
double settle(Data& d, int rounds = 8, int iterations = 1500) {
  double best = minimise(d, 0.5, iterations);
  for (int round = 0; round < rounds; ++round) {
    const double again = minimise(d, 0.2, iterations);
    const bool better = again < best - 1e-3;
    best = std::min(best, again);
    if (!better) break;
  }
  return best;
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

  static const int all_free[] = {MU, SIZE, A_G, SIGMA_G, BETA, TAU, A_E, SIGMA_E, SH_E, SH_2, SH_3, SH_F, Q_SLOW, MIX};
  // Weights of whole numbers only (plain counts) may have occurrences of
  // weight 1; else each weighs less.
  bool whole = true;
  for (size_t b = 1; b < halves.size() && whole; b += 2) whole = halves[b] == 0;
  Data d{&halves, bins, 2, bins, whole ? 1.05 : 1.0, all_free, int(sizeof all_free / sizeof *all_free), {}};
  double* x = d.x;
  double best = 0;
  if (start && start->ok) {
    encode(*start, x);
    d.free = class_free;
    d.n_free = n_shape_free;
    best = settle(d, 1, 600);  // near the whole's fit already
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
    encode(s, x);
    best = settle(d);
  }
  // Then the errors' tail and their weights' shape within a unit, on half
  // units, the rest held: the genome's weights within a unit are not normal
  // near its peak (their halves alternate), which would pull the errors'
  // shape off where it decides the cutoff.
  static const int within_error[] = {A_E, SIGMA_E, RHO_E, THETA_E, BETA, TAU, SH_E, Q_SLOW, MIX};
  static const int all_index[n_params] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
  if (!(start && start->ok)) {
    double before[n_params];
    std::copy(x, x + n_params, before);
    d.step = 1;
    d.free = within_error;
    d.n_free = int(sizeof within_error / sizeof *within_error);
    x[RHO_E] = unsquash(0.1, 0, 1);
    settle(d);
    // Kept only where the whole units stay about as likely: else the halves
    // pulled the errors' tail where whole units say it is not.
    d.step = 2;
    gsl_vector_view all = gsl_vector_view_array(x, n_params);
    d.free = all_index;
    d.n_free = n_params;
    const double now = neg_log_likelihood(&all.vector, &d);
    if (now > best + 1e-3 * double(f.window_kmers)) std::copy(before, before + n_params, x);
  }

  const Params p = decode(x);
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
  const Expected e = expect(p, bins, true);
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
    const double o = double(b < halves.size() ? halves[b] : 0);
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

  // The cutoff: the half unit, up to the coverage, with the least expected
  // missed + trusted in error.
  double missed = 0, trusted = 0;
  for (int j = 0; j < 3; ++j) missed += f.genome[j] * e.unseen[j];
  missed += f.low_coverage * e.unseen[3];
  for (size_t b = 0; b < bins; ++b) trusted += f.expected_errors[b];
  const size_t last = std::min(bins, size_t(2 * f.coverage) + 1);
  double best_sum = missed + trusted;
  f.missed = missed;
  f.trusted = trusted;
  for (size_t b = 0; b < last; ++b) {
    missed += f.expected_genome[0][b] + f.expected_genome[1][b] + f.expected_genome[2][b] + f.expected_genome[3][b];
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
