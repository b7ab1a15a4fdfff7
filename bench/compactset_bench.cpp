// compactset_bench: loads a count file into the compact set and times its
// rolling queries over every window of a FASTQ file, beside two peers
// holding the same codes: std::unordered_set and a sorted std::vector with
// binary search. Prints bytes per canonical k-mer and queries per second,
// and the compact set's speed as a ratio of each peer's.
// "compact, many" asks check_many for each read's windows at once, as
// trustcheck does.
//   compactset_bench K CUTOFF COUNTS READS.fq
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "compactset.h"
#include "count.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The codes of a read's windows of k letters without an N, in order.
void window_codes(const std::string& read, int k, uint64_t mask, std::vector<uint64_t>& codes) {
  codes.clear();
  uint64_t code = 0;
  int run = 0;
  for (char ch : read) {
    const unsigned v = nt_code_of.v[static_cast<unsigned char>(ch)];
    if (v > 3) {
      run = 0;
      continue;
    }
    code = ((code << 2) & mask) | v;
    if (++run >= k) codes.push_back(code);
  }
}

// Asks `in` for every window of every read, one code at a time.
template <class In>
uint64_t rolling_hits(const std::vector<std::string>& reads, int k, uint64_t mask, In in, uint64_t& windows) {
  uint64_t hits = 0;
  windows = 0;
  std::vector<uint64_t> codes;
  for (const std::string& r : reads) {
    window_codes(r, k, mask, codes);
    windows += codes.size();
    for (uint64_t c : codes) hits += in(c);
  }
  return hits;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    fputs("usage: compactset_bench K CUTOFF COUNTS READS.fq\n", stderr);
    return 1;
  }
  const int k = atoi(argv[1]);
  const double cutoff = atof(argv[2]);
  compactset set(k);
  auto t0 = std::chrono::steady_clock::now();
  {
    std::ifstream in(argv[3], std::ios::binary);
    if (!in) {
      fprintf(stderr, "cannot open %s\n", argv[3]);
      return 1;
    }
    set.tab_file_load(in, cutoff, nullptr);
  }
  const double load_s = seconds_since(t0);
  std::vector<std::string> reads;
  {
    FILE* f = fopen(argv[4], "r");
    if (!f) {
      fprintf(stderr, "cannot open %s\n", argv[4]);
      return 1;
    }
    std::string seq, header, qual;
    while (Fastq_Read(f, seq, header, qual)) reads.push_back(seq);
    fclose(f);
  }
  std::vector<uint64_t> sorted;
  set.each_code([&](uint64_t c) { sorted.push_back(c); });
  std::sort(sorted.begin(), sorted.end());
  std::unordered_set<uint64_t> hashed(sorted.begin(), sorted.end());

  const uint64_t canonical = (set.num_kmers() + 1) / 2;
  // The hash set's nodes: a pointer, the code and the allocator's header,
  // and one bucket pointer per element at load 1.
  const double hash_bytes = double(hashed.size()) * (8 + 8 + 16) + double(hashed.bucket_count()) * 8;
  printf("k = %d, cutoff %g: %llu trusted k-mers (%llu canonical), loaded in %.2f s\n", k, cutoff,
         static_cast<unsigned long long>(set.num_kmers()), static_cast<unsigned long long>(canonical), load_s);
  printf("memory: compact %.1f MB (%.2f bytes a canonical k-mer); sorted vector %.1f MB (%.2f); "
         "unordered_set about %.1f MB (%.2f)\n",
         set.memory_bytes() / 1e6, double(set.memory_bytes()) / double(canonical),
         double(sorted.size()) * 8 / 1e6, double(sorted.size()) * 8 / double(canonical), hash_bytes / 1e6,
         hash_bytes / double(canonical));

  const uint64_t mask = (uint64_t(1) << (2 * k)) - 1;
  uint64_t windows = 0;
  struct Row {
    const char* name;
    double rate;
    uint64_t hits;
  };
  std::vector<Row> rows;
  for (int round = 0; round < 2; ++round) {  // alternate, keep the better of two
    auto time_one = [&](const char* name, auto in) {
      auto t = std::chrono::steady_clock::now();
      const uint64_t hits = rolling_hits(reads, k, mask, in, windows);
      const double rate = double(windows) / seconds_since(t);
      for (Row& r : rows)
        if (std::string(r.name) == name) {
          r.rate = std::max(r.rate, rate);
          return;
        }
      rows.push_back({name, rate, hits});
    };
    time_one("compact", [&](uint64_t c) { return set.check(c); });
    {  // check_many over each read's windows, as trustcheck asks
      auto t = std::chrono::steady_clock::now();
      std::vector<uint64_t> codes;
      std::vector<uint8_t> answers;
      uint64_t hits = 0, n = 0;
      for (const std::string& r : reads) {
        window_codes(r, k, mask, codes);
        answers.resize(codes.size());
        set.check_many(codes.data(), codes.size(), answers.data());
        for (uint8_t a : answers) hits += a;
        n += codes.size();
      }
      const double rate = double(n) / seconds_since(t);
      bool seen = false;
      for (Row& r : rows)
        if (std::string(r.name) == "compact, many") {
          r.rate = std::max(r.rate, rate);
          seen = true;
        }
      if (!seen) rows.push_back({"compact, many", rate, hits});
    }
    time_one("sorted vector", [&](uint64_t c) { return std::binary_search(sorted.begin(), sorted.end(), c); });
    time_one("unordered_set", [&](uint64_t c) { return hashed.count(c) != 0; });
  }
  printf("rolling queries over %llu windows (%.1f%% trusted):\n", static_cast<unsigned long long>(windows),
         100.0 * double(rows[0].hits) / double(windows));
  for (const Row& r : rows) {
    if (r.hits != rows[0].hits) {
      fprintf(stderr, "%s disagrees: %llu hits, compact %llu\n", r.name,
              static_cast<unsigned long long>(r.hits), static_cast<unsigned long long>(rows[0].hits));
      return 1;
    }
    printf("  %-14s %7.1f M/s   compact / this = %.2f\n", r.name, r.rate / 1e6, rows[0].rate / r.rate);
  }
  return 0;
}
