// The windows as they travel between ranks: every code of a rank's range
// and every sum come back exactly, the largest sums through the escape, in
// the bytes a window is said to take.
#include "window_code.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(WindowCode, CodesAndSumsComeBackExactly) {
  const struct {
    int k, ranks;
    uint64_t max_count;
    int width;  // bytes of every rank's windows; 0: not checked
  } cases[] = {
      {31, 2, 500, 11}, {31, 4, 500, 11}, {31, 8, 500, 11}, {25, 4, 500, 7},
      {15, 3, 500, 0},  {5, 7, 500, 0},   {31, 4, 1, 0},    {26, 2, 40, 0},
  };
  for (const auto& c : cases) {
    weight_units u;
    ASSERT_TRUE(ck::units_for(c.k, c.max_count, &u));
    for (int rank = 0; rank < c.ranks; ++rank) {
      SCOPED_TRACE("k = " + std::to_string(c.k) + ", rank " + std::to_string(rank) + " of " +
                   std::to_string(c.ranks) + ", -m " + std::to_string(c.max_count));
      const ckmpi::WindowCode code = ckmpi::WindowCode::of_rank(c.k, u, rank, c.ranks);
      if (c.width) {
        EXPECT_EQ(code.width, c.width);
        EXPECT_LT(u.scale, code.escape) << "a full window's weight escapes";
      }
      const int shift = 2 * (c.k - std::min(c.k, 8));
      const uint64_t first = uint64_t(ck::range_start(c.k, uint64_t(rank), uint64_t(c.ranks))) << shift;
      const uint64_t end = uint64_t(ck::range_start(c.k, uint64_t(rank) + 1, uint64_t(c.ranks))) << shift;
      if (end == first) continue;  // a rank of small k may own no code
      // A window's own weights (0 to a full one, whose sum is scale), and
      // sums of several windows up to the saturated one.
      const uint64_t sums[] = {0, 1, u.scale - 1, u.scale, u.scale + 1, code.escape - 1, code.escape,
                               code.escape + 1, u.count_mask - 1, u.count_mask};
      std::vector<ck::Entry> in;
      for (uint64_t at : {first, first + 1, first + (end - first) / 3, end - 2, end - 1})
        for (uint64_t sum : sums)
          if (at >= first && at < end && sum <= u.count_mask) in.push_back({at + 1, sum});
      std::vector<unsigned char> bytes(in.size() * code.most() + ckmpi::WindowCode::slack);
      unsigned char* o = bytes.data();
      size_t want = 0;
      for (const ck::Entry& e : in) {
        o = code.put(o, e);
        want += size_t(code.width) + (e.sum >= code.escape ? 8 : 0);
      }
      EXPECT_EQ(size_t(o - bytes.data()), want);
      const unsigned char* p = bytes.data();
      for (const ck::Entry& e : in) {
        ck::Entry got;
        p = code.get(p, &got);
        EXPECT_EQ(got.key, e.key);
        EXPECT_EQ(got.sum, e.sum);
      }
      EXPECT_EQ(p, o);
    }
  }
}

}  // namespace
