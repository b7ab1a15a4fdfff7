// The tables of count-kmers: one per range of canonical codes, each grown
// within the shared memory budget or else sorted and spilled as a run, and
// at the end merged with its runs into sorted text.
#include "count_kmers.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "common.h"
#include "countfile.h"
#include "letters.h"

namespace ck {

bool units_for(int k, uint64_t max_count, weight_units* u) {
  if (max_count == 0 || max_count > UINT32_MAX) return false;
  *u = weight_units::for_table(static_cast<uint32_t>(k <= 26 ? k : 15), static_cast<uint32_t>(max_count));
  if (u->count_mask / max_count == 0) return false;
  // Sums saturate at max_count times the units of 1.0, so that a saturated
  // k-mer reads max_count; the count bits' own top (readtally's cap) lies up
  // to max_count units above that, 511.969 for 500 at k = 25.
  u->count_mask = max_count * u->scale;
  return true;
}

uint32_t bucket_count(int k) { return 1u << (2 * std::min(k, 8)); }

uint32_t range_start(int k, uint64_t i, uint64_t n) {
  // A code whose leading bases are the bucket b of nb is canonical for about
  // nb - b of every nb codes, so the share below bucket x is 2u - u^2 with
  // u = x / nb, and the i-th of n boundaries is nb (1 - sqrt(1 - i / n)).
  const uint64_t nb = bucket_count(k);
  const unsigned __int128 x = static_cast<unsigned __int128>(nb * nb) * (n - i) / n;
  uint64_t r = static_cast<uint64_t>(std::sqrt(static_cast<double>(x)));
  while (static_cast<unsigned __int128>(r) * r > x) --r;
  while (static_cast<unsigned __int128>(r + 1) * (r + 1) <= x) ++r;
  return static_cast<uint32_t>(nb - r);
}

namespace {

// A range's first table: min_capacity slots, fewer (down to least_capacity)
// when the budget cannot give every range that many.
constexpr uint64_t min_capacity = 256, least_capacity = 16;
// Entries a range's staging block holds: added at once in the order of
// their slots, they land a few dozen at a time in the same 64 KB of a
// table of tens of MB (the same huge page, the same rows of memory) where
// the adds of each worker's 256 fall all over it. Below least_stage the
// sweep gains nothing; the adds then go straight to the table.
constexpr size_t max_stage = 32768, least_stage = 4096;
// Tables below this many bytes take their adds straight: their slots stay
// in the caches well enough that ordering the adds costs more than it saves
// (4 M reads of E. coli at k = 15, tables of 2 MB: 5 % slower staged).
constexpr uint64_t staged_table_bytes = uint64_t(4) << 20;
constexpr int stage_digit = 9;  // staged entries are ordered by these top bits of their hash
inline uint64_t staging_bytes(uint32_t ranges, size_t stage) {
  return uint64_t(ranges) * stage * sizeof(Entry) / 8 * 9;
}
// Entries a table of capacity slots takes before it grows or spills.
inline uint64_t max_used(uint64_t capacity) { return capacity / 8 * 6; }

// How a table's slots hold an entry; a slot of 0 is empty either way.
// Wide (k above 26): two words, the code + 1 and the sum. Packed: readtally's
// one word, the code over 64 - 2k count bits, which hold every sum; the
// all-A k-mer's slot stays 0, and so empty, while its sum is, as in
// readtally's table.
struct Wide {
  using Slot = Entry;
  static bool empty(const Slot& s) { return s.key == 0; }
  uint64_t key(const Slot& s) const { return s.key; }
  Entry entry(const Slot& s) const { return s; }
  Slot slot(const Entry& e) const { return e; }
  void add(Slot& s, uint64_t sum, const weight_units& u) const { s.sum = u.sum(s.sum, sum); }
};
struct Packed {
  using Slot = uint64_t;
  int bits;
  uint64_t mask;
  static bool empty(Slot s) { return s == 0; }
  uint64_t key(Slot s) const { return (s >> bits) + 1; }
  Entry entry(Slot s) const { return {key(s), s & mask}; }
  Slot slot(const Entry& e) const { return (e.key - 1) << bits | e.sum; }
  void add(Slot& s, uint64_t sum, const weight_units& u) const { s = (s & ~mask) | u.sum(s & mask, sum); }
};

Packed packed_for(int k) {
  const int bits = 64 - 2 * k;
  return {bits, (1ULL << bits) - 1};
}

inline uint64_t hash_of(uint64_t key, int shift) { return (key * 0x9E3779B97F4A7C15ULL) >> shift; }

// Zeroed memory; large tables on huge pages, which spare most probes a TLB
// miss. The pages are made at once (where the kernel can), not one fault at
// a time, since the faults of many workers contend for the page tables.
void* map_zeroed(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  if (bytes >= (size_t(2) << 20)) madvise(p, bytes, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
  madvise(p, bytes, MADV_POPULATE_WRITE);
#endif
  return p;
}

}  // namespace

// Table memory for the whole run: one mapping, cut into blocks of 2^i
// bytes that merge with their free buddies again. A table that doubles
// reuses the pages that smaller tables gave back, instead of asking the
// kernel for fresh zeroed pages and unmapping old ones each time: with many
// workers, those calls serialise on the process's page tables and stop
// every core for the TLB flush of each unmap.
//
// A block given back while the count goes on keeps its pages (they stay
// "resident", and the tables charge them to the budget as cached bytes):
// the next table of a spill or a growth clears them with a memset, which
// costs a fraction of the first touch of fresh pages (on a virtual machine
// a fresh page can cost its host's fault too, some 20 times a memset).
// Cached pages are given back to the kernel when the budget needs them.
class Tables::Arena {
 public:
  explicit Arena(uint64_t budget) {
    // The power of two at or above the budget, by its order, so that no
    // doubling can wrap; beyond max_order there is no arena.
    int order = min_order;
    while (order < max_order && (size_t(1) << order) < budget) ++order;
    order += 2;  // room for what buddies waste and for the transient old table of each growth
    if (order > max_order) return;  // every table is then mapped on its own
    const size_t size = size_t(1) << order;
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return;  // every table is then mapped on its own
    madvise(p, size, MADV_HUGEPAGE);
    base_ = static_cast<char*>(p);
    size_ = size;
    top_ = 63 - __builtin_clzll(size);
    free_.resize(top_ + 1);
    free_[top_].insert(0);
  }
  ~Arena() {
    if (base_) munmap(base_, size_);
  }
  // A block of at least bytes, null when none is free; *zero tells whether
  // it lies beyond all the arena has handed out before, and so holds zeros,
  // and *cached how many of its bytes were cached pages. (A block whose
  // pages were given back reads as zeros too, but is cleared all the same:
  // its faults then come in one sweep, not from the probes of all workers.)
  char* take(size_t bytes, bool* zero, uint64_t* cached) {
    const int order = order_of(bytes);
    std::lock_guard<std::mutex> g(m_);
    int o = order;
    while (o <= top_ && free_[o].empty()) ++o;
    if (!base_ || o > top_) return nullptr;
    // Of the free blocks of the size, the one with the most cached pages
    // (the least cleared by the kernel again).
    auto pick = free_[o].begin();
    if (o == order && free_[o].size() > 1) {
      const size_t pages = (size_t(1) << order) >> min_order;
      size_t best = 0, looked = 0;
      for (auto it = free_[o].begin(); it != free_[o].end() && looked < 64; ++it, ++looked) {
        const size_t first = *it >> min_order;
        const size_t end = std::min(resident_.size(), first + pages);
        size_t n = 0;
        for (size_t i = first; i < end; ++i) n += resident_[i];
        if (n > best) {
          best = n;
          pick = it;
        }
        if (n == pages) break;
      }
    }
    size_t off = *pick;
    free_[o].erase(pick);
    while (o > order) {  // split, keeping the lower half
      --o;
      free_[o].insert(off + (size_t(1) << o));
    }
    *zero = off >= used_;
    used_ = std::max(used_, off + (size_t(1) << order));
    // Pages are tracked up to the most handed out (a byte a page, a 4096th
    // of the tables), not over the whole mapping, which is four times the
    // budget.
    if (resident_.size() < (used_ >> min_order)) resident_.resize(std::max(used_ >> min_order, 2 * resident_.size()));
    // Its pages are taken as resident from now on: the table touches them.
    uint64_t kept = 0;
    for (size_t i = off >> min_order, e = (off + (size_t(1) << order)) >> min_order; i < e; ++i) {
      kept += resident_[i];
      resident_[i] = 1;
    }
    kept <<= min_order;
    cached_ -= kept;
    *cached = kept;
    return base_ + off;
  }
  // Gives back a block that take() made, with drop its pages back to the
  // kernel too, so that the process holds only the pages of live tables;
  // else its pages stay as cached bytes, *kept of them. False when it is
  // not the arena's.
  bool give(void* p, size_t bytes, bool drop, uint64_t* kept) {
    char* c = static_cast<char*>(p);
    *kept = 0;
    if (!base_ || c < base_ || c >= base_ + size_) return false;
    size_t off = static_cast<size_t>(c - base_);
    int o = order_of(bytes);
    if (drop) madvise(p, size_t(1) << o, MADV_DONTNEED);  // before another worker can take it
    std::lock_guard<std::mutex> g(m_);
    for (size_t i = off >> min_order, e = (off + (size_t(1) << o)) >> min_order; i < e; ++i) {
      if (drop)
        resident_[i] = 0;
      else
        *kept += resident_[i];
    }
    *kept <<= min_order;
    cached_ += *kept;
    for (; o < top_; ++o) {
      auto buddy = free_[o].find(off ^ (size_t(1) << o));
      if (buddy == free_[o].end()) break;
      free_[o].erase(buddy);
      off &= ~(size_t(1) << o);
    }
    free_[o].insert(off);
    return true;
  }
  // Gives the pages of free blocks back to the kernel, the smallest blocks
  // first (tables only grow while the count goes on, so a small free block
  // is the least likely to be taken again), until at least want bytes went
  // or none is cached; how many.
  uint64_t trim(uint64_t want) {
    std::lock_guard<std::mutex> g(m_);
    uint64_t dropped = 0;
    for (int o = min_order; o <= top_ && dropped < want && cached_ > 0; ++o)
      for (size_t off : free_[o]) {
        if (dropped >= want || cached_ == 0) break;
        // Nothing past the most handed out was touched.
        const size_t first = off >> min_order;
        const size_t end = std::min(resident_.size(), (off + (size_t(1) << o)) >> min_order);
        for (size_t i = first; i < end;) {
          if (!resident_[i]) {
            ++i;
            continue;
          }
          size_t j = i;
          while (j < end && resident_[j]) resident_[j++] = 0;
          madvise(base_ + (i << min_order), (j - i) << min_order, MADV_DONTNEED);
          dropped += (j - i) << min_order;
          i = j;
        }
      }
    cached_ -= dropped;
    return dropped;
  }
  uint64_t cached() {
    std::lock_guard<std::mutex> g(m_);
    return cached_;
  }

 private:
  static constexpr int min_order = 12;
  static constexpr int max_order = 48;  // 256 TiB, more than any address space in use
  static int order_of(size_t bytes) {
    int o = min_order;
    while (o < 63 && (size_t(1) << o) < bytes) ++o;
    return o;
  }
  std::mutex m_;
  char* base_ = nullptr;
  size_t size_ = 0, used_ = 0;
  int top_ = 0;
  std::vector<std::set<size_t>> free_;  // offsets of the free blocks of each order
  std::vector<uint8_t> resident_;       // per page of 2^min_order bytes up to used_: touched, not given back
  uint64_t cached_ = 0;                 // bytes of resident pages in free blocks
};

namespace {

template <class L>
void add_slots(typename L::Slot* s, uint64_t capacity, int shift, const L& l, const Entry* v, size_t n,
               const weight_units& u, uint64_t* fresh) {
  const uint64_t mask = capacity - 1;
  constexpr size_t ahead = 32;
  uint64_t at[Tables::Config::batch];
  for (size_t i = 0; i < n; ++i) {
    at[i] = hash_of(v[i].key, shift);
    if (i < ahead) __builtin_prefetch(s + at[i], 1);
  }
  for (size_t i = 0; i < n; ++i) {
    if (i + ahead < n) __builtin_prefetch(s + at[i + ahead], 1);
    for (uint64_t h = at[i];; h = (h + 1) & mask) {
      if (l.empty(s[h])) {
        s[h] = l.slot(v[i]);
        ++*fresh;
        break;
      }
      if (l.key(s[h]) == v[i].key) {
        l.add(s[h], v[i].sum, u);
        break;
      }
    }
  }
}

template <class L>
void rehash_slots(const typename L::Slot* from, uint64_t from_capacity, typename L::Slot* to, uint64_t capacity,
                  int shift, const L& l) {
  const uint64_t mask = capacity - 1;
  for (uint64_t i = 0; i < from_capacity; ++i) {
    if (l.empty(from[i])) continue;
    uint64_t h = hash_of(l.key(from[i]), shift);
    while (!l.empty(to[h])) h = (h + 1) & mask;
    to[h] = from[i];
  }
}

template <class L>
void flag_sort(typename L::Slot* s, uint64_t n, uint64_t lo, int bits, const L& l);

// A bucket small enough for the cache, sorted through a scratch copy: one
// counting pass and one scatter by the top digit of its span, with about
// as many buckets as slots, so that most buckets hold one slot or none;
// then a pass of insertion that finds nearly every slot in place. In the
// cache the swaps of the flag sort and its insertion sorts of a few slots
// mispredict a branch nearly every step; these passes hardly do.
constexpr size_t scratch_slots = 4096;
thread_local Entry sort_scratch[scratch_slots];  // room for as many packed slots too

template <class L>
void scatter_sort(typename L::Slot* s, uint64_t n, uint64_t lo, int bits, const L& l) {
  using Slot = typename L::Slot;
  static_assert(sizeof(Slot) <= sizeof(Entry), "a slot fits the scratch");
  const int digit = std::min(bits, std::min(12, 64 - __builtin_clzll(n)));
  const int shift = bits - digit;
  const size_t nb = size_t(1) << digit;
  uint32_t at[scratch_slots + 1];
  std::fill(at, at + nb + 1, 0);
  for (uint64_t i = 0; i < n; ++i) ++at[((l.key(s[i]) - lo) >> shift) + 1];
  for (size_t b = 1; b <= nb; ++b) at[b] += at[b - 1];
  Slot* t = reinterpret_cast<Slot*>(sort_scratch);
  for (uint64_t i = 0; i < n; ++i) t[at[(l.key(s[i]) - lo) >> shift]++] = s[i];
  std::copy(t, t + n, s);
  // at[b] is now where bucket b ends. Large buckets (keys that crowd) are
  // sorted on their own; the insertion pass then moves slots only within
  // the small ones.
  uint32_t begin = 0;
  for (size_t b = 0; b < nb; ++b) {
    const uint32_t e = at[b];
    if (e - begin > 24) flag_sort(s + begin, e - begin, lo + (uint64_t(b) << shift), shift, l);
    begin = e;
  }
  for (uint64_t i = 1; i < n; ++i) {
    const uint64_t key = l.key(s[i]);
    if (l.key(s[i - 1]) <= key) continue;
    const Slot v = s[i];
    uint64_t j = i;
    for (; j > 0 && l.key(s[j - 1]) > key; --j) s[j] = s[j - 1];
    s[j] = v;
  }
}

// Sorts s[0, n) by key in place, every key - lo below 2^bits: American flag
// sort, a pass that swaps each slot straight into its bucket by the top
// digit of the span (buckets of about 8), then each bucket the same way,
// those that fit the scratch by scatter_sort, down to a few slots sorted
// by insertion.
template <class L>
void flag_sort(typename L::Slot* s, uint64_t n, uint64_t lo, int bits, const L& l) {
  using Slot = typename L::Slot;
  if (n > 24 && n <= scratch_slots && bits > 12) return scatter_sort(s, n, lo, bits, l);
  if (n <= 24 || bits == 0) {
    for (uint64_t i = 1; i < n; ++i) {
      const Slot v = s[i];
      const uint64_t key = l.key(v);
      uint64_t j = i;
      for (; j > 0 && l.key(s[j - 1]) > key; --j) s[j] = s[j - 1];
      s[j] = v;
    }
    return;
  }
  const int digit = std::min(bits, std::min(11, std::max(1, 60 - __builtin_clzll(n))));
  const int shift = bits - digit;
  auto bucket = [&](const Slot& e) { return static_cast<size_t>((l.key(e) - lo) >> shift); };
  const size_t nb = size_t(1) << digit;
  uint64_t end[2048 + 1], next[2048];
  std::fill(end, end + nb + 1, 0);
  for (uint64_t i = 0; i < n; ++i) ++end[bucket(s[i]) + 1];
  for (size_t b = 1; b <= nb; ++b) end[b] += end[b - 1];
  for (size_t b = 0; b < nb; ++b) next[b] = end[b];
  // Each swap waits for the slot it takes, at the head of one of nb
  // buckets: on a table larger than the cache those are misses one after
  // the other. The line two ahead of the head is fetched as the head moves,
  // so that the swaps find their slots in the cache.
  constexpr uint64_t ahead = 128 / sizeof(Slot);
  const bool fetch = n * sizeof(Slot) > (size_t(1) << 20);
  for (size_t b = 0; b < nb; ++b) {
    while (next[b] < end[b + 1]) {
      Slot v = s[next[b]];
      for (size_t d = bucket(v); d != b; d = bucket(v)) {
        if (fetch && next[d] + ahead < n) __builtin_prefetch(s + next[d] + ahead, 1);
        std::swap(v, s[next[d]++]);
      }
      s[next[b]++] = v;
    }
  }
  for (size_t b = 0; b < nb; ++b)
    if (end[b + 1] - end[b] > 1) flag_sort(s + end[b], end[b + 1] - end[b], lo + (uint64_t(b) << shift), shift, l);
}

// Moves the filled slots to the front, sorted by code, in place, and
// returns how many there are: no copy of the table is made, so that a
// table sorted for a spill or for the end takes no memory beside its own.
template <class L>
uint64_t sort_in_place(typename L::Slot* s, uint64_t capacity, const L& l) {
  using Slot = typename L::Slot;
  uint64_t n = 0, lo = ~0ULL, hi = 0;
  for (uint64_t i = 0; i < capacity; ++i) {
    const Slot e = s[i];
    if (l.empty(e)) continue;
    s[n++] = e;
    lo = std::min(lo, l.key(e));
    hi = std::max(hi, l.key(e));
  }
  if (n > 1) flag_sort(s, n, lo, 64 - __builtin_clzll((hi - lo) | 1), l);
  return n;
}

}  // namespace

Tables::Tables(const Config& c)
    : cfg_(c), packed_(c.k <= 26), slot_bytes_(c.k <= 26 ? 8 : 16), shards_(c.ranges),
      avail_(static_cast<int64_t>(std::min<uint64_t>(c.budget, INT64_MAX))), arena_(new Arena(c.budget)) {
  first_capacity_ = min_capacity;
  while (first_capacity_ > least_capacity && first_capacity_ * slot_bytes_ * c.ranges > c.budget) first_capacity_ /= 2;
  // Tables made near the size the input will give them skip the doublings
  // on the way (each a rehash, and the fresh pages of a table that lives a
  // moment): up to the expected k-mers at a load of 3/4, below the slots
  // they would fill, and so that all can still double once in 3/8 of the
  // budget.
  const uint64_t want = c.expect / c.ranges / 3 * 4;
  while (first_capacity_ * 2 <= want && first_capacity_ * 2 * slot_bytes_ * c.ranges <= c.budget / 8 * 3)
    first_capacity_ *= 2;
  // Staging blocks, where a 32nd of the budget holds them: a block of each
  // range, given back as the range is drained, and for the workers that add
  // (a 16th of the ranges or fewer) the block in hand and its ordered copy,
  // given back at the end.
  for (size_t stage = max_stage; stage >= least_stage; stage /= 2)
    if (staging_bytes(c.ranges, stage) <= c.budget / 32) {
      stage_ = stage;
      avail_.fetch_sub(static_cast<int64_t>(staging_bytes(c.ranges, stage)));
      break;
    }
}

uint64_t Tables::entries() const {
  uint64_t n = spilled_.load();
  for (const Shard& p : shards_) n += p.used + p.stage.size();
  return n;
}

uint64_t Tables::out_bytes(uint32_t range, bool binary) const {
  const Shard& p = shards_[range];
  uint64_t n = p.used + p.stage.size();
  for (const Run& r : p.runs) n += r.entries;
  // A line is the k-mer, a tab, at most 16 letters of weight and a newline;
  // a binary k-mer two numbers of at most 10 bytes. Spilled entries are
  // counted once per run, so the bound holds however many repeat.
  return n * (binary ? 20 : uint64_t(cfg_.k) + 18) + 80;
}

uint64_t Tables::least_bytes(int k, uint32_t ranges) {
  return uint64_t(ranges) * least_capacity * (k <= 26 ? 8 : 16);
}

Tables::~Tables() {
  for (auto& p : shards_) {
    free_slots(p.slots, p.capacity, false);
    if (p.spill_fd >= 0) close(p.spill_fd);
  }
}

// Zeroed slots from the arena, else from the kernel.
void* Tables::new_slots(uint64_t capacity) {
  const size_t bytes = capacity * slot_bytes_;
  bool zero = false;
  uint64_t cached = 0;
  if (char* p = arena_->take(bytes, &zero, &cached)) {
    release(cached);  // charged as cache, now as the table the caller charged for
    if (!zero) memset(p, 0, bytes);
    return p;
  }
  return map_zeroed(bytes);
}

void Tables::free_slots(void* slots, uint64_t capacity, bool drop) {
  if (!slots) return;
  const size_t bytes = capacity * slot_bytes_;
  uint64_t kept = 0;
  if (!arena_->give(slots, bytes, drop, &kept)) munmap(slots, bytes);
  avail_.fetch_sub(static_cast<int64_t>(kept));  // the caller releases the table's bytes
}

bool Tables::uncache(int64_t need) {
  if (need <= 0) return false;
  const uint64_t dropped = arena_->trim(static_cast<uint64_t>(need));
  release(dropped);
  return dropped > 0;
}

void Tables::settle() {
  std::call_once(settled_, [this] { release(arena_->trim(~uint64_t(0))); });
}

uint64_t Tables::room() const {
  return static_cast<uint64_t>(std::max<int64_t>(0, avail_.load() + static_cast<int64_t>(arena_->cached())));
}

bool Tables::charge(uint64_t bytes, uint64_t credit, bool margin) {
  // Tables grow only while an eighth of the budget is left: the room the
  // finish takes for sorting and text, when tables have filled the rest.
  // Cached pages are given back to the kernel first.
  const int64_t cost = static_cast<int64_t>(bytes) - static_cast<int64_t>(credit);
  const int64_t need = cost + static_cast<int64_t>(margin ? cfg_.budget / 8 : 0);
  for (bool again = true;; again = false) {
    int64_t have = avail_.load(std::memory_order_relaxed);
    while (have >= need)
      if (avail_.compare_exchange_weak(have, have - cost)) return true;
    if (!again || !uncache(need - have)) return false;
  }
}

// The block is taken before the budget is charged, so that the pages it
// keeps from an old table count for it: charged first, the budget would
// give back cached pages to make room, often those of this very block, and
// the kernel would clear them again at their first touch (in a 10-part
// run at -l 8, 8.7 GB of 9 GB given back that way).
bool Tables::claim(uint64_t capacity, bool margin, bool force, Claim* c) {
  const uint64_t bytes = capacity * slot_bytes_;
  *c = Claim();
  // Not even with every cached page given back: nothing is taken.
  const bool hopeless = static_cast<int64_t>(bytes + (margin ? cfg_.budget / 8 : 0)) >
                        avail_.load(std::memory_order_relaxed) + static_cast<int64_t>(arena_->cached());
  if (hopeless && !force) return false;
  bool zero = false;
  uint64_t cached = 0;
  c->block = arena_->take(bytes, &zero, &cached);
  c->clear = c->block && !zero;
  if (charge(bytes, cached, margin)) return true;
  if (force) {
    avail_.fetch_sub(static_cast<int64_t>(bytes - cached));
    return true;
  }
  if (c->block) {
    // Back to the free blocks with its cached pages, still charged; the
    // pages take() marked as touched are charged as cached too, which
    // gives them back to the kernel first when room is needed.
    uint64_t kept = 0;
    arena_->give(c->block, bytes, false, &kept);
    avail_.fetch_sub(static_cast<int64_t>(kept - cached));
  }
  *c = Claim();
  return false;
}

void* Tables::ready(const Claim& c, uint64_t capacity) {
  const size_t bytes = capacity * slot_bytes_;
  if (!c.block) return map_zeroed(bytes);
  if (c.clear) {
    memset(c.block, 0, bytes);
    return c.block;
  }
  // Pages never touched, made at once for writing: the rehash and the
  // adds read a slot before they write it, and a page first read maps the
  // shared zero page, whose write fault then flushes the TLB of every core
  // the process runs on.
#ifdef MADV_POPULATE_WRITE
  madvise(c.block, bytes, MADV_POPULATE_WRITE);
#endif
  return c.block;
}

void Tables::release(uint64_t bytes) { avail_.fetch_add(static_cast<int64_t>(bytes)); }

bool Tables::no_memory(uint64_t capacity, std::string* err) {
  *err = "cannot allocate a table of " + std::to_string(capacity * slot_bytes_) +
         " bytes; -l sets a lower memory limit";
  return false;
}

void* Tables::install(Shard& p, void* fresh, uint64_t capacity) {
  const int shift = 64 - __builtin_ctzll(capacity);
  void* old = p.slots;
  if (old) {
    if (packed_)
      rehash_slots(static_cast<uint64_t*>(old), p.capacity, static_cast<uint64_t*>(fresh), capacity, shift,
                   packed_for(cfg_.k));
    else
      rehash_slots(static_cast<Entry*>(old), p.capacity, static_cast<Entry*>(fresh), capacity, shift, Wide{});
  }
  set_slots(p, fresh, capacity, shift);
  return old;
}

void Tables::set_slots(Shard& p, void* slots, uint64_t capacity, int shift) {
  p.slots = slots;
  p.capacity = capacity;
  p.shift = shift;
  p.big.store(capacity * slot_bytes_ >= staged_table_bytes, std::memory_order_relaxed);
}

uint64_t Tables::sort_slots(void* slots, uint64_t capacity) {
  if (!slots) return 0;
  if (packed_) return sort_in_place(static_cast<uint64_t*>(slots), capacity, packed_for(cfg_.k));
  return sort_in_place(static_cast<Entry*>(slots), capacity, Wide{});
}

bool Tables::open_spill(Shard& p, std::string* err) {
  if (p.spill_fd >= 0) return true;
  p.spill_fd = common::unlinked_file(cfg_.tmp, "count-kmers-run");  // gone with the process, however it ends
  if (p.spill_fd < 0) {
    *err = "cannot make a file in the temporary folder " + cfg_.tmp + " (see -T): " + strerror(errno);
    return false;
  }
  return true;
}

namespace {

bool write_at(int fd, const char* data, size_t bytes, uint64_t at, const std::string& tmp, std::string* err) {
  for (size_t done = 0; done < bytes;) {
    ssize_t w = pwrite(fd, data + done, bytes - done, static_cast<off_t>(at + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      *err = "cannot write to the temporary folder " + tmp + " (see -T): " + strerror(w < 0 ? errno : ENOSPC);
      return false;
    }
    done += static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

namespace {

// A run on disk: its entries in increasing key order, each as two LEB128
// numbers, the gap to the key before it (the first: the key itself) and
// the sum, which at k = 31 take some 9 bytes of the 16 of an Entry.
inline unsigned number_bytes(uint64_t v) { return (64 - __builtin_clzll(v | 1) + 6) / 7; }

template <class L>
uint64_t coded_bytes(const typename L::Slot* s, uint64_t n, const L& l) {
  uint64_t bytes = 0, last = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const Entry e = l.entry(s[i]);
    bytes += number_bytes(e.key - last) + number_bytes(e.sum);
    last = e.key;
  }
  return bytes;
}

template <class L>
bool write_coded(const typename L::Slot* s, uint64_t n, const L& l, int fd, uint64_t at, const std::string& tmp,
                 std::string* err) {
  constexpr size_t most = 20;  // two numbers take at most 20 bytes
  // A block of up to 256 KB, no larger than the run needs and not cleared:
  // under a small -l the runs are many and small.
  const size_t block = static_cast<size_t>(std::min<uint64_t>(uint64_t(1) << 18, (n + 1) * most));
  std::unique_ptr<char[]> buf(new char[block]);
  char* o = buf.get();
  uint64_t last = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const Entry e = l.entry(s[i]);
    o = countfile::put_number(o, e.key - last);
    o = countfile::put_number(o, e.sum);
    last = e.key;
    if (o > buf.get() + block - most || i + 1 == n) {
      const size_t bytes = static_cast<size_t>(o - buf.get());
      if (!write_at(fd, buf.get(), bytes, at, tmp, err)) return false;
      at += bytes;
      o = buf.get();
    }
  }
  return true;
}

}  // namespace

uint64_t Tables::run_bytes(const void* slots, uint64_t n) const {
  if (packed_) return coded_bytes(static_cast<const uint64_t*>(slots), n, packed_for(cfg_.k));
  return coded_bytes(static_cast<const Entry*>(slots), n, Wide{});
}

bool Tables::write_run(const void* slots, uint64_t n, int fd, uint64_t at, std::string* err) {
  if (packed_) return write_coded(static_cast<const uint64_t*>(slots), n, packed_for(cfg_.k), fd, at, cfg_.tmp, err);
  return write_coded(static_cast<const Entry*>(slots), n, Wide{}, fd, at, cfg_.tmp, err);
}

bool Tables::spill_here(Shard& p, std::string* err) {
  if (!open_spill(p, err)) return false;
  const uint64_t n = sort_slots(p.slots, p.capacity);
  const uint64_t bytes = run_bytes(p.slots, n);
  if (!write_run(p.slots, n, p.spill_fd, p.spill_end, err)) return false;
  p.runs.push_back({p.spill_end, n, bytes});
  p.spill_end += bytes;
  spilled_.fetch_add(n, std::memory_order_relaxed);
  spilled_bytes_.fetch_add(bytes, std::memory_order_relaxed);
  return true;
}

// Empties a full table into a run. Where the room kept for the end can
// lend a fresh table of the same size, the workers go on adding to that
// one while the full table is sorted and written outside the lock (a
// spill holds a range for as long as a sort takes, and every other worker
// would soon wait on it); else the table is spilled under the lock.
bool Tables::spill(Shard& p, std::unique_lock<std::mutex>& lock, std::string* err) {
  if (!open_spill(p, err)) return false;
  const uint64_t bytes = p.capacity * slot_bytes_;
  const uint64_t capacity = p.capacity;
  Claim c;
  if (claim(capacity, false, false, &c)) {
    p.growing = true;
    lock.unlock();
    void* fresh = ready(c, capacity);
    lock.lock();
    p.growing = false;
    p.grown.notify_all();
    if (!fresh) {
      release(bytes);
      return no_memory(capacity, err);
    }
    void* full = p.slots;
    const size_t run = p.runs.size();
    p.runs.push_back({0, 0, 0});
    p.slots = fresh;
    p.used = 0;
    lock.unlock();
    // Its place in the file once its size is known, under the lock again
    // for a moment.
    const uint64_t n = sort_slots(full, capacity);
    const uint64_t coded = run_bytes(full, n);
    lock.lock();
    const uint64_t at = p.spill_end;
    p.spill_end += coded;
    lock.unlock();
    const bool ok = write_run(full, n, p.spill_fd, at, err);
    free_slots(full, capacity, false);  // its pages kept for the next spill's fresh table
    release(bytes);
    lock.lock();
    if (!ok) return false;
    p.runs[run] = {at, n, coded};
    spilled_.fetch_add(n, std::memory_order_relaxed);
    spilled_bytes_.fetch_add(coded, std::memory_order_relaxed);
    return true;
  }
  if (!spill_here(p, err)) return false;
  memset(p.slots, 0, bytes);
  p.used = 0;
  return true;
}

// Room for n more codes. Past a load of 3/4 a table doubles when the budget
// allows, else it is spilled. The doubled table is taken and zeroed outside
// the lock while other workers go on adding to the old one up to a load of
// 7/8; only the rehash holds them up. The budget is charged for the old
// and the new table together until the old one is given back.
bool Tables::make_room(Shard& p, std::unique_lock<std::mutex>& lock, uint64_t n, std::string* err) {
  if (!p.slots) {
    uint64_t cap = first_capacity_;
    while (max_used(cap) < n) cap *= 2;
    avail_.fetch_sub(static_cast<int64_t>(cap * slot_bytes_));  // every range gets its first table, budget or not
    void* fresh = new_slots(cap);
    if (!fresh) return no_memory(cap, err);
    install(p, fresh, cap);
    return true;
  }
  while (p.used + n > max_used(p.capacity)) {
    if (p.rehashing) return true;  // add() puts the entries aside
    if (p.growing) {
      if (p.used + n <= p.capacity / 8 * 7) return true;
      p.grown.wait(lock);
      continue;
    }
    const uint64_t bytes = 2 * p.capacity * slot_bytes_;  // the doubled table, while the old one lives
    const uint64_t capacity = p.capacity * 2;
    // Empty and still too small for n (its first add was smaller), a table
    // grows past the budget, as every range's first table may.
    Claim c;
    if (!claim(capacity, true, p.used == 0, &c)) {
      if (!spill(p, lock, err)) return false;
      continue;
    }
    p.growing = true;
    lock.unlock();
    void* fresh = ready(c, capacity);
    lock.lock();
    if (!fresh) {
      p.growing = false;
      p.grown.notify_all();
      return no_memory(capacity, err);
    }
    // The old table is rehashed outside the lock; what comes meanwhile
    // waits in the range's side list, up to an eighth of the old table's
    // bytes, and is added to the new table after it.
    void* old = p.slots;
    const uint64_t old_capacity = p.capacity, old_used = p.used;
    p.side_room = old_capacity * slot_bytes_ / 8 / sizeof(Entry);
    p.side.reserve(p.side_room);
    p.rehashing = true;
    lock.unlock();
    const int shift = 64 - __builtin_ctzll(capacity);
    if (packed_)
      rehash_slots(static_cast<uint64_t*>(old), old_capacity, static_cast<uint64_t*>(fresh), capacity, shift,
                   packed_for(cfg_.k));
    else
      rehash_slots(static_cast<Entry*>(old), old_capacity, static_cast<Entry*>(fresh), capacity, shift, Wide{});
    lock.lock();
    set_slots(p, fresh, capacity, shift);
    p.used = old_used;
    p.rehashing = false;
    for (size_t i = 0; i < p.side.size(); i += Config::batch)
      put_batch(p, p.side.data() + i, std::min(Config::batch, p.side.size() - i));
    std::vector<Entry>().swap(p.side);
    p.growing = false;
    p.grown.notify_all();
    lock.unlock();
    free_slots(old, old_capacity, false);
    release(bytes / 2);
    lock.lock();
  }
  return true;
}

void Tables::put_batch(Shard& p, const Entry* v, size_t n) {
  uint64_t fresh = 0;
  if (packed_)
    add_slots(static_cast<uint64_t*>(p.slots), p.capacity, p.shift, packed_for(cfg_.k), v, n, cfg_.units, &fresh);
  else
    add_slots(static_cast<Entry*>(p.slots), p.capacity, p.shift, Wide{}, v, n, cfg_.units, &fresh);
  p.used += fresh;
}

bool Tables::free_room(uint64_t bytes, uint32_t from, std::string* err) {
  settle();
  for (uint32_t r = cfg_.ranges; r-- > from && room() < bytes;) {
    Shard& p = shards_[r];
    if (!drain(r, err)) return false;
    if (!p.slots) continue;
    if (p.used && !spill_here(p, err)) return false;
    free_slots(p.slots, p.capacity, true);
    p.slots = nullptr;
    release(p.capacity * slot_bytes_);
    p.capacity = 0;
    p.used = 0;
  }
  return true;
}

bool Tables::Block::reserve(size_t n) {
  if (room_ >= n) return true;
  void* p = mmap(nullptr, n * sizeof(Entry), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  if (n_) memcpy(p, e_, n_ * sizeof(Entry));
  if (e_) munmap(e_, room_ * sizeof(Entry));
  e_ = static_cast<Entry*>(p);
  room_ = n;
  return true;
}

void Tables::Block::drop() {
  if (e_) munmap(e_, room_ * sizeof(Entry));
  e_ = nullptr;
  n_ = room_ = 0;
}

thread_local Tables::Block Tables::taken_, Tables::ordered_;

bool Tables::add(uint32_t range, const Entry* v, size_t n, std::string* err) {
  Shard& p = shards_[range];
  if (stage_ == 0 || !p.big.load(std::memory_order_relaxed)) {
    std::unique_lock<std::mutex> lock(p.lock);
    return add_locked(p, lock, v, n, err);
  }
  {
    std::lock_guard<std::mutex> g(p.stage_lock);
    if (p.stage.reserve(stage_)) {
      memcpy(p.stage.data() + p.stage.size(), v, n * sizeof(Entry));
      p.stage.resize(p.stage.size() + n);
      if (p.stage.size() + Config::batch <= stage_) return true;
      // Full: the worker takes it, leaving its own empty block in its
      // place, so that the others go on staging while it adds.
      taken_.resize(0);
      taken_.swap(p.stage);
    }
  }
  if (taken_.empty()) {  // no block could be mapped: straight to the table
    std::unique_lock<std::mutex> lock(p.lock);
    return add_locked(p, lock, v, n, err);
  }
  return add_staged(p, taken_, err);
}

bool Tables::drain(uint32_t range, std::string* err) {
  Shard& p = shards_[range];
  Block block;
  bool last = false;
  {
    std::lock_guard<std::mutex> g(p.stage_lock);
    block.swap(p.stage);
    last = stage_ && !p.drained;
    p.drained = true;
  }
  const bool ok = block.empty() || add_staged(p, block, err);
  block.drop();
  if (last) {
    release(stage_ * sizeof(Entry));  // the block's share, once it is gone
    // With the last range the workers' share: no add comes any more.
    if (++drained_ == cfg_.ranges)
      release(staging_bytes(cfg_.ranges, stage_) - uint64_t(cfg_.ranges) * stage_ * sizeof(Entry));
  }
  return ok;
}

// The block ordered by the top bits of its entries' hash (one counting
// pass), which are the top bits of their slots in a table of any size, and
// added in that order, a batch at a time.
bool Tables::add_staged(Shard& p, Block& block, std::string* err) {
  const size_t n = block.size();
  const Entry* v = block.data();
  if (ordered_.reserve(n)) {
    constexpr size_t buckets = size_t(1) << stage_digit;
    uint32_t start[buckets] = {};
    for (size_t i = 0; i < n; ++i) ++start[hash_of(v[i].key, 64 - stage_digit)];
    uint32_t at = 0;
    for (size_t b = 0; b < buckets; ++b) {
      const uint32_t c = start[b];
      start[b] = at;
      at += c;
    }
    Entry* o = ordered_.data();
    for (size_t i = 0; i < n; ++i) o[start[hash_of(v[i].key, 64 - stage_digit)]++] = v[i];
    v = o;
  }  // else added as they came
  std::unique_lock<std::mutex> lock(p.lock);
  bool ok = true;
  for (size_t i = 0; ok && i < n; i += Config::batch)
    ok = add_locked(p, lock, v + i, std::min(Config::batch, n - i), err);
  block.resize(0);
  return ok;
}

bool Tables::add_locked(Shard& p, std::unique_lock<std::mutex>& lock, const Entry* v, size_t n, std::string* err) {
  for (;;) {
    if (p.rehashing) {
      if (p.side.size() + n <= p.side_room) {
        p.side.insert(p.side.end(), v, v + n);
        return true;
      }
      p.grown.wait(lock);
      continue;
    }
    if (p.used + n <= max_used(p.capacity)) break;
    if (!make_room(p, lock, n, err)) return false;
    // Its waits may have let a growth of another worker begin.
    if (!p.rehashing) break;
  }
  put_batch(p, v, n);
  return true;
}

namespace {

// One sorted source of a merge: a run read back and decoded in blocks, or
// the table's packed slots widened a block at a time.
struct Cursor {
  const Entry* at = nullptr;
  const Entry* end = nullptr;
  int fd = -1;
  off_t next = 0;  // file offset of the bytes after those read
  uint64_t left = 0;  // entries still to decode, or slots still to widen
  uint64_t left_bytes = 0;  // of the run, still in the file
  uint64_t last = 0;  // the key decoded last
  uint64_t block_entries = 1 << 14;
  std::vector<Entry> block;
  std::vector<char> raw;  // bytes read and not yet decoded: [raw_at, raw_end)
  size_t raw_at = 0, raw_end = 0;
  const uint64_t* packed = nullptr;  // the next slot to widen
  Packed form{};

  bool cut(std::string* err, int error) {
    *err = std::string("cannot read back a spilled run: ") + (error ? strerror(error) : "file cut short");
    return false;
  }
  // Tops raw up from the file; false with *err on a failed read.
  bool read_more(std::string* err) {
    memmove(raw.data(), raw.data() + raw_at, raw_end - raw_at);
    raw_end -= raw_at;
    raw_at = 0;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left_bytes, raw.size() - raw_end));
    for (size_t done = 0; done < want;) {
      const ssize_t r = pread(fd, raw.data() + raw_end, want - done, next);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return cut(err, r < 0 ? errno : 0);
      done += static_cast<size_t>(r);
      raw_end += static_cast<size_t>(r);
      next += r;
    }
    left_bytes -= want;
    return true;
  }
  // One LEB128 number of raw; false when the bytes end inside it.
  bool number(uint64_t* v) {
    uint64_t x = 0;
    for (unsigned shift = 0; raw_at < raw_end && shift < 64; shift += 7) {
      const unsigned char b = static_cast<unsigned char>(raw[raw_at++]);
      x |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) {
        *v = x;
        return true;
      }
    }
    return false;
  }

  bool refill(std::string* err) {
    if (left == 0) return false;
    const uint64_t n = std::min<uint64_t>(left, block_entries);
    block.resize(n);
    if (packed) {
      for (uint64_t i = 0; i < n; ++i) block[i] = form.entry(packed[i]);
      packed += n;
    } else {
      // A quarter of the decoded block's bytes: runs take some 9 bytes an
      // entry, so a read lasts about two blocks.
      if (raw.empty()) raw.resize(std::max<size_t>(256, block_entries * sizeof(Entry) / 4));
      for (uint64_t i = 0; i < n; ++i) {
        // Two numbers take at most 20 bytes: read on before fewer are held.
        if (raw_end - raw_at < 20 && left_bytes && !read_more(err)) return false;
        uint64_t gap = 0, sum = 0;
        if (!number(&gap) || !number(&sum)) return cut(err, 0);
        last += gap;
        block[i] = {last, sum};
      }
    }
    left -= n;
    at = block.data();
    end = at + n;
    return true;
  }
};

}  // namespace

bool Tables::finish(uint32_t range, std::string& text, uint64_t* kmers, std::string* err) {
  RangeOut out;
  out.bytes = std::move(text);
  const bool ok = finish(range, out, err);
  text = std::move(out.bytes);
  *kmers = out.kmers;
  return ok;
}

namespace {

constexpr const common::Quads& quads = common::quad_letters;

}  // namespace

char* RangeOut::line_at(char* o, int k, const weight_units& u, uint64_t code, uint64_t sum) {
  // The last k mod 4 letters one at a time, the rest a 4-mer at a time,
  // from the end.
  int i = k;
  for (; i % 4; --i, code >>= 2) o[i - 1] = "ACGT"[code & 3];
  for (; i > 0; i -= 4, code >>= 8) memcpy(o + i - 4, quads.v[code & 255], 4);
  o += k;
  *o++ = '\t';
  o = countfile::weight_text(o, u, sum);
  *o++ = '\n';
  return o;
}

bool Tables::finish(uint32_t range, RangeOut& out, std::string* err) {
  settle();
  if (!drain(range, err)) return false;
  Shard& p = shards_[range];
  // Sorted in place: the lines are made from the table's own slots, which
  // are given back after.
  const uint64_t n = sort_slots(p.slots, p.capacity);
  const int k = cfg_.k;
  const weight_units u = cfg_.units;
  // Room for all of it at once: no copy as it grows, and the pages of the
  // bound that go unused are never touched.
  out.bytes.reserve(out.bytes.size() + out_bytes(range, out.binary));
  // Lines are made in a block in the cache and appended to the text a
  // block at a time, not grown into the text a line at a time.
  constexpr size_t stage_bytes = 1 << 15, line_room = 80;
  char stage[stage_bytes];
  char* o = stage;
  auto put = [&](uint64_t key, uint64_t sum) {
    o = out.put_at(o, k, u, key - 1, sum);
    if (o > stage + stage_bytes - line_room) {
      out.bytes.append(stage, static_cast<size_t>(o - stage));
      o = stage;
    }
  };
  if (p.runs.empty()) {
    if (packed_) {
      const Packed l = packed_for(k);
      const uint64_t* s = static_cast<const uint64_t*>(p.slots);
      for (uint64_t i = 0; i < n; ++i) put(l.key(s[i]), s[i] & l.mask);
    } else {
      const Entry* s = static_cast<const Entry*>(p.slots);
      for (uint64_t i = 0; i < n; ++i) put(s[i].key, s[i].sum);
    }
  } else {
    std::vector<Cursor> c(p.runs.size() + 1);
    // The blocks read back share merge_bytes, however many runs.
    const uint64_t block =
        std::max<uint64_t>(64, std::min<uint64_t>(1 << 14, cfg_.merge_bytes / sizeof(Entry) / c.size()));
    for (size_t r = 0; r < p.runs.size(); ++r) {
      c[r].fd = p.spill_fd;
      c[r].next = static_cast<off_t>(p.runs[r].at);
      c[r].left = p.runs[r].entries;
      c[r].left_bytes = p.runs[r].bytes;
      c[r].block_entries = block;
      if (!c[r].refill(err) && !err->empty()) return false;
    }
    if (packed_) {
      c.back().packed = static_cast<const uint64_t*>(p.slots);
      c.back().form = packed_for(k);
      c.back().left = n;
      c.back().block_entries = block;
      c.back().refill(err);
    } else if (n) {
      c.back().at = static_cast<const Entry*>(p.slots);
      c.back().end = c.back().at + n;
    }
    // A heap of the sources by their next key, the least on top: the top
    // source gives an entry and sinks to its place, one sift a step, and a
    // source that runs dry leaves it; the last one left is read straight.
    std::vector<size_t> heap;
    for (size_t r = 0; r < c.size(); ++r)
      if (c[r].at != c[r].end) heap.push_back(r);
    auto sink = [&](size_t i) {
      const size_t r = heap[i];
      const uint64_t key = c[r].at->key;
      for (size_t j; (j = 2 * i + 1) < heap.size(); i = j) {
        if (j + 1 < heap.size() && c[heap[j + 1]].at->key < c[heap[j]].at->key) ++j;
        if (c[heap[j]].at->key >= key) break;
        heap[i] = heap[j];
      }
      heap[i] = r;
    };
    for (size_t i = heap.size() / 2; i-- > 0;) sink(i);
    bool have = false;
    uint64_t code = 0, sum = 0;
    auto take = [&](const Entry& e) {
      if (have && e.key == code) {
        sum = u.sum(sum, e.sum);
      } else {
        if (have) put(code, sum);
        have = true;
        code = e.key;
        sum = e.sum;
      }
    };
    while (heap.size() > 1) {
      Cursor& top = c[heap[0]];
      take(*top.at++);
      if (top.at == top.end && !top.refill(err)) {
        if (!err->empty()) return false;
        heap[0] = heap.back();
        heap.pop_back();
      }
      sink(0);
    }
    if (!heap.empty()) {
      Cursor& last = c[heap[0]];
      do {
        for (; last.at != last.end; ++last.at) take(*last.at);
      } while (last.refill(err));
      if (!err->empty()) return false;
    }
    if (have) put(code, sum);
    close(p.spill_fd);
    p.spill_fd = -1;
  }
  out.bytes.append(stage, static_cast<size_t>(o - stage));
  free_slots(p.slots, p.capacity, true);
  p.slots = nullptr;
  release(p.capacity * slot_bytes_);
  p.capacity = 0;
  return true;
}

}  // namespace ck
