// read_check: how many of a read's k-mer windows a trusted set holds, and
// where the others start, for a program that checks reads against a
// trustset or a compactset.
//
// One walk over the read gives every window's code; the set is then asked
// for all of them in a loop of its own (compactset::check_many for a
// compact set), so that lookups at random places of a large set overlap.
// A window holding a letter other than A, C, G, T (either case; the bytes 0
// to 3 are no letters) is not trusted. A read shorter than k has no window.
//
// Ownership: the set is borrowed for each call and must have the
// read_check's k; a read_check owns only its scratch buffers, reused from
// read to read, and is used by one thread at a time (several may share one
// set). Nothing here fails but allocation (std::bad_alloc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "compactset.h"
#include "trustset.h"

struct read_verdict {
  uint64_t windows = 0;    // k-mer windows of the read (0 when it is shorter than k)
  uint64_t untrusted = 0;  // of them, not in the set
};

class read_check {
 public:
  // k from 1 to 31: the k of the sets it is used with.
  explicit read_check(int kmer_len);

  // The verdict on SEQ; with STARTS, the start of each untrusted window
  // (0-based, ascending) replaces what it held.
  read_verdict check(const trustset& set, std::string_view seq, std::vector<uint64_t>* starts = nullptr);
  read_verdict check(const compactset& set, std::string_view seq, std::vector<uint64_t>* starts = nullptr);

  // The last checked read's windows in order: each one's code (4^k for a
  // window over another letter, a code no set holds) and the set's answer
  // (1 trusted, 0 not). Valid until the next check.
  const std::vector<uint64_t>& codes() const { return codes_; }
  const std::vector<uint8_t>& answers() const { return answers_; }

 private:
  template <class Set>
  read_verdict run(const Set& set, std::string_view seq, std::vector<uint64_t>* starts);

  size_t k_;
  uint64_t mask_;
  std::vector<uint64_t> codes_;  // one per window; mask_ + 1 when unusable
  std::vector<uint8_t> answers_;
};
