// The rounds of the exchange: every rank sends every other the windows it
// holds for it with one MPI_Alltoallv, told first how many with MPI_Alltoall.
#include <mpi.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>

#include "mpi_run.h"

namespace ckmpi {

namespace {

MPI_Datatype entry_type() {
  static MPI_Datatype t = [] {
    MPI_Datatype d;
    MPI_Type_contiguous(int(sizeof(ck::Entry)), MPI_BYTE, &d);
    MPI_Type_commit(&d);
    return d;
  }();
  return t;
}

// Threads that count the rounds received, taking them in pieces as they
// come free, so that no thread waits for a slower one at the end of a round
// while another round is there to count. A round is held in one of two
// slots, reused once its pieces are counted.
class Counters {
 public:
  static constexpr size_t piece = size_t(1) << 16;  // windows a thread takes at once

  Counters(unsigned n, const std::function<void(unsigned, const ck::Entry*, size_t)>& count) : count_(count) {
    for (unsigned t = 0; t < n; ++t) threads_.push_back(ck::spawn([this, t] { loop(t); }));
  }
  ~Counters() {
    {
      std::lock_guard<std::mutex> g(m_);
      stop_ = true;
      go_.notify_all();
    }
    for (auto& t : threads_) t.join();
  }
  void start(int slot, const ck::Entry* e, size_t n) {
    std::lock_guard<std::mutex> g(m_);
    for (size_t at = 0; at < n; at += piece) {
      todo_.push_back({slot, e + at, std::min(piece, n - at)});
      ++left_[slot];
    }
    go_.notify_all();
  }
  // Waits until the round in slot is counted.
  void wait(int slot) {
    std::unique_lock<std::mutex> g(m_);
    done_.wait(g, [&] { return left_[slot] == 0; });
  }

 private:
  struct Piece {
    int slot;
    const ck::Entry* e;
    size_t n;
  };
  void loop(unsigned t) {
    for (;;) {
      Piece p;
      {
        std::unique_lock<std::mutex> g(m_);
        go_.wait(g, [&] { return stop_ || !todo_.empty(); });
        if (todo_.empty()) return;
        p = todo_.front();
        todo_.pop_front();
      }
      count_(t, p.e, p.n);
      std::lock_guard<std::mutex> g(m_);
      if (--left_[p.slot] == 0) done_.notify_all();
    }
  }

  std::function<void(unsigned, const ck::Entry*, size_t)> count_;
  std::vector<std::thread> threads_;
  std::mutex m_;
  std::condition_variable go_, done_;
  std::deque<Piece> todo_;
  size_t left_[2] = {0, 0};
  bool stop_ = false;
};

}  // namespace

Exchange::Exchange(int ranks, size_t per_rank)
    : ranks_(ranks), per_rank_(per_rank), filled_(size_t(ranks), 0) {
  MPI_Comm_rank(MPI_COMM_WORLD, &rank_);
  filling_.resize(size_t(ranks) * per_rank);
  sending_.resize(size_t(ranks) * per_rank);
}

void Exchange::put(uint32_t to, const ck::Entry* e, size_t n) {
  std::unique_lock<std::mutex> g(m_);
  while (filled_[to] + n > per_rank_) {
    want_round_ = true;
    wanted_.notify_one();
    room_.wait(g);
  }
  memcpy(&filling_[size_t(to) * per_rank_ + filled_[to]], e, n * sizeof(ck::Entry));
  filled_[to] += n;
}

void Exchange::close() {
  std::lock_guard<std::mutex> g(m_);
  closed_ = true;
  wanted_.notify_one();
}

void Exchange::run(unsigned counters, const std::function<void(unsigned, const ck::Entry*, size_t)>& count) {
  const size_t n = size_t(ranks_);
  std::vector<ck::Entry> received[2];
  received[0].resize(n * per_rank_);
  received[1].resize(n * per_rank_);
  std::vector<int> send_n(n), send_at(n), recv_n(n), recv_at(n);
  // Per rank: the windows of this round, and 1 when it is its last.
  std::vector<long long> told(2 * n), heard(2 * n);
  Counters counting(counters, count);
  for (bool all_done = false; !all_done; ++rounds) {
    bool last;
    {
      std::unique_lock<std::mutex> g(m_);
      wanted_.wait(g, [&] { return want_round_ || closed_; });
      std::swap(filling_, sending_);
      for (size_t r = 0; r < n; ++r) {
        send_n[r] = int(filled_[r]);
        filled_[r] = 0;
      }
      want_round_ = false;
      last = closed_;
      room_.notify_all();
    }
    for (size_t r = 0; r < n; ++r) {
      told[2 * r] = send_n[r];
      told[2 * r + 1] = last;
      send_at[r] = int(r * per_rank_);
      windows_sent += uint64_t(send_n[r]);
      if (int(r) != rank_) bytes_to_others += uint64_t(send_n[r]) * sizeof(ck::Entry);
    }
    MPI_Alltoall(told.data(), 2, MPI_LONG_LONG, heard.data(), 2, MPI_LONG_LONG, MPI_COMM_WORLD);
    all_done = true;
    int at = 0;
    for (size_t r = 0; r < n; ++r) {
      recv_n[r] = int(heard[2 * r]);
      recv_at[r] = at;
      at += recv_n[r];
      all_done = all_done && heard[2 * r + 1] != 0;
    }
    // The slot of two rounds ago, once it is counted.
    const int slot = int(rounds % 2);
    counting.wait(slot);
    std::vector<ck::Entry>& into = received[slot];
    MPI_Alltoallv(sending_.data(), send_n.data(), send_at.data(), entry_type(), into.data(), recv_n.data(),
                  recv_at.data(), entry_type(), MPI_COMM_WORLD);
    counting.start(slot, into.data(), size_t(at));
  }
  counting.wait(0);
  counting.wait(1);
}

}  // namespace ckmpi
