// Internal to the trustset module: the text count loaders, written once for
// every kind of set. A Marker has mark(code), which marks one code, and
// flush(), which makes every code marked so far part of the set before the
// process stops on a malformed line. Not installed; programs use the sets'
// own headers.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <string>
#include <vector>

#include "codes.h"
#include "count_line.h"

namespace trustset_loaders {

[[noreturn]] inline void bad_length(int k) {
  fprintf(stderr, "Kmers are not of expected length %d\n", k);
  exit(1);
}

// Stops with a message unless cutoffs holds an entry for each A+T count 0..k.
inline void check_cutoffs(const std::vector<double>& cutoffs, int k) {
  const size_t kk = size_t(k);
  if (cutoffs.size() < kk + 1) {
    fprintf(stderr, "Cutoffs by A+T count need k + 1 = %zu values, got %zu\n", kk + 1,
            cutoffs.size());
    exit(1);
  }
}

// A FASTA-style count dump: ">COUNT" headers, k-mer lines under them. An
// accepted k-mer with a letter other than ACGT is not marked but counted in
// *non_acgt when that is not null.
template <class Marker>
bool load_dump(Marker& marker, const char* path, double cutoff, int k, uint64_t* non_acgt = nullptr) {
  FILE* in = fopen(path, "r");
  if (!in) {
    fprintf(stderr, "Cannot open count dump %s: %s\n", path, strerror(errno));
    return false;
  }
  char* line = nullptr;
  size_t cap = 0;
  bool accepted = false;
  ssize_t len;
  while ((len = getline(&line, &cap, in)) >= 0) {
    size_t n = size_t(len);
    if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
    if (n > 0 && line[0] == '>') {
      accepted = count_line::value(line + 1, line + n) >= cutoff;
      continue;
    }
    if (!accepted) continue;
    if (n > size_t(k)) {
      free(line);
      marker.flush();
      bad_length(k);
    }
    uint64_t fwd, rev;
    if (!trustset_codes::acgt_codes(line, n, &fwd, &rev)) {
      if (non_acgt) ++*non_acgt;
      continue;
    }
    marker.mark(fwd);
    marker.mark(rev);
  }
  free(line);
  // getline ends without setting either flag when a line does not fit in memory.
  bool ok = !ferror(in) && feof(in);
  int read_errno = ferror(in) ? errno : ENOMEM;
  if (fclose(in) != 0 && ok) {
    read_errno = errno;
    ok = false;
  }
  if (!ok) fprintf(stderr, "Cannot read count dump %s: %s\n", path, strerror(read_errno));
  return ok;
}

// "KMER<sep>COUNT" lines up to the end of in. With cutoffs (checked by
// check_cutoffs first) the separator must be a tab and a k-mer's cutoff is
// cutoffs[its A+T letters]; without, a space passes too and cutoff holds.
// An accepted k-mer with a letter other than ACGT is not marked nor tallied
// but counted in *non_acgt when that is not null.
template <class Marker>
void load_tab(Marker& marker, std::istream& in, int k, double cutoff,
              const std::vector<double>* cutoffs, uint64_t* at_gc_tally,
              uint64_t* non_acgt = nullptr) {
  const size_t kk = size_t(k);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() <= kk || (line[kk] != '\t' && (cutoffs || line[kk] != ' '))) {
      marker.flush();
      bad_length(k);
    }
    // The A+T count picks the cutoff; with one cutoff it is wanted only for
    // the tally of an accepted line.
    uint32_t at = cutoffs ? trustset_codes::upper_at(line.data(), kk) : 0;
    const double least = cutoffs ? (*cutoffs)[at] : cutoff;
    if (!(count_line::value(line.data() + kk + 1, line.data() + line.size()) >= least)) continue;
    uint64_t fwd, rev;
    if (!trustset_codes::acgt_codes(line.data(), kk, &fwd, &rev)) {
      if (non_acgt) ++*non_acgt;
      continue;
    }
    marker.mark(fwd);
    marker.mark(rev);
    if (at_gc_tally) {
      if (!cutoffs) at = trustset_codes::upper_at(line.data(), kk);
      at_gc_tally[0] += at;
      at_gc_tally[1] += kk - at;
    }
  }
}

}  // namespace trustset_loaders
