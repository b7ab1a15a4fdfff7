// The pieces of count-kmers-mpi's run, shared by its files. Internal to the
// program; only the main thread of a rank calls MPI.
#pragma once

#include <mpi.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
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
// Workers put() each full outbox range of another rank into that rank's
// message being filled; full messages go out with MPI_Isend while the
// workers fill the next ones, and those received are decoded on counting
// threads straight into batches for the tables while more come in. Only the main thread calls MPI (run()); a rank waits for
// another only when every message of its own for that rank is still on its
// way, or that rank has not yet taken the ones it sent.
class Exchange {
 public:
  // Messages each rank keeps for every other: being filled or sent, and
  // posted for receiving or being counted; fewer (down to 2) when an
  // eighth of -l cannot hold them.
  static constexpr int most_depth = 16, least_depth = 2;
  // The bytes of one message of per_message windows (16 bytes each: a
  // window takes 11 or fewer at k = 31, more only with a sum that escapes
  // the short code).
  static uint64_t message_bytes(size_t per_message) { return uint64_t(per_message) * sizeof(ck::Entry); }
  // The bytes the messages take on each rank: depth to send and depth to
  // receive for every other rank (none on one rank).
  static uint64_t buffer_bytes(int ranks, size_t per_message, int depth) {
    return uint64_t(ranks - 1) * 2 * uint64_t(depth) * message_bytes(per_message);
  }
  // k and the weight units tell how many bits a window takes.
  Exchange(int ranks, size_t per_message, int depth, int k, const weight_units& units, int64_t shares);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  // Any thread: n windows for rank `to`, another rank; waits while all its
  // messages for that rank are on their way.
  void put(uint32_t to, const ck::Entry* e, size_t n);
  // After the last put().
  void close();
  // A worker, as helper t of run(): counts a message
  // received that waits for the counting threads, if one does, so that a
  // rank behind with its counting scans less; false when none waits.
  bool help_count(unsigned t);
  // Any thread of any rank: the next of `shares` shares of the input that
  // no rank has taken yet (rank 0 deals them, through the main threads'
  // run()), or -1 when none is left, so that a rank slowed by its counting
  // reads less.
  int64_t next_share();
  // Where the windows received go: to table table_of[(code - 1) >> shift]
  // of this rank's `tables`, in batches of up to `batch` windows, each
  // added by add(table, entries, n) on a counting thread or a worker that
  // helps.
  struct Sink {
    const std::vector<uint16_t>* table_of;
    int shift;
    uint32_t tables;
    size_t batch;
    std::function<void(uint32_t table, const ck::Entry* e, size_t n)> add;
  };
  // The main thread: sends, receives and hands what comes in to `counters`
  // threads, and to the first `helpers` counting threads past those that
  // help_count(), until every rank has sent all it had and all is counted.
  // Once only.
  void run(unsigned counters, unsigned helpers, const Sink& sink);

  uint64_t windows_sent = 0;  // to the other ranks
  uint64_t bytes_to_others = 0;
  uint64_t messages = 0;

 private:
  struct Peer;
  class Counters;
  struct Full {  // a message ready to go
    uint32_t to;
    int buffer;
    size_t bytes;
  };
  void pack(Peer& p, const ck::Entry* e, size_t n);

  int ranks_, rank_, depth_;
  size_t cap_;  // bytes of a message
  MPI_Comm comm_, deal_comm_;  // the windows', and the dealing of the shares
  std::vector<std::unique_ptr<Peer>> peers_;
  // The main thread's queue: full messages, and received ones counted.
  std::mutex m_;
  std::condition_variable wake_;
  std::vector<Full> full_;
  std::vector<std::pair<uint32_t, int>> counted_;
  Counters* counters_ = nullptr;  // while run() counts
  bool closed_ = false;
  std::atomic<uint64_t> windows_{0};
  // The shares: rank 0 deals the next from its count; another rank's
  // reader asks (want_share_) and its main thread asks rank 0.
  int64_t shares_;
  std::atomic<int64_t> dealt_{0};
  std::condition_variable got_share_;
  bool want_share_ = false, share_ready_ = false;
  int64_t share_ = -1;
};

}  // namespace ckmpi
