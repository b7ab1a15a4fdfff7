// --hist: the histogram weighthist would print for the run's k-mers, made
// by the workers as they finish the ranges and written beside the counts.
#include "hist.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <iterator>

#include "run.h"

namespace ck {

WeightBins::WeightBins(const weight_units& u)
    : units_(u), scale_(u.scale), inverse_(1.0 / static_cast<double>(u.scale)) {}

uint64_t WeightBins::exact_bin(uint64_t sum) const {
  // As weighthist bins a weight of width 1: a weight within a billionth
  // below an edge is on it.
  return static_cast<uint64_t>(std::floor(countfile::weight_of(units_, sum) + 1e-9));
}

void WeightBins::merge(const WeightBins& other) {
  if (other.near_.size() > near_.size()) near_.resize(other.near_.size(), 0);
  for (size_t b = 0; b < other.near_.size(); ++b) near_[b] += other.near_[b];
  for (const auto& [b, n] : other.far_) far_[b] += n;
}

std::string WeightBins::text() const {
  std::string s;
  auto line = [&](uint64_t b, uint64_t n) { s += std::to_string(b) + "\t" + std::to_string(n) + "\n"; };
  uint64_t end = near_.size();  // after the last non-empty bin below dense
  const auto sparse = far_.lower_bound(dense);
  if (sparse != far_.begin()) end = std::prev(sparse)->first + 1;
  auto far = far_.begin();
  for (uint64_t b = 0; b < end; ++b) {
    if (b < near_.size()) {
      line(b, near_[b]);
    } else if (far != far_.end() && far->first == b) {
      line(b, far->second);
      ++far;
    } else {
      line(b, 0);
    }
  }
  for (; far != far_.end(); ++far) line(far->first, far->second);
  return s;
}

namespace {

struct Hist {
  std::string name;  // as given
  int fd = -1;
  bool atomic = false;      // opened as a common::AtomicFile
  bool beside = false;      // a regular file: written beside it, renamed at the end
  common::AtomicFile file;
  std::vector<std::unique_ptr<WeightBins>> bins;  // one per worker
} hist;

// Ends a run whose histogram cannot be opened, before anything is counted.
[[noreturn]] void cannot_open(const std::string& lines) {
  std::lock_guard<std::mutex> g(target.lock);
  if (!target.temp_path.empty()) unlink(target.temp_path.c_str());
  fputs(lines.c_str(), stderr);
  _exit(1);
}

}  // namespace

void hist_start(const Settings& s, const weight_units& u, unsigned workers) {
  if (s.hist.empty()) return;
  hist.name = s.hist;
  for (unsigned w = 0; w < workers; ++w) hist.bins.push_back(std::make_unique<WeightBins>(u));
  if (s.hist == "-") {
    hist.fd = 1;
    return;
  }
  const std::string not_written = "count-kmers: failed; " + s.hist + " not written\n";
  // Names under /dev and /proc lead to what the kernel makes of them.
  if (s.hist.compare(0, 5, "/dev/") == 0 || s.hist.compare(0, 6, "/proc/") == 0) {
    hist.fd = ::open(s.hist.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (hist.fd < 0) cannot_open("count-kmers: cannot open " + s.hist + ": " + strerror(errno) + "\n" + not_written);
    return;
  }
  const std::string path = followed(s.hist);
  if (path.empty())
    cannot_open("count-kmers: failed; " + s.hist + " not written (its link points into a missing folder)\n");
  const common::AtomicFile::Result st = hist.file.open(path);
  if (st != common::AtomicFile::ok) cannot_open("count-kmers: " + hist.file.message(st) + "\n" + not_written);
  hist.fd = hist.file.fd();
  hist.atomic = true;
  std::lock_guard<std::mutex> g(target.lock);
  hist.beside = hist.file.temp_path() != path;
  if (hist.beside) target.hist_temp = hist.file.temp_path();
}

WeightBins* hist_bins(unsigned worker) { return worker < hist.bins.size() ? hist.bins[worker].get() : nullptr; }

void hist_write() {
  if (hist.bins.empty()) return;
  for (size_t w = 1; w < hist.bins.size(); ++w) hist.bins[0]->merge(*hist.bins[w]);
  const std::string text = hist.bins[0]->text();
  errno = 0;
  if (!common::write_all(hist.fd, text.data(), text.size())) {
    if (hist.fd == 1 && errno == EPIPE) _exit(141);  // the reader went away, as SIGPIPE would end it
    die("cannot write " + (hist.fd == 1 ? std::string("standard output") : hist.name) + ": " +
        strerror(errno ? errno : EIO));
  }
}

std::string hist_commit() {
  if (hist.bins.empty() || hist.fd == 1) return "";
  if (!hist.atomic) return close(hist.fd) == 0 ? "" : "cannot write " + hist.name + ": " + strerror(errno);
  const common::AtomicFile::Result st = hist.file.commit();
  target.hist_temp.clear();
  return st == common::AtomicFile::ok ? "" : hist.file.message(st);
}

void hist_unmake() {
  if (hist.beside) unlink(hist.file.path().c_str());
}

}  // namespace ck
