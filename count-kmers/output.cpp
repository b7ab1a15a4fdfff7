// count-kmers' output: standard output, a device written in place, or a
// regular file written under a temporary name and renamed when complete.
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace

// Opens the output: standard output, a device or pipe written in place, or
// a temporary file beside a regular file, renamed over it at the end.
void open_target(const std::string& out) {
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
  std::string path = out;
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // A link is followed, so that the file it names gets the output.
    if (char* real = realpath(path.c_str(), nullptr)) {
      path = real;
      free(real);
    } else {
      char link[PATH_MAX];
      const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
      std::string to = n > 0 ? std::string(link, static_cast<size_t>(n)) : "";
      if (!to.empty() && to[0] != '/') to = folder_of(path) + "/" + to;
      char* dir = to.empty() ? nullptr : realpath(folder_of(to).c_str(), nullptr);
      if (!dir) {
        fprintf(stderr, "count-kmers: failed; %s not written (its link points into a missing folder)\n",
                out.c_str());
        _exit(1);
      }
      path = std::string(dir) + "/" + base_of(to);
      free(dir);
    }
  }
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

void write_out(const char* data, size_t n) {
  while (n) {
    ssize_t w = ::write(target.fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EPIPE) _exit(141);  // the reader went away, as SIGPIPE would end it
    if (w <= 0) die("cannot write " + target.shown + ": " + strerror(w < 0 ? errno : ENOSPC));
    data += w;
    n -= static_cast<size_t>(w);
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
  std::lock_guard<std::mutex> g(target.lock);
  if (target.temp_path.empty()) {
    if (target.fd != 1 && close(target.fd) != 0) {
      fprintf(stderr, "count-kmers: cannot write %s: %s\n", target.shown.c_str(), strerror(errno));
      _exit(1);
    }
    return;
  }
  const common::AtomicFile::Result status = target.file.commit();
  if (status != common::AtomicFile::ok) {
    fprintf(stderr, "count-kmers: %s\n", target.file.message(status).c_str());
    fprintf(stderr, "count-kmers: failed; %s not written\n", target.shown.c_str());
    _exit(1);
  }
  target.temp_path.clear();
}


}  // namespace ck
