// Table printing against the same lines through printf: fills a table of
// 2^24 slots with random 15-mers and weights, writes it both ways to
// /dev/null and prints the line rates and their ratio. Also checks that
// the two outputs are byte-identical.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "weightmap.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void printf_table(const weightmap& t, FILE* out) {
  char kmer[32] = {};
  for (uint64_t i = 0; i < t.capacity; ++i) {
    uint64_t slot = t.entries[i];
    if (!slot) continue;
    t.ull_to_char(kmer, slot >> (64 - 2 * t.mer_len));
    fprintf(out, "%s\t%.3f\n", kmer,
            static_cast<double>(static_cast<float>(slot & t.count_mask) / static_cast<float>(t.scale)));
  }
}

}  // namespace

int main() {
  weightmap t(1ULL << 24, 15, 500);
  std::mt19937_64 rng(5);
  for (int i = 0; i < 10000000; ++i)
    t.add(rng() & ((1ULL << 30) - 1), static_cast<float>(rng() % 100000) / 20000.0f);
  uint64_t lines = 0;
  for (uint64_t i = 0; i < t.capacity; ++i) lines += t.entries[i] != 0;

  FILE* null = fopen("/dev/null", "w");
  auto t0 = std::chrono::steady_clock::now();
  t.print(null);
  double fast = seconds_since(t0);
  t0 = std::chrono::steady_clock::now();
  printf_table(t, null);
  double slow = seconds_since(t0);

  char *a = nullptr, *b = nullptr;
  size_t alen = 0, blen = 0;
  FILE* fa = open_memstream(&a, &alen);
  FILE* fb = open_memstream(&b, &blen);
  t.print(fa);
  printf_table(t, fb);
  fclose(fa);
  fclose(fb);
  bool same = alen == blen && memcmp(a, b, alen) == 0;
  printf("print: %llu lines in %.3f s (%.1f M lines/s); printf: %.3f s (%.1f M lines/s); %.1fx faster; %s\n",
         static_cast<unsigned long long>(lines), fast, lines / fast / 1e6, slow, lines / slow / 1e6, slow / fast,
         same ? "identical bytes" : "OUTPUTS DIFFER");
  free(a);
  free(b);
  return same ? 0 : 1;
}
