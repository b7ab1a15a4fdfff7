// pipeline: the road of every read's windows into a weightmap.
//
// A read is scanned (scan.h) in slices of at most slice_bases bases; each
// slice's counted windows wait, with their probe sequences, while the next
// slice (of this read or the next) is scanned and hashed, and are added
// while the next slice's start slots are prefetched, so that the table's
// cache misses overlap the work. Windows are added in read order. After the
// last window of each read the table's load is tested: above 0.9 it is
// dumped and cleared. A table that fills inside a read is dumped and
// cleared too, and the window goes into the empty table: nothing is lost.
//
// The pipeline holds references to the table and the quality tables (the
// caller owns both, and they must outlive it) and owns its buffers. The
// two hooks are the caller's: dump prints the table (false when that
// failed; the pipeline clears it), read_done runs after each read's load
// test. Single-threaded. Failures: push() and finish() return false after
// a dump that failed, and the run should stop; nothing else fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "scan.h"
#include "weightmap.h"

// What the pipeline has counted so far. A read is counted when its windows
// start going into the table, so a dump inside a read counts that read.
struct pipeline_counts {
  int64_t reads = 0;
  int64_t bases = 0;          // sum of the counted reads' sequence lengths
  int64_t short_quality = 0;  // reads whose quality is shorter than their sequence: no windows
  int64_t bad_letters = 0;    // sequence letters outside ACGT in either case
  int64_t low_letters = 0;    // quality letters below the lowest any scale allows at the offset
};

class window_pipeline {
 public:
  static constexpr size_t slice_bases = 4096;

  // Refuses (exits: a program fault, not an input one) a table built for
  // another k than set.k.
  window_pipeline(weightmap& table, const scan_settings& set, const quality_tables& tables,
                  std::function<bool(weightmap&)> dump, std::function<void()> read_done = {});
  ~window_pipeline();
  window_pipeline(const window_pipeline&) = delete;
  window_pipeline& operator=(const window_pipeline&) = delete;

  // The quality tables for the reads pushed from now on (another input).
  void set_tables(const quality_tables& tables);

  // Takes one read (its texts are read before push returns). Its windows,
  // or those of the reads before it, may wait in the pipeline until a later
  // push() or finish().
  bool push(std::string_view seq, std::string_view qual);
  // Adds every window still waiting.
  bool finish();

  const pipeline_counts& counts() const { return counts_; }

 private:
  struct slice;
  bool advance();
  bool add(slice& w, const slice* ahead);

  weightmap& table_;
  scan_settings set_;
  const quality_tables* tables_;
  int lowest_;
  std::function<bool(weightmap&)> dump_;
  std::function<void()> read_done_;
  std::unique_ptr<slice[]> slices_;
  slice* next_;
  slice* waiting_ = nullptr;
  pipeline_counts counts_;
};
