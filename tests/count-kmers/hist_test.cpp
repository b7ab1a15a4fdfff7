// --hist's bins on their own: the quick bin of a sum must be the bin of the
// weight its line shows, at every scale of units, near the edges of the
// bins above all.
#include <gtest/gtest.h>

#include <random>

#include "count_kmers.h"

namespace {

TEST(WeightBins, QuickBinIsTheBinOfTheLine) {
  const struct {
    int k;
    uint64_t max;
  } cases[] = {{15, 500}, {21, 500}, {26, 500}, {26, 1},  {31, 500},       {31, 3},
               {12, 2000}, {1, 100000}, {9, 3000000}, {31, 4294967295}, {1, 4294967295}};
  std::mt19937_64 rng(3);
  for (const auto& c : cases) {
    SCOPED_TRACE("k " + std::to_string(c.k) + " -m " + std::to_string(c.max));
    weight_units u;
    ASSERT_TRUE(ck::units_for(c.k, c.max, &u));
    const ck::WeightBins bins(u);
    auto check = [&](uint64_t sum) {
      if (sum > u.count_mask) return;
      ASSERT_EQ(bins.bin(sum), bins.exact_bin(sum)) << "sum " << sum << " scale " << u.scale;
    };
    // Around the edges of units of weight, where the line's rounding decides.
    const uint64_t reach = std::min<uint64_t>(u.scale, 4000);
    for (int i = 0; i < 300; ++i) {
      const uint64_t w = i < 150 ? uint64_t(i) : rng() % (c.max + 1);
      for (uint64_t d = 0; d <= reach; d += 1 + d / 64) {
        check(w * u.scale + d);
        if (w * u.scale >= d) check(w * u.scale - d);
      }
    }
    for (int i = 0; i < 20000; ++i) check(rng() % (u.count_mask + 1));
    check(u.count_mask);
  }
}

}  // namespace
