// count-kmers: the whole counting job in one process, FASTQ or FASTA in, one
// "KMER\tWEIGHT\n" line per canonical k-mer out, in byte order of the k-mers.
//
// Worker threads scan the reads with the counting core's window scan and
// send every counted window, as a fixed-point increment, to the table that
// owns its range of canonical codes; a table that may not grow within the
// memory limit is sorted and spilled as a binary run. At the end each table
// is sorted, merged with its runs and written, ranges in order. Sums are
// integers saturating at the cap, so the result depends on neither the
// number of workers nor the memory limit.
//
// Threads: a reader for every four workers (each input is read whole by one
// of them, which counts itself any record longer than a chunk, in slices
// through an unlinked file in the spill folder), the -j workers, which count and then finish the ranges, the main
// thread, which writes the ranges in order, and one that takes TERM, INT and
// HUP and ends the process at once with 128 + the signal.
//
// Ownership: the program owns every buffer, table and temporary file; spill
// files are unlinked as soon as they are made, and a temporary output is
// removed however the run fails or is stopped. The buffers beside the
// tables are cut to half the memory limit. Failures, running out of memory,
// threads or file size included, are one line on stderr and exit status 1;
// nothing is thrown to main.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "countfile.h"
#include "hist.h"
#include "weightmap.h"

namespace ck {

// The fixed-point weights: readtally's table units for k <= 26, those of
// k = 15 above, where the packed table has too few count bits; sums
// saturate at max_count exactly (readtally's slots a little above it).
// False when max_count leaves no unit per 1.0.
bool units_for(int k, uint64_t max_count, weight_units* u);

// The code space is cut into 4^min(k, 8) buckets by the leading bases. --part
// and table ranges are runs of buckets, placed so that each holds about the
// same share of canonical codes (whose density falls linearly over the code
// space); they depend only on k and the number of ranges.
uint32_t bucket_count(int k);
// First bucket of range i of n (0 <= i <= n); range i is [start(i), start(i + 1)).
uint32_t range_start(int k, uint64_t i, uint64_t n);

// A k-mer code and its sum in fixed-point units, as tables, runs and the
// workers' outboxes hold them.
struct Entry {
  uint64_t key;  // the code + 1, so that 0 is an empty wide slot
  uint64_t sum;
};

// A finished range's k-mers in the form they are written: count-kmers' text
// lines, or the body of a binary count file (countfile.h), whose first
// k-mer is kept apart since its gap depends on the range before it.
struct RangeOut {
  bool binary = false;
  uint64_t min_sum = 0;  // k-mers whose sum is below it are left out
  WeightBins* bins = nullptr;  // --hist: every k-mer counted, those left out too
  std::string bytes;     // the lines, or the k-mers after the first
  uint64_t kmers = 0;
  uint64_t first = 0, first_sum = 0, last = 0;  // codes and sum, binary only

  void put(int k, const weight_units& u, uint64_t code, uint64_t sum) {
    const size_t old = bytes.size();
    bytes.resize(old + 80);
    char* o = put_at(&bytes[old], k, u, code, sum);
    bytes.resize(static_cast<size_t>(o - bytes.data()));
  }
  // The same at o, which has room for 80 bytes; returns the end. For a
  // writer that stages many k-mers before it appends them to bytes.
  char* put_at(char* o, int k, const weight_units& u, uint64_t code, uint64_t sum) {
    if (bins) bins->add(sum);
    if (sum < min_sum) return o;
    if (!binary) {
      o = line_at(o, k, u, code, sum);
    } else if (kmers == 0) {
      first = code;
      first_sum = sum;
    } else {
      o = countfile::put_number(o, code - last);
      o = countfile::put_number(o, sum);
    }
    last = code;
    ++kmers;
    return o;
  }
  // countfile::line_of's bytes, the letters four at a time.
  static char* line_at(char* o, int k, const weight_units& u, uint64_t code, uint64_t sum);
};

// The tables of all ranges. add() may be called from any thread (one lock
// per range); finish() once per range after the last add. Failures come back
// as false with a sentence in *err.
class Tables {
 public:
  struct Config {
    static constexpr size_t batch = 256;  // most entries one add() takes
    int k;
    weight_units units;
    uint32_t ranges;
    uint64_t budget;  // bytes all tables may take together
    std::string tmp;  // folder for spilled runs
    uint64_t merge_bytes = 1 << 20;  // blocks of spilled runs one finish() reads back at once
    uint64_t expect = 0;  // distinct k-mers the input is likely to give, 0: unknown; sizes the first tables
  };
  // The bytes the tables take however small the budget: every range's first table.
  static uint64_t least_bytes(int k, uint32_t ranges);
  explicit Tables(const Config& c);
  ~Tables();
  Tables(const Tables&) = delete;
  Tables& operator=(const Tables&) = delete;

  // Sums n entries (n <= Config::batch) into the table of range. Where the
  // budget has room for it, they may wait in the range's staging block
  // first (see drain()).
  bool add(uint32_t range, const Entry* v, size_t n, std::string* err);
  // Adds what waits in range's staging block to its table; after the last
  // add to range (finish() and free_room() do it too, if not done before).
  bool drain(uint32_t range, std::string* err);
  // Appends the sorted lines of range to text, frees its table and sets
  // *kmers to the number of lines.
  bool finish(uint32_t range, std::string& text, uint64_t* kmers, std::string* err);
  // The same k-mers into out, in its form.
  bool finish(uint32_t range, RangeOut& out, std::string* err);
  uint64_t spilled() const { return spilled_.load(); }  // entries written to runs
  uint64_t spilled_bytes() const { return spilled_bytes_.load(); }  // the disk they took
  // The most bytes finish() can add to a RangeOut for range; after the
  // last add only.
  uint64_t out_bytes(uint32_t range, bool binary) const;
  // After the last add: spills the tables of ranges from `from` on, the
  // last first, until room() holds bytes (or no table is left there), so
  // that a range's text has room before the tables after it are finished.
  bool free_room(uint64_t bytes, uint32_t from, std::string* err);
  // Bytes of the budget no table holds (pages kept for reuse count as room:
  // the first finish() or free_room() gives them back).
  uint64_t room() const;
  // Entries in the tables and their runs; after the last add only.
  uint64_t entries() const;

 private:
  struct Run {
    uint64_t at, entries, bytes;  // in the range's spill file
  };
  // Entries staged for a table, in memory mapped for the block alone, so
  // that a block given back leaves the process at once and not in malloc's
  // heaps, where the budget could not count it.
  class Block {
   public:
    Block() = default;
    ~Block() { drop(); }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    void swap(Block& o) {
      std::swap(e_, o.e_);
      std::swap(n_, o.n_);
      std::swap(room_, o.room_);
    }
    bool reserve(size_t n);  // room for n entries; false when none can be mapped
    void drop();             // empty, its memory given back
    Entry* data() { return e_; }
    size_t size() const { return n_; }
    size_t room() const { return room_; }
    bool empty() const { return n_ == 0; }
    void resize(size_t n) { n_ = n; }  // within room()

   private:
    Entry* e_ = nullptr;
    size_t n_ = 0, room_ = 0;
  };
  struct Shard {  // one range's table and runs
    std::mutex lock;
    std::condition_variable grown;
    bool growing = false;  // a doubled or fresh table is being made outside the lock
    bool rehashing = false;  // the old table is being copied into the doubled one
    std::vector<Entry> side;  // entries added during the copy
    size_t side_room = 0;
    void* slots = nullptr;  // open addressing, linear probes; a slot of 0 is empty
    uint64_t capacity = 0, used = 0;
    int shift = 64;
    int spill_fd = -1;  // unlinked file of this range's runs
    uint64_t spill_end = 0;
    std::vector<Run> runs;
    std::mutex stage_lock;
    Block stage;               // entries not yet in the table, up to stage_
    bool drained = false;      // its block's share of the budget given back
    std::atomic<bool> big{false};  // its table is large enough to stage for
  };
  // Charges bytes less credit (bytes already charged as cached pages that
  // the caller's table takes over); with margin, leaving the room kept for
  // the end. Cached pages elsewhere are given back first where needed.
  bool charge(uint64_t bytes, uint64_t credit, bool margin);
  void release(uint64_t bytes);
  // A new table's block, taken from the arena and charged under the
  // range's lock; made ready outside it.
  struct Claim {
    char* block = nullptr;  // null: mapped by ready()
    bool clear = false;     // its pages may hold an old table's slots
  };
  // False when the budget has no room for it (with force: charged all the
  // same, as for a range's first tables).
  bool claim(uint64_t capacity, bool margin, bool force, Claim* c);
  void* ready(const Claim& c, uint64_t capacity);  // zeroed slots, null when none could be mapped
  uint64_t sort_slots(void* slots, uint64_t capacity);
  bool open_spill(Shard& p, std::string* err);
  // The bytes sorted slots[0, n) take as a run, and the run written at byte
  // at of fd.
  uint64_t run_bytes(const void* slots, uint64_t n) const;
  bool write_run(const void* slots, uint64_t n, int fd, uint64_t at, std::string* err);
  bool spill_here(Shard& p, std::string* err);  // sorts and writes p's table as a run, in the caller's lock
  bool spill(Shard& p, std::unique_lock<std::mutex>& lock, std::string* err);
  void* install(Shard& p, void* fresh, uint64_t capacity);  // returns the old slots
  void set_slots(Shard& p, void* slots, uint64_t capacity, int shift);  // under the lock
  void put_batch(Shard& p, const Entry* v, size_t n);  // under the lock, with room for n
  bool add_locked(Shard& p, std::unique_lock<std::mutex>& lock, const Entry* v, size_t n, std::string* err);
  bool add_staged(Shard& p, Block& block, std::string* err);  // empties block
  static thread_local Block taken_, ordered_;  // a worker's block in hand and its copy in slot order
  bool make_room(Shard& p, std::unique_lock<std::mutex>& lock, uint64_t n, std::string* err);
  bool no_memory(uint64_t capacity, std::string* err);
  bool uncache(int64_t need);  // gives back cached pages for need bytes; false when none went
  void settle();               // after the last add: every cached page given back, once
  void* new_slots(uint64_t capacity);
  void free_slots(void* slots, uint64_t capacity, bool drop);

  Config cfg_;
  bool packed_;         // k <= 26: one word a slot, as readtally's table
  uint64_t slot_bytes_;
  uint64_t first_capacity_;  // slots of a range's first table
  size_t stage_ = 0;         // entries a range's staging block takes; 0: none
  std::vector<Shard> shards_;
  std::atomic<int64_t> avail_;
  std::atomic<uint64_t> spilled_{0}, spilled_bytes_{0};
  std::atomic<uint32_t> drained_{0};  // ranges drained
  std::once_flag settled_;
  class Arena;
  std::unique_ptr<Arena> arena_;
};

struct Settings {
  int k = 15;
  uint64_t max_count = 500;
  int offset = -1;            // quality offset; -1: guess per input
  uint64_t limit_bytes = 0;   // memory for tables and buffers; 0: default
  unsigned threads = 0;       // 0: one per core
  uint32_t part = 1, parts = 1;
  std::vector<std::string> inputs;  // "-" is standard input
  std::string out;                  // "" or "-": standard output
  std::string binary;               // a binary count file in place of the text (-b)
  double min_weight = 0;            // k-mers of a smaller weight are left out
  std::string hist;                 // --hist: the histogram of the weights to this file
  std::string tmp;                  // spill folder
  bool print_offset = false;
};

// The whole program; main() returns its result.
int count_kmers_main(int argc, char** argv);

}  // namespace ck
