// The rounds of the exchange: every rank sends every other the windows it
// holds for it with one MPI_Alltoallv, told first how many with MPI_Alltoall.
#include <mpi.h>

#include <algorithm>
#include <climits>
#include <cstring>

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

// Threads that count one received round at a time, each its own slice.
class Counters {
 public:
  Counters(unsigned n, const std::function<void(unsigned, const ck::Entry*, size_t)>& count) : count_(count) {
    for (unsigned t = 0; t < n; ++t) threads_.push_back(ck::spawn([this, t, n] { loop(t, n); }));
  }
  ~Counters() {
    {
      std::unique_lock<std::mutex> g(m_);
      idle_.wait(g, [&] { return busy_ == 0; });
      stop_ = true;
      go_.notify_all();
    }
    for (auto& t : threads_) t.join();
  }
  // Waits for the round before, then starts counting this one.
  void start(const ck::Entry* e, size_t n) {
    std::unique_lock<std::mutex> g(m_);
    idle_.wait(g, [&] { return busy_ == 0; });
    e_ = e;
    n_ = n;
    busy_ = threads_.size();
    ++generation_;
    go_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> g(m_);
    idle_.wait(g, [&] { return busy_ == 0; });
  }

 private:
  void loop(unsigned t, unsigned n) {
    uint64_t seen = 0;
    for (;;) {
      const ck::Entry* e;
      size_t size;
      {
        std::unique_lock<std::mutex> g(m_);
        go_.wait(g, [&] { return stop_ || generation_ != seen; });
        if (stop_) return;
        seen = generation_;
        e = e_;
        size = n_;
      }
      const size_t from = size * t / n, to = size * (t + 1) / n;
      count_(t, e + from, to - from);
      std::lock_guard<std::mutex> g(m_);
      if (--busy_ == 0) idle_.notify_all();
    }
  }

  std::function<void(unsigned, const ck::Entry*, size_t)> count_;
  std::vector<std::thread> threads_;
  std::mutex m_;
  std::condition_variable go_, idle_;
  const ck::Entry* e_ = nullptr;
  size_t n_ = 0, busy_ = 0;
  uint64_t generation_ = 0;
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
    // The buffer of two rounds ago: counting.start() of the last round
    // waited for it to be counted.
    std::vector<ck::Entry>& into = received[rounds % 2];
    MPI_Alltoallv(sending_.data(), send_n.data(), send_at.data(), entry_type(), into.data(), recv_n.data(),
                  recv_at.data(), entry_type(), MPI_COMM_WORLD);
    counting.start(into.data(), size_t(at));
  }
  counting.wait();
}

}  // namespace ckmpi
