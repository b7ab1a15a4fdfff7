#include "pipeline.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

// One slice of a read: its counted windows with their probes, and what the
// read's bookkeeping needs when the slice is added.
struct window_pipeline::slice {
  uint64_t code[slice_bases];
  float weight[slice_bases];
  weightmap::probe at[slice_bases];
  size_t n = 0;
  int64_t read_bases = 0;  // of the whole read, on its first slice
  bool first = true, last = true, short_quality = false;
};

namespace {

void prefetch_starts(const weightmap& table, const weightmap::probe* at, size_t from, size_t n) {
  for (size_t i = from; i < n; ++i) table.prefetch(at[i]);
}

}  // namespace

window_pipeline::window_pipeline(weightmap& table, const scan_settings& set, const quality_tables& tables,
                                 std::function<bool(weightmap&)> dump, std::function<void()> read_done)
    : table_(table), set_(set), tables_(&tables), lowest_(lowest_letter(tables.offset)),
      dump_(std::move(dump)), read_done_(std::move(read_done)), slices_(new slice[2]), next_(&slices_[0]) {
  if (table.mer_len != static_cast<uint32_t>(set.k)) {
    fprintf(stderr, "window_pipeline: a table for k = %u cannot take windows of k = %d\n", table.mer_len, set.k);
    exit(1);
  }
}

window_pipeline::~window_pipeline() = default;

void window_pipeline::set_tables(const quality_tables& tables) {
  tables_ = &tables;
  lowest_ = lowest_letter(tables.offset);
}

bool window_pipeline::push(std::string_view seq, std::string_view qual) {
  const size_t n = seq.size();
  counts_.low_letters += letters_below(qual.data(), qual.size(), lowest_);

  const size_t k = static_cast<size_t>(set_.k);
  const bool short_quality = qual.size() < n;
  if (short_quality || n < k) {
    slice& s = *next_;
    s.n = 0;
    s.read_bases = static_cast<int64_t>(n);
    s.first = s.last = true;
    s.short_quality = short_quality;
    return advance();
  }
  scan_state state;
  for (size_t from = 0; from < n; from += slice_bases) {
    const size_t to = std::min(n, from + slice_bases);
    slice& s = *next_;
    size_t count = 0;
    uint64_t* code = s.code;
    float* weight = s.weight;
    // The emit only stores, so that the scan's rolling values stay in
    // registers.
    counts_.bad_letters += scan_slice(set_, *tables_, seq.data(), qual.data(), from, to, state,
                                      [&](uint64_t c, float x) {
                                        code[count] = c;
                                        weight[count] = x;
                                        ++count;
                                      });
    s.n = count;
    s.read_bases = static_cast<int64_t>(n);
    s.first = from == 0;
    s.last = to == n;
    s.short_quality = false;
    table_.probe_batch(s.code, s.n, s.at);
    if (!advance()) return false;
  }
  return true;
}

bool window_pipeline::advance() {
  slice* ahead = next_;
  bool ok = true;
  if (waiting_)
    ok = add(*waiting_, ahead);
  else
    prefetch_starts(table_, ahead->at, 0, ahead->n);
  waiting_ = ahead;
  next_ = ahead == &slices_[0] ? &slices_[1] : &slices_[0];
  return ok;
}

bool window_pipeline::finish() {
  if (!waiting_) return true;
  slice& w = *waiting_;
  waiting_ = nullptr;
  return add(w, nullptr);
}

// Adds w's windows in order, prefetching the start slots of ahead's among
// the adds and the rest after them; then, after a read's last slice, the
// load test.
bool window_pipeline::add(slice& w, const slice* ahead) {
  bool ok = true;
  if (w.first) {
    ++counts_.reads;
    counts_.bases += w.read_bases;
    counts_.short_quality += w.short_quality;
  }
  const weightmap::probe* ahead_at = ahead ? ahead->at : nullptr;
  const size_t n_ahead = ahead ? ahead->n : 0;
  size_t fetched = 0;  // of ahead
  for (size_t i = 0; i < w.n;) {
    const size_t added = table_.add_run(w.code + i, w.weight + i, w.at + i, w.n - i, ahead_at + fetched,
                                        n_ahead - fetched);
    i += added;
    fetched = std::min(fetched + added, n_ahead);
    if (i == w.n) break;
    // Full: dumped, emptied, and the window goes into the empty table.
    if (!dump_(table_)) ok = false;
    table_.clear();
    table_.add_hinted(w.code[i], w.weight[i], w.at[i]);
    ++i;
  }
  if (ahead_at) prefetch_starts(table_, ahead_at, fetched, n_ahead);
  if (!ok) return false;
  if (w.last) {
    if (static_cast<double>(table_.load()) > 0.9) {
      if (!dump_(table_)) return false;
      table_.clear();
    }
    if (read_done_) read_done_();
  }
  return true;
}
