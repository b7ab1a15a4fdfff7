// The floor for counting: one read-modify-write of a random slot of a 1 GiB
// table per window, with software prefetching a fixed distance ahead.
// Prints windows per second; readtally's rate is judged against it.
#include <sys/mman.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  const uint64_t slots = 1ULL << 27;  // 1 GiB of 8-byte slots
  const uint64_t n = argc > 1 ? strtoull(argv[1], nullptr, 10) : 200000000ULL;
  const int ahead = 16;
  auto* t = static_cast<uint64_t*>(
      mmap(nullptr, slots * 8, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (t == MAP_FAILED) {
    perror("mmap");
    return 1;
  }
#ifdef MADV_HUGEPAGE
  madvise(t, slots * 8, MADV_HUGEPAGE);
#endif
  for (uint64_t i = 0; i < slots; i += 512) t[i] = 0;
  uint64_t s = 88172645463325252ULL, ring[ahead];
  auto next = [&] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s & (slots - 1);
  };
  for (int i = 0; i < ahead; ++i) __builtin_prefetch(t + (ring[i] = next()), 1, 1);
  auto t0 = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t& slot = t[ring[i % ahead]];
    slot += 1;
    uint64_t idx = next();
    ring[i % ahead] = idx;
    __builtin_prefetch(t + idx, 1, 1);
  }
  double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  uint64_t sum = 0;
  for (uint64_t i = 0; i < slots; i += 4099) sum += t[i];
  printf("probe floor: %llu random slot updates of a 1 GiB table in %.3f s: %.1f M/s (check %llu)\n",
         static_cast<unsigned long long>(n), sec, n / sec / 1e6, static_cast<unsigned long long>(sum));
  return 0;
}
