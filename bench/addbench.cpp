// addbench: the adds of count-kmers' k = 31 tables on their own, two ways,
// to tell whether staging windows to make the adds cache-local pays before
// the tables are reworked.
//
//   addbench MODE THREADS TABLES LOG2_SLOTS WINDOWS_PER_DISTINCT [STAGE]
//
// THREADS workers share TABLES tables of 2^LOG2_SLOTS slots of 16 bytes
// (linear probes, the tables' hash), each behind its own lock, and add
// synthetic windows until the tables hold 3/4 of their slots' worth of
// distinct keys: a pool of "genome" keys (4 % of the distinct, 45 % of the
// windows, each seen many times) and one of "error" keys (each some 3
// times), the shape of ART's reads at 10 parts of the large set. Every
// worker keeps an outbox of 256 windows a table, as count-kmers does.
//
// MODE direct: a full outbox is added at once, with prefetch, as now.
// MODE staged: a full outbox is appended to its table's staging buffer of
// STAGE windows; a full staging buffer is sorted by home slot (one counting
// pass on the top bits) and added in that order, so that the adds sweep
// the table once a batch instead of missing at random. STAGE is 1/4 of a
// table's slots unless given; DIGIT in the environment sets the bits of
// that sort (LOG2_SLOTS - 7 unless set).
//
// e.g. addbench direct 8 128 21 5.5; DIGIT=9 addbench staged 8 128 21 5.5 32768
// Prints "MODE seconds windows/s distinct".
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>

namespace {

struct Entry {
  uint64_t key, sum;
};

inline uint64_t mix(uint64_t x) {
  x ^= x >> 31;
  x *= 0x7fb5d329728ea185ULL;
  x ^= x >> 27;
  x *= 0x81dadef4bc2dd44dULL;
  x ^= x >> 33;
  return x;
}

inline uint64_t hash_of(uint64_t key, int shift) { return (key * 0x9E3779B97F4A7C15ULL) >> shift; }

struct Table {
  std::mutex lock;       // the slots
  std::mutex stage_lock;  // the staging buffer
  Entry* s = nullptr;
  uint64_t capacity = 0, used = 0;
  int shift = 64;
  std::vector<Entry> stage;
};

constexpr size_t batch = 256;

// Adds e at its home slot or the first free or equal one after it.
inline void probe_add(Table& t, const Entry& e, uint64_t home, uint64_t mask) {
  for (uint64_t h = home;; h = (h + 1) & mask) {
    if (t.s[h].key == 0) {
      t.s[h] = e;
      ++t.used;
      return;
    }
    if (t.s[h].key == e.key) {
      t.s[h].sum += e.sum;
      return;
    }
  }
}

void add_direct(Table& t, const Entry* v, size_t n) {
  const uint64_t mask = t.capacity - 1;
  constexpr size_t ahead = 32;
  uint64_t at[batch];
  for (size_t i = 0; i < n; ++i) {
    at[i] = hash_of(v[i].key, t.shift);
    if (i < ahead) __builtin_prefetch(t.s + at[i], 1);
  }
  for (size_t i = 0; i < n; ++i) {
    if (i + ahead < n) __builtin_prefetch(t.s + at[i + ahead], 1);
    probe_add(t, v[i], at[i], mask);
  }
}

// Sorted by the top bits of the home slot, then added in that order.
void add_sorted(Table& t, const Entry* v, size_t n, std::vector<Entry>& scratch, int digit) {
  const int shift = t.shift;
  const int down = (64 - shift) - digit;  // home slot >> down is its bucket
  const size_t nb = size_t(1) << digit;
  std::vector<uint32_t> start(nb + 1, 0);
  for (size_t i = 0; i < n; ++i) ++start[hash_of(v[i].key, shift) >> down];
  uint32_t run = 0;
  for (size_t b = 0; b < nb; ++b) {
    const uint32_t c = start[b];
    start[b] = run;
    run += c;
  }
  scratch.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const size_t b = hash_of(v[i].key, shift) >> down;
    scratch[start[b]++] = v[i];
  }
  const uint64_t mask = t.capacity - 1;
  constexpr size_t ahead = 16;
  const Entry* w = scratch.data();
  for (size_t i = 0; i < n; ++i) {
    if (i + ahead < n) __builtin_prefetch(t.s + hash_of(w[i + ahead].key, shift), 1);
    probe_add(t, w[i], hash_of(w[i].key, shift), mask);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: addbench direct|staged THREADS TABLES LOG2_SLOTS WINDOWS_PER_DISTINCT [STAGE]\n");
    return 2;
  }
  const std::string mode = argv[1];
  const bool staged = mode == "staged";
  const unsigned threads = static_cast<unsigned>(atoi(argv[2]));
  const uint32_t ntables = static_cast<uint32_t>(atoi(argv[3]));
  const int log2_slots = atoi(argv[4]);
  const double per_distinct = atof(argv[5]);
  const size_t stage = argc > 6 ? static_cast<size_t>(atoll(argv[6])) : (size_t(1) << (log2_slots - 2));
  const uint64_t capacity = uint64_t(1) << log2_slots;
  const uint64_t distinct = ntables * (capacity / 4 * 3);
  const uint64_t genome = distinct / 25, error = distinct - genome;
  const uint64_t windows = static_cast<uint64_t>(per_distinct * static_cast<double>(distinct));
  int table_bits = 0;
  while ((1u << table_bits) < ntables) ++table_bits;
  if ((1u << table_bits) != ntables) {
    fprintf(stderr, "addbench: TABLES must be a power of two\n");
    return 2;
  }
  // The digit of the staged sort: buckets of about 2 KB of table each.
  const int digit = getenv("DIGIT") ? atoi(getenv("DIGIT")) : std::max(1, log2_slots - 7);

  std::vector<Table> tables(ntables);
  for (auto& t : tables) {
    const size_t bytes = capacity * sizeof(Entry);
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    madvise(p, bytes, MADV_HUGEPAGE);
    memset(p, 0, bytes);
    t.s = static_cast<Entry*>(p);
    t.capacity = capacity;
    t.shift = 64 - log2_slots;
    if (staged) t.stage.reserve(stage);
  }

  auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (unsigned w = 0; w < threads; ++w)
    pool.emplace_back([&, w] {
      std::vector<Entry> box(size_t(ntables) * batch), full, scratch;
      std::vector<uint16_t> n(ntables, 0);
      uint64_t rnd = mix(w + 1) | 1;
      const uint64_t mine = windows / threads;
      // Genome keys: 45 % of the windows.
      const uint64_t genome_cut = static_cast<uint64_t>(0.45 * 18446744073709551615.0);
      auto flush = [&](uint32_t r) {
        Table& t = tables[r];
        const Entry* v = &box[size_t(r) * batch];
        if (!staged) {
          std::lock_guard<std::mutex> g(t.lock);
          add_direct(t, v, n[r]);
        } else {
          {
            std::lock_guard<std::mutex> g(t.stage_lock);
            t.stage.insert(t.stage.end(), v, v + n[r]);
            if (t.stage.size() + batch > stage) {
              full.reserve(stage);
              full.swap(t.stage);
              t.stage.clear();
            }
          }
          if (!full.empty()) {
            std::lock_guard<std::mutex> g(t.lock);
            add_sorted(t, full.data(), full.size(), scratch, digit);
            full.clear();
          }
        }
        n[r] = 0;
      };
      for (uint64_t i = 0; i < mine; ++i) {
        rnd ^= rnd << 13;
        rnd ^= rnd >> 7;
        rnd ^= rnd << 17;
        const uint64_t id = rnd < genome_cut ? (rnd >> 20) % genome : genome + (rnd >> 20) % error;
        const uint64_t key = (mix(id) >> 2) + 1;
        const uint32_t r = static_cast<uint32_t>(key >> (62 - table_bits)) & (ntables - 1);
        box[size_t(r) * batch + n[r]] = {key, 1};
        if (++n[r] == batch) flush(r);
      }
      for (uint32_t r = 0; r < ntables; ++r)
        if (n[r]) flush(r);
    });
  for (auto& t : pool) t.join();
  // What the staging buffers still hold.
  std::vector<Entry> scratch;
  for (auto& t : tables)
    if (!t.stage.empty()) add_sorted(t, t.stage.data(), t.stage.size(), scratch, digit);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  uint64_t used = 0;
  for (auto& t : tables) used += t.used;
  printf("%s %.2f %.0f %llu\n", mode.c_str(), secs, static_cast<double>(windows) / secs,
         static_cast<unsigned long long>(used));
  return 0;
}
