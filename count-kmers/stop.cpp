// How a run of count-kmers ends when it does not end well: one line on
// standard error, the temporary output removed, an exit status.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "run.h"

namespace ck {

Target target;

void guard_process() {
  // Past a file size limit a write fails (EFBIG) and is reported, instead
  // of the signal ending the run with the temporary output left behind.
  signal(SIGXFSZ, SIG_IGN);
  std::set_new_handler(out_of_memory);
  // Blocks of 4 MB and more (the ranges' text) are mapped on their own and
  // unmapped when freed. Left to itself, malloc raises that threshold to
  // the size of each mapped block freed, up to 32 MB, and then keeps such
  // blocks in each thread's heap once freed: memory outside the limit.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
}

[[noreturn]] void fail_exit(int status) {
  {
    std::lock_guard<std::mutex> g(target.lock);
    if (!target.temp_path.empty()) unlink(target.temp_path.c_str());
    if (!target.hist_temp.empty()) unlink(target.hist_temp.c_str());
    if (target.shown.empty()) {
      // Nothing was opened for output yet (--print-offset, or a failure
      // before the run): nothing to say about it.
    } else if (target.final_path.empty())
      fprintf(stderr, "count-kmers: failed; the output to %s is incomplete\n", target.shown.c_str());
    else
      fprintf(stderr, "count-kmers: failed; %s not written\n", target.shown.c_str());
  }
  fflush(stderr);
  _exit(status);
}

// Set by the first thread that ends the run for a failure; any other that
// fails meanwhile waits for the end, so that one line tells what happened.
namespace {
std::atomic<bool> failing{false};
}  // namespace

[[noreturn]] void die(const std::string& message) {
  if (failing.exchange(true))
    for (;;) pause();
  progress_clear();
  fprintf(stderr, "count-kmers: %s\n", message.c_str());
  fail_exit(1);
}

// An allocation that fails, in any thread, ends the run here rather than
// as an uncaught std::bad_alloc. fail_exit takes the output's lock, which
// this thread may hold itself when the allocation was made under it: after
// a second of waiting for it, the temporary is removed without it.
void out_of_memory() {
  if (failing.exchange(true))
    for (;;) pause();
  progress_clear();
  fputs("count-kmers: out of memory: an allocation failed; give a smaller -l (or fewer workers, -j) than "
        "the memory this process may use\n",
        stderr);
  for (int i = 0; i < 1000; ++i, usleep(1000))
    if (target.lock.try_lock()) {
      target.lock.unlock();
      fail_exit(1);
    }
  if (!target.temp_path.empty()) unlink(target.temp_path.c_str());
  if (!target.hist_temp.empty()) unlink(target.hist_temp.c_str());
  _exit(1);
}

// A thread that could not be made: too little memory for its stack, or too
// many processes.
[[noreturn]] void no_thread(const std::system_error& e) {
  die(std::string("cannot start a thread: ") + strerror(e.code().value()) +
      "; give fewer workers (-j) or allow more memory");
}

// TERM, INT and HUP are taken by one thread, which removes the temporary
// output and ends the process at once, whatever the workers are doing.
void start_signal_thread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  spawn([set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {}
    progress_clear();
    {
      std::lock_guard<std::mutex> g(target.lock);
      if (!target.hist_temp.empty()) unlink(target.hist_temp.c_str());
      if (!target.temp_path.empty()) {
        unlink(target.temp_path.c_str());
        // A file under -o keeps its old bytes, or is not made at all.
        if (sig != SIGHUP) fputs("count-kmers: interrupted: nothing written\n", stderr);
      }
    }
    _exit(128 + sig);
  }).detach();
}


}  // namespace ck
