// trustset: the set of trusted k-mers, one bit for every possible k-mer code.
//
// A k-mer code holds 2 bits per base (A = 0, C = 1, G = 2, T = 3), the first
// base in the most significant pair, so codes run from 0 to 4^k - 1 and a set
// costs exactly 4^k / 8 bytes (128 MiB at k = 15), whatever it holds. Bits are
// only ever set; queries allocate nothing.
//
// Using it from a program:
//   #include "trustset.h"
//   int32_t trustset::k;                 // optional: the library holds a weak definition
//   trustset set(15);                    // 4^15 clear bits; assigns trustset::k
//   uint64_t tally[2] = {0, 0};          // A+T and C+G bases of what was loaded
//   std::ifstream counts("counts.tsv");
//   set.tab_file_load(counts, 2.0, tally);   // or meryl_file_load, binary_file_input
//   bool trusted = set.check(set.binary_kmer("ACGTACGTACGTACG"));
// Link with libtrustset.a (CMake target `trustset`; installed, find_package(qtally)
// and qtally::trustset, or pkg-config trustset). Boost's header-only
// dynamic_bitset must be on the include path.
//
// Ownership: the set owns its bits; the caller owns its streams, file names
// and tally arrays (which the set only adds to). trustset::k is one value per
// process, shared by every set alive: build all of them with the same k.
// Single-threaded.
//
// Failures: a caller's bug (k outside 1..31, a code of 4^k or more given to
// add, a non-ACGT code given to a query that must produce a code, a malformed
// count line, a cutoff list that is too short) writes one line to standard
// error and ends the process with status 1. The file operations return false
// after writing one line that names the path and the reason. The constructor
// lets std::bad_alloc through when the bits cannot be allocated; k is then
// left as it was. Nothing else throws.
#pragma once

#include <boost/dynamic_bitset.hpp>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

class trustset {
 public:
  boost::dynamic_bitset<uint64_t> bits;  // bit c is set when the k-mer of code c is trusted
  uint64_t kmer_mask;                    // 4^k - 1: drops the base that leaves a rolling window

  // K-mers that the loaders did not mark because they hold a letter other
  // than A, C, G, T (either case), counted among those that reached their
  // cutoff; the loaders only add to it.
  uint64_t non_acgt_kmers = 0;

  static int32_t k;  // the k-mer length of every set; a program's own definition wins

  // An empty set of 4^len bits; len must be 1..31. Assigns k once the bits exist.
  explicit trustset(int32_t len);

  // Number of set bits (walks the whole set). A k-mer and its reverse
  // complement count twice when both are set.
  uint64_t num_kmers() const;

  // Sets bit code. A code of 4^k or more stops the process with a message.
  void add(uint64_t code);

  // Whether bit code is set; false for a code of 4^k or more.
  bool check(uint64_t code) const;
  // Whether the k nucleotide codes at kmer (first base first) spell a trusted
  // k-mer; false at the first code above 3, without reading further.
  bool check(const uint32_t* kmer) const;
  // As above, and code receives the k-mer's code; a code above 3 stops the
  // process with "Non-ACGT given to trustset::check".
  bool check(const uint32_t* kmer, uint64_t& code) const;
  // Rolling query: shifts nucleotide code next into code (the previous
  // window's code) and tests the new window. The middle argument is not
  // used. next above 3 stops the process with "Non-ACGT given to
  // trustset::check".
  bool check(uint64_t& code, uint32_t, uint32_t next) const {
    if (next > 3) non_acgt_stop();
    code = ((code << 2) & kmer_mask) | next;
    return bits.test(code);
  }

  // Code of the whole text (any case; only its last 32 letters fit). A letter
  // other than ACGT repeats the nearest nucleotide before it, A when none.
  uint64_t binary_kmer(const std::string& text) const;
  // Code of the text's reverse complement. A letter other than ACGT takes the
  // complement of the nearest nucleotide after it, T when none.
  uint64_t binary_rckmer(const std::string& text) const;
  // 0..3 for a, c, g, t in either case; any other character gives its
  // lower-case value (above 3 for all but the bytes 0 to 3).
  uint32_t binary_nt(char ch) const;
  // Number of upper-case A and T letters of the text.
  uint32_t count_at(std::string text) const;
  // Number of A and T bases among the k bases of code.
  uint32_t count_at(uint64_t code) const;

  // Fills the set from a FASTA-style count dump: a line ">COUNT" is a header,
  // every other line under a header with COUNT >= cutoff is a k-mer, marked in
  // both orientations unless it holds a letter other than A, C, G, T (then
  // counted in non_acgt_kmers). A k-mer line longer than k stops the process
  // with "Kmers are not of expected length K". Returns false (with a message)
  // when the file cannot be opened or read, a line too long for memory
  // included.
  bool meryl_file_load(const char* path, double cutoff);

  // Fills the set from lines "KMER<TAB or space>COUNT" read from in up to its
  // end: a k-mer of exactly k letters whose count is >= cutoff is marked in
  // both orientations, or counted in non_acgt_kmers when one of its letters
  // is not A, C, G or T (either case). A line with no tab or space at column
  // k stops the process with "Kmers are not of expected length K". If
  // at_gc_tally is not
  // null, each accepted line adds its upper-case A+T letters to element 0
  // and the rest of its k letters to element 1. The caller opens, checks and
  // closes in.
  void tab_file_load(std::istream& in, double cutoff, uint64_t* at_gc_tally);
  // As above with a tab separator only, the cutoff of a k-mer being
  // cutoffs[its A+T letters]; cutoffs needs k + 1 entries (else a message and
  // exit status 1 before reading).
  void tab_file_load(std::istream& in, std::vector<double> cutoffs, uint64_t* at_gc_tally);

  // Writes the set as a packed bitmap file of 4^k / 8 bytes: byte i holds the
  // codes 8i..8i+7, code 8i in the most significant bit. Needs an extra
  // 4^k / 8 bytes for the file's image. Returns false (with a message) when
  // the image cannot be allocated or the file cannot be written.
  bool binary_file_output(const char* path);
  bool binary_file_output(char* path);  // the same, for callers holding a char*
  // The same bytes written to the open descriptor fd, which stays open (the
  // caller syncs and closes it); messages name the file name.
  bool binary_file_output(int fd, const char* name);
  // Merges a packed bitmap file into the set and adds, for every 1 bit read,
  // the code's A+T bases to at_gc_tally[0] and its C+G bases to
  // at_gc_tally[1] (no tally when at_gc_tally is null). Bytes beyond the
  // set's 4^k / 8 are ignored and a shorter file fills the codes it covers,
  // each with a warning line. Holds at most 1 MiB of the file. Returns false
  // (with a message) when the file cannot be opened or read, or when its size
  // is exactly that of a set for another k (which it names): a regular file
  // is then refused before a bit is read, a pipe once it has been read. The
  // bits read before a failure stay set.
  bool binary_file_input(const char* path, uint64_t* at_gc_tally);
  bool binary_file_input(char* path, uint64_t* at_gc_tally);  // the same, for a char*

 private:
  // "Non-ACGT given to trustset::check" and exit status 1.
  [[noreturn]] static void non_acgt_stop();
};
