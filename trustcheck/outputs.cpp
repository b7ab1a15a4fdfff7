/*
 * Writes result files through temporaries and puts the program's name before messages on stderr.
 * An Output gathers data in put, writes it in flush and hands the file over in commit; forget,
 * also run by the destructor, drops it. Paths of open temporaries are shared through temps, from
 * which the signal handler and the exit hook unlink what is left.
 */
#include "outputs.h"

#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace trustcheck_cli {

// After prefix_messages this is the original stream, without the prefix.
FILE* report = stderr;

namespace {

constexpr char program[] = "trustcheck: ";

// Kept between calls, so a line written in several pieces gets one prefix.
bool line_start = true;

// fopencookie's writer: the bytes to descriptor 2, the program's name before
// each line.
ssize_t prefixed_write(void*, const char* buf, size_t n) {
  std::string out;
  out.reserve(n + 32);
  for (size_t i = 0; i < n; ++i) {
    if (line_start) out += program;
    out.push_back(buf[i]);
    line_start = buf[i] == '\n';
  }
  return common::write_all(2, out.data(), out.size()) ? ssize_t(n) : -1;
}

// The temporaries of the open outputs, for the handler: fixed buffers it
// may read at any moment (an empty one is free).
constexpr int max_outputs = 3;
char temps[max_outputs][PATH_MAX + 1];
volatile sig_atomic_t progress_on = 0;

void remove_temps() {
  for (char* t : temps)
    if (t[0]) unlink(t);
}

// Uses write and unlink, not stdio, which is unsafe in a handler. The signal is blocked while its
// handler runs, so the raised one takes effect on return, and the parent sees a death by that
// signal.
void on_stop(int sig) {
  remove_temps();
  static const char clear[] = "\r\033[K";
  static const char said[] = "trustcheck: interrupted: nothing written\n";
  ssize_t w = 0;
  if (progress_on) w = write(2, clear, sizeof clear - 1);
  w = write(2, said, sizeof said - 1);
  (void)w;
  signal(sig, SIG_DFL);
  raise(sig);
}

const int stops[] = {SIGINT, SIGTERM, SIGHUP};

// Blocks the stops while the list of temporaries changes.
struct Hold_Stops {
  sigset_t before;
  Hold_Stops() {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int sig : stops) sigaddset(&blocked, sig);
    sigprocmask(SIG_BLOCK, &blocked, &before);
  }
  // Restores the saved mask instead of unblocking, so a signal blocked beforehand stays blocked.
  ~Hold_Stops() { sigprocmask(SIG_SETMASK, &before, nullptr); }
};

}  // namespace

void prefix_messages() {
  cookie_io_functions_t io{};
  io.write = prefixed_write;
  if (FILE* f = fopencookie(nullptr, "w", io)) {
    setvbuf(f, nullptr, _IONBF, 0);
    report = stderr;
    stderr = f;  // glibc lets a program set its standard streams
  }
}

void progress_shown(bool shown) { progress_on = shown; }

void stop_cleanly() {
  struct sigaction stop = {};
  stop.sa_handler = on_stop;
  sigemptyset(&stop.sa_mask);
  // A stop ignored from the start (nohup, a background job) stays ignored.
  for (int sig : stops) {
    struct sigaction before;
    if (sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    sigaction(sig, &stop, nullptr);
  }
  // With SIGXFSZ ignored, a write beyond the file size limit fails with an error that flush can
  // report, instead of killing the process.
  struct sigaction no_xfsz = {};
  no_xfsz.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &no_xfsz, nullptr);
  atexit(remove_temps);
}

Output::~Output() { forget(); }

void Output::forget() {
  Hold_Stops hold;
  file_.discard();
  if (slot_ >= 0) temps[slot_][0] = '\0';
  slot_ = -1;
}

Status Output::open(const std::string& path) {
  // Held until the path is in temps, so a stop cannot fall between creating the temporary and
  // listing it.
  Hold_Stops hold;
  const common::AtomicFile::Result st = file_.open(path);
  if (st == common::AtomicFile::bad_name) return failure(what_ + " " + path + ": " + strerror(EISDIR));
  if (st != common::AtomicFile::ok)
    return failure(what_ + " " + path + ": cannot create a temporary file in its folder: " +
                   strerror(file_.error()));
  const std::string& temp = file_.temp_path();
  // When temp equals path the destination itself is being written, and listing it would make the
  // handler unlink it.
  if (temp != path && temp.size() < sizeof temps[0]) {
    for (int i = 0; i < max_outputs && slot_ < 0; ++i)
      if (!temps[i][0]) slot_ = i;
    if (slot_ >= 0) memcpy(temps[slot_], temp.c_str(), temp.size() + 1);
  }
  return {};
}

Status Output::flush() {
  if (!buf_.empty() && !common::write_all(file_.fd(), buf_.data(), buf_.size()))
    return failure(what_ + " " + file_.path() + ": " + strerror(errno ? errno : ENOSPC));
  buf_.clear();
  return {};
}

Status Output::put(const char* data, size_t n) {
  buf_.append(data, n);
  // Data goes out once 65536 bytes have gathered; commit flushes the rest.
  return buf_.size() >= (size_t(1) << 16) ? flush() : Status{};
}

Status Output::commit() {
  Status st = flush();
  if (st.failed()) {
    forget();
    return st;
  }
  Hold_Stops hold;
  const common::AtomicFile::Result c = file_.commit();
  if (slot_ >= 0) temps[slot_][0] = '\0';
  slot_ = -1;
  if (c == common::AtomicFile::ok) return {};
  return failure(what_ + " " + file_.path() + ": " +
                 (c == common::AtomicFile::rename_failed ? "cannot rename the complete temporary file to it: " : "") +
                 strerror(file_.error()));
}

}  // namespace trustcheck_cli
