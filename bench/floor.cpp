// floor: the memory-bound floor of counting k-mers into a table far larger
// than the cache. Each "window" touches one random 8-byte slot of one table
// (1 GiB by default, the size of the k = 15 table) with a read-modify-write,
// in batches: compute a batch of random slot indices, prefetch all of them,
// then update them in order (with -i, the counter's shape: prefetched among
// the previous batch's updates; with -r, no batches: each window's index is
// computed and prefetched a fixed distance ahead of its update, so that the
// index work runs among the memory accesses). Nothing else is done, so no
// real counter that makes one random access per window in the windows'
// order can beat it. With -g the windows are not updated in their order but
// region by region of the table, which a counter may do only when the order
// of its adds changes nothing it writes.
//
//   floor [-w windows] [-b batch] [-s log2_slots] [-c rounds] [-H] [-p | -i | -r distance | -g chunk] [-n]
//     -w  windows to touch              [344000000: 4 M reads of 100 bases at k = 15]
//     -b  windows per batch             [86: one 100-base read at k = 15]
//     -s  log2 of the number of slots   [27: 2^27 slots of 8 bytes = 1 GiB]
//     -c  rounds of arithmetic per window, in independent chains that keep
//         the core busy as a counter's parsing and hashing do  [0]
//     -H  ask the kernel for huge pages for the table (madvise)
//     -p  pipelined: prefetch the next batch before updating the current one
//     -i  interleaved: prefetch the next batch one slot before each update
//         of the current one, as readtally does
//     -r  rolling: per window, its arithmetic, the index and prefetch of the
//         window `distance` ahead, then its own update (1 to 1000)
//     -g  grouped: gather `chunk` windows, put them in order of the
//         table's region (512 regions, 2 MiB each at 1 GiB) with a
//         counting sort, then update them region by region (1 to 2^28,
//         32 bytes of buffers each; not with -c)
//     -n  no table: only the indices and the arithmetic, to time them alone
//
// Prints two lines: windows, seconds and million windows per second of the
// loop; then the time of the first touch of the table, before the loop.
// Comparing -c N with -c N -n and with -c 0 shows whether a counter's own
// work can hide under its memory accesses on this machine or adds to them.
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

void usage() {
  fputs(
      "usage: floor [-w windows] [-b batch] [-s log2_slots] [-c rounds] [-H] [-p | -i | -r distance | -g chunk] "
      "[-n]\n",
      stderr);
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

long long arg(const char* s, char opt, long long min = 1) {
  char* end;
  long long v = strtoll(s, &end, 10);
  if (end == s || *end || v < min) {
    fprintf(stderr, "floor: bad value for -%c: %s\n", opt, s);
    exit(1);
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t windows = 344000000, batch = 86;
  int log2_slots = 27;
  bool huge = false, pipelined = false, interleaved = false, touch_table = true;
  long long rounds = 0, distance = 0, chunk = 0;
  int c;
  while ((c = getopt(argc, argv, "w:b:s:c:Hpir:g:n")) != -1) {
    switch (c) {
      case 'w': windows = uint64_t(arg(optarg, 'w')); break;
      case 'b': batch = uint64_t(arg(optarg, 'b')); break;
      case 's': log2_slots = int(arg(optarg, 's')); break;
      case 'c': rounds = arg(optarg, 'c', 0); break;
      case 'H': huge = true; break;
      case 'p': pipelined = true; break;
      case 'i': interleaved = true; break;
      case 'r': distance = arg(optarg, 'r'); break;
      case 'g': chunk = arg(optarg, 'g'); break;
      case 'n': touch_table = false; break;
      default: usage(); return 1;
    }
  }
  if (optind != argc || log2_slots > 34 || pipelined + interleaved + (distance > 0) + (chunk > 0) > 1 ||
      distance > 1000 || chunk > (1LL << 28) || (chunk && rounds)) {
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
  uint64_t a0 = 1, a1 = 2, a2 = 3, a3 = 4;  // the arithmetic's chains
  // The batch's arithmetic first, then its indices and (unless -i) their
  // prefetches close together: on the development machine, prefetches
  // spread one per window among the arithmetic cost more.
  auto fill = [&](std::vector<uint64_t>& idx, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i)
      for (long long r = 0; r < rounds; ++r) {
        const uint64_t x = (counter + i + uint64_t(r)) & 0xff;
        a0 += x * 0x9e3779b97f4a7c15ULL;
        a1 ^= (x ^ 1) * 0xc2b2ae3d27d4eb4fULL;
        a2 += a0 >> 3;
        a3 ^= a1 + x;
      }
    for (uint64_t i = 0; i < n; ++i) {
      idx[i] = mix(++counter) & mask;
      if (touch_table && !interleaved) __builtin_prefetch(&table[idx[i]], 1);
    }
  };
  // update(): the batch's read-modify-writes, unless -n; with -i, the m
  // slots of ahead prefetched among them and the rest after.
  auto update = [&](const std::vector<uint64_t>& idx, uint64_t n, const std::vector<uint64_t>& ahead,
                    uint64_t m) {
    if (!touch_table) return;
    uint64_t i = 0;
    for (; i < n; ++i) {
      if (interleaved && i < m) __builtin_prefetch(&table[ahead[i]], 1);
      table[idx[i]] += i + 1;
    }
    if (interleaved)
      for (; i < m; ++i) __builtin_prefetch(&table[ahead[i]], 1);
  };
  // -g: a chunk's indices and values as made, and in order of region; made
  // (and their pages touched) before the clock starts, like the table.
  const int region_bits = log2_slots < 9 ? log2_slots : 9;
  const int shift = log2_slots - region_bits;
  const size_t regions = size_t(1) << region_bits;
  const uint64_t len = uint64_t(chunk) < windows ? uint64_t(chunk) : windows;
  struct update_of {
    uint64_t idx, val;
  };
  std::vector<update_of> made, by_region;  // index and value side by side: half the streams to write
  std::vector<uint64_t> start(regions + 1);
  try {
    made.resize(len);
    by_region.resize(len);
  } catch (const std::bad_alloc&) {
    fprintf(stderr, "floor: cannot allocate two arrays of %llu windows for -g\n", (unsigned long long)len);
    return 1;
  }
  // -r: the indices of the windows in flight, in a ring.
  constexpr uint64_t ring_len = 1024;
  std::vector<uint64_t> ring(distance ? ring_len : 0);
  auto t0 = std::chrono::steady_clock::now();
  if (distance) {
    const uint64_t d = uint64_t(distance);
    for (uint64_t j = 0; j < d && j < windows; ++j) {
      ring[j] = mix(++counter) & mask;
      if (touch_table) __builtin_prefetch(&table[ring[j]], 1);
    }
    // The arithmetic is written out in each loop: shared as a lambda, it
    // compiled into a slower batch loop.
    uint64_t in_batch = 0;  // j % batch, kept without a division per window
    for (uint64_t j = 0; j < windows; ++j) {
      for (long long r = 0; r < rounds; ++r) {
        const uint64_t x = (j + uint64_t(r)) & 0xff;
        a0 += x * 0x9e3779b97f4a7c15ULL;
        a1 ^= (x ^ 1) * 0xc2b2ae3d27d4eb4fULL;
        a2 += a0 >> 3;
        a3 ^= a1 + x;
      }
      if (j + d < windows) {
        const uint64_t ahead = mix(++counter) & mask;
        ring[(j + d) % ring_len] = ahead;
        if (touch_table) __builtin_prefetch(&table[ahead], 1);
      }
      // The values the batch loops add, so that the check matches theirs.
      if (touch_table) table[ring[j % ring_len]] += in_batch + 1;
      if (++in_batch == batch) in_batch = 0;
    }
    done = windows;
  } else if (chunk) {
    // -g: each chunk's windows put in order of region by a counting sort,
    // then updated region by region, with prefetches a few windows ahead:
    // within a region the slots still miss the caches, but their pages and
    // lines are close together.
    uint64_t in_batch = 0;  // the values the batch loops add, as in -r
    while (done < windows) {
      const uint64_t n = windows - done < len ? windows - done : len;
      std::fill(start.begin(), start.end(), 0);
      for (uint64_t i = 0; i < n; ++i) {
        made[i] = {mix(++counter) & mask, in_batch + 1};
        if (++in_batch == batch) in_batch = 0;
        ++start[(made[i].idx >> shift) + 1];
      }
      for (size_t r = 0; r < regions; ++r) start[r + 1] += start[r];
      for (uint64_t i = 0; i < n; ++i) by_region[start[made[i].idx >> shift]++] = made[i];
      if (touch_table)
        for (uint64_t i = 0; i < n; ++i) {
          if (i + 16 < n) __builtin_prefetch(&table[by_region[i + 16].idx], 1);
          table[by_region[i].idx] += by_region[i].val;
        }
      done += n;
    }
  } else if (pipelined || interleaved) {
    uint64_t n = windows < batch ? windows : batch;
    fill(cur, n);
    update(next, 0, cur, n);  // the first batch's prefetches, with -i
    while (done < windows) {
      uint64_t left = windows - done - n;
      uint64_t m = left < batch ? left : batch;
      fill(next, m);
      update(cur, n, next, m);
      done += n;
      cur.swap(next);
      n = m;
    }
  } else {
    while (done < windows) {
      uint64_t n = windows - done < batch ? windows - done : batch;
      fill(cur, n);
      update(cur, n, next, 0);
      done += n;
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  uint64_t sum = a0 ^ a1 ^ a2 ^ a3;  // keeps the updates and the arithmetic observable
  for (uint64_t i = 0; i < slots; i += 4096) sum += table[i];
  char work[64] = "";
  if (rounds) snprintf(work, sizeof work, ", %lld rounds of arithmetic", rounds);
  printf("floor: %llu windows in %.3f s: %.1f M windows/s (%s %llu, %s pages, %s%s%s; check %llu)\n",
         (unsigned long long)windows, secs, double(windows) / secs / 1e6,
         distance ? "distance" : chunk ? "chunk" : "batch",
         (unsigned long long)(distance ? uint64_t(distance) : chunk ? uint64_t(chunk) : batch),
         huge ? "huge" : "normal",
         pipelined     ? "pipelined"
         : interleaved ? "interleaved"
         : distance    ? "rolling"
         : chunk       ? "grouped by region"
                       : "batch by batch",
         work,
         touch_table ? "" : ", no table", (unsigned long long)(sum & 0xffff));
  printf("floor: first touch of the %zu-byte table %.3f s\n", bytes, touch);
  free(mem);
  return 0;
}
