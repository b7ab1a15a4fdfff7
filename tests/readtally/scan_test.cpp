// The public window scan against a plain walk of the read as the counting
// rules state it, for every k up to 31; and weight units summed apart from a
// table against what the table prints.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "count.h"
#include "printed.h"
#include "scan.h"
#include "weightmap.h"

namespace {

using window = std::pair<uint64_t, float>;

// Letter by letter through the count module's rolling codes, the product
// multiplied and divided per window, the skip counter as the rules give it.
std::vector<window> plain_windows(int k, int offset, const std::string& seq, const std::string& qual,
                                  int64_t& bad) {
  Set_Kmer_Len(k);
  auto p = [&](size_t i) {
    double e = pow(10.0, static_cast<double>(offset - static_cast<signed char>(qual[i])) / 10.0);
    double x = 1 - e;
    return x > 0.25 ? x : 0.25;
  };
  std::vector<window> out;
  BAD_CHAR = 0;
  uint64_t fwd = 0, rev = 0;
  double P = 1.0;
  int g = 0;
  const size_t n = seq.size(), kk = static_cast<size_t>(k);
  for (size_t j = 0; j < n && n >= kk; ++j) {
    Forward_Add_Ch(fwd, seq[j]);
    Reverse_Add_Ch(rev, seq[j]);
    P = j < kk ? P * p(j) : (p(j) / p(j - kk)) * P;
    bool counted_letter = seq[j] == 'A' || seq[j] == 'C' || seq[j] == 'G' || seq[j] == 'T';
    if (counted_letter) {
      if (g > 0) --g;
    } else {
      g = k;
    }
    if (j + 1 >= kk && g == 0 && P > 0.005) out.push_back({compare_mers(fwd, rev) ? fwd : rev, static_cast<float>(P)});
  }
  bad = BAD_CHAR;
  return out;
}

TEST(ScanWindows, EqualsThePlainWalkForEveryK) {
  std::mt19937_64 rng(7);
  const char letters[] = "ACGTACGTACGTACGTacgtNnX";
  for (int offset : {33, 64}) {
    const quality_tables tables_for_offset(offset);
    for (int k = 1; k <= 31; ++k) {
      std::string seq, qual;
      for (int i = 0; i < 400; ++i) {
        seq.push_back(letters[rng() % (sizeof letters - 1)]);
        qual.push_back(static_cast<char>(offset + static_cast<int>(rng() % 45) - (offset == 64 ? 5 : 0)));
      }
      // Long clean stretches, so that windows of large k get counted too.
      for (int i = 0; i < 200; ++i) {
        seq[100 + i] = "ACGT"[rng() % 4];
        qual[100 + i] = static_cast<char>(offset + 40);
      }
      int64_t want_bad = 0;
      const auto want = plain_windows(k, offset, seq, qual, want_bad);
      std::vector<window> got;
      const int64_t bad = scan_windows(scan_settings_for(k), tables_for_offset, seq.data(), qual.data(),
                                       seq.size(), [&](uint64_t c, float w) { got.push_back({c, w}); });
      EXPECT_EQ(got, want) << "k " << k << " offset " << offset;
      EXPECT_EQ(bad, want_bad) << "k " << k;
    }
  }
}

TEST(WeightUnits, SumsPrintAsTheTableDoes) {
  const uint32_t k = 5;
  weightmap t(1024, k, 500);
  const weight_units u = weight_units::for_table(k, 500);
  EXPECT_EQ(u.scale, t.scale);
  std::map<uint64_t, uint64_t> sums;
  std::mt19937_64 rng(3);
  for (int i = 0; i < 5000; ++i) {
    const uint64_t code = rng() % 64;
    const float w = static_cast<float>(rng() % 1000) / 997.0f;
    t.add(code, w);
    sums[code] = u.sum(sums[code], u.units(w));
  }
  // Saturation: one code pushed far past the maximum.
  for (int i = 0; i < 30000; ++i) {
    t.add(1000, 1.0f);
    sums[1000] = u.sum(sums[1000], u.units(1.0f));
  }
  std::map<std::string, std::string> want;
  for (const auto& [code, units] : sums) {
    std::string kmer(k, 'A');
    t.ull_to_char(&kmer[0], code);
    char buf[64];
    want[kmer] = std::string(buf, format_three_decimals(buf, u.weight(units)));
  }
  std::map<std::string, std::string> got;
  std::string text = printed(t);
  for (size_t at = 0; at < text.size();) {
    size_t tab = text.find('\t', at), nl = text.find('\n', at);
    got[text.substr(at, tab - at)] = text.substr(tab + 1, nl - tab - 1);
    at = nl + 1;
  }
  EXPECT_EQ(got, want);
}

}  // namespace
