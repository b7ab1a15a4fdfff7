// keyvalgen: writes a key-sorted stream of "KMER\tVALUE" lines like sorted
// counter output, for timing the reducers.
//
//   keyvalgen -n LINES [-k LEN] [-s SEED] [-c]
//
// Keys are k-mers in increasing order, each on 1 to 3 adjacent lines (as
// mid-run dumps leave them); values are weights with three decimals in
// (0, 1], or with -c integer counts from 1 to 1000.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "splitmix64.h"

namespace {

void usage() {
  std::fputs("usage: keyvalgen -n LINES [-k LEN] [-s SEED] [-c] > sorted.tsv\n", stderr);
}

}  // namespace

int main(int argc, char** argv) {
  long long lines = -1;
  int k = 15;
  uint64_t seed = 1;
  bool counts = false;
  int opt;
  while ((opt = getopt(argc, argv, "n:k:s:c")) != -1) {
    switch (opt) {
      case 'n': lines = std::atoll(optarg); break;
      case 'k': k = std::atoi(optarg); break;
      case 's': seed = std::strtoull(optarg, nullptr, 10); break;
      case 'c': counts = true; break;
      default: usage(); return 1;
    }
  }
  if (lines < 0 || k < 1 || k > 31) {
    usage();
    return 1;
  }
  Rng rng{seed};
  const uint64_t space = uint64_t(1) << (2 * k);
  // Mean gap between keys so that the keys spread over the whole space.
  uint64_t gap = space / uint64_t(lines + 1) * 2;
  if (gap < 1) gap = 1;
  uint64_t code = 0;
  static char out[1 << 16];
  size_t used = 0;
  long long done = 0;
  while (done < lines) {
    code += 1 + rng.next() % gap;
    if (code >= space) code = rng.next() % space;  // only if LINES is near 4^k
    int repeats = 1 + int(rng.next() % 3);
    for (int r = 0; r < repeats && done < lines; ++r, ++done) {
      if (used + 64 > sizeof out) {
        std::fwrite(out, 1, used, stdout);
        used = 0;
      }
      for (int i = k - 1; i >= 0; --i) out[used++] = "ACGT"[(code >> (2 * i)) & 3];
      out[used++] = '\t';
      if (counts) {
        used += size_t(std::snprintf(out + used, 32, "%d", 1 + int(rng.next() % 1000)));
      } else {
        unsigned milli = 1 + unsigned(rng.next() % 1000);
        used += size_t(std::snprintf(out + used, 32, "%u.%03u", milli / 1000, milli % 1000));
      }
      out[used++] = '\n';
    }
  }
  std::fwrite(out, 1, used, stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
