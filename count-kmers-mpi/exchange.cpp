// The rounds of the exchange: every rank sends every other the windows it
// holds for it with one MPI_Alltoallv, told first how many with MPI_Alltoall.
// A window travels as its code and its sum side by side in the fewest 32-bit
// words that hold both: 2 for k <= 26 (a code of 2k bits, a sum of 64 - 2k),
// 3 above (a code of up to 62 bits, a sum of 34), in this machine's byte
// order (the hosts of one job share it).
#include <mpi.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>

#include "mpi_run.h"

namespace ckmpi {

namespace {

// Threads that count the rounds received, taking them in pieces as they
// come free, so that no thread waits for a slower one at the end of a round
// while another round is there to count. A round is held in one of two
// slots, reused once its pieces are counted.
class Counters {
 public:
  static constexpr size_t piece = size_t(1) << 16;  // windows a thread takes at once

  Counters(unsigned n, int words, int shift, const std::function<void(unsigned, const ck::Entry*, size_t)>& count)
      : count_(count), words_(words), shift_(shift) {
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
  void start(int slot, const uint32_t* w, size_t n) {
    std::lock_guard<std::mutex> g(m_);
    for (size_t at = 0; at < n; at += piece) {
      todo_.push_back({slot, w + at * size_t(words_), std::min(piece, n - at)});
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
    const uint32_t* w;
    size_t n;
  };
  void loop(unsigned t) {
    std::vector<ck::Entry> e(piece);
    const unsigned __int128 code_mask = (unsigned __int128)(1) << shift_;
    for (;;) {
      Piece p;
      {
        std::unique_lock<std::mutex> g(m_);
        go_.wait(g, [&] { return stop_ || !todo_.empty(); });
        if (todo_.empty()) return;
        p = todo_.front();
        todo_.pop_front();
      }
      for (size_t i = 0; i < p.n; ++i) {
        unsigned __int128 v = 0;
        memcpy(&v, p.w + i * size_t(words_), size_t(words_) * 4);
        e[i].key = uint64_t(v & (code_mask - 1)) + 1;
        e[i].sum = uint64_t(v >> shift_);
      }
      count_(t, e.data(), p.n);
      std::lock_guard<std::mutex> g(m_);
      if (--left_[p.slot] == 0) done_.notify_all();
    }
  }

  std::function<void(unsigned, const ck::Entry*, size_t)> count_;
  int words_, shift_;
  std::vector<std::thread> threads_;
  std::mutex m_;
  std::condition_variable go_, done_;
  std::deque<Piece> todo_;
  size_t left_[2] = {0, 0};
  bool stop_ = false;
};

}  // namespace

Exchange::Exchange(int ranks, size_t per_rank, int k, uint64_t count_mask)
    : ranks_(ranks), per_rank_(per_rank), shift_(2 * k), filled_(size_t(ranks), 0) {
  MPI_Comm_rank(MPI_COMM_WORLD, &rank_);
  const int sum_bits = 64 - __builtin_clzll(count_mask | 1);
  words_ = (2 * k + sum_bits + 31) / 32;
  filling_.resize(size_t(ranks) * per_rank * size_t(words_));
  sending_.resize(filling_.size());
}


void Exchange::put(uint32_t to, const ck::Entry* e, size_t n) {
  std::unique_lock<std::mutex> g(m_);
  while (filled_[to] + n > per_rank_) {
    want_round_ = true;
    wanted_.notify_one();
    room_.wait(g);
  }
  uint32_t* o = &filling_[(size_t(to) * per_rank_ + filled_[to]) * size_t(words_)];
  for (size_t i = 0; i < n; ++i, o += words_) {
    const unsigned __int128 v = (unsigned __int128)(e[i].key - 1) | ((unsigned __int128)(e[i].sum) << shift_);
    memcpy(o, &v, size_t(words_) * 4);
  }
  filled_[to] += n;
}

void Exchange::close() {
  std::lock_guard<std::mutex> g(m_);
  closed_ = true;
  wanted_.notify_one();
}

void Exchange::run(unsigned counters, const std::function<void(unsigned, const ck::Entry*, size_t)>& count) {
  const size_t n = size_t(ranks_);
  MPI_Datatype window_type;
  MPI_Type_contiguous(words_ * 4, MPI_BYTE, &window_type);
  MPI_Type_commit(&window_type);
  std::vector<uint32_t> received[2];
  received[0].resize(filling_.size());
  received[1].resize(filling_.size());
  std::vector<int> send_n(n), send_at(n), recv_n(n), recv_at(n);
  // Per rank: the windows of this round, and 1 when it is its last.
  std::vector<long long> told(2 * n), heard(2 * n);
  Counters counting(counters, words_, shift_, count);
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
      send_at[r] = int(r * per_rank_);  // in windows, as the counts
      windows_sent += uint64_t(send_n[r]);
      if (int(r) != rank_) bytes_to_others += uint64_t(send_n[r]) * uint64_t(words_) * 4;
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
    std::vector<uint32_t>& into = received[slot];
    MPI_Alltoallv(sending_.data(), send_n.data(), send_at.data(), window_type, into.data(), recv_n.data(),
                  recv_at.data(), window_type, MPI_COMM_WORLD);
    counting.start(slot, into.data(), size_t(at));
  }
  counting.wait(0);
  counting.wait(1);
  MPI_Type_free(&window_type);
}

}  // namespace ckmpi
