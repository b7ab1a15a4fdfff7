#include "weighthist.h"

#include "countfile.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "count_line.h"

namespace weighthist {

Histogram::Histogram(double width, bool by_at) : width_(width), by_at_(by_at) {}

uint64_t Histogram::bin_of(double weight) const {
  const double q = weight / width_;
  if (q >= 9e18) return uint64_t(9e18);
  return uint64_t(std::floor(q + 1e-9));
}

double Histogram::edge_of(double weight) const {
  const double index = std::floor(weight / width_ + 1e-9);
  // An index past 2^53 is no longer a bin of its own width: the weight is.
  // The same when weight / width overflowed (1e308 with width 0.5).
  if (!(index < 9007199254740992.0)) return std::isinf(weight) ? weight : std::fmin(index * width_, weight);
  return index * width_;
}

void Histogram::grow(uint64_t bin) {
  const size_t classes = by_at_ && k_ >= 0 ? size_t(k_) + 1 : 0;
  all_.resize(bin + 1, 0);
  at_.resize((bin + 1) * classes, 0);
}

void Histogram::set_kmer_len(int k) {
  k_ = k;
  if (by_at_) at_.assign(all_.size() * (size_t(k_) + 1), 0);
}

void Histogram::add(double weight, unsigned at) {
  if (!(weight >= 0)) return;
  const double index = std::floor(weight / width_ + 1e-9);
  const bool classes = by_at_ && k_ >= 0;
  if (classes && at > unsigned(k_)) at = unsigned(k_);
  ++kmers_;
  const double half = std::floor(2 * weight + 1e-9);
  if (half < double(dense_bins)) {
    if (size_t(half) >= halves_.size()) halves_.resize(size_t(half) + 1, 0);
    ++halves_[size_t(half)];
    if (classes) {
      const size_t n = size_t(k_) + 1;
      if ((size_t(half) + 1) * n > halves_at_.size()) halves_at_.resize((size_t(half) + 1) * n, 0);
      ++halves_at_[size_t(half) * n + at];
    }
  }
  if (index < double(dense_bins)) {
    const uint64_t b = uint64_t(index);
    if (b >= all_.size()) grow(b);
    ++all_[b];
    if (classes) ++at_[b * (size_t(k_) + 1) + at];
    return;
  }
  auto& counts = far_[edge_of(weight)];
  if (counts.empty()) counts.assign(classes ? size_t(k_) + 2 : 1, 0);
  ++counts[0];
  if (classes) ++counts[1 + at];
}

std::vector<uint64_t> Histogram::dense(unsigned at) const {
  std::vector<uint64_t> v(all_.size(), 0);
  if (!by_at_ || k_ < 0 || at > unsigned(k_)) return v;
  const size_t classes = size_t(k_) + 1;
  for (size_t b = 0; b < all_.size(); ++b) v[b] = at_[b * classes + at];
  return v;
}

std::vector<uint64_t> Histogram::halves(unsigned at) const {
  std::vector<uint64_t> v(halves_.size(), 0);
  if (!by_at_ || k_ < 0 || at > unsigned(k_)) return v;
  const size_t classes = size_t(k_) + 1;
  for (size_t b = 0; b * classes + at < halves_at_.size(); ++b) v[b] = halves_at_[b * classes + at];
  return v;
}

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Bins of the given width (below 1) added up to whole units of weight.
std::vector<uint64_t> whole_units(const std::vector<uint64_t>& bins, double width) {
  std::vector<uint64_t> units;
  for (size_t b = 0; b < bins.size(); ++b) {
    const size_t u = size_t(std::floor(double(b) * width + 1e-9));
    if (u >= units.size()) units.resize(u + 1, 0);
    units[u] += bins[b];
  }
  return units;
}

}  // namespace

Status Histogram::read(int fd, const std::string& name) {
  constexpr size_t chunk = size_t(1) << 20;  // also the longest line accepted
  std::unique_ptr<char[]> buf(new char[2 * chunk]);
  size_t have = 0;
  uint64_t line_no = 0;
  bool eof = false;
  auto bad = [&](const std::string& what) {
    return Status{Status::bad_input, name + ", line " + std::to_string(line_no) + ": " + what};
  };
  // A binary count file is told by its first bytes.
  const size_t magic = sizeof countfile::magic - 1;
  while (!eof && have < magic) {
    const ssize_t n = ::read(fd, buf.get() + have, 2 * chunk - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status{Status::read_failed, "Read error on " + name + ": " + strerror(errno)};
    if (n == 0) eof = true;
    have += size_t(n);
  }
  if (countfile::is_countfile(buf.get(), have)) return read_counts(fd, name, buf.get(), have);
  while (!eof || have > 0) {
    if (!eof && have < 2 * chunk) {  // a read of no bytes would look like the end
      const ssize_t n = ::read(fd, buf.get() + have, 2 * chunk - have);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Status{Status::read_failed, "Read error on " + name + ": " + strerror(errno)};
      }
      if (n == 0) eof = true;
      have += size_t(n);
    }
    const char* p = buf.get();
    const char* end = p + have;
    for (;;) {
      const char* nl = static_cast<const char*>(memchr(p, '\n', size_t(end - p)));
      if (!nl) {
        if (!eof || p == end) break;
        nl = end;  // a last line without a newline
      }
      ++line_no;
      const char* sep = p;
      while (sep < nl && *sep != '\t' && *sep != ' ') ++sep;
      if (sep == nl) return bad(p == nl ? "an empty line, not KMER<TAB>WEIGHT" : "no tab after the k-mer");
      if (sep == p) return bad("no k-mer before the tab");
      const int len = int(sep - p);
      if (k_ < 0) {
        set_kmer_len(len);
      } else if (len != k_) {
        return bad("a k-mer of " + std::to_string(len) + " letters; the first one has " +
                   std::to_string(k_));
      }
      const double weight = count_line::value(sep + 1, nl);
      if (!(weight >= 0)) {
        const char* w = sep + 1;
        const char* e = nl;
        while (w < e && blank(*w)) ++w;
        while (e > w && blank(e[-1])) --e;
        return bad("the weight \"" + std::string(w, e) + "\" is " +
                   (std::isnan(weight) ? "not a number" : "below 0"));
      }
      unsigned at = 0;
      if (by_at_)
        for (const char* c = p; c < sep; ++c) at += *c == 'A' || *c == 'T';
      add(weight, at);
      p = nl == end ? end : nl + 1;
    }
    have = size_t(end - p);
    if (have >= chunk)
      return bad("a line longer than " + std::to_string(chunk) + " bytes; not a count file");
    memmove(buf.get(), p, have);
  }
  return Status{};
}

Status Histogram::read_counts(int fd, const std::string& name, const char* head, size_t n) {
  countfile::Reader in;
  std::string err;
  if (!in.open_fd(fd, name, head, n, &err)) return Status{Status::bad_input, err};
  if (k_ < 0) {
    set_kmer_len(in.k());
  } else if (in.k() != k_) {
    return Status{Status::bad_input, name + ": k-mers of " + std::to_string(in.k()) + " letters; the first file's have " +
                                         std::to_string(k_)};
  }
  const int k = in.k();
  const uint64_t pairs = k >= 32 ? ~0ULL : (uint64_t(1) << (2 * k)) - 1;
  uint64_t code, sum;
  while (in.next(&code, &sum, &err)) {
    // A and T are the codes whose two bits are equal (00, 11).
    const unsigned at = unsigned(__builtin_popcountll(~(code ^ (code >> 1)) & 0x5555555555555555ULL & pairs));
    add(countfile::weight_of(in.units(), sum), at);
  }
  if (!err.empty()) return Status{Status::bad_input, err};
  return Status{};
}

Peaks find_peaks(const std::vector<uint64_t>& bins, double width, const std::vector<uint64_t>& halves) {
  Peaks p;
  const size_t n = bins.size();
  size_t a = 0;
  while (a < n && bins[a] == 0) ++a;
  if (a == n) {
    p.reason = "the input holds no k-mers";
    return p;
  }
  while (a + 1 < n && bins[a + 1] > bins[a]) ++a;
  p.error_peak = double(a) * width;

  size_t best = 0, best_valley = 0, low = a + 1;
  for (size_t b = a + 2; b < n; ++b) {
    if (bins[b - 1] < bins[low]) low = b - 1;  // least bin strictly between a and b
    const double top = double(bins[b]), bottom = double(bins[low]);
    const bool rises = top >= 1.5 * bottom && top - bottom > 3.0 * std::sqrt(top + bottom);
    if (rises && (best == 0 || bins[b] > bins[best])) {
      best = b;
      best_valley = low;
    }
  }
  if (best == 0) {
    p.reason = "the counts fall from the error peak at " + number(p.error_peak) +
               " with no clear valley (coverage too low, or too few k-mers)";
    return p;
  }
  p.found = true;
  p.coverage_peak = double(best) * width;
  p.valley = double(best_valley) * width;
  // Where the valley's floor begins: the first bin no higher than the
  // valley's count plus its noise, or the first from which the counts no
  // longer halve (beyond noise) as the error tail's do.
  const double floor_top = double(bins[best_valley]) + 3.0 * std::sqrt(double(bins[best_valley]) + 1) + 2;
  size_t start = a + 1;
  while (start < best_valley && double(bins[start]) > floor_top &&
         double(bins[start]) > 2.0 * double(bins[start + 1]) + 3.0 * std::sqrt(double(bins[start + 1]) + 1))
    ++start;
  double floor_kmers = 0;  // genome k-mers a bin of the floor holds
  for (size_t b = start; b <= best_valley; ++b) floor_kmers += double(bins[b]);
  floor_kmers /= double(best_valley - start + 1);

  // The sub-bins: halves of a unit where they reach the valley, else bins.
  const bool by_halves = !halves.empty() && double(halves.size()) >= 2 * p.valley;
  const std::vector<uint64_t>& sub = by_halves ? halves : bins;
  const double sub_width = by_halves ? 0.5 : width;
  const size_t unit = std::max<size_t>(1, size_t(std::llround(1.0 / sub_width)));  // sub-bins a unit
  const double floor_share = floor_kmers * sub_width / width;
  auto above_floor = [&](size_t j) { return std::max(double(j < sub.size() ? sub[j] : 0) - floor_share, 0.0); };
  // The error tail seen from the error peak's first sub-bin on foretells the
  // errors of the sub-bins after it; with one unit of it only, no fall.
  const size_t tail = size_t(std::llround(p.error_peak / sub_width));
  const size_t first = size_t(std::llround(double(a + 1) * width / sub_width));
  const size_t last = size_t(std::llround(p.valley / sub_width));
  size_t cut = std::max(first, last);
  for (size_t j = first; j < last; ++j) {
    if (j >= sub.size() || sub[j] == 0) continue;  // trusting from here is trusting from the next
    if (j < tail + unit) continue;                  // nothing of the tail to foretell it from
    double errors = above_floor(j - unit);
    if (j >= tail + 2 * unit) {
      const double x2 = above_floor(j - 2 * unit);
      errors = x2 > 0 ? errors * errors / x2 : 0;
    }
    if (errors <= error_share * floor_share) {
      cut = j;
      break;
    }
  }
  p.cutoff = double(cut) * sub_width;
  return p;
}

Peaks find_peaks(const Histogram& h) {
  std::vector<uint64_t> halves = h.halves();
  if (h.dense().empty() && h.kmers() > 0) {
    // Every k-mer lies in the sparse bins past the dense ones.
    Peaks p;
    double least = 0;
    h.each_bin([&](double edge, uint64_t count, const uint64_t*) {
      if (count > 0 && least == 0) least = edge;
    });
    p.reason = "every k-mer weighs " + number(least) + " or more, beyond the weights below " +
               number(double(dense_bins) * h.width()) + " where peaks are looked for";
    return p;
  }
  // The peaks are looked for on whole units: bins narrower than a unit
  // split the pattern the error tail repeats within each unit into false
  // peaks and valleys. A pile-up at the counter's cap is no coverage peak.
  const long cap = cap_entry(halves);
  if (cap >= 0) halves.resize(size_t(cap));
  Peaks p = find_peaks(whole_units(halves, 0.5), 1.0, halves);
  if (!p.found) return p;
  p.peak_found = p.coverage_peak;
  p.fit = fit_model(h.halves(), p.coverage_peak);
  p.fit.left_out = h.kmers() - p.fit.window_kmers;  // those past the halves kept too
  if (!p.fit.ok) {
    p.found = false;
    p.poor_fit = true;
    p.reason = p.fit.reason;
    return p;
  }
  p.cutoff = p.fit.cutoff;
  // Where the fit holds, the line's coverage peak and valley are the fit's,
  // on whole units as the finder gives them: the unit holding the fitted
  // coverage, and the unit of least fitted density between the error peak's
  // and that one (the first of equals; the cutoff's unit where there is no
  // valley in the fit). The finder's own peak and valley can be far off on
  // mixed data (a pile of repeats, a second genome).
  const ModelFit& f = p.fit;
  const double unit_of_coverage = std::floor(f.coverage);
  double least = -1;
  for (double u = p.error_peak + 1; u < unit_of_coverage; ++u) {
    double density = 0;
    for (size_t b = size_t(2 * u); b < size_t(2 * u) + 2 && b < f.expected_errors.size(); ++b) {
      density += f.expected_errors[b];
      for (const std::vector<double>& g : f.expected_genome) density += g[b];
    }
    if (least < 0 || density < least) least = density, p.valley = u;
  }
  // Falling all the way to the coverage's unit, the fitted density has no
  // valley (a mix of genomes at several coverages fitted as one): the
  // cutoff's unit stands for it.
  if (least >= 0 && p.valley + 1 >= unit_of_coverage) p.valley = std::floor(p.cutoff);
  p.coverage_peak = unit_of_coverage;
  return p;
}

std::vector<double> cutoffs_by_at(const Histogram& h, const Peaks& overall) {
  const int k = h.kmer_len() < 0 ? 0 : h.kmer_len();
  std::vector<double> cut(size_t(k) + 1, overall.cutoff);
  if (!h.by_at() || !overall.fit.ok) return cut;
  for (int at = 0; at <= k; ++at) {
    const std::vector<uint64_t> halves = h.halves(unsigned(at));
    uint64_t total = 0;
    for (uint64_t c : halves) total += c;
    if (total < min_class_kmers) continue;
    // The whole's window (from the finder's peak, as the whole was fitted):
    // a window of the fitted coverage's reach could take in a pile-up at the
    // counter's cap that the class alone holds too few k-mers to show, and
    // make the class's cutoff hang on -m.
    const ModelFit f = fit_model(halves, overall.peak_found, &overall.fit);
    // A class at the coverage of the whole would only trade the overall
    // fit for a noisier one of its own.
    if (f.ok && std::fabs(f.coverage - overall.fit.coverage) > min_class_shift * overall.fit.coverage)
      cut[size_t(at)] = f.cutoff;
  }
  return cut;
}

std::string number(double v) {
  char buf[32];
  snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

std::string describe_fit(const ModelFit& f) {
  char buf[512];
  std::string s;
  snprintf(buf, sizeof buf, "Fitted coverage: %.4g (weight of a single-copy genome k-mer; %.4g occurrences)\n",
           f.coverage, f.mu);
  s += buf;
  snprintf(buf, sizeof buf,
           "Estimated genome size: %.0f k-mers (sum of weights over the genome component / coverage: %.0f)\n",
           f.genome_kmers, f.coverage > 0 ? f.genome_weight / f.coverage : 0.0);
  s += buf;
  snprintf(buf, sizeof buf, "Error k-mers: %.2f%% of the k-mers seen\n", 100 * f.error_share);
  s += buf;
  snprintf(buf, sizeof buf, "At the cutoff: %.0f genome k-mers expected missed, %.0f other k-mers trusted\n",
           f.missed, f.trusted);
  s += buf;
  s += "Fitted weights 0 to " + number(f.window_end) + ": " + std::to_string(f.window_kmers) +
       " k-mers; left out above " + number(f.window_end) + ": " + std::to_string(f.left_out) + " k-mers";
  if (f.cap >= 0) s += ", " + std::to_string(f.cap_kmers) + " of them at the cap " + number(f.cap);
  return s + "\n";
}

std::string describe(const Peaks& p) {
  if (p.poor_fit) return "No cutoff suggested: " + p.reason;
  if (!p.found) return "No coverage peak, no cutoff suggested: " + p.reason;
  return "Suggested cutoff: " + number(p.cutoff) + " (error peak at " + number(p.error_peak) +
         ", coverage peak at " + number(p.coverage_peak) + ", valley at " + number(p.valley) + ")";
}

}  // namespace weighthist
