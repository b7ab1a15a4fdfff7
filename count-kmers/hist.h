// The k-mers of a run counted by their weight, for --hist: bin b holds the
// k-mers whose weight, as their line shows it, lies in [b, b + 1), the bins
// weighthist makes by default.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "weightmap.h"

namespace ck {

class WeightBins {
 public:
  explicit WeightBins(const weight_units& u);

  // Counts one k-mer of a sum in units.
  void add(uint64_t sum) { count(bin(sum)); }
  // The bin of a sum: exact_bin's, found without making the weight's text
  // for most sums, which lie well inside a unit of weight and take the bin
  // of sum / scale; those near an edge, where the line's rounding could put
  // them on either side, take exact_bin's.
  uint64_t bin(uint64_t sum) const {
    const uint64_t b = static_cast<uint64_t>(static_cast<double>(sum) * inverse_);
    const int64_t rest = static_cast<int64_t>(sum) - static_cast<int64_t>(b * scale_);
    // The line's weight lies within this many units of sum / scale: its
    // three decimals, its six digits above 1000, the float arithmetic.
    const int64_t margin = static_cast<int64_t>(scale_ / 500 + (sum >> 16) + 2);
    return rest > margin && rest < static_cast<int64_t>(scale_) - margin ? b : exact_bin(sum);
  }
  // Adds the counts of other into these.
  void merge(const WeightBins& other);
  // weighthist's standard output for these counts: "EDGE\tKMERS\n" for every
  // bin from 0 to the last non-empty one below 2^20 (weighthist's dense
  // bins), then the non-empty bins past them.
  std::string text() const;
  // The bin of a sum by its weight as its line shows it.
  uint64_t exact_bin(uint64_t sum) const;

 private:
  // weighthist prints every bin below dense, empty or not, and past it only
  // the non-empty ones. Bins below near are kept in an array, the few
  // k-mers above it by bin, so that each worker's bins stay small.
  static constexpr uint64_t dense = uint64_t(1) << 20;
  static constexpr uint64_t near = uint64_t(1) << 16;
  void count(uint64_t b) {
    if (b < near) {
      if (b >= near_.size()) near_.resize(b + 1, 0);
      ++near_[b];
    } else {
      ++far_[b];
    }
  }

  weight_units units_;
  uint64_t scale_;
  double inverse_;
  std::vector<uint64_t> near_;
  std::map<uint64_t, uint64_t> far_;
};

}  // namespace ck
