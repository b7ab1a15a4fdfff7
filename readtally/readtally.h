// readtally: the counting program's pieces, apart from main().
//
// Option parsing and table sizing, quality-offset detection, the weighted
// extraction of one read into a weightmap, and the run loop over a FASTQ
// stream. Settings and run counters are process-wide, as the count module's
// Kmer_Len is. Single-threaded.
//
// Failures: parse_options() and the run functions report fatal problems as
// one line on stderr and return an exit status for main() to end with; the
// extraction and the quality table never fail and never end the process.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "scan.h"
#include "weightmap.h"

constexpr int default_count_max = 500;

extern std::string fastqfile;  // "-" means standard input
extern int count_max;          // saturation weight of the table
extern int quality_scale;      // ASCII offset of quality letters; -1: guess
extern uint64_t table_size;    // requested slots; 0: derive from k
extern float gb_limit;         // gigabytes for the table; 0: no limit
extern const char* myopts;     // getopt option string
extern int64_t COUNT;          // reads processed
extern int64_t LEN;            // bases scanned
extern int64_t SHORT_QUAL;     // reads whose quality is shorter than their sequence

// Writes the usage text to stderr.
void usage();

// Parses argv into the settings above and checks them (k of at most 26, a
// maximum that leaves the table a fixed-point unit). Returns -1 when the
// run may go on, else the exit status after writing the messages.
int parse_options(int argc, char** argv);

// Slots for the table: the requested or derived size, cut to the memory
// limit, rounded down to a power of two, at least 512.
uint64_t table_capacity(int k, uint64_t requested, float limit_gb);

// Guesses the quality offset from the first 1000 records of path: 33 when
// a quality letter lies below '@' (signed), else 64. Writes the guess.
int guess_quality_scale(const std::string& path);

// Builds the quality tables of the run for an offset (see scan.h);
// current_quality_tables() reads them.
void build_quality_table(int offset);
const quality_tables& current_quality_tables();

enum class extract_result {
  counted,        // every counted window of the read is in the table
  short_quality,  // the quality is shorter than the sequence: nothing added
  write_failed,   // on_full returned false for a dump inside the read
};

// Adds every counted window of one read to table: windows without a
// rejected letter whose product of probabilities exceeds 0.005, under their
// canonical code with that product as weight. Uses quality_prob, Kmer_Len
// and Forward_Mask. When the table fills inside the read, on_full is called
// (to print it; false when that failed), the table is cleared and counting
// goes on, so no occurrence is lost.
extract_result weighted_extract(weightmap& table, const std::string& seq, const std::string& qual,
                                bool (*on_full)(weightmap&));

// Counts every record of in (named name in messages) into table, dumping
// it to standard output whenever its load passes 0.9, then writes the
// report and the final table. Returns the exit status.
int count_reads(FILE* in, const std::string& name, weightmap& table);

// The whole program; main() returns its result.
int readtally_main(int argc, char** argv);
