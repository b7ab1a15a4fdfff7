// The pieces of count-kmers-mpi's run, shared by its files. Internal to the
// program; only the main thread of a rank calls MPI.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "count_kmers_mpi.h"
#include "run.h"

namespace ckmpi {

// Queues the records of this rank's pieces in chunks for the workers, as
// count-kmers' readers queue a whole input (read.cpp).
void read_pieces(const ck::Settings& s, ck::Job& job, ck::Queue& queue, const std::vector<Piece>& pieces,
                 const std::vector<ck::InputStart>& starts);

// Finishes this rank's tables in order and brings the parts to rank 0,
// which writes them in order to the output it opened (output.cpp). Returns
// the k-mers written: of every part on rank 0, of its own part elsewhere.
uint64_t write_parts(const ck::Settings& s, ck::Tables& tables, const weight_units& units, uint32_t ranges,
                     unsigned threads, int rank, int ranks);

// The windows on their way to the ranks that count them (exchange.cpp).
// Workers put() each full outbox range (a rank); the main thread runs the
// rounds, in each of which every rank sends every other what it holds for
// it, at most per_rank windows, and counts what it receives.
class Exchange {
 public:
  // Bytes a round takes on each rank at most: the windows being filled,
  // those being sent, and two rounds received (one exchanged while the other
  // is counted), 16 bytes a window or fewer.
  static uint64_t round_bytes(int ranks, size_t per_rank) {
    return 4 * uint64_t(ranks) * per_rank * sizeof(ck::Entry);
  }
  // k and the tables' count_mask tell how many bits a window takes.
  Exchange(int ranks, size_t per_rank, int k, uint64_t count_mask);
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  // Any thread: n windows (at most per_rank) for rank to; waits while its
  // share of the round being filled is full.
  void put(uint32_t to, const ck::Entry* e, size_t n);
  // After the last put().
  void close();
  // The main thread: rounds until every rank has sent all it had; each
  // round received is handed to count(entries, n) on `counters` threads,
  // each with a slice, while the next round is exchanged.
  void run(unsigned counters, const std::function<void(unsigned, const ck::Entry*, size_t)>& count);

  uint64_t windows_sent = 0;   // to every rank, this one too
  uint64_t bytes_to_others = 0;
  uint64_t rounds = 0;

 private:
  int ranks_, rank_;
  size_t per_rank_;
  int shift_, words_ = 4;  // a window: its code in the low shift_ bits, its sum above, in words_ words
  std::mutex m_;
  std::condition_variable room_, wanted_;
  std::vector<uint32_t> filling_, sending_;
  std::vector<size_t> filled_;
  bool want_round_ = false, closed_ = false;
};

}  // namespace ckmpi
