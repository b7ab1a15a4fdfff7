// count-kmers-mpi: count-kmers over the ranks of an MPI job, each host
// reading only its share of the input. The output is byte for byte
// count-kmers' (text or -b binary) at any number of ranks, -j and -l.
//
// Each rank reads its share (whole files spread by size, or one cut of the
// plain inputs' bytes at record starts), scans its windows with count-kmers'
// scan and sends each window to the rank that owns its code: rank I owns the
// codes of count-kmers --part I+1/N. The windows travel in rounds of
// MPI_Alltoallv whose buffers are bounded by the memory limit; each rank
// counts what it receives in count-kmers' tables, then rank 0 writes the
// parts in order, taking the others' from them in blocks.
//
// Ownership and failure: as count-kmers within each rank; a rank that fails
// ends with one line and a non-zero status, and mpirun ends the others (a
// temporary output is removed by rank 0 when it is stopped). The share
// planning below does no MPI and no I/O of its own, for tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "reads.h"

namespace ckmpi {

// The bytes [begin, end) of input `input`; `whole`: the whole input read as
// a stream (compressed), begin and end unused.
struct Piece {
  uint32_t input = 0;
  uint64_t begin = 0, end = 0;
  bool whole = false;
};

// Reads up to n bytes of an input from byte `at` into buf; 0 at its end.
using ReadAt = std::function<size_t(uint64_t at, char* buf, size_t n)>;

// The most bytes looked at past a cut point for a record start.
constexpr uint64_t cut_search_bytes = uint64_t(16) << 20;

// The first record start at or after byte `at` of a plain input of `size`
// bytes: a line that begins with '>' (FASTA), or for FASTQ a line that begins
// with '@' whose third line begins with '+' and whose fifth begins with '@'
// or is empty or the end (a quality line may begin with '@', but the line two
// after it is a sequence). `size` when none lies within cut_search_bytes.
uint64_t record_start(const ReadAt& read, uint64_t size, uint64_t at, reads::Format format);

struct InputShape {
  uint64_t size = 0;  // bytes of the file as it is stored
  bool plain = false;
  reads::Format format = reads::Format::fastq;
};

// Every rank's pieces. When every input is plain, their bytes one after the
// other are cut into `ranks` equal shares, each cut moved on to the next
// record start (cut(input, at) finds it); else whole inputs go to the rank
// with the fewest bytes so far, largest first. A rank may get no piece.
std::vector<std::vector<Piece>> plan_shares(const std::vector<InputShape>& inputs, int ranks,
                                            const std::function<uint64_t(uint32_t input, uint64_t at)>& cut);

// The whole program; main() returns its result.
int count_kmers_mpi_main(int argc, char** argv);

}  // namespace ckmpi
