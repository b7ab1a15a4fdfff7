#include "reads_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "read_check.h"
#include "reads.h"
#include "report.h"
#include "seqin.h"

namespace trustcheck_cli {

Status check_openable(const std::string& path, const Openable_Words& words) {
  if (path == "-") return {};
  const std::string cannot_open = words.cannot_open + " " + path + ": ";
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return failure(cannot_open + strerror(errno));
  if (S_ISDIR(st.st_mode)) return failure(words.cannot_read + " " + path + ": " + strerror(EISDIR));
  // A pipe is only looked at: its writer would take an open for its reader.
  if (!S_ISREG(st.st_mode)) {
    if (access(path.c_str(), R_OK) != 0) return failure(cannot_open + strerror(errno));
    return {};
  }
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure(cannot_open + strerror(errno));
  close(fd);
  return {};
}

namespace {

using Clock = std::chrono::steady_clock;

// The progress line: the share of the current input's bytes read (when its
// size is known) and the reads per second of the whole check, rewritten in
// place about twice a second, only when standard error is a terminal.
class Progress {
 public:
  Progress() : on_(isatty(2) == 1), start_(Clock::now()), next_(start_) {}
  ~Progress() { clear(); }

  void input(const std::string& name, const seqin::Reader* in, uint64_t size) {
    name_ = name;
    in_ = in;
    size_ = size;
  }
  void tick(uint64_t reads) {
    if (!on_ || (++calls_ & 255) != 1) return;
    const Clock::time_point now = Clock::now();
    if (now < next_) return;
    next_ = now + std::chrono::milliseconds(500);
    const double secs = std::chrono::duration<double>(now - start_).count();
    char share[32] = "";
    if (size_ > 0) {
      const double part = double(in_->bytes_taken()) / double(size_);
      snprintf(share, sizeof share, " %.1f%%,", 100.0 * (part < 1 ? part : 1));
    }
    fprintf(report, "\rtrustcheck: %s%s %llu reads, %.0f reads/s\033[K", name_.c_str(), share,
            static_cast<unsigned long long>(reads), secs > 0 ? double(reads) / secs : 0.0);
    shown_ = true;
    progress_shown(true);
  }
  void clear() {
    if (!shown_) return;
    fputs("\r\033[K", report);
    shown_ = false;
    progress_shown(false);
  }

 private:
  bool on_, shown_ = false;
  Clock::time_point start_, next_;
  uint64_t calls_ = 0, size_ = 0;
  std::string name_;
  const seqin::Reader* in_ = nullptr;
};

// The bytes of an input left to read, when it is a regular file.
uint64_t size_of(const std::string& path) {
  struct stat st;
  if (path == "-") {
    if (fstat(0, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    const off_t at = lseek(0, 0, SEEK_CUR);
    return at >= 0 && at < st.st_size ? uint64_t(st.st_size - at) : 0;
  }
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
}

// -F or -U: the reads of one verdict, their bytes as they came.
struct Sink {
  Output& out;
  bool open_line = false;  // the last record written ended its input without a newline
  // After a record that ended an input without a newline, a newline goes
  // before the next one (from a later input), so that the file stays whole.
  Status put(std::string_view raw) {
    if (!out.is_open()) return {};
    Status st;
    if (open_line) st = out.put("\n", 1);
    open_line = !raw.empty() && raw.back() != '\n';
    return !st.failed() ? out.put(raw.data(), raw.size()) : st;
  }
};

struct Totals {
  uint64_t reads = 0, windows = 0, untrusted = 0, full_reads = 0;
};

// Window starts as ranges of consecutive ones: "17-31,64"; "-" for none.
void append_ranges(std::string& out, const std::vector<uint64_t>& starts) {
  if (starts.empty()) {
    out.push_back('-');
    return;
  }
  for (size_t i = 0; i < starts.size();) {
    size_t j = i;
    while (j + 1 < starts.size() && starts[j + 1] == starts[j] + 1) ++j;
    if (i > 0) out.push_back(',');
    common::append_uint(out, starts[i]);
    if (j > i) {
      out.push_back('-');
      common::append_uint(out, starts[j]);
    }
    i = j + 1;
  }
}

// A reader that went away (EPIPE, with SIGPIPE ignored) ends the run quietly,
// as SIGPIPE itself would; the status still says the output is incomplete.
Status write_error() { return failure(common::write_failure("Cannot write to standard output", errno)); }

std::string share(uint64_t part, uint64_t whole) {
  char buf[32];
  snprintf(buf, sizeof buf, "%.1f%%", whole ? 100.0 * double(part) / double(whole) : 0.0);
  return buf;
}

const char* format_name(reads::Format f) { return f == reads::Format::fasta ? "FASTA" : "FASTQ"; }

struct Run {
  const Options& o;
  Sink trusted, others;
  Totals all;
  read_check check;
  Progress progress;
  std::vector<uint64_t> starts;  // of the untrusted windows, with -p
  std::string line;
  bool copied_any = false;  // -F or -U has taken an input's records: their format
  reads::Format copied = reads::Format::fastq;

  template <class Set>
  Status file(const Set& set, const std::string& path);
};

template <class Set>
Status Run::file(const Set& set, const std::string& path) {
  progress.clear();  // before the lines that name the next input
  if (path != "-") fprintf(report, "%s\n", path.c_str());
  const std::string name = path == "-" ? std::string("stdin") : path;
  // Blocks of 1 MiB: the records are parsed where they lie, so a larger
  // block would only hold more of the input in memory.
  seqin::Options blocks;
  blocks.block = size_t(1) << 20;
  seqin::Reader in(path, blocks);
  if (in.status().code != seqin::Status::ok) return failure(in.status().message);
  reads::Reader rd(in);
  fputs("Checking reads...\n", report);
  progress.input(name, &in, size_of(path));
  const bool copy = trusted.out.is_open() || others.out.is_open();
  const uint64_t reads_before = all.reads;
  reads::Record r;
  reads::Step end;
  while ((end = rd.next(&r)) == reads::Step::record) {
    if (copy && all.reads == reads_before) {
      // One output file holds records of one format.
      const reads::Format f = rd.cutter().format();
      if (copied_any && f != copied)
        return failure(std::string("-F and -U copy reads as they came: ") + name + " is " + format_name(f) +
                       ", the reads before it " + format_name(copied) + "; check them in separate runs");
      copied_any = true;
      copied = f;
    }
    const read_verdict v = check.check(set, r.seq, o.positions ? &starts : nullptr);
    const bool full = v.windows > 0 && v.untrusted == 0;
    ++all.reads;
    all.windows += v.windows;
    all.untrusted += v.untrusted;
    all.full_reads += full;

    std::string_view header = r.header;
    if (!header.empty() && header.back() == '\r') header.remove_suffix(1);  // a CRLF line end is not part of the name
    line.assign(header);
    line.push_back('\t');
    common::append_uint(line, v.windows);
    line.push_back('\t');
    common::append_uint(line, v.untrusted);
    if (o.positions) {
      line.push_back('\t');
      append_ranges(line, starts);
    }
    line.push_back('\n');
    if (fwrite_unlocked(line.data(), 1, line.size(), stdout) != line.size()) return write_error();
    Status st = (full ? trusted : others).put(r.raw);
    if (st.failed()) return st;
    progress.tick(all.reads);
  }
  if (rd.failed()) return failure(rd.status().message);
  if (end == reads::Step::truncated) {
    progress.clear();
    report::cut_record_unchecked(stderr);
  } else if (all.reads == reads_before && rd.skipped_text()) {
    return failure(report::no_record_in(name));
  }
  return {};
}

template <class Set>
Status check_all(const Set& set, const Options& o, Output& trusted, Output& others) {
  static char out_buf[1 << 16];
  setvbuf(stdout, out_buf, _IOFBF, sizeof out_buf);
  Run run{o, {trusted}, {others}, {}, read_check(o.kmer_len), {}, {}, {}};
  for (const std::string& f : o.fastqfiles) {
    Status st = run.file(set, f);
    if (st.failed()) return st;
  }
  run.progress.clear();
  if (fflush(stdout) != 0 || ferror(stdout)) return write_error();
  const Totals& all = run.all;
  fprintf(report, "%llu reads checked, %llu fully trusted (%s), %llu windows, %llu not trusted (%s)\n",
          static_cast<unsigned long long>(all.reads), static_cast<unsigned long long>(all.full_reads),
          share(all.full_reads, all.reads).c_str(), static_cast<unsigned long long>(all.windows),
          static_cast<unsigned long long>(all.untrusted), share(all.untrusted, all.windows).c_str());
  return {};
}

}  // namespace

Status check_reads(const trustset& set, const Options& o, Output& trusted, Output& others) {
  return check_all(set, o, trusted, others);
}

Status check_reads(const compactset& set, const Options& o, Output& trusted, Output& others) {
  return check_all(set, o, trusted, others);
}

}  // namespace trustcheck_cli
