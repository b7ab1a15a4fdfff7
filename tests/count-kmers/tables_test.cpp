// The tables of count-kmers on their own: sums, growth and spills in the
// orders of adds that the program meets only by the timing of its workers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "count_kmers.h"
#include "countfile.h"

namespace {

// Every k-mer of the lines "KMER\tWEIGHT", in order.
std::vector<std::string> kmers_of(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    const size_t tab = text.find('\t', at), nl = text.find('\n', at);
    out.push_back(text.substr(at, tab - at));
    at = nl + 1;
  }
  return out;
}

// One range, no budget: a first add smaller than a batch makes the
// smallest table, and a full batch of new codes after it must find room
// (a spill cannot give it, the table being empty after one).
TEST(Tables, FullBatchAfterASmallFirstAddWithNoBudget) {
  weight_units u;
  ASSERT_TRUE(ck::units_for(15, 500, &u));
  const char* tmp = getenv("TMPDIR");
  ck::Tables::Config c{15, u, 1, 0, tmp && *tmp ? tmp : "/tmp"};
  ck::Tables tables(c);
  std::vector<ck::Entry> v;
  std::string err;
  for (uint64_t i = 0; i < 10; ++i) v.push_back({i * 3 + 1, u.units(1.0f)});
  ASSERT_TRUE(tables.add(0, v.data(), v.size(), &err)) << err;
  v.clear();
  for (uint64_t i = 0; i < ck::Tables::Config::batch; ++i) v.push_back({i * 3 + 2, u.units(1.0f)});
  ASSERT_TRUE(tables.add(0, v.data(), v.size(), &err)) << err;
  ASSERT_TRUE(tables.add(0, v.data(), v.size(), &err)) << err;
  std::string text;
  uint64_t n = 0;
  ASSERT_TRUE(tables.finish(0, text, &n, &err)) << err;
  EXPECT_EQ(n, 10 + ck::Tables::Config::batch);
  const std::vector<std::string> kmers = kmers_of(text);
  ASSERT_EQ(kmers.size(), n);
  for (size_t i = 1; i < kmers.size(); ++i) EXPECT_LT(kmers[i - 1], kmers[i]);
  // The codes of the batch were added twice and sum to 2, the first ten to 1.
  auto lines_of = [&](const std::string& weight) {
    size_t count = 0;
    for (size_t at = text.find(weight); at != std::string::npos; at = text.find(weight, at + 1)) ++count;
    return count;
  };
  EXPECT_EQ(lines_of("\t2\n"), ck::Tables::Config::batch);
  EXPECT_EQ(lines_of("\t1\n"), 10u);
}

// Budgets from none to more than 64 bits of bytes can hold: the arena is
// sized by powers of two that once wrapped to 0 past 2^63 and never ended.
TEST(Tables, AnyBudgetCounts) {
  weight_units u;
  ASSERT_TRUE(ck::units_for(31, 500, &u));
  const char* tmp = getenv("TMPDIR");
  for (uint64_t budget : {uint64_t(0), uint64_t(1) << 30, (uint64_t(1) << 63) + 1, ~uint64_t(0)}) {
    ck::Tables::Config c{31, u, 2, budget, tmp && *tmp ? tmp : "/tmp"};
    ck::Tables tables(c);
    std::vector<ck::Entry> v;
    for (uint64_t i = 0; i < 100; ++i) v.push_back({i * 7 + 1, u.units(1.0f)});
    std::string err, text;
    ASSERT_TRUE(tables.add(1, v.data(), v.size(), &err)) << err;
    uint64_t n = 0;
    ASSERT_TRUE(tables.finish(0, text, &n, &err)) << err;
    ASSERT_TRUE(tables.finish(1, text, &n, &err)) << err;
    EXPECT_EQ(n, 100u) << budget;
    EXPECT_EQ(kmers_of(text).size(), 100u) << budget;
  }
}

// Several threads adding at once while the tables double (adds set aside
// during a rehash) and spill (writers moved to a fresh table while the
// full one is written): every thread adds every code once, in an order of
// its own, so each of them must come out once with the weight of the
// number of threads. Packed and wide slots; adds straight to the tables
// (a small budget) and through the ranges' staging blocks, which a budget
// of some megabytes has room for and which the last adds leave part full.
// Each thread adds batches of its own size, so that the batches that fill
// a block end at all sorts of places in it.
TEST(Tables, ConcurrentAddsThroughGrowthAndSpillsLoseNothing) {
  const char* tmp = getenv("TMPDIR");
  constexpr unsigned threads = 6;
  struct Case {
    int k;
    uint64_t budget, codes;
    bool staged;
  };
  for (const Case& cs : {Case{15, 1 << 20, 60000, false}, Case{31, 1 << 20, 60000, false},
                        Case{15, 24 << 20, 2400000, true}, Case{31, 24 << 20, 1200000, true}}) {
    const int k = cs.k;
    const uint64_t codes = cs.codes;
    weight_units u;
    ASSERT_TRUE(ck::units_for(k, 500, &u));
    ck::Tables::Config c{k, u, 2, cs.budget, tmp && *tmp ? tmp : "/tmp"};
    ck::Tables tables(c);
    // Staging blocks are charged to the budget from the start.
    EXPECT_EQ(tables.room() < c.budget, cs.staged) << k;
    std::vector<std::thread> workers;
    std::vector<std::string> errors(threads);
    for (unsigned t = 0; t < threads; ++t)
      workers.emplace_back([&, t] {
        std::vector<ck::Entry> batch[2];
        // Codes spread over the code space, each thread starting elsewhere
        // and stepping by a prime stride, prime to the number of codes.
        static const uint64_t primes[threads] = {7919, 7927, 7933, 7937, 7949, 7951};
        static const size_t sizes[threads] = {ck::Tables::Config::batch, 1, 37, 100, ck::Tables::Config::batch - 1, 64};
        const uint64_t stride = primes[t];
        for (uint64_t i = 0; i < codes; ++i) {
          const uint64_t j = (i * stride + t * 12345) % codes;
          const uint64_t code = j * ((uint64_t(1) << (2 * k)) / codes);
          const uint32_t r = j % 2;
          batch[r].push_back({code + 1, u.units(1.0f)});
          if (batch[r].size() == sizes[t] || i + 2 >= codes) {
            if (!tables.add(r, batch[r].data(), batch[r].size(), &errors[t])) return;
            batch[r].clear();
          }
        }
      });
    for (auto& w : workers) w.join();
    for (const std::string& e : errors) ASSERT_EQ(e, "");
    EXPECT_GT(tables.spilled(), 0u) << k;
    // Range 0 drained as count-kmers does after the count, range 1 left to
    // its finish.
    ASSERT_TRUE(tables.drain(0, &errors[0])) << errors[0];
    std::string text, err;
    uint64_t n = 0, all = 0;
    for (uint32_t r = 0; r < 2; ++r) {
      ASSERT_TRUE(tables.finish(r, text, &n, &err)) << err;
      all += n;
    }
    EXPECT_EQ(all, codes) << k;
    // Tables given back while counting keep their pages for the next ones,
    // charged until then: all of it is the budget's again at the end.
    EXPECT_EQ(tables.room(), c.budget) << k;
    const std::string want = "\t" + std::to_string(threads) + "\n";
    size_t lines = 0;
    for (size_t at = 0; at < text.size(); ++lines) {
      const size_t tab = text.find('\t', at), nl = text.find('\n', at);
      ASSERT_EQ(text.substr(tab, nl + 1 - tab), want) << k << " line " << lines;
      at = nl + 1;
    }
    EXPECT_EQ(lines, codes) << k;
  }
}

// Room made for one range's text by spilling the tables of the ranges
// after it, the last first: the room grows, the range itself and those
// before it keep their tables, and every range still finishes to the same
// k-mers and weights.
TEST(Tables, FreeRoomSpillsLaterRangesOnly) {
  const char* tmp = getenv("TMPDIR");
  weight_units u;
  ASSERT_TRUE(ck::units_for(31, 500, &u));
  auto filled = [&](ck::Tables& tables) {
    std::vector<ck::Entry> v;
    std::string err;
    for (uint32_t r = 0; r < 4; ++r)
      for (uint64_t i = 0; i < 1000; i += v.size()) {
        v.clear();
        for (uint64_t j = i; j < std::min<uint64_t>(1000, i + ck::Tables::Config::batch); ++j)
          v.push_back({(uint64_t(r) << 40) + j * 977 + 1, u.units(r + 1.0f)});
        EXPECT_TRUE(tables.add(r, v.data(), v.size(), &err)) << err;
      }
    // What the ranges' staging blocks hold goes into the tables after the
    // last add, as count-kmers does before the end.
    for (uint32_t r = 0; r < 4; ++r) EXPECT_TRUE(tables.drain(r, &err)) << err;
  };
  auto finished = [&](ck::Tables& tables) {
    std::string text, err;
    uint64_t n = 0;
    for (uint32_t r = 0; r < 4; ++r) EXPECT_TRUE(tables.finish(r, text, &n, &err)) << err;
    return text;
  };
  const ck::Tables::Config c{31, u, 4, uint64_t(1) << 24, tmp && *tmp ? tmp : "/tmp"};
  ck::Tables plain(c);
  filled(plain);
  const std::string want = finished(plain);
  ck::Tables tables(c);
  filled(tables);
  const uint64_t before = tables.room();
  std::string err;
  ASSERT_TRUE(tables.free_room(before + 1, 2, &err)) << err;
  EXPECT_GT(tables.room(), before);
  EXPECT_EQ(tables.spilled(), 1000u);  // the last range was enough
  ASSERT_TRUE(tables.free_room(~uint64_t(0), 2, &err)) << err;
  EXPECT_EQ(tables.spilled(), 2000u);  // ranges 2 and 3, none of 0 and 1
  EXPECT_EQ(finished(tables), want);
}

// The program's own line writer gives countfile's lines byte for byte, for
// every k (the letters go four at a time, the last k mod 4 apart) and
// sums from none to the cap.
TEST(Tables, LinesAreCountfileLines) {
  for (int k : {1, 2, 3, 4, 5, 8, 15, 26, 27, 30, 31}) {
    weight_units u;
    ASSERT_TRUE(ck::units_for(k, 500, &u));
    const uint64_t top = (uint64_t(1) << (2 * k)) - 1;
    for (uint64_t code : {uint64_t(0), top, top / 3, top / 5 * 2, uint64_t(0x1b) & top}) {
      for (uint64_t sum : {uint64_t(0), uint64_t(1), u.scale, u.scale / 2 * 3, u.scale / 1000 * 999, u.scale * 499 + 7,
                           u.count_mask}) {
        char want[80], got[80];
        const char* const we = countfile::line_of(want, k, u, code, sum);
        const char* const ge = ck::RangeOut::line_at(got, k, u, code, sum);
        EXPECT_EQ(std::string(got, size_t(ge - got)), std::string(want, size_t(we - want))) << "k " << k << " code " << code << " sum " << sum;
      }
    }
  }
}

// Runs spilled and read back through blocks of a few dozen entries, so that
// coded entries (up to 14 bytes at k = 31) straddle every edge of the
// bytes read: the first and last codes of the space, sums of 1 and at the
// cap (which saturate when added again) come out as one table would give
// them, text and binary alike; and the budget is whole again at the end
// (pages kept for reuse charged and given back exactly once).
TEST(Tables, SpilledRunsComeBackExactly) {
  const char* tmp = getenv("TMPDIR");
  for (int k : {15, 31}) {
    weight_units u;
    ASSERT_TRUE(ck::units_for(k, 500, &u));
    const uint64_t top = (uint64_t(1) << (2 * k)) - 1;
    std::mt19937_64 random(k);
    std::vector<ck::Entry> adds;
    std::map<uint64_t, uint64_t> want;  // code -> sum
    auto add = [&](uint64_t code, uint64_t sum) {
      adds.push_back({code + 1, sum});
      auto it = want.emplace(code, 0).first;
      it->second = u.sum(it->second, sum);
    };
    for (int round = 0; round < 3; ++round) {
      add(0, round == 1 ? u.count_mask : 1);
      add(top, u.count_mask);
      add(top - 1, u.count_mask - 1);
      for (int i = 0; i < 6000; ++i) add(random() & top, random() % (4 * u.scale) + 1);
    }
    std::shuffle(adds.begin(), adds.end(), random);
    for (bool binary : {false, true}) {
      const uint64_t budget = uint64_t(1) << 16;
      ck::Tables::Config c{k, u, 1, budget, tmp && *tmp ? tmp : "/tmp", 1 << 10};
      ck::Tables tables(c);
      std::string err;
      for (size_t i = 0; i < adds.size(); i += ck::Tables::Config::batch)
        ASSERT_TRUE(tables.add(0, adds.data() + i, std::min(ck::Tables::Config::batch, adds.size() - i), &err)) << err;
      EXPECT_GT(tables.spilled(), uint64_t(10000)) << k;
      EXPECT_LT(tables.spilled_bytes(), 16 * tables.spilled()) << k;
      ck::RangeOut got, expected;
      got.binary = expected.binary = binary;
      for (const auto& e : want) expected.put(k, u, e.first, e.second);
      ASSERT_TRUE(tables.finish(0, got, &err)) << err;
      EXPECT_EQ(got.kmers, want.size()) << k;
      EXPECT_EQ(got.first, expected.first) << k;
      EXPECT_EQ(got.first_sum, expected.first_sum) << k;
      EXPECT_TRUE(got.bytes == expected.bytes) << "k " << k << (binary ? " binary" : " text");
      EXPECT_EQ(tables.room(), budget) << k;
    }
  }
}

}  // namespace

namespace {

// Tables sorted for a spill and for the end, whatever the spread of their
// keys: a sort by the top digits of the keys' span meets buckets that hold
// most of a table where codes crowd (a tight cluster beside the extremes,
// a few clusters, codes apart only in their last bases), each sorted on
// by the digits below. Packed and wide slots, with and without spills.
TEST(Tables, SortedWhateverTheKeysCrowd) {
  const char* tmp = getenv("TMPDIR");
  struct Shape {
    const char* name;
    uint64_t clusters, per, step;  // clusters of per codes, step apart within one
  };
  for (int k : {15, 31}) {
    weight_units u;
    ASSERT_TRUE(ck::units_for(k, 500, &u));
    const uint64_t top = (uint64_t(1) << (2 * k)) - 1;
    for (const Shape& sh : {Shape{"one cluster", 1, 3000, 1}, Shape{"five clusters", 5, 900, 3},
                            Shape{"last bases", 1, 4000, 4}, Shape{"wide clusters", 40, 300, 1 << 10}}) {
      std::mt19937_64 random(k * 100 + sh.clusters);
      std::map<uint64_t, uint64_t> want;
      std::vector<ck::Entry> adds;
      auto add = [&](uint64_t code) {
        const uint64_t sum = random() % (4 * u.scale) + 1;
        adds.push_back({code + 1, sum});
        auto it = want.emplace(code, 0).first;
        it->second = u.sum(it->second, sum);
      };
      add(0);
      add(top);
      for (uint64_t c = 0; c < sh.clusters; ++c) {
        const uint64_t at = (random() & top) / 2;
        for (uint64_t i = 0; i < sh.per; ++i) add(at + i * sh.step);
      }
      std::shuffle(adds.begin(), adds.end(), random);
      for (uint64_t budget : {uint64_t(1) << 30, uint64_t(1) << 16}) {
        ck::Tables::Config c{k, u, 1, budget, tmp && *tmp ? tmp : "/tmp", 1 << 10};
        ck::Tables tables(c);
        std::string err;
        for (size_t i = 0; i < adds.size(); i += ck::Tables::Config::batch)
          ASSERT_TRUE(tables.add(0, adds.data() + i, std::min(ck::Tables::Config::batch, adds.size() - i), &err))
              << err;
        ck::RangeOut got, expected;
        for (const auto& e : want) expected.put(k, u, e.first, e.second);
        ASSERT_TRUE(tables.finish(0, got, &err)) << err;
        EXPECT_EQ(got.kmers, want.size()) << k << " " << sh.name << " " << budget;
        EXPECT_TRUE(got.bytes == expected.bytes) << k << " " << sh.name << " " << budget;
      }
    }
  }
}

}  // namespace
