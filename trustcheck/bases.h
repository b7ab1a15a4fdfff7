// bases: the A+T and C+G bases of a trusted set's k-mers, for the report:
// each k-mer and its reverse complement counted once (a code whose reverse
// complement is not in the set, once by itself). The same for the same set however it was filled: a
// bitmap file holds both orientations of every k-mer, a count file may list
// one, both, or one several times (as mid-run dumps do), and the library's
// tallies count what they read.
//
// The set is borrowed for the call; nothing here fails.
#pragma once

#include <cstdint>

#include "compactset.h"
#include "trustset.h"

namespace trustcheck_cli {

// The reverse complement of a code of k bases.
uint64_t reverse_complement(uint64_t code, int k);

struct Bases {
  uint64_t at = 0, cg = 0;
};

// closed: every code's reverse complement is known to be in the set too, as
// the count loaders mark both; a saved set from elsewhere need not hold both.
Bases canonical_bases(const trustset& set, bool closed);
Bases canonical_bases(const compactset& set, bool closed);

}  // namespace trustcheck_cli
