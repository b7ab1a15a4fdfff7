// count-kmers' output: standard output, a device written in place, or a
// regular file written under a temporary name and renamed when complete.
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "run.h"

namespace ck {

namespace {

bool is_stdout_name(const std::string& out) {
  return out.empty() || out == "-" || out == "/dev/stdout" || out == "/dev/fd/1" || out == "/proc/self/fd/1";
}

std::string folder_of(const std::string& path) {
  std::vector<char> copy(path.begin(), path.end());
  copy.push_back('\0');
  return dirname(copy.data());
}

std::string base_of(const std::string& path) {
  std::vector<char> copy(path.begin(), path.end());
  copy.push_back('\0');
  return basename(copy.data());
}

// A file synced at the end has the writeback of each stretch written
// started as it is written, by a thread of its own (the call may wait for
// the disk's queue), so that the disk works while the rest is made and the
// final fsync finds little left to write. Errors are the fsync's to report.
class Writeback {
 public:
  static constexpr uint64_t stretch = uint64_t(64) << 20;
  ~Writeback() { stop(); }
  void start(int fd) {
    fd_ = fd;
    written_ = kicked_ = 0;
    todo_.clear();
    stop_ = false;
    thread_ = spawn([this] { run(); });
  }
  void wrote(size_t n) {
    if (fd_ < 0) return;
    written_ += n;
    if (written_ - kicked_ < stretch) return;
    {
      std::lock_guard<std::mutex> g(m_);
      todo_.emplace_back(kicked_, written_ - kicked_);
    }
    kicked_ = written_;
    cv_.notify_one();
  }
  // Before the fsync: what is not started yet is left to it.
  void stop() {
    if (fd_ < 0) return;
    {
      std::lock_guard<std::mutex> g(m_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
    fd_ = -1;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !todo_.empty(); });
      if (stop_) return;
      const std::pair<uint64_t, uint64_t> s = todo_.front();
      todo_.pop_front();
      lock.unlock();
      sync_file_range(fd_, off_t(s.first), off_t(s.second), SYNC_FILE_RANGE_WRITE);
      lock.lock();
    }
  }
  int fd_ = -1;
  uint64_t written_ = 0, kicked_ = 0;  // by the writing thread alone
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::pair<uint64_t, uint64_t>> todo_;
  bool stop_ = false;
  std::thread thread_;
};
Writeback writeback;

}  // namespace

Status check_output(const Settings& s) {
  // Standard input and output are the files they were redirected from and to.
  std::vector<std::string> inputs;
  for (const std::string& name : s.inputs) inputs.push_back(name == "-" ? "/dev/stdin" : name);
  const bool to_stdout = s.binary.empty() && (s.out.empty() || s.out == "-");
  const std::string named = s.binary.empty() ? "-o " + s.out : "-b " + s.binary;
  const std::string* in =
      common::output_is_input(to_stdout ? "/dev/stdout" : s.binary.empty() ? s.out : s.binary, inputs);
  if (!in) return {};
  return failure((to_stdout ? std::string("standard output") : named) + " is the same file as the input " +
                 (*in == "/dev/stdin" ? std::string("on standard input") : *in) + ": give another file");
}

std::string followed(const std::string& out) {
  struct stat st;
  if (lstat(out.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return out;
  // A link is followed, so that the file it names gets the output.
  if (char* real = realpath(out.c_str(), nullptr)) {
    std::string path = real;
    free(real);
    return path;
  }
  char link[PATH_MAX];
  const ssize_t n = readlink(out.c_str(), link, sizeof link - 1);
  std::string to = n > 0 ? std::string(link, static_cast<size_t>(n)) : "";
  if (!to.empty() && to[0] != '/') to = folder_of(out) + "/" + to;
  char* dir = to.empty() ? nullptr : realpath(folder_of(to).c_str(), nullptr);
  if (!dir) return "";
  std::string path = std::string(dir) + "/" + base_of(to);
  free(dir);
  return path;
}

// Opens the output: standard output, a device or pipe written in place, or
// a temporary file beside a regular file, renamed over it at the end.
namespace {

void open_locked(const std::string& out) {
  std::lock_guard<std::mutex> g(target.lock);
  target.shown = out;
  if (is_stdout_name(out)) {
    target.shown = "standard output";
    target.fd = 1;
    return;
  }
  auto in_place = [&](const std::string& path) {
    target.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (target.fd < 0) {
      fprintf(stderr, "count-kmers: cannot open %s: %s\n", path.c_str(), strerror(errno));
      fprintf(stderr, "count-kmers: failed; the output to %s is incomplete\n", out.c_str());
      _exit(1);
    }
  };
  // Names under /dev and /proc lead to what the kernel makes of them.
  if (out.compare(0, 5, "/dev/") == 0 || out.compare(0, 6, "/proc/") == 0) return in_place(out);
  const std::string path = followed(out);
  if (path.empty()) {
    fprintf(stderr, "count-kmers: failed; %s not written (its link points into a missing folder)\n", out.c_str());
    _exit(1);
  }
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return in_place(path);
  // A regular file: a temporary beside it, renamed over it when complete.
  const common::AtomicFile::Result status = target.file.open(path);
  if (status != common::AtomicFile::ok) {
    fprintf(stderr, "count-kmers: %s\n", target.file.message(status).c_str());
    fprintf(stderr, "count-kmers: failed; %s not written\n", out.c_str());
    _exit(1);
  }
  target.fd = target.file.fd();
  target.temp_path = target.file.temp_path();
  target.final_path = path;
}

}  // namespace

void open_target(const std::string& out) {
  open_locked(out);
  // Outside the lock: a thread that cannot be started ends the run, which
  // takes the lock to remove the temporary file.
  if (!target.temp_path.empty()) writeback.start(target.fd);
}

void write_out(const char* data, size_t n) {
  while (n) {
    ssize_t w = ::write(target.fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EPIPE) _exit(141);  // the reader went away, as SIGPIPE would end it
    if (w <= 0) die("cannot write " + target.shown + ": " + strerror(w < 0 ? errno : ENOSPC));
    data += w;
    n -= static_cast<size_t>(w);
    writeback.wrote(static_cast<size_t>(w));
  }
}

void write_kmers_count(const std::string& header) {
  const size_t at = header.size() - 22;
  if (pwrite(target.fd, header.data() + at, 20, off_t(at)) != 20)
    die("cannot write " + target.shown + ": " + strerror(errno ? errno : EIO));
}

uint64_t least_sum(const weight_units& u, double min_weight) {
  if (!(min_weight > 0)) return 0;
  // The least sum whose weight, as its line shows it, is min_weight or more:
  // weights grow with sums.
  uint64_t lo = 0, hi = u.count_mask;
  if (countfile::weight_of(u, hi) < min_weight) return hi + (hi < ~0ULL ? 1 : 0);
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (countfile::weight_of(u, mid) >= min_weight)
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

void commit_target() {
  hist_write();
  std::lock_guard<std::mutex> g(target.lock);
  auto failed = [&](const std::string& why) {
    if (!target.temp_path.empty()) unlink(target.temp_path.c_str());
    fprintf(stderr, "count-kmers: %s\n", why.c_str());
    fprintf(stderr, "count-kmers: failed; %s not written\n", target.shown.c_str());
    _exit(1);
  };
  if (target.temp_path.empty()) {
    if (target.fd != 1 && close(target.fd) != 0) {
      fprintf(stderr, "count-kmers: cannot write %s: %s\n", target.shown.c_str(), strerror(errno));
      if (!target.hist_temp.empty()) unlink(target.hist_temp.c_str());
      _exit(1);
    }
    const std::string why = hist_commit();
    if (!why.empty()) {
      fprintf(stderr, "count-kmers: %s\n", why.c_str());
      _exit(1);
    }
    return;
  }
  // The counts reach the disk before the histogram takes its name, and the
  // histogram before the counts take theirs: a failure leaves neither.
  writeback.stop();
  if (fsync(target.fd) != 0) {
    if (!target.hist_temp.empty()) unlink(target.hist_temp.c_str());
    failed("cannot write " + target.shown + ": " + strerror(errno));
  }
  const std::string why = hist_commit();
  if (!why.empty()) failed(why);
  const common::AtomicFile::Result status = target.file.commit();
  if (status != common::AtomicFile::ok) {
    hist_unmake();
    failed(target.file.message(status));
  }
  target.temp_path.clear();
}

uint64_t finish_in_order(Tables& tables, uint32_t ranges, unsigned threads, const RangeOut& form,
                         const std::function<WeightBins*(unsigned)>& bins,
                         const std::function<void(RangeOut&)>& put) {
  std::vector<RangeOut> text(ranges);
  std::vector<char> done(ranges, 0);
  std::mutex m;
  std::condition_variable cv;
  uint32_t next = 0;
  // A range finished ahead of the writing holds its text, up to the bound
  // Tables::out_bytes gives: ranges are taken while the bounds of those
  // not yet written fit in what the tables leave of their budget (which
  // grows as their tables are given back), and one at least, for which
  // tables of later ranges are spilled when it does not fit.
  uint64_t held = 0;
  std::vector<uint64_t> bound(ranges);
  for (uint32_t r = 0; r < ranges; ++r) bound[r] = tables.out_bytes(r, form.binary);
  std::atomic<uint64_t> kmers{0};
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t)
    workers.push_back(spawn([&, t] {
      for (;;) {
        uint32_t r;
        {
          std::unique_lock<std::mutex> g(m);
          cv.wait(g, [&] { return next >= ranges || held == 0 || held + bound[next] <= tables.room(); });
          if (next >= ranges) return;
          r = next++;
          // Alone and still too big for the room: the tables of the ranges
          // after it are spilled until it fits.
          if (held == 0 && bound[r] > tables.room()) {
            std::string err;
            if (!tables.free_room(bound[r], r + 1, &err)) die(err);
          }
          held += bound[r];
        }
        RangeOut out = form;
        out.bins = bins(t);
        std::string err;
        if (!tables.finish(r, out, &err)) die(err);
        kmers += out.kmers;
        std::lock_guard<std::mutex> g(m);
        // Held from now on at its size, not its bound: the bound's pages
        // that the text left untouched were never made (a line takes some
        // 38 bytes of the bound's 49 at k = 31, a binary k-mer 8 of 20), so
        // that more ranges can be finished ahead of the writing.
        const uint64_t made = std::min<uint64_t>(bound[r], out.bytes.size() + 4096);
        held -= bound[r] - made;
        bound[r] = made;
        text[r] = std::move(out);
        done[r] = 1;
        cv.notify_all();
      }
    }));
  for (uint32_t r = 0; r < ranges; ++r) {
    RangeOut out;
    {
      std::unique_lock<std::mutex> g(m);
      cv.wait(g, [&] { return done[r] != 0; });
      out = std::move(text[r]);
    }
    put(out);
    out = RangeOut();
    std::lock_guard<std::mutex> g(m);
    held -= bound[r];
    cv.notify_all();
  }
  for (auto& w : workers) w.join();
  return kmers.load();
}

uint64_t write_counts(const Settings& s, const Job& job, const Plan& plan) {
  RangeOut form;
  form.binary = !s.binary.empty();
  form.min_sum = least_sum(job.units, s.min_weight);
  if (form.binary) {
    // The number of k-mers goes into the header at the end.
    const std::string head = countfile::header_of(s.k, job.units, 0);
    write_out(head.data(), head.size());
  }
  uint64_t next_code = 0;  // the code after the last one written
  const uint64_t kmers = finish_in_order(*job.tables, job.ranges, plan.threads, form, hist_bins, [&](RangeOut& out) {
    if (out.binary && out.kmers) {
      // The range's first k-mer is coded here, after the one before it.
      char first[20];
      char* e = countfile::put_number(first, out.first + 1 - next_code);
      e = countfile::put_number(e, out.first_sum);
      write_out(first, size_t(e - first));
      next_code = out.last + 1;
    }
    write_out(out.bytes.data(), out.bytes.size());
  });
  if (form.binary) write_kmers_count(countfile::header_of(s.k, job.units, kmers));
  return kmers;
}


}  // namespace ck
