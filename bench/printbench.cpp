// printbench: the table printer beside printf. Fills a weightmap to 90 % of
// its slots (or -f percent) with random k-mers and weights (most below 1, as from reads with
// errors, the rest up to 100), then writes the table twice: with print() and
// with one printf "%s\t%.3f\n" per slot, the line format print() must match.
//
//   printbench [-s log2_slots] [-k len] [-f percent] DIR
//     -s  log2 of the number of slots  [24]
//     -k  k-mer length                 [15]
//     -f  percent of the slots filled  [90; readtally's final table at
//         k = 15 is 5 to 15 % full, its mid-run dumps about 10 %]
//   Writes DIR/print.txt and DIR/printf.txt (the caller compares and removes
//   them) and one line per printer: lines, seconds, million lines per second,
//   then the ratio.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "weightmap.h"

#include "splitmix64.h"

namespace {

void usage() { fputs("usage: printbench [-s log2_slots] [-k len] [-f percent] DIR\n", stderr); }

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

FILE* open_out(const std::string& path) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f) {
    perror(path.c_str());
    exit(1);
  }
  return f;
}

void close_out(FILE* f, const std::string& path) {
  if (fclose(f) != 0) {
    perror(path.c_str());
    exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int log2_slots = 24, k = 15, percent = 90, c;
  while ((c = getopt(argc, argv, "s:k:f:")) != -1) {
    switch (c) {
      case 's': log2_slots = atoi(optarg); break;
      case 'k': k = atoi(optarg); break;
      case 'f': percent = atoi(optarg); break;
      default: usage(); return 1;
    }
  }
  if (optind + 1 != argc || log2_slots < 10 || log2_slots > 30 || k < 4 || k > 26 ||
      percent < 1 || percent > 100) {
    usage();
    return 1;
  }
  const std::string dir = argv[optind];
  const uint64_t slots = uint64_t(1) << log2_slots;
  weightmap table(slots, uint32_t(k), 500);
  if (!table.allocated()) {
    fprintf(stderr, "printbench: cannot allocate %llu slots\n", (unsigned long long)slots);
    return 1;
  }

  // Random slots, random keys (duplicates among keys do not matter to the
  // printers), stored values from 1 up to 100 units of weight.
  Rng rng{42};
  const uint64_t key_mask = (uint64_t(1) << (2 * k)) - 1, shift = 64 - 2 * uint64_t(k);
  const uint64_t want = slots / 100 * uint64_t(percent);
  uint64_t filled = 0;
  while (filled < want) {
    uint64_t idx = rng.next() & (slots - 1);
    if (table.entries[idx]) continue;
    uint64_t r = rng.next();
    uint64_t units = (r & 3) == 0 ? table.scale * 100 : table.scale;
    table.entries[idx] = ((rng.next() & key_mask) << shift) | (1 + (r >> 2) % units);
    ++filled;
  }

  const std::string fast_path = dir + "/print.txt", slow_path = dir + "/printf.txt";
  FILE* f = open_out(fast_path);
  auto t0 = std::chrono::steady_clock::now();
  bool ok = table.print(f);
  if (fflush(f) != 0) ok = false;
  double fast = seconds_since(t0);
  if (!ok) {
    perror(fast_path.c_str());
    return 1;
  }
  close_out(f, fast_path);

  f = open_out(slow_path);
  std::string kmer(size_t(k), 'A');
  const float fscale = static_cast<float>(table.scale);
  t0 = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < slots; ++i) {
    uint64_t slot = table.entries[i];
    if (slot == 0) continue;
    table.ull_to_char(&kmer[0], slot >> shift);
    float w = static_cast<float>(slot & table.count_mask) / fscale;
    fprintf(f, "%s\t%.3f\n", kmer.c_str(), static_cast<double>(w));
  }
  fflush(f);
  double slow = seconds_since(t0);
  close_out(f, slow_path);

  printf("print():  %llu lines in %.3f s: %.1f M lines/s\n", (unsigned long long)filled, fast,
         double(filled) / fast / 1e6);
  printf("printf:   %llu lines in %.3f s: %.1f M lines/s\n", (unsigned long long)filled, slow,
         double(filled) / slow / 1e6);
  printf("ratio:    print() is %.2fx faster than printf\n", slow / fast);
  return 0;
}
