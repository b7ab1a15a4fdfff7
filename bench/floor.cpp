// floor: the memory-bound floor of counting k-mers into a table far larger
// than the cache. Each "window" touches one random 8-byte slot of one table
// (1 GiB by default, the size of the k = 15 table) with a read-modify-write,
// in the batch shape of the counter: compute a batch of random slot indices,
// prefetch all of them, then update them in order. Nothing else is done, so
// no real counter that makes one random access per window can beat it.
//
//   floor [-w windows] [-b batch] [-s log2_slots] [-H] [-p]
//     -w  windows to touch              [344000000: 4 M reads of 100 bases at k = 15]
//     -b  windows per batch             [86: one 100-base read at k = 15]
//     -s  log2 of the number of slots   [27: 2^27 slots of 8 bytes = 1 GiB]
//     -H  ask the kernel for huge pages for the table (madvise)
//     -p  pipelined: prefetch the next batch before updating the current one
//
// Prints two lines: windows, seconds and million windows per second of the
// loop; then the time of the first touch of the table, before the loop.
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void usage() {
  fputs("usage: floor [-w windows] [-b batch] [-s log2_slots] [-H] [-p]\n", stderr);
}

// A cheap, well-mixed index per window (murmur3 finaliser of a counter).
inline uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

long long arg(const char* s, char opt) {
  char* end;
  long long v = strtoll(s, &end, 10);
  if (end == s || *end || v <= 0) {
    fprintf(stderr, "floor: bad value for -%c: %s\n", opt, s);
    exit(1);
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t windows = 344000000, batch = 86;
  int log2_slots = 27;
  bool huge = false, pipelined = false;
  int c;
  while ((c = getopt(argc, argv, "w:b:s:Hp")) != -1) {
    switch (c) {
      case 'w': windows = uint64_t(arg(optarg, 'w')); break;
      case 'b': batch = uint64_t(arg(optarg, 'b')); break;
      case 's': log2_slots = int(arg(optarg, 's')); break;
      case 'H': huge = true; break;
      case 'p': pipelined = true; break;
      default: usage(); return 1;
    }
  }
  if (optind != argc || log2_slots > 34) {
    usage();
    return 1;
  }
  const uint64_t slots = uint64_t(1) << log2_slots, mask = slots - 1;
  const size_t bytes = size_t(slots) * sizeof(uint64_t);
  void* mem = nullptr;
  if (posix_memalign(&mem, size_t(1) << 21, bytes) != 0) {
    fprintf(stderr, "floor: cannot allocate %zu bytes\n", bytes);
    return 1;
  }
  if (huge) madvise(mem, bytes, MADV_HUGEPAGE);
  uint64_t* table = static_cast<uint64_t*>(mem);
  // The first touch of fresh pages costs the kernel (and a virtual machine's
  // host) their zeroing; a counter pays it inside its run, so it is timed
  // apart from the loop.
  auto z0 = std::chrono::steady_clock::now();
  memset(table, 0, bytes);
  double touch = std::chrono::duration<double>(std::chrono::steady_clock::now() - z0).count();

  std::vector<uint64_t> cur(batch), next(batch);
  uint64_t counter = 0, done = 0;
  auto fill = [&](std::vector<uint64_t>& idx, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
      idx[i] = mix(++counter) & mask;
      __builtin_prefetch(&table[idx[i]], 1);
    }
  };
  auto t0 = std::chrono::steady_clock::now();
  if (pipelined) {
    uint64_t n = windows < batch ? windows : batch;
    fill(cur, n);
    while (done < windows) {
      uint64_t left = windows - done - n;
      uint64_t m = left < batch ? left : batch;
      fill(next, m);
      for (uint64_t i = 0; i < n; ++i) table[cur[i]] += i + 1;
      done += n;
      cur.swap(next);
      n = m;
    }
  } else {
    while (done < windows) {
      uint64_t n = windows - done < batch ? windows - done : batch;
      fill(cur, n);
      for (uint64_t i = 0; i < n; ++i) table[cur[i]] += i + 1;
      done += n;
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  uint64_t sum = 0;  // keeps the updates observable
  for (uint64_t i = 0; i < slots; i += 4096) sum += table[i];
  printf("floor: %llu windows in %.3f s: %.1f M windows/s (batch %llu, %s pages, %s; check %llu)\n",
         (unsigned long long)windows, secs, double(windows) / secs / 1e6, (unsigned long long)batch,
         huge ? "huge" : "normal", pipelined ? "pipelined" : "batch by batch",
         (unsigned long long)(sum & 0xffff));
  printf("floor: first touch of the %zu-byte table %.3f s\n", bytes, touch);
  free(mem);
  return 0;
}
