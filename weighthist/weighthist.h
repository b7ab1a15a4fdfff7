// weighthist: histograms of k-mer weights and the cutoff between the k-mers
// of sequencing errors and those of the genome.
//
// A count file holds one "KMER<TAB>WEIGHT" line per k-mer, in any order (a
// space may stand for the tab). The weight is read as the trusted set's
// loaders read a count (count_line.h: blanks before it skipped, anything
// after it ignored, no number is 0, beyond the double range infinite), so
// that a file means the same numbers to both. Its histogram counts k-mers by
// weight bin: bin i holds the weights w with i * width <= w < (i + 1) *
// width; an infinite weight has a last bin of its own, at infinity. Error k-mers pile up at
// the lowest weights (the error peak), genome k-mers around the coverage (the
// coverage peak); the suggested cutoff lies between the two, where a mixture
// model fitted to the histogram (model.h) expects the fewest genome k-mers
// missed plus other k-mers trusted. Where there is no clear coverage peak
// (low coverage, a tiny file), or the fit cannot be trusted, it says so and
// suggests nothing.
//
// Ownership: a Histogram owns its bins; the caller owns file descriptors.
// Single-threaded. Nothing here exits or prints, and nothing throws but
// std::bad_alloc: a failure comes back as a Status holding one line of text.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "model.h"
#include "status.h"

namespace weighthist {

// Bins past this index are kept sparsely: only non-empty ones take memory.
constexpr uint64_t dense_bins = uint64_t(1) << 20;

// A failure's code is bad_input or read_failed; its message is one line
// without the program name.
using common::Status;

class Histogram {
 public:
  // width > 0. With by_at, every bin also counts its k-mers by A+T letters
  // (upper-case A and T, as the trusted set's loaders count them).
  explicit Histogram(double width = 1.0, bool by_at = false);

  // Bin of a weight (>= 0 and finite). A weight within a billionth of a bin
  // width below an edge is taken as on it, so that 0.3 with width 0.1 falls
  // in the bin printed as 0.3. Saturates at 9e18: far weights are binned by
  // edge_of instead.
  uint64_t bin_of(double weight) const;
  // Lower edge of the bin of a weight (>= 0, infinity included): bin_of's
  // bin times the width, and where that bin is past any integer a double
  // holds (1e308), the weight itself, each such weight being a bin alone.
  double edge_of(double weight) const;
  // Sets k before the first add(); read() takes it from the first line.
  void set_kmer_len(int k);
  // Adds one k-mer of a weight >= 0 (infinity included; a NaN or negative
  // weight is not counted: read() refuses them); at is its A+T count (0..k),
  // used with by_at only, where k must have been set.
  void add(double weight, unsigned at);

  double width() const { return width_; }
  bool by_at() const { return by_at_; }
  int kmer_len() const { return k_; }  // -1 until a count file has been read
  uint64_t kmers() const { return kmers_; }

  // Counts of all k-mers by bin, from bin 0 to the last non-empty one below
  // dense_bins; the peaks are looked for here.
  const std::vector<uint64_t>& dense() const { return all_; }
  // The same for the k-mers with `at` A+T letters (by_at only; empty when
  // none was seen), padded to the length of dense().
  std::vector<uint64_t> dense(unsigned at) const;
  // Counts of all k-mers by half unit of weight whatever the width (entry i
  // holds the weights w with i / 2 <= w < (i + 1) / 2), up to dense_bins
  // entries: the model is fitted on this grid.
  const std::vector<uint64_t>& halves() const { return halves_; }
  // The same for the k-mers with `at` A+T letters (by_at only), padded to
  // the length of halves().
  std::vector<uint64_t> halves(unsigned at) const;

  // Calls f(edge, count, per_at) for every bin in increasing order of its
  // lower edge (a double: bin * width, see edge_of), from 0 to the last
  // non-empty one, empty bins included, up to dense_bins; beyond it only
  // non-empty bins, the infinite one last. per_at points to kmer_len() + 1
  // counts (null without by_at).
  template <class F>
  void each_bin(F f) const;

  // Reads a count file from fd until its end and adds its k-mers (a text
  // count file, or a binary one told by its first line). name is
  // used in messages. Every k-mer must have the length of the first one, and
  // every weight must be a number >= 0 (a NaN or a negative one is refused,
  // naming the line: a histogram of weights has no bin for it).
  Status read(int fd, const std::string& name);

 private:
  // The rest of read() for a binary count file (countfile.h), whose first
  // N bytes at HEAD were read already: the weight of each k-mer is the
  // number its text line holds.
  Status read_counts(int fd, const std::string& name, const char* head, size_t n);
  void grow(uint64_t bin);

  double width_;
  bool by_at_;
  int k_ = -1;
  uint64_t kmers_ = 0;
  std::vector<uint64_t> all_;                      // dense bins
  std::vector<uint64_t> halves_;                   // by half unit of weight
  std::vector<uint64_t> halves_at_;                // the same x (k + 1) A+T classes (by_at only)
  std::vector<uint64_t> at_;                       // dense bins x (k + 1) A+T classes
  std::map<double, std::vector<uint64_t>> far_;    // edge -> {all, class 0..k}
};

// What the finder saw. Positions are bins' lower edges (bin * width).
struct Peaks {
  bool found = false;
  double error_peak = 0, coverage_peak = 0, valley = 0;
  double cutoff = 0;   // least weight to trust
  std::string reason;  // why there is no cutoff, when !found
  ModelFit fit;        // the model fitted (find_peaks of a Histogram only)
  // The finder's coverage peak, where the fit starts (find_peaks of a
  // Histogram, where coverage_peak and valley become the fit's once it
  // holds).
  double peak_found = 0;
  bool poor_fit = false;  // peaks found, but the model could not be trusted
};

// Finds the error peak (the first bin that holds k-mers and is no lower than
// the next), then the coverage peak: the highest bin after it that rises
// clearly above the least bin in between (at least 1.5 times it, and by more
// than three times the square root of their sum, so that noise in a small
// histogram is no peak); that least bin, of count m, is the valley.
//
// The cutoff is placed on a grid of sub-bins: halves (half a unit of weight
// each) where given and reaching the valley, else the bins themselves. Past
// the error tail the valley is a floor of a few genome k-mers a bin; it is
// taken to begin at the first bin after the error peak whose count c is at
// most m + 3 sqrt(m + 1) + 2, or at most 2 n + 3 sqrt(n + 1) for the next
// bin's n (where the steep fall of the error tail ends), and its level F is
// the mean count from there to the valley. An error k-mer's weight is the
// sum of its occurrences', each a little below 1, so the error tail falls
// unit by unit with a pattern that repeats within each unit: a sub-bin's
// error k-mers are expected to be e = x1 * x1 / x2, where x1 and x2 are the
// counts above F's share of the sub-bins one and two units of weight lower
// (x1 alone where the second lies before the error peak; a sub-bin with
// neither in the tail is not trusted). The cutoff is the lower edge of the
// first non-empty sub-bin from the bin after the error peak on whose e is at
// most error_share times F's share of a sub-bin, and at most the valley.
constexpr double error_share = 1.5;
Peaks find_peaks(const std::vector<uint64_t>& bins, double width,
                 const std::vector<uint64_t>& halves = {});
// A histogram's cutoff: the peaks as above, on whole units of weight and
// below a pile-up at the counter's cap (cap_entry), and the cutoff of the
// mixture model fitted from them (model.h). found only where both the peaks
// and a fit that can be trusted are there; else reason says which failed
// (when every k-mer lies beyond dense_bins bins, the reason says so). Where
// found, coverage_peak is the whole unit holding the fitted coverage and
// valley the whole unit of least fitted density between the error peak's
// and it, or the cutoff's unit where that density falls all the way to the
// coverage (the error peak stays the finder's).
Peaks find_peaks(const Histogram& h);

// One cutoff per A+T count 0..k from a by_at histogram: each class with at
// least min_class_kmers k-mers gets the model refitted to its own halves
// (its coverage, spread and shares; the shapes of weights and of the error
// tail stay the whole's), and that fit's cutoff where it can be trusted and
// its coverage lies off the whole's by more than min_class_shift of it (as
// GC bias shifts it). Else the overall cutoff. overall must have been found
// in h.
constexpr uint64_t min_class_kmers = 20000;
constexpr double min_class_shift = 0.1;
std::vector<double> cutoffs_by_at(const Histogram& h, const Peaks& overall);

// "Suggested cutoff: X (error peak at A, coverage peak at B, valley at V)"
// or "No coverage peak, no cutoff suggested: REASON"; no newline.
std::string describe(const Peaks& p);

// What a fit tells, one line each, every line ending in a newline:
//   "Fitted coverage: C (weight of a single-copy genome k-mer; R occurrences)"
//   "Estimated genome size: G k-mers (sum of weights over the genome component / coverage: S)"
//   "Error k-mers: P% of the k-mers seen"
//   "At the cutoff: M genome k-mers expected missed, T other k-mers trusted"
//   "Fitted weights 0 to W: N k-mers; left out above W: L k-mers" and, where
//   the histogram piles up at a cap, ", A of them at the cap X"
std::string describe_fit(const ModelFit& f);

// Numbers as the tools print them: shortest form, at most 15 digits.
std::string number(double v);

template <class F>
void Histogram::each_bin(F f) const {
  const size_t classes = by_at_ && k_ >= 0 ? size_t(k_) + 1 : 0;
  for (size_t b = 0; b < all_.size(); ++b)
    f(double(b) * width_, all_[b], classes ? &at_[b * classes] : nullptr);
  for (const auto& [edge, counts] : far_) f(edge, counts[0], classes ? &counts[1] : nullptr);
}

}  // namespace weighthist
