// The whole extraction against a plain reference: canonical k-mer text ->
// summed product of its bases' correctness probabilities, on random reads
// with random qualities, at several k and table sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tool_run.h"

namespace {

double correct_prob(char q) {
  double p = 1 - pow(10.0, (33 - q) / 10.0);
  return p > 0.25 ? p : 0.25;
}

std::string reverse_complement(const std::string& s) {
  std::string r(s.rbegin(), s.rend());
  for (char& c : r) c = c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : 'A';
  return r;
}

struct Reference {
  std::map<std::string, double> weight;
  std::map<std::string, int> occurrences;
};

Reference reference(const std::vector<std::pair<std::string, std::string>>& reads, size_t k) {
  Reference ref;
  for (const auto& [seq, qual] : reads) {
    if (qual.size() < seq.size()) continue;
    for (size_t i = 0; i + k <= seq.size(); ++i) {
      std::string w = seq.substr(i, k);
      if (w.find_first_not_of("ACGT") != std::string::npos) continue;
      double p = 1;
      for (size_t j = i; j < i + k; ++j) p *= correct_prob(qual[j]);
      if (!(p > 0.005)) continue;
      std::string canonical = std::min(w, reverse_complement(w));
      ref.weight[canonical] += p;
      ++ref.occurrences[canonical];
    }
  }
  return ref;
}

TEST(Oracle, RandomReadsAgainstReference) {
  std::mt19937_64 rng(2024);
  // Qualities lean high so that most windows count, with some low runs.
  auto letter = [&] {
    uint64_t r = rng() % 100;
    if (r < 3) return "NacgtRY"[rng() % 7];
    return "ACGT"[rng() % 4];
  };
  auto quality = [&] {
    uint64_t r = rng() % 100;
    return static_cast<char>(r < 10 ? '!' + rng() % 10 : r < 30 ? '+' + rng() % 15 : '5' + rng() % 10);
  };
  std::vector<std::pair<std::string, std::string>> reads;
  std::string fastq;
  for (int i = 0; i < 1500; ++i) {
    size_t len = rng() % 10 == 0 ? rng() % 12 : 40 + rng() % 200;
    // A few reads too long to wait for the next one are counted on their own.
    if (i % 500 == 250) len = 4000 + rng() % 2000;
    std::string seq, qual;
    for (size_t j = 0; j < len; ++j) seq.push_back(letter());
    for (size_t j = 0; j < len; ++j) qual.push_back(quality());
    if (rng() % 100 == 0 && !qual.empty()) qual.pop_back();
    reads.push_back({seq, qual});
    fastq += "@r" + std::to_string(i) + "\n" + seq + "\n+\n" + qual + "\n";
  }
  TempDir dir;
  std::string path = dir.file("reads.fq");
  write_file(path, fastq);

  struct Run {
    size_t k;
    const char* table;
  };
  const Run runs[] = {{1, "512"}, {3, "512"}, {5, "512"}, {5, "100000"}, {8, "512"},
                      {13, "512"}, {13, "1000000"}, {21, "4096"}, {26, "512"}, {26, "1000000"}};
  for (const auto& run : runs) {
    std::string label = "k=" + std::to_string(run.k) + " t=" + run.table;
    // A high maximum keeps the small k away from saturation.
    const uint64_t max = run.k <= 8 ? 100000 : 500;
    const double unit = 1.0 / static_cast<double>(((1ULL << (64 - 2 * run.k)) - 1) / max);
    ToolResult r = run_tool("readtally", {"-k", std::to_string(run.k), "-q", "33", "-m", std::to_string(max), "-t",
                                          run.table, "-f", path});
    ASSERT_EQ(r.status, 0) << label << r.err;
    Reference ref = reference(reads, run.k);
    std::map<std::string, double> got;
    std::map<std::string, int> lines;
    std::istringstream in(r.out);
    std::string kmer;
    double w;
    while (in >> kmer >> w) {
      got[kmer] += w;
      ++lines[kmer];
    }
    ASSERT_EQ(got.size(), ref.weight.size()) << label;
    // Per line: three decimals (0.0005). Per occurrence: the truncation to
    // a whole fixed-point unit (1 / scale), plus narrowing to float and the
    // float product with the scale (far below 1e-6 for weights of at most
    // 1). Per weight: the float of the stored sum and its division.
    for (const auto& [key, want] : ref.weight) {
      ASSERT_TRUE(got.count(key)) << label << " " << key;
      double tol = 0.0005 * lines[key] + (unit + 1e-6) * ref.occurrences[key] + 1e-6 * want;
      EXPECT_NEAR(got[key], want, tol) << label << " " << key;
    }
  }
}

}  // namespace
