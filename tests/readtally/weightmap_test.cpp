// The weighted table: fixed-point arithmetic, saturation, probing, printing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>

#include "printed.h"
#include "weightmap.h"

namespace {

std::string printf_weight(float w) {
  char buf[64];
  snprintf(buf, sizeof buf, "%.3f", static_cast<double>(w));
  return buf;
}

std::string fast_weight(float w) {
  char buf[64];
  return std::string(buf, format_three_decimals(buf, w));
}

TEST(Weightmap, FreshSlotK15) {
  weightmap t(1024, 15, 500);
  EXPECT_EQ(t.count_mask, (1ULL << 34) - 1);
  EXPECT_EQ(t.key_mask, ~((1ULL << 34) - 1));
  EXPECT_EQ(t.scale, ((1ULL << 34) - 1) / 500);
  const uint64_t code = 0x12345678 & ((1ULL << 30) - 1);
  t.add(code, 1.0f);
  uint64_t want = (code << 34) | static_cast<uint64_t>(static_cast<float>(t.scale));
  int found = 0;
  for (uint64_t i = 0; i < t.capacity; ++i)
    if (t.entries[i]) {
      EXPECT_EQ(t.entries[i], want);
      EXPECT_TRUE(t.compare_entry(code, t.entries[i]));
      ++found;
    }
  EXPECT_EQ(found, 1);
  char kmer[16] = {};
  t.ull_to_char(kmer, code);
  EXPECT_EQ(printed(t), std::string(kmer) + "\t1.000\n");
}

TEST(Weightmap, SumsAndSaturation) {
  struct Case {
    uint32_t k, max;
    std::vector<float> adds;
    const char* line;
  };
  const Case cases[] = {
      {15, 500, {0.5f, 0.25f}, "AAAAAAAAAAAAAAA\t0.750\n"},  // the all-A code is a real key
      {15, 500, std::vector<float>(600, 1.0f), "AAAAAAAAAAAAAAA\t500.000\n"},
      // Small k: the whole 64-bit quotient is the scale, so weights still
      // saturate at the maximum.
      {10, 500, std::vector<float>(600, 1.0f), "AAAAAAAAAA\t500.000\n"},
      {10, 500, {0.5f, 0.25f}, "AAAAAAAAAA\t0.750\n"},
      {3, 20, std::vector<float>(25, 1.0f), "AAA\t20.000\n"},
      {26, 4095, std::vector<float>(5000, 1.0f), "AAAAAAAAAAAAAAAAAAAAAAAAAA\t4095.000\n"},
  };
  for (const auto& c : cases) {
    weightmap t(512, c.k, c.max);
    for (float v : c.adds) t.add(0, v);
    EXPECT_EQ(printed(t), c.line) << "k=" << c.k << " adds=" << c.adds.size();
  }
}

TEST(Weightmap, UpdateSaturatesAtCountMask) {
  weightmap t(512, 26, 4095);  // 12 count bits, scale 1
  t.init_entry(7, 5, 4000.0f);
  t.update_entry(7, 4000.0f);
  EXPECT_EQ(t.entries[7], (5ULL << 12) | 4095);
  t.init_entry(8, 6, 1e30f);
  EXPECT_EQ(t.entries[8], (6ULL << 12) | 4095);
}

TEST(Weightmap, LoadAndClear) {
  weightmap t(1024, 15, 500);
  for (int i = 0; i < 10; ++i) t.add(99, 0.5f);
  EXPECT_EQ(t.load(), 10.0f / 1024.0f);
  t.add(100, 0.5f);
  EXPECT_EQ(t.added, 11u);
  t.clear();
  EXPECT_EQ(t.load(), 0.0f);
  EXPECT_EQ(printed(t), "");
  t.add(99, 0.5f);
  EXPECT_EQ(printed(t), "AAAAAAAAAAACGAT\t0.500\n");
}

TEST(Weightmap, FullTable) {
  weightmap t(1, 15, 500);
  t.add(1, 1.0f);
  t.add(1, 1.0f);
  testing::internal::CaptureStderr();
  t.add(2, 1.0f);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "weightmap is full! element not added!\n");
  EXPECT_EQ(t.added, 2u);
  EXPECT_FALSE(t.add_hinted(3, 1.0f, t.probe_of(3)));
  EXPECT_EQ(printed(t), "AAAAAAAAAAAAAAC\t2.000\n");

  // Every slot of a power-of-two table is reachable: 64 keys fill 64 slots.
  weightmap u(64, 15, 500);
  for (uint64_t c = 0; c < 64; ++c) EXPECT_TRUE(u.add_hinted(c * 7919, 1.0f, u.probe_of(c * 7919)));
  EXPECT_FALSE(u.add_hinted(1, 1.0f, u.probe_of(1)));
}

TEST(Weightmap, HashesByHand) {
  weightmap t(1024, 2, 500);
  // CT = 0b0111: symbols last base first are 3, then 1.
  EXPECT_EQ(t.dbj_hash(7), ((0 * 67 ^ 3) * 67 ^ 1) & 1023u);
  EXPECT_EQ(t.sax_hash(7), 98u);
  weightmap one(1024, 1, 500);
  // One FNV-1 round from the offset basis on symbol 1.
  EXPECT_EQ(one.fnv_hash(1), 0xaf63bd4c8601b7deULL & 1023u);
  EXPECT_EQ(one.probe_of(1).step, (0xaf63bd4c8601b7deULL & 1023u) + 1);
  EXPECT_EQ(one.oat_hash(2), 614320443u & 1023u);
  weightmap none(1024, 0, 500);
  EXPECT_EQ(none.dbj_hash(5), 0u);
  EXPECT_EQ(none.oat_hash(5), 0u);
  EXPECT_EQ(none.sax_hash(5), 0u);
}

TEST(Weightmap, SteppedHashesEqualTheirDefinition) {
  std::mt19937_64 rng(11);
  for (uint32_t k = 1; k <= 32; ++k) {
    weightmap t(1ULL << 20, k, 500);
    std::vector<uint64_t> codes;
    for (int i = 0; i < 64; ++i) codes.push_back(k == 32 ? rng() : rng() & ((1ULL << (2 * k)) - 1));
    // Batches of every length up to 33 end at the 64th code: whole groups
    // of sixteen, a padded rest, or both.
    // probe_batch() takes vector lanes where the CPU has them; probe_pairs()
    // is the path of every other CPU and of tables above 2^32 slots.
    std::vector<weightmap::probe> batch(codes.size()), pairs(codes.size());
    for (size_t n = 1; n <= 33; ++n) {
      const size_t from = codes.size() - n;
      t.probe_batch(codes.data() + from, n, batch.data() + from);
      t.probe_pairs(codes.data() + from, n, pairs.data() + from);
      for (size_t i = from; i < codes.size(); ++i) {
        weightmap::probe one = t.probe_of(codes[i]);
        ASSERT_EQ(batch[i].start, one.start) << k << " " << n;
        ASSERT_EQ(batch[i].step, one.step) << k << " " << n;
        ASSERT_EQ(pairs[i].start, one.start) << k << " " << n;
        ASSERT_EQ(pairs[i].step, one.step) << k << " " << n;
      }
    }
    t.probe_batch(codes.data(), codes.size(), batch.data());
    for (size_t i = 0; i < codes.size(); ++i) {
      uint64_t c = codes[i];
      ASSERT_EQ(t.dbj_hash(c), plain_hash(0, 67, c, k) & ((1ULL << 20) - 1)) << k;
      ASSERT_EQ(t.fnv_hash(c), plain_hash(14695981039346656037ULL, 1099511628211ULL, c, k) & ((1ULL << 20) - 1))
          << k;
      weightmap::probe one = t.probe_of(c);
      ASSERT_EQ(batch[i].start, one.start) << k;
      ASSERT_EQ(batch[i].step, one.step) << k;
      ASSERT_EQ(one.step % 2, 1u) << k;
    }
    // A table of one slot: every probe stays on slot 0.
    weightmap single(1, k, 500);
    single.probe_batch(codes.data(), 17, batch.data());
    for (size_t i = 0; i < 17; ++i) ASSERT_TRUE(batch[i].start == 0 && batch[i].step == 0) << k;
  }
}

TEST(Weightmap, TextOfCodes) {
  weightmap t(512, 3, 500);
  char buf[4] = "xxx";
  t.ull_to_char(buf, 27);
  EXPECT_STREQ(buf, "CGT");
  std::string bits = t.ull_to_binstr((27ULL << 58) | 5);
  EXPECT_EQ(bits.size(), 65u);
  EXPECT_EQ(bits.substr(0, 7), "011011,");
  EXPECT_EQ(bits.substr(62), "101");
  weightmap full(512, 32, 500);
  EXPECT_EQ(full.ull_to_binstr(1).size(), 64u);
}

TEST(Weightmap, HintedAddMatchesAdd) {
  std::mt19937_64 rng(7);
  weightmap a(512, 9, 500), b(512, 9, 500);
  for (int i = 0; i < 400; ++i) {
    uint64_t code = rng() & ((1ULL << 18) - 1);
    float v = static_cast<float>(rng() % 1000) / 1000.0f;
    a.add(code, v);
    b.add_hinted(code, v, b.probe_of(code));
  }
  EXPECT_EQ(memcmp(a.entries, b.entries, 512 * sizeof(uint64_t)), 0);
}

// Every add lands where a plain walk of its probe sequence says: the first
// slot that is empty or holds the code. A small table gets crowded, so keys
// collide, runs of probes cross other keys and the last keys find it full.
TEST(Weightmap, AddsLandAlongTheProbeSequence) {
  const uint64_t cap = 64;
  const int key_shift = 64 - 2 * 9;
  weightmap t(cap, 9, 500);
  std::vector<uint64_t> want(cap, 0);
  std::mt19937_64 rng(11);
  std::vector<uint64_t> codes = {0};  // the all-A code: weight 0 leaves its slot empty
  for (int i = 0; i < 70; ++i) codes.push_back(rng() & ((1ULL << 18) - 1));
  for (int i = 0; i < 600; ++i) {
    const uint64_t code = codes[rng() % (i < 300 ? 40 : codes.size())];
    const float v = static_cast<float>(rng() % 8) / 8.0f;  // 0 included
    const uint64_t inc = static_cast<uint64_t>(static_cast<float>(t.scale) * v);
    uint64_t idx = t.dbj_hash(code), step = t.fnv_hash(code);
    if (step % 2 == 0) step = (step + 1) % cap;
    uint64_t n = 0;
    while (n < cap && want[idx] != 0 && !t.compare_entry(code, want[idx])) idx = (idx + step) % cap, ++n;
    const bool room = n < cap;
    if (room) want[idx] = (code << key_shift) | ((want[idx] & t.count_mask) + inc);
    EXPECT_EQ(t.add_hinted(code, v, t.probe_of(code)), room) << "add " << i;
  }
  EXPECT_EQ(std::vector<uint64_t>(t.entries, t.entries + cap), want);
}

TEST(Weightmap, AllocationFailureLeavesEmptyTable) {
  weightmap t(1ULL << 62, 15, 500);
  EXPECT_FALSE(t.allocated());
  EXPECT_EQ(t.capacity, 0u);
  testing::internal::CaptureStderr();
  t.add(1, 1.0f);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "weightmap is full! element not added!\n");
  EXPECT_FALSE(t.add_hinted(1, 1.0f, weightmap::probe{0, 1}));
  EXPECT_EQ(printed(t), "");
}

TEST(FormatWeight, MatchesPrintf) {
  // Ties at the third decimal are the odd multiples of 1/16; the rest of the
  // table covers random bit patterns, weights as the table makes them, and
  // the neighbours of every tie.
  std::vector<float> values = {0.0f, 0.0005f, 0.0625f, 0.1875f, 1.5625f, 0.3125f, 2.5f,
                               1e-45f, 1e-30f, 4294967295.0f, 4294967296.0f, 1e20f, 499.9995f};
  for (uint32_t a = 1; a < 200000; a += 2) values.push_back(static_cast<float>(a) / 16.0f);
  for (uint32_t a = 1; a < (1u << 24); a += 2 * 9973) {
    float tie = static_cast<float>(a) / 16.0f;
    values.push_back(std::nextafter(tie, 0.0f));
    values.push_back(std::nextafter(tie, 1e30f));
  }
  std::mt19937 rng(42);
  for (int i = 0; i < 300000; ++i) {
    uint32_t bits = rng() & 0x7fffffffu;
    float f;
    memcpy(&f, &bits, sizeof f);
    if (std::isfinite(f)) values.push_back(f);
  }
  const float scale = static_cast<float>(((1ULL << 34) - 1) / 500);
  for (int i = 0; i < 300000; ++i)
    values.push_back(static_cast<float>(rng() % (1ULL << 34)) / scale);
  for (float v : values) ASSERT_EQ(fast_weight(v), printf_weight(v)) << v;
}

TEST(Weightmap, PrintMatchesPrintfLines) {
  // Keys of whole and partial groups of four letters; a table smaller than
  // one of the printer's blocks of slots, and one of several blocks.
  for (uint32_t k : {1u, 4u, 13u, 16u, 17u, 31u})
    for (uint64_t size : {2ULL, 4096ULL}) {
      std::mt19937_64 rng(3);
      weightmap t(size, k, 500);
      for (uint64_t i = 0; i < size * 3 / 4; ++i)
        t.add(rng() & ((1ULL << (2 * k)) - 1), static_cast<float>(rng() % 997) / 331.0f);
      std::string want;
      char line[96], kmer[33] = {};
      for (uint64_t i = 0; i < t.capacity; ++i) {
        if (!t.entries[i]) continue;
        t.ull_to_char(kmer, t.entries[i] >> (64 - 2 * k));
        snprintf(line, sizeof line, "%s\t%.3f\n", kmer,
                 static_cast<double>(static_cast<float>(t.entries[i] & t.count_mask) / static_cast<float>(t.scale)));
        want += line;
      }
      EXPECT_EQ(printed(t), want) << "k=" << k << " size=" << size;
    }
}

}  // namespace
