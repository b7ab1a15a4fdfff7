// The command line of readfix: its options, the usage text and how a step
// of the run ends. Internal to the program.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "status.h"

namespace readfix {

constexpr size_t block_reads = 4096;  // records (or pairs) in a block
constexpr size_t guess_reads = 1000;  // records of an input its quality offset is guessed from
constexpr unsigned max_default_threads = 8;

enum class Uncorrectable { leave, trim, drop };

constexpr int default_kmer_len = 23;  // of the counts made from the reads

struct Options {
  std::string set_path;             // -b
  std::vector<std::string> count_files;  // -t
  // The cutoff of the count files (-t, or the reads' own counts): -c's
  // number, -a's list, or chosen from their histogram.
  bool cutoff_auto = true;          // -c auto, the default
  double cutoff = 0;                // -c N
  std::string cutoff_list;          // -a as typed; "auto": by A+T count from the histogram
  int kmer_len = 0;                 // -k; 0: the set file's, the count files', else default_kmer_len
  int offset = 0;                   // -q; 0: guessed for each input
  std::string out1, out2;           // -o, -O
  std::vector<std::string> inputs;  // positional and -f
  std::vector<std::string> mates1, mates2;  // -1, -2
  unsigned threads = 0;             // -j; 0: default_threads()
  Uncorrectable uncorrectable = Uncorrectable::leave;
  bool help = false, version = false;
};

// The machine's cores, at most max_default_threads.
unsigned default_threads();

// The usage text, to stdout for --help, to stderr after a usage error.
void usage(FILE* to);

// How a step ended (status.h): a message for main to print (none when
// empty, as for a reader that went away), and whether the usage text follows.
using common::failure;
using common::Status;

// Reads the command line into o; a failure's message is the one line to print.
Status parse_options(int argc, char** argv, Options& o);

// -a's list: k + 1 numbers, for 0 to k A+T letters, into v.
Status parse_cutoffs(const std::string& list, int k, std::vector<double>& v);

}  // namespace readfix
