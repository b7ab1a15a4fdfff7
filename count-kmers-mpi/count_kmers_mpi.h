// count-kmers-mpi: count-kmers over the ranks of an MPI job, each host
// reading only its share of the input. The output is byte for byte
// count-kmers' (text or -b binary) at any number of ranks, -j and -l.
//
// Each rank reads the shares rank 0 deals it as it asks (whole files spread
// by size, or cuts of the plain inputs' bytes and of BGZF inputs' content at
// record starts), scans
// its windows with count-kmers' scan and sends each window to the rank that
// owns its code: rank I owns the codes of count-kmers --part I+1/N. The
// windows travel in messages of nonblocking sends and receives, up to 16
// for each pair of ranks, bounded by the memory limit; each rank counts what it
// receives in count-kmers' tables as it comes, then rank 0 writes the parts
// in order, taking the others' from them in blocks.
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

// The bytes [begin, end) of input `input`: of its file when plain, of its
// content when BGZF, read by inflating from the member that starts at
// compressed byte `member` (the member's content begins at content byte
// `member_out`; `members_before` members come before it), on to the end of
// the input when `to_end`. `whole`: the whole input read as a stream
// (compressed), the rest unused.
struct Piece {
  uint32_t input = 0;
  uint64_t begin = 0, end = 0;
  bool whole = false;
  bool bgzf = false, to_end = false;
  uint64_t member = 0, member_out = 0, members_before = 0;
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
  bool bgzf = false;      // BGZF all through: it can be cut at member starts
  uint64_t inflated = 0;  // a BGZF input's content, in bytes
};

// Every rank's pieces, balanced by stored bytes. When every input can be cut
// (plain or BGZF), their bytes one after the other are cut into `ranks`
// equal shares. Otherwise the inputs that cannot, and those no larger than a
// share, go whole to the rank with the fewest bytes so far, largest first,
// and the larger ones that can be cut are laid over the ranks one after the
// other to even their loads out. cut(input, at) moves a cut at stored byte
// `at` on to the next record start, in the input's own bytes for a plain
// input and in its content for a BGZF one (its end when there is none). A
// rank may get no piece. The members of BGZF pieces are left to the caller.
std::vector<std::vector<Piece>> plan_shares(const std::vector<InputShape>& inputs, int ranks,
                                            const std::function<uint64_t(uint32_t input, uint64_t at)>& cut);

// A member of a BGZF input: its compressed offset, and where its content
// begins in the input's content.
struct Member {
  uint64_t at = 0, out = 0;
};

// The members of a BGZF input of `size` stored bytes, found from their
// headers alone: each member's BC field gives its size, and the trailer just
// before the next header its content's. Empty when the input is not BGZF all
// through: a member of another shape, content over 64 KiB, or members that do
// not end exactly at the end of the input. A last member (`out` the content's
// size, `at` the input's size) closes the list.
std::vector<Member> bgzf_members(const ReadAt& read, uint64_t size);

// The whole program; main() returns its result.
int count_kmers_mpi_main(int argc, char** argv);

}  // namespace ckmpi
