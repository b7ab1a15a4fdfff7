// trustcheck's command line: its options, their defaults and checks, the
// usage text, and the Status through which every step reports to main.
// Nothing here opens a file for writing or exits; parse_options only looks
// at the named inputs (to refuse an output that is one of them).
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "status.h"

namespace trustcheck_cli {

constexpr int default_kmer_len = 15;
constexpr double default_cutoff = 1.0;
constexpr int compact_from_k = 17;  // from here on the compact set; below, 4^k bits

// A file the set is made of (-t, -m, -b).
struct Set_File {
  char kind;  // 't' tab counts, 'm' count dump, 'b' bitmap
  std::string path;
  // A -t file that -c auto or -a auto read from a pipe: the name of its
  // copy (/proc/self/fd/N), which the loader reads in its place.
  std::string copy;
};

struct Options {
  int kmer_len = default_kmer_len;
  double cutoff = default_cutoff;
  bool cutoff_auto = false;             // -c auto
  std::string cutoff_list;              // -a as typed; empty: use cutoff; "auto": from the data
  std::string bitmap_out;               // -o; empty: do not save
  std::vector<std::string> fastqfiles;  // -f and the other words, in order; none: no reads to check
  bool positions = false;               // -p
  std::string trusted_out;              // -F; empty: none
  std::string untrusted_out;            // -U; empty: none
  bool help = false;                    // -h, --help
  bool version = false;                 // --version
  std::vector<Set_File> set_files;      // -t, -m and -b, in order
};

// How a step ended (status.h). A failed step leaves what to say to main,
// which alone ends the run: one line (none when message is empty, as for a
// reader that went away), then the usage text when usage is set.
using common::failure;
using common::Status;
using common::usage_failure;

// The usage text, to stdout for -h, to stderr after an option error.
void usage(FILE* to);

// Reads argv into o; -h and --version set o.help and o.version and stop.
Status parse_options(int argc, char** argv, Options& o);

// -a's list as typed: k + 1 numbers, for 0 to k A+T letters, into v.
Status parse_cutoffs(const std::string& list, int kmer_len, std::vector<double>& v);

}  // namespace trustcheck_cli
