// count-kmers' progress line: on a terminal only, on standard error, the
// share of the input read and the reads per second, rewritten in place and
// cleared before any other line and at the end.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "run.h"

namespace ck {

namespace {

std::mutex said_lock;    // standard error's lines, the progress line's among them
bool shown = false;      // a progress line is on the terminal
bool stopping = false;   // under said_lock
std::condition_variable wake;
std::thread ticker;

// Erases the progress line; said_lock is held.
void erase() {
  if (shown) fputs("\r                                                                              \r", stderr);
  shown = false;
}

}  // namespace

void say(const std::string& text) {
  std::lock_guard<std::mutex> g(said_lock);
  erase();
  fputs(text.c_str(), stderr);
  fflush(stderr);
}

void progress_clear() {
  // The lock is kept to the end, so that no other thread's line comes after
  // the failure's. A failing thread may hold it itself: after a second the
  // line is erased without it.
  for (int i = 0; i < 1000; ++i, usleep(1000))
    if (said_lock.try_lock()) {
      erase();
      return;
    }
  if (shown) fputs("\r                                                                              \r", stderr);
}

void progress_start(Job& job) {
  if (!isatty(2)) return;
  uint64_t total = 0;
  for (const std::string& name : job.s->inputs) {
    struct stat st;
    if (name == "-" || stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) job.unsized = true;
    else total += static_cast<uint64_t>(st.st_size);
  }
  const auto start = std::chrono::steady_clock::now();
  ticker = spawn([&job, total, start] {
    std::unique_lock<std::mutex> g(said_lock);
    while (!wake.wait_for(g, std::chrono::milliseconds(500), [] { return stopping; })) {
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      int64_t reads = 0;
      for (const auto& t : job.tally) reads += t->reads;
      const double rate = seconds > 0 ? reads / seconds : 0;
      const uint64_t got = job.bytes_read.load();
      char line[100];
      // Content bytes of a gzip input are no share of its file's size.
      if (job.unsized || total == 0)
        snprintf(line, sizeof line, "\rcount-kmers: %.0f MB read, %.0f reads/s ", got / 1e6, rate);
      else
        snprintf(line, sizeof line, "\rcount-kmers: %.0f%% of the input read, %.0f reads/s ",
                 100.0 * static_cast<double>(got) / static_cast<double>(total), rate);
      fputs(line, stderr);
      fflush(stderr);
      shown = true;
    }
    erase();
    fflush(stderr);
  });
}

void progress_stop() {
  if (!ticker.joinable()) return;
  {
    std::lock_guard<std::mutex> g(said_lock);
    stopping = true;
  }
  wake.notify_all();
  ticker.join();
}

}  // namespace ck
