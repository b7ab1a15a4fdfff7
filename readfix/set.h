// readfix's trusted set: loaded from a saved set (-b), or built from count
// files (-t, or the counts made from the reads themselves) with a cutoff
// given or chosen from their weight histogram. Internal to the program.
//
// While a set loads, the set libraries' own lines on standard error (and
// the stop of a library on a malformed line) carry "readfix: " before them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "compactset.h"
#include "program.h"
#include "readfix.h"
#include "trustset.h"

namespace readfix {

// Whichever kind the set is, and the lookup the engine asks.
struct Set {
  std::unique_ptr<trustset> bitmap;
  std::unique_ptr<compactset> compact;
  int k = 0;
  Lookup lookup = nullptr;
  LookupMany many = nullptr;
  const void* data = nullptr;
};

// A count file to build the set from: shown is its name in messages, path
// the file read (a copy of a pipe, /proc/self/fd/N, or shown itself).
struct Count_Source {
  std::string shown, path;
};

// The saved set of -b.
Status load_saved_set(const Options& o, Set& set);

// The k of the count files: o.kmer_len when given (each file must hold it),
// else the first file's; every file must be of that k.
Status count_files_k(const Options& o, const std::vector<Count_Source>& files, int& k);

// The set of the k-mers of files whose weight reaches the cutoff: -c's, -a's
// list, or one chosen from their histogram (-c auto, -a auto, the default).
Status load_counted_set(const Options& o, const std::vector<Count_Source>& files, int k, Set& set);

// A file that cannot be read twice (standard input, a pipe), copied as it is
// read into an unlinked temporary file in $TMPDIR (else /tmp), open until the
// process ends; copy is its name, /proc/self/fd/N. A regular file is its own
// copy. shown names it in messages.
Status readable_twice(const std::string& path, const std::string& shown, std::string& copy);

}  // namespace readfix
