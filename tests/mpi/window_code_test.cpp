// The windows as they travel between ranks: every code of a table's range
// and every sum come back exactly, the largest sums through the escape, in
// the bytes a window is said to take, behind their run's table and count.
#include "window_code.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(WindowCode, CodesAndSumsComeBackExactlyInRuns) {
  const struct {
    int k;
    uint64_t tables;  // of all ranks
    uint64_t max_count;
    int first_width, last_width;  // bytes of the first and the last table's windows; 0: not checked
  } cases[] = {
      // 4 ranks of -j 3 (96 tables each): the last tables span the most codes.
      {31, 384, 500, 10, 11},
      {31, 2 * 64, 500, 11, 11},
      {31, 8 * 1024, 500, 10, 11},
      {25, 4 * 64, 500, 6, 7},
      {31, 1, 500, 11, 11},
      {15, 3 * 64, 500, 0, 0},
      {5, 7 * 64, 500, 0, 0},  // more tables than buckets: many own no code
      {31, 4 * 64, 1, 0, 0},
      {26, 2 * 64, 40, 0, 0},
  };
  for (const auto& c : cases) {
    weight_units u;
    ASSERT_TRUE(ck::units_for(c.k, c.max_count, &u));
    const int shift = 2 * (c.k - std::min(c.k, 8));
    std::vector<unsigned char> bytes;
    std::vector<std::pair<uint32_t, std::vector<ck::Entry>>> runs;
    size_t want = 0;
    for (uint64_t g = 0; g < c.tables; ++g) {
      SCOPED_TRACE("k = " + std::to_string(c.k) + ", table " + std::to_string(g) + " of " +
                   std::to_string(c.tables) + ", -m " + std::to_string(c.max_count));
      const ckmpi::WindowCode code = ckmpi::WindowCode::of_table(c.k, u, g, c.tables);
      if (g == 0 && c.first_width) {
        EXPECT_EQ(code.width, c.first_width);
      }
      if (g + 1 == c.tables && c.last_width) {
        EXPECT_EQ(code.width, c.last_width);
      }
      if (c.first_width) {
        EXPECT_LT(u.scale, code.escape) << "a full window's weight escapes";
      }
      const uint64_t first = uint64_t(ck::range_start(c.k, g, c.tables)) << shift;
      const uint64_t end = uint64_t(ck::range_start(c.k, g + 1, c.tables)) << shift;
      if (end == first) continue;  // a table of small k may own no code
      // Tables spread over the job: every table of a small case, a few of
      // a large one, the last always.
      if (c.tables > 64 && g % 37 != 0 && g + 1 != c.tables) continue;
      // A window's own weights (0 to a full one, whose sum is scale), and
      // sums of several windows up to the saturated one.
      const uint64_t sums[] = {0, 1, u.scale - 1, u.scale, u.scale + 1, code.escape - 1, code.escape,
                               code.escape + 1, u.count_mask - 1, u.count_mask};
      std::vector<ck::Entry> in;
      for (uint64_t at : {first, first + 1, first + (end - first) / 3, end - 2, end - 1})
        for (uint64_t sum : sums)
          if (at >= first && at < end && sum <= u.count_mask) in.push_back({at + 1, sum});
      // The run as a sender writes it, after the runs before it.
      const size_t at = bytes.size();
      bytes.resize(at + ckmpi::WindowCode::run_header + in.size() * code.most() + ckmpi::WindowCode::slack);
      unsigned char* o = ckmpi::WindowCode::put_header(&bytes[at], uint32_t(g), uint32_t(in.size()));
      want += ckmpi::WindowCode::run_header;
      for (const ck::Entry& e : in) {
        o = code.put(o, e);
        want += size_t(code.width) + (e.sum >= code.escape ? 8 : 0);
      }
      bytes.resize(size_t(o - bytes.data()));
      EXPECT_EQ(bytes.size(), want);
      runs.push_back({uint32_t(g), in});
    }
    // Read back run by run, each window through its table's code.
    bytes.resize(bytes.size() + ckmpi::WindowCode::slack);
    const unsigned char* p = bytes.data();
    for (const auto& run : runs) {
      uint32_t table = 0, n = 0;
      p = ckmpi::WindowCode::get_header(p, &table, &n);
      ASSERT_EQ(table, run.first);
      ASSERT_EQ(n, run.second.size());
      const ckmpi::WindowCode code = ckmpi::WindowCode::of_table(c.k, u, table, c.tables);
      for (const ck::Entry& e : run.second) {
        ck::Entry got;
        p = code.get(p, &got);
        EXPECT_EQ(got.key, e.key) << "table " << table;
        EXPECT_EQ(got.sum, e.sum) << "table " << table;
      }
    }
    EXPECT_EQ(size_t(p - bytes.data()), want);
  }
}

}  // namespace
