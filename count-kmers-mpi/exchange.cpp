// The exchange: every rank sends every other the windows it owns in
// messages of a bounded size, with nonblocking sends and receives on a
// communicator of its own, so that scanning, sending, receiving and
// counting all go on at once.
//
// The windows travel as window_code.h codes them.
#include <mpi.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>

#include "mpi_run.h"
#include "window_code.h"

namespace ckmpi {

namespace {

constexpr int data_tag = 1, end_tag = 2, ask_tag = 3, share_tag = 4;

}  // namespace

// Threads that count the messages received, a whole message at a time,
// each as it comes: no thread waits for another. Each decodes a message's
// windows straight into its own batches for the tables, which it adds as
// they fill; what is left in them is added at the end.
class Exchange::Counters {
 public:
  using Done = std::function<void(uint32_t from, int buffer)>;
  Counters(unsigned n, unsigned helpers, const WindowCode& code, const Sink& sink, Done done)
      : sink_(sink), done_(std::move(done)), code_(code) {
    for (unsigned t = 0; t < n + helpers; ++t) boxes_.emplace_back(sink.tables, sink.batch);
    for (unsigned t = 0; t < n; ++t) threads_.push_back(ck::spawn([this, t] { loop(t); }));
  }
  ~Counters() {
    {
      std::lock_guard<std::mutex> g(m_);
      stop_ = true;
      go_.notify_all();
    }
    for (auto& t : threads_) t.join();
    // No helper is left: every worker has ended.
    for (ck::Outbox& box : boxes_)
      for (uint32_t r = 0; r < sink_.tables; ++r)
        if (box.n[r]) sink_.add(r, &box.e[size_t(r) * box.batch], box.n[r]);
  }
  void start(uint32_t from, int buffer, const unsigned char* bytes, size_t n) {
    std::lock_guard<std::mutex> g(m_);
    todo_.push_back({from, buffer, bytes, n});
    go_.notify_one();
  }
  // Helper t counts a message that waits; false when none waits.
  bool help(unsigned t) {
    Message m;
    {
      std::lock_guard<std::mutex> g(m_);
      if (todo_.empty()) return false;
      m = todo_.front();
      todo_.pop_front();
    }
    take(boxes_[threads_.size() + t], m);
    return true;
  }

 private:
  struct Message {
    uint32_t from;
    int buffer;
    const unsigned char* bytes;
    size_t n;
  };
  void loop(unsigned t) {
    for (;;) {
      Message m;
      {
        std::unique_lock<std::mutex> g(m_);
        go_.wait(g, [&] { return stop_ || !todo_.empty(); });
        if (todo_.empty()) break;
        m = todo_.front();
        todo_.pop_front();
      }
      take(boxes_[t], m);
    }
  }
  void take(ck::Outbox& box, const Message& m) {
    const std::vector<uint16_t>& table_of = *sink_.table_of;
    const int shift = sink_.shift;
    const size_t batch = box.batch;
    for (const unsigned char *p = m.bytes, *end = m.bytes + m.n; p < end;) {
      ck::Entry e;
      p = code_.get(p, &e);
      const uint16_t r = table_of[(e.key - 1) >> shift];
      if (r == ck::no_range) ck::die("a k-mer window came to the rank that does not count it");
      ck::Entry* const at = &box.e[size_t(r) * batch];
      at[box.n[r]] = e;
      if (++box.n[r] == batch) {
        sink_.add(r, at, batch);
        box.n[r] = 0;
      }
    }
    done_(m.from, m.buffer);
  }

  Sink sink_;
  Done done_;
  WindowCode code_;
  std::vector<ck::Outbox> boxes_;  // the counting threads', then the helpers'
  std::vector<std::thread> threads_;
  std::mutex m_;
  std::condition_variable go_;
  std::deque<Message> todo_;
  bool stop_ = false;
};

// Another rank, as this one sends to it: its messages, one of them being
// filled, the others free or on their way.
struct Exchange::Peer {
  std::mutex m;
  std::condition_variable room;
  std::vector<std::vector<unsigned char>> out;
  std::vector<int> free;
  int filling = -1;
  size_t used = 0;
  WindowCode code;
};

Exchange::Exchange(int ranks, size_t per_message, int depth, int k, const weight_units& units, int64_t shares)
    : ranks_(ranks), depth_(depth), cap_(size_t(message_bytes(per_message))), shares_(shares) {
  MPI_Comm_rank(MPI_COMM_WORLD, &rank_);
  MPI_Comm_dup(MPI_COMM_WORLD, &comm_);
  MPI_Comm_dup(MPI_COMM_WORLD, &deal_comm_);
  for (int r = 0; r < ranks; ++r) {
    auto p = std::make_unique<Peer>();
    p->code = WindowCode::of_rank(k, units, r, ranks);
    if (r != rank_)
      for (int b = 0; b < depth_; ++b) {
        // Made whole here: no page of a message is first touched during
        // the exchange.
        p->out.emplace_back(cap_ + WindowCode::slack);
        p->free.push_back(b);
      }
    peers_.push_back(std::move(p));
  }
}

Exchange::~Exchange() = default;

// Packs e[0, n) into p's message being filled, which has room for them.
void Exchange::pack(Peer& p, const ck::Entry* e, size_t n) {
  unsigned char* const start = p.out[size_t(p.filling)].data() + p.used;
  unsigned char* o = start;
  for (size_t i = 0; i < n; ++i) o = p.code.put(o, e[i]);
  p.used += size_t(o - start);
}

void Exchange::put(uint32_t to, const ck::Entry* e, size_t n) {
  Peer& p = *peers_[to];
  windows_ += n;
  std::unique_lock<std::mutex> g(p.m);
  while (n) {
    if (p.filling < 0) {
      // Another thread may start a message while this one waits.
      p.room.wait(g, [&] { return p.filling >= 0 || !p.free.empty(); });
      if (p.filling < 0) {
        p.filling = p.free.back();
        p.free.pop_back();
        p.used = 0;
      }
    }
    // As many windows as fit even if every one escapes.
    const size_t fit = std::min(n, (cap_ - p.used) / p.code.most());
    pack(p, e, fit);
    e += fit;
    n -= fit;
    if (cap_ - p.used < p.code.most()) {
      std::lock_guard<std::mutex> q(m_);
      full_.push_back({to, p.filling, p.used});
      p.filling = -1;
      wake_.notify_one();
    }
  }
}

bool Exchange::help_count(unsigned t) {
  Counters* c;
  {
    std::lock_guard<std::mutex> g(m_);
    c = counters_;
  }
  return c && c->help(t);
}

int64_t Exchange::next_share() {
  if (rank_ == 0) {
    const int64_t i = dealt_++;
    return i < shares_ ? i : -1;
  }
  std::unique_lock<std::mutex> g(m_);
  want_share_ = true;
  wake_.notify_one();
  got_share_.wait(g, [&] { return share_ready_; });
  share_ready_ = false;
  return share_;
}

void Exchange::close() {
  std::lock_guard<std::mutex> g(m_);
  closed_ = true;
  wake_.notify_one();
}

void Exchange::run(unsigned counters, unsigned helpers, const Sink& sink) {
  const size_t n = size_t(ranks_), d = size_t(depth_);
  // The requests: the sends of each peer's messages, the receives posted
  // for each peer, and each peer's end; then the dealing of the shares: on
  // rank 0 the receive of any rank's ask and each rank's answer, elsewhere
  // the ask and the answer received.
  const size_t sends = 0, recvs = n * d, ends = 2 * n * d, asks = ends + n, answers = asks + 1;
  std::vector<MPI_Request> req(answers + n, MPI_REQUEST_NULL);
  std::vector<int64_t> answer(n, -1);
  int64_t answered = -1;
  bool asking = false;
  static char ask = 0;
  if (rank_ == 0 && n > 1) MPI_Irecv(&ask, 0, MPI_BYTE, MPI_ANY_SOURCE, ask_tag, deal_comm_, &req[asks]);
  std::vector<int> done(req.size());
  std::vector<MPI_Status> status(req.size());
  std::vector<std::vector<unsigned char>> in(n * d);
  std::vector<bool> ended(n, false);
  auto post = [&](uint32_t from, int b) {
    MPI_Irecv(in[from * d + size_t(b)].data(), int(cap_), MPI_BYTE, int(from), MPI_ANY_TAG, comm_,
              &req[recvs + from * d + size_t(b)]);
  };
  size_t live = n - 1;  // peers still sending
  for (uint32_t r = 0; r < n; ++r) {
    if (int(r) == rank_) continue;
    for (int b = 0; b < depth_; ++b) {
      in[r * d + size_t(b)].resize(cap_ + WindowCode::slack);
      post(r, b);
    }
  }
  Counters counting(counters, helpers, peers_[size_t(rank_)]->code, sink,
                    [this](uint32_t from, int b) {
                      std::lock_guard<std::mutex> g(m_);
                      counted_.push_back({from, b});
                      wake_.notify_one();
                    });
  {
    std::lock_guard<std::mutex> g(m_);
    counters_ = &counting;
  }
  size_t counting_now = 0;  // messages received and not yet counted
  bool ends_sent = false;
  std::vector<Full> full;
  std::vector<std::pair<uint32_t, int>> counted;
  auto send = [&](const Full& f) {
    MPI_Isend(peers_[f.to]->out[size_t(f.buffer)].data(), int(f.bytes), MPI_BYTE, int(f.to), data_tag, comm_,
              &req[sends + f.to * d + size_t(f.buffer)]);
    ++messages;
    bytes_to_others += f.bytes;
  };
  static const char nothing = 0;
  // A message received: to the counters.
  auto take = [&](uint32_t from, int b, const MPI_Status& st) {
    int bytes = 0;
    MPI_Get_count(&st, MPI_BYTE, &bytes);
    ++counting_now;
    counting.start(from, b, in[from * d + size_t(b)].data(), size_t(bytes));
  };
  for (bool busy = false;;) {
    bool closing = false;
    {
      std::unique_lock<std::mutex> g(m_);
      // Nothing came in or went out: wait a little for the workers and the
      // counters, then ask MPI again (it moves only when asked). One rank
      // has nothing to ask MPI.
      auto ready = [&] {
        return !full_.empty() || !counted_.empty() || (closed_ && !ends_sent) || (want_share_ && !asking);
      };
      if (n == 1)
        wake_.wait(g, ready);
      else if (!busy && !ready())
        wake_.wait_for(g, std::chrono::microseconds(50));
      full.swap(full_);
      counted.swap(counted_);
      closing = closed_ && !ends_sent;
      if (want_share_ && !asking) {
        want_share_ = false;
        asking = true;
        MPI_Isend(&nothing, 0, MPI_BYTE, 0, ask_tag, deal_comm_, &req[asks]);
        MPI_Irecv(&answered, 1, MPI_INT64_T, 0, share_tag, deal_comm_, &req[answers]);
      }
    }
    for (const Full& f : full) send(f);
    full.clear();
    for (const auto& c : counted) {
      --counting_now;
      if (!ended[c.first]) post(c.first, c.second);
    }
    counted.clear();
    if (closing) {
      // Every worker is done: the messages being filled go, then the ends.
      for (uint32_t r = 0; r < n; ++r) {
        if (int(r) == rank_) continue;
        Peer& p = *peers_[r];
        std::lock_guard<std::mutex> g(p.m);
        if (p.filling >= 0) {
          if (p.used)
            send({r, p.filling, p.used});
          else
            p.free.push_back(p.filling);
          p.filling = -1;
        }
        MPI_Isend(&nothing, 0, MPI_BYTE, int(r), end_tag, comm_, &req[ends + r]);
      }
      ends_sent = true;
    }
    int got = 0;
    MPI_Testsome(int(req.size()), req.data(), &got, done.data(), status.data());
    busy = got > 0;
    for (int i = 0; i < got && got != MPI_UNDEFINED; ++i) {
      const size_t at = size_t(done[size_t(i)]);
      if (at < recvs) {  // a message gone: its buffer is free again
        Peer& p = *peers_[at / d];
        std::lock_guard<std::mutex> g(p.m);
        p.free.push_back(int(at % d));
        p.room.notify_all();
      } else if (at >= asks) {
        if (rank_ == 0 && at == asks) {  // a rank asks: the next share, and the next ask
          const int from = status[size_t(i)].MPI_SOURCE;
          MPI_Request& r = req[answers + size_t(from)];
          if (r != MPI_REQUEST_NULL) MPI_Wait(&r, MPI_STATUS_IGNORE);
          const int64_t next = dealt_++;
          answer[size_t(from)] = next < shares_ ? next : -1;
          MPI_Isend(&answer[size_t(from)], 1, MPI_INT64_T, from, share_tag, deal_comm_, &r);
          MPI_Irecv(&ask, 0, MPI_BYTE, MPI_ANY_SOURCE, ask_tag, deal_comm_, &req[asks]);
        } else if (rank_ != 0 && at == answers) {  // the answer: to the reader
          std::lock_guard<std::mutex> g(m_);
          share_ = answered;
          share_ready_ = true;
          asking = false;
          got_share_.notify_all();
        }
      } else if (at < ends) {
        const uint32_t from = uint32_t((at - recvs) / d);
        const int b = int((at - recvs) % d);
        if (status[size_t(i)].MPI_TAG != end_tag) {
          take(from, b, status[size_t(i)]);
          continue;
        }
        // The peer's end: its messages sent before it are all matched to
        // receives by now, though a large one may still be coming in (and
        // is then not cancelled); the other receives go.
        ended[from] = true;
        --live;
        for (size_t j = 0; j < d; ++j) {
          MPI_Request& r = req[recvs + from * d + j];
          if (r == MPI_REQUEST_NULL) continue;
          MPI_Status st;
          int cancelled = 0;
          MPI_Cancel(&r);
          MPI_Wait(&r, &st);
          MPI_Test_cancelled(&st, &cancelled);
          if (!cancelled) take(from, int(j), st);
        }
      }
    }
    // Rank 0's receive of asks stays posted to the end: every other rank
    // has had its last answer before its end.
    if (ends_sent && live == 0 && counting_now == 0 &&
        std::all_of(req.begin(), req.end(),
                    [&](const MPI_Request& r) { return r == MPI_REQUEST_NULL || (rank_ == 0 && &r == &req[asks]); }))
      break;
  }
  if (req[asks] != MPI_REQUEST_NULL) {
    MPI_Cancel(&req[asks]);
    MPI_Wait(&req[asks], MPI_STATUS_IGNORE);
  }
  {
    std::lock_guard<std::mutex> g(m_);
    counters_ = nullptr;
  }
  windows_sent = windows_.load();
  MPI_Comm_free(&comm_);
  MPI_Comm_free(&deal_comm_);
}

}  // namespace ckmpi
