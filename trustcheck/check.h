// check: how many of a read's k-mer windows a trusted set holds, and where
// the others start. One walk over the read gives every window's code; the
// set is then asked for all of them in a loop of its own, so that lookups at
// random places of a large set overlap.
//
// A window holding a letter other than A, C, G, T (either case; bytes 0 to 3
// are no letters) is not trusted. The set is borrowed for each call; a
// Read_Check owns only its scratch buffers, reused from read to read, and is
// used by one thread at a time. Nothing here fails but allocation.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "compactset.h"
#include "trustset.h"

namespace trustcheck_cli {

struct Verdict {
  uint64_t windows = 0;    // k-mer windows of the read (0 when it is shorter than k)
  uint64_t untrusted = 0;  // of them, not in the set
};

class Read_Check {
 public:
  explicit Read_Check(int kmer_len);

  // The verdict on SEQ; with STARTS, the start of each untrusted window
  // (0-based, ascending) replaces what it held.
  Verdict check(const trustset& set, std::string_view seq, std::vector<uint64_t>* starts = nullptr);
  Verdict check(const compactset& set, std::string_view seq, std::vector<uint64_t>* starts = nullptr);

 private:
  void window_codes(std::string_view seq);
  Verdict tally(std::vector<uint64_t>* starts) const;

  size_t k_;
  uint64_t mask_;
  std::vector<uint64_t> codes_;  // one per window; mask_ + 1 (in no set) when unusable
  std::vector<uint8_t> answers_;
};

}  // namespace trustcheck_cli
