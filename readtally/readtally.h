// readtally: the counting program's pieces, apart from main().
//
// Option parsing and table sizing, and the run over the FASTQ inputs: each
// input's content comes from seqin (plain or gzip), its records from the
// shared record reader (reads.h), and the windows of each read go through
// pipeline.h. Settings and run counters are process-wide, as the count
// module's Kmer_Len is. Single-threaded.
//
// Failures: parse_options() and readtally_main() report fatal problems as
// one line on stderr and return an exit status for main() to end with.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "pipeline.h"
#include "reads.h"
#include "scan.h"  // default_count_max
#include "weightmap.h"

extern std::string fastqfile;  // "-" means standard input
extern int count_max;          // saturation weight of the table
extern int quality_scale;      // ASCII offset of quality letters; -1: guess
extern uint64_t table_size;    // requested slots; 0: derive from k
extern float gb_limit;         // gigabytes for the table; 0: no limit
extern const char* myopts;     // getopt option string
extern int64_t COUNT;          // reads processed
extern int64_t LEN;            // bases scanned
extern int64_t SHORT_QUAL;     // reads whose quality is shorter than their sequence

extern std::vector<std::string> fastqfiles;  // every -f, in order; none: standard input

// Writes the usage text to out (stderr after an error, stdout for -h).
void usage(FILE* out);

// Parses argv into the settings above and checks them (k of at most 26, a
// maximum that leaves the table a fixed-point unit); sets Kmer_Len and
// Forward_Mask. Returns -1 when the run may go on, else the exit status
// after writing the messages (0 after -h and --version).
int parse_options(int argc, char** argv);

// Slots for the table: the requested or derived size, cut to the memory
// limit, rounded down to a power of two, at least 512.
uint64_t table_capacity(int k, uint64_t requested, float limit_gb);

// How the FASTQ records of one input went into a pipeline: the step that
// ended them (end, or truncated: the input ended inside a record), whether
// text outside records was skipped (a byte-order mark at the start is not),
// and whether a dump failed (the run stops there).
struct fastq_end {
  reads::Step step = reads::Step::end;
  bool skipped_text = false;
  bool write_failed = false;
};

// Pushes every FASTQ record of CUT's blocks into P, in order. A read error
// shows in cut.failed().
fastq_end push_fastq(reads::Cutter& cut, window_pipeline& p);

// The whole program: options, the table, every input counted in order
// through one window_pipeline (pipeline.h), the report and the table
// printed. main() returns its result.
int readtally_main(int argc, char** argv);
