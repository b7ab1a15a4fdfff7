#include "count_kmers.h"

#include <fcntl.h>
#include <getopt.h>
#include <libgen.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#include "common.h"
#include "count.h"
#include "scan.h"
#include "seqin.h"

namespace ck {

namespace {

// Tables per worker: enough that workers seldom wait for one another's
// lock, few enough that each worker's outbox of windows stays small.
uint32_t ranges_for(unsigned threads) { return std::min(1024u, std::max(64u, 32 * threads)); }
// Reads go to the workers in chunks of this size, a few per worker, which
// are the input's whole share of the memory beside the tables.
constexpr size_t chunk_bytes = size_t(1) << 20;
// The most of an input read ahead to guess its quality offset.
constexpr size_t ahead_bytes = 4 * chunk_bytes;
// The most memory -l may name: a process's half of a 48-bit address space,
// the most that Linux gives on x86-64 and arm64 without asking for more.
constexpr uint64_t most_addressable = uint64_t(1) << 47;

// ---------------------------------------------------------------- messages

void print_usage(FILE* to) {
  fprintf(to,
          "usage: count-kmers [options] [fastq ...]\n"
          "Counts quality-weighted canonical k-mers of FASTQ reads (files, gzip files or - for\n"
          "standard input, the default) and writes one \"KMER<TAB>weight\" line per k-mer, in byte\n"
          "order: the result of readtally | LC_ALL=C sort | sumweights with a table big enough\n"
          "for all reads.\n"
          "  -f <fastq>     an input (may be repeated; inputs are counted in order)\n"
          "  -k <len>       k-mer length, 1 to 31 [%d]\n"
          "  -m <max>       maximum weight of a k-mer [%d]\n"
          "  -q <num>       quality offset, 33 or 64 [guessed for each input]\n"
          "  -j <n>         worker threads [the machine's cores]\n"
          "  -l <GB>        gigabytes of memory for the run, all workers together; past it\n"
          "                 tables are spilled to -T's folder [half the machine's memory]\n"
          "  -o <file>      output [standard output]; a file is written under a temporary\n"
          "                 name beside it and renamed when complete\n"
          "  -T <dir>       folder for spilled tables [$TMPDIR, else /tmp]\n"
          "  -t, -S, -P     accepted for old command lines; no effect\n"
          "  --part I/N     count everything, write only the I-th of N ranges of k-mers;\n"
          "                 parts 1..N concatenated are the whole output\n"
          "  --print-offset print the quality offset the inputs settle on and exit\n"
          "  -h, --help     this text;  --version  the version\n",
          15, default_count_max);
}

// The output under way, for the messages and the clean-up of a failed or
// stopped run: the temporary file is removed before the process ends.
struct Target {
  std::mutex lock;
  int fd = 1;
  std::string shown;      // "standard output" or the name given
  std::string final_path;  // empty: written in place
  std::string temp_path;   // empty once renamed
  common::AtomicFile file;
};
Target target;

[[noreturn]] void fail_exit(int status) {
  {
    std::lock_guard<std::mutex> g(target.lock);
    if (!target.temp_path.empty()) unlink(target.temp_path.c_str());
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
std::atomic<bool> failing{false};

[[noreturn]] void die(const std::string& message) {
  if (failing.exchange(true))
    for (;;) pause();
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
  fputs("count-kmers: out of memory: an allocation failed; give a smaller -l (or fewer workers, -j) than "
        "the memory this process may use\n",
        stderr);
  for (int i = 0; i < 1000; ++i, usleep(1000))
    if (target.lock.try_lock()) {
      target.lock.unlock();
      fail_exit(1);
    }
  if (!target.temp_path.empty()) unlink(target.temp_path.c_str());
  _exit(1);
}

// A thread that could not be made: too little memory for its stack, or too
// many processes.
[[noreturn]] void no_thread(const std::system_error& e) {
  die(std::string("cannot start a thread: ") + strerror(e.code().value()) +
      "; give fewer workers (-j) or allow more memory");
}

template <class F>
std::thread spawn(F&& f) {
  try {
    return std::thread(std::forward<F>(f));
  } catch (const std::system_error& e) {
    no_thread(e);
  }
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
    {
      std::lock_guard<std::mutex> g(target.lock);
      if (!target.temp_path.empty()) unlink(target.temp_path.c_str());
    }
    _exit(128 + sig);
  }).detach();
}

// ---------------------------------------------------------------- options

// A decimal integer that is the whole of text (digits, a '-' at most before
// them), within [lo, hi]: "21x", "2.5", "1e3" or " 5" is no number, not the
// number its first characters make.
bool parse_long(const char* text, long lo, long hi, long& v) {
  const char* digits = text[0] == '-' ? text + 1 : text;
  if (!isdigit(static_cast<unsigned char>(digits[0]))) return false;
  char* end;
  errno = 0;
  v = strtol(text, &end, 10);
  return *end == '\0' && errno == 0 && v >= lo && v <= hi;
}

// Gigabytes: a whole-text decimal number ("4", "0.5", "5e-3"), not negative,
// whose bytes fit 64 bits. strtod alone would also take white space before
// it, hexadecimal ("0x10") and "inf".
bool parse_gigabytes(const char* text, uint64_t* bytes) {
  if (!isdigit(static_cast<unsigned char>(text[0])) && text[0] != '.') return false;
  if (text[strspn(text, "0123456789.eE+-")] != '\0') return false;
  double gb;
  if (!common::parse_number(text, gb) || !(gb >= 0)) return false;
  const double b = gb * 1073741824.0;
  if (b >= 1.8e19) return false;
  *bytes = static_cast<uint64_t>(b);
  return true;
}

int reject(const std::string& message) {
  fprintf(stderr, "count-kmers: %s\n", message.c_str());
  print_usage(stderr);
  return 1;
}

// Returns -1 when the run may go on, else the exit status.
int parse_options(int argc, char** argv, Settings& s) {
  static const option longs[] = {{"help", no_argument, nullptr, 'h'},
                                 {"version", no_argument, nullptr, 'V'},
                                 {"part", required_argument, nullptr, 'p'},
                                 {"print-offset", no_argument, nullptr, 'O'},
                                 {nullptr, 0, nullptr, 0}};
  opterr = 0;
  int c;
  // The leading '-' keeps inputs and -f in command-line order.
  while ((c = getopt_long(argc, argv, "-:f:k:m:q:j:l:o:T:t:S:P:h", longs, nullptr)) != -1) {
    long v = 0;
    switch (c) {
      case 1:
      case 'f':
        s.inputs.push_back(optarg);
        break;
      case 'k':
        if (!parse_long(optarg, 1, 31, v))
          return reject("bad k-mer length \"" + std::string(optarg) + "\" (1 to 31)");
        s.k = static_cast<int>(v);
        break;
      case 'm':
        if (!parse_long(optarg, 1, LONG_MAX, v)) return reject("bad maximum weight \"" + std::string(optarg) + "\"");
        s.max_count = static_cast<uint64_t>(v);
        break;
      case 'q':
        if (!parse_long(optarg, -1, 64, v) || (v != -1 && v != 33 && v != 64))
          return reject("bad quality offset \"" + std::string(optarg) + "\" (33 or 64; -1 guesses)");
        s.offset = static_cast<int>(v);
        break;
      case 'j':
        if (!parse_long(optarg, 1, 4096, v))
          return reject("bad number of workers \"" + std::string(optarg) + "\" (1 to 4096)");
        s.threads = static_cast<unsigned>(v);
        break;
      case 'l':
        if (!parse_gigabytes(optarg, &s.limit_bytes))
          return reject("Bad memory limit \"" + std::string(optarg) + "\" (gigabytes, such as 4 or 0.5)");
        if (s.limit_bytes > most_addressable)
          return reject("Bad memory limit \"" + std::string(optarg) + "\" (more than the " +
                        std::to_string(most_addressable >> 30) + " gigabytes a process can address)");
        break;
      case 'o':
        s.out = optarg;
        break;
      case 'T':
        s.tmp = optarg;
        break;
      case 't':
      case 'S':
      case 'P':
        break;
      case 'p': {
        const char* slash = strchr(optarg, '/');
        long i = 0, n = 0;
        if (!slash || !parse_long(std::string(optarg, static_cast<size_t>(slash - optarg)).c_str(), 1, 65536, i) ||
            !parse_long(slash + 1, 1, 65536, n) || i > n)
          return reject("bad part \"" + std::string(optarg) + "\" (I/N with 1 <= I <= N <= 65536)");
        s.part = static_cast<uint32_t>(i);
        s.parts = static_cast<uint32_t>(n);
        break;
      }
      case 'O':
        s.print_offset = true;
        break;
      case 'h':
        print_usage(stdout);
        return 0;
      case 'V':
        printf("count-kmers %s\n", common::version());
        return 0;
      case ':':
        return reject(std::string("option ") + (optopt ? std::string("-") + char(optopt) : argv[optind - 1]) +
                      " needs a value");
      default:
        return reject(std::string("unknown option ") +
                      (optopt ? std::string("-") + char(optopt) : std::string(argv[optind - 1])));
    }
  }
  if (s.inputs.empty()) {
    if (isatty(0)) {
      print_usage(stderr);
      return 1;
    }
    s.inputs.push_back("-");
  }
  if (std::count(s.inputs.begin(), s.inputs.end(), "-") > 1) {
    fputs("count-kmers: standard input (-) can be read only once\n", stderr);
    return 1;
  }
  weight_units u;
  if (!units_for(s.k, s.max_count, &u)) return reject("bad maximum weight " + std::to_string(s.max_count) +
                                                    " (too large for k = " + std::to_string(s.k) + ")");
  return -1;
}

// ---------------------------------------------------------------- input

// Bytes of one input in order, decompressed.
struct Source {
  std::unique_ptr<seqin::Reader> in;
  std::string name;  // as given; "-" is standard input

  // Exits when the input cannot be opened.
  void open(const std::string& path) {
    name = path;
    seqin::Options o;
    o.background = true;
    o.block = chunk_bytes;
    o.ahead = 2;
    try {
      in = std::make_unique<seqin::Reader>(path, o);  // starts the reader's thread
    } catch (const std::system_error& e) {
      no_thread(e);
    }
    if (in->status().code != seqin::Status::ok) die(in->status().message);
  }
  const std::string& shown() const { return in->name(); }
  // Bytes read into buf, 0 at the end; exits on a read error.
  size_t read(char* buf, size_t n) {
    const size_t got = in->read(buf, n);
    if (got == 0 && in->status().code != seqin::Status::ok) die(in->status().message);
    return got;
  }
  void close() { in.reset(); }
};

// A block of whole records of one input (the last block of an input may end
// inside a record).
struct Chunk {
  std::vector<char> data;
  size_t size = 0;
  uint32_t input = 0;
};

// Where the last whole record of [b, b + n) ends: after the fourth newline
// that follows its '@'. Bytes with no '@' after them are skipped by the
// reader anyway, so they count as taken.
size_t whole_records(const char* b, size_t n) {
  size_t p = 0;
  for (;;) {
    const char* at = static_cast<const char*>(memchr(b + p, '@', n - p));
    if (!at) return n;
    size_t q = static_cast<size_t>(at - b) + 1;
    for (int lines = 0; lines < 4; ++lines) {
      const char* nl = static_cast<const char*>(q < n ? memchr(b + q, '\n', n - q) : nullptr);
      if (!nl) return static_cast<size_t>(at - b);
      q = static_cast<size_t>(nl - b) + 1;
    }
    p = q;
  }
}

// Chunks from the reader threads to the workers, and emptied ones back.
// There are at most `made` chunks in all, so that the input's memory stays
// bounded however far the readers are ahead.
class Queue {
 public:
  Queue(size_t bound, size_t made) : bound_(bound), most_(made) {}
  void push(std::unique_ptr<Chunk> c) {
    std::unique_lock<std::mutex> g(m_);
    room_.wait(g, [&] { return q_.size() < bound_; });
    q_.push_back(std::move(c));
    ready_.notify_one();
  }
  std::unique_ptr<Chunk> pop() {
    std::unique_lock<std::mutex> g(m_);
    ready_.wait(g, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return nullptr;
    auto c = std::move(q_.front());
    q_.pop_front();
    room_.notify_one();
    return c;
  }
  void close() {
    std::lock_guard<std::mutex> g(m_);
    closed_ = true;
    ready_.notify_all();
  }
  // Emptied chunks are reused, so that their buffers are not mapped and
  // unmapped again for every chunk.
  void give_back(std::unique_ptr<Chunk> c) {
    std::lock_guard<std::mutex> g(m_);
    spare_.push_back(std::move(c));
    returned_.notify_one();
  }
  // An empty chunk of at least chunk_bytes; waits while all are in use.
  std::unique_ptr<Chunk> spare() {
    std::unique_lock<std::mutex> g(m_);
    returned_.wait(g, [&] { return !spare_.empty() || made_ < most_; });
    std::unique_ptr<Chunk> c;
    if (spare_.empty()) {
      ++made_;
      c = std::make_unique<Chunk>();
      g.unlock();
      c->data.resize(chunk_bytes);
    } else {
      c = std::move(spare_.back());
      spare_.pop_back();
    }
    c->size = 0;
    return c;
  }

 private:
  std::mutex m_;
  std::condition_variable ready_, room_, returned_;
  std::deque<std::unique_ptr<Chunk>> q_;
  std::vector<std::unique_ptr<Chunk>> spare_;
  size_t bound_, most_, made_ = 0;
  bool closed_ = false;
};

// Per input, what the workers found.
struct InputTally {
  std::atomic<int64_t> reads{0}, bases{0}, bad{0}, short_qual{0};
  std::atomic<int64_t> low{0};  // quality letters below the lowest any scale allows at the offset
  std::atomic<bool> partial{false};
  std::atomic<bool> stray{false};  // bytes other than white space where no record began
  int offset = 0;                  // settled before the input's first chunk
};

// Reads the start of an input, its first 4000 lines, all of it or
// ahead_bytes (then *capped is set), into buf; returns the bytes held.
size_t read_ahead(Source& src, std::vector<char>& buf, bool* capped) {
  size_t n = 0, lines = 0;
  *capped = false;
  for (;;) {
    if (buf.size() - n < chunk_bytes / 4) {
      if (buf.size() >= ahead_bytes) {
        *capped = true;
        return n;
      }
      buf.resize(std::min(buf.size() * 2, ahead_bytes));
    }
    const size_t got = src.read(buf.data() + n, buf.size() - n);
    if (got == 0) return n;
    for (const char* p = buf.data() + n; (p = static_cast<const char*>(memchr(p, '\n', buf.data() + n + got - p)));
         ++p)
      ++lines;
    n += got;
    if (lines >= 4000) return n;
  }
}

// Opens input i, settles its offset as readtally would and checks what it
// starts with. Leaves its first bytes in buf and returns their number.
size_t open_input(const Settings& s, uint32_t i, Source& src, std::vector<char>& buf, int* offset) {
  src.open(s.inputs[i]);
  // The input's lines are written together, as inputs are opened side by side.
  char* said = nullptr;
  size_t said_size = 0;
  FILE* say = open_memstream(&said, &said_size);
  if (!say) die("cannot allocate memory for reading ahead");
  if (src.name != "-") fprintf(say, "%s\n", src.name.c_str());
  bool capped = false;
  const size_t n = read_ahead(src, buf, &capped);
  FILE* ahead = fmemopen(buf.data(), n ? n : 1, "r");
  if (!ahead) die("cannot allocate memory for reading ahead");
  if (const char* problem = n ? Fastq_Input_Problem(ahead) : nullptr) die("Couldn't read " + src.shown() + ": " + problem);
  *offset = s.offset;
  if (*offset == -1) {
    // A plain file is guessed from its lines, as readtally guesses a file;
    // anything else from the records read ahead, as readtally guesses a pipe.
    struct stat st;
    Quality_Guess guess;
    if (src.name != "-" && src.in->format() == seqin::Format::plain && stat(src.name.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode)) {
      guess = Guess_Quality_File(src.name.c_str());
    } else {
      std::vector<Fastq_Record> records;
      rewind(ahead);
      if (n) Fastq_Read_Ahead(ahead, records);
      guess = Guess_Quality(records);
      // Only a letter below '@' settles the guess before the 1000th record;
      // what lies past the bytes read ahead could still hold one.
      if (capped && guess.offset == 64)
        die("cannot guess the quality offset of " + src.shown() + ": its first records are longer than the " +
            std::to_string(ahead_bytes) + " bytes read ahead for the guess; give -q 33 or -q 64");
    }
    Write_Quality_Guess(say, guess);
    *offset = guess.offset;
  } else if (*offset == 33 && n) {
    // Letters of offset 64 given -q 33: none below '@' (all of offset 64's
    // letters are '@' or above) and some above 'S' (Q50 at offset 33, past
    // what short-read and nanopore scales reach; long reads that reach
    // higher have low letters too). Judged on the records the guess reads.
    std::vector<Fastq_Record> records;
    rewind(ahead);
    Fastq_Read_Ahead(ahead, records);
    int least = 127, most = -128;
    for (const Fastq_Record& r : records)
      for (const char c : r.qual) {
        least = std::min<int>(least, static_cast<signed char>(c));
        most = std::max<int>(most, static_cast<signed char>(c));
      }
    if (least >= '@' && most > 'S')
      fprintf(say,
              "WARNING: the quality letters of %s run from '%c' to '%c', as on offset 64 (none below '@', some "
              "above 'S'); at offset 33 its weights are too high (is it on offset 64? give -q 64)\n",
              src.name == "-" ? "standard input" : src.name.c_str(), least, most);
  }
  fclose(ahead);
  fclose(say);
  fputs(said, stderr);
  free(said);
  return n;
}

// ---------------------------------------------------------------- scanning

inline bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The line [b, e) without white space: in place when it has none, else
// copied into keep.
std::pair<const unsigned char*, size_t> no_space(const char* b, const char* e, std::string& keep) {
  const unsigned char* u = reinterpret_cast<const unsigned char*>(b);
  const size_t n = static_cast<size_t>(e - b);
  unsigned char least = 0xff;
  for (size_t i = 0; i < n; ++i) least = u[i] < least ? u[i] : least;
  if (least > ' ') return {u, n};
  keep.clear();
  for (size_t i = 0; i < n; ++i)
    if (!is_space(u[i])) keep.push_back(static_cast<char>(u[i]));
  return {reinterpret_cast<const unsigned char*>(keep.data()), keep.size()};
}

// One worker's windows waiting for their tables, up to batch (a few hundred,
// fewer when memory is short) per range.
struct Outbox {
  size_t batch;
  std::vector<Entry> e;
  std::vector<uint16_t> n;
  Outbox(uint32_t ranges, size_t batch) : batch(batch), e(size_t(ranges) * batch), n(ranges) {}
};

struct Job {
  const Settings* s;
  weight_units units;
  Tables* tables;
  std::vector<uint16_t> route;  // bucket -> range, or none
  size_t batch;                 // windows an outbox holds per range
  int shift;                    // code >> shift is its bucket
  uint32_t ranges;
  std::vector<const quality_tables*> quality;  // per input, set before its first chunk
  std::vector<std::unique_ptr<quality_tables>> tables_met;  // under input_lock
  std::mutex input_lock;
  std::atomic<uint32_t> next_input{0};
  std::once_flag started;
  std::vector<std::unique_ptr<InputTally>> tally;
};
constexpr uint16_t no_range = 0xffff;

void flush(Job& job, Outbox& box, uint32_t r) {
  std::string err;
  if (!job.tables->add(r, &box.e[size_t(r) * box.batch], box.n[r], &err)) die(err);
  box.n[r] = 0;
}

// Counts the records of one chunk, as Fastq_Read would read them.
void count_chunk(Job& job, Outbox& box, const Chunk& c) {
  const char* b = c.data.data();
  const char* const e = b + c.size;
  const quality_tables& qt = *job.quality[c.input];
  const scan_settings set = scan_settings_for(job.s->k);
  InputTally& tally = *job.tally[c.input];
  int64_t reads = 0, bases = 0, bad = 0, short_qual = 0, low = 0;
  const int lowest = lowest_letter(tally.offset);
  std::string keep_seq, keep_qual;
  const weight_units u = job.units;
  const uint16_t* route = job.route.data();
  const int shift = job.shift;
  const size_t batch = box.batch;
  auto emit = [&](uint64_t code, float w) {
    const uint16_t r = route[code >> shift];
    if (r == no_range) return;
    Entry& slot = box.e[size_t(r) * batch + box.n[r]];
    slot = {code + 1, u.units(w)};
    if (++box.n[r] == batch) flush(job, box, r);
  };
  const char* p = b;
  // An empty chunk may have no buffer at all, and memchr must not see null.
  while (p < e) {
    const char* at = static_cast<const char*>(memchr(p, '@', static_cast<size_t>(e - p)));
    if (!at) {
      // Text after the last record (zero bytes, binary junk) tells an input
      // of no record from an empty one, as the stream reader tells them.
      while (p < e && is_space(static_cast<unsigned char>(*p))) ++p;
      if (p < e) tally.stray = true;
      break;
    }
    const char* line[4];  // ends of header, sequence, separator, quality
    int got = 0;
    for (const char* q = at + 1; got < 4; ++got) {
      const char* nl = static_cast<const char*>(memchr(q, '\n', static_cast<size_t>(e - q)));
      if (!nl) break;
      line[got] = nl;
      q = nl + 1;
    }
    std::pair<const unsigned char*, size_t> seq, qual;
    if (got == 4) {
      seq = no_space(line[0] + 1, line[1], keep_seq);
      qual = no_space(line[2] + 1, line[3], keep_qual);
      p = line[3] + 1;
    } else {
      // Only the end of an input ends inside a record; its last line needs
      // no newline when the quality is as long as the sequence.
      if (got == 3) {
        seq = no_space(line[0] + 1, line[1], keep_seq);
        qual = no_space(line[2] + 1, e, keep_qual);
      }
      if (got < 3 || qual.second != seq.second) {
        tally.partial = true;
        break;
      }
      p = e;
    }
    ++reads;
    bases += static_cast<int64_t>(seq.second);
    low += letters_below(reinterpret_cast<const char*>(qual.first), qual.second, lowest);
    if (qual.second < seq.second) {
      ++short_qual;
      continue;
    }
    bad += scan_windows(set, qt, reinterpret_cast<const char*>(seq.first), reinterpret_cast<const char*>(qual.first),
                        seq.second, emit);
  }
  tally.reads += reads;
  tally.bases += bases;
  tally.bad += bad;
  tally.short_qual += short_qual;
  tally.low += low;
}

// A record longer than a chunk is counted by the reader that meets it, in
// slices, so that its memory stays that of a few chunks however long it is:
// its sequence and quality go to a file in the temporary folder as they
// come, and once the record is known to be whole (a short or cut quality
// counts no window) the file is read back and scanned slice by slice, the
// scan going on across slice edges as over one read.
struct LongRecord {
  int fd = -1;  // unlinked; emptied after each record
  std::vector<char> stage, seq, qual;
  std::unique_ptr<Outbox> box;
};

[[noreturn]] void temp_failed(const Job& job, const char* doing, int error) {
  die(std::string("cannot ") + doing + " the temporary folder " + job.s->tmp + " (see -T): " + strerror(error));
}

void put_back(const Job& job, int fd, const char* data, size_t bytes, uint64_t at) {
  for (size_t done = 0; done < bytes;) {
    const ssize_t w = pwrite(fd, data + done, bytes - done, static_cast<off_t>(at + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) temp_failed(job, "write to", w < 0 ? errno : ENOSPC);
    done += static_cast<size_t>(w);
  }
}

void get_back(const Job& job, int fd, char* data, size_t bytes, uint64_t at) {
  for (size_t done = 0; done < bytes;) {
    const ssize_t r = pread(fd, data + done, bytes - done, static_cast<off_t>(at + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) temp_failed(job, "read back a long read from", r < 0 ? errno : EIO);
    done += static_cast<size_t>(r);
  }
}

// Counts the record that c starts with ('@' at 0) and that c cannot hold,
// taking the rest of it from feed. Leaves in c what follows the record;
// more turns false at the end of the input.
template <class Feed>
void count_long_record(Job& job, uint32_t input, Chunk& c, Feed& feed, bool& more, LongRecord& lr) {
  if (lr.fd < 0) {
    std::string name = job.s->tmp + "/count-kmers-read.XXXXXX";
    std::vector<char> path(name.begin(), name.end());
    path.push_back('\0');
    lr.fd = mkstemp(path.data());
    if (lr.fd < 0) temp_failed(job, "make a file in", errno);
    unlink(path.data());
    lr.stage.resize(chunk_bytes);
    lr.seq.resize(chunk_bytes + 32);
    lr.qual.resize(chunk_bytes + 32);
    lr.box = std::make_unique<Outbox>(job.ranges, job.batch);
  }
  InputTally& tally = *job.tally[input];
  const int lowest = lowest_letter(tally.offset);
  size_t at = 1;  // past the '@'
  auto refill = [&] {
    c.size = feed(c.data.data(), c.data.size());
    at = 0;
    more = c.size != 0;
    return more;
  };
  auto skip_line = [&] {
    for (;;) {
      if (const void* nl = memchr(c.data.data() + at, '\n', c.size - at)) {
        at = static_cast<size_t>(static_cast<const char*>(nl) - c.data.data()) + 1;
        return true;
      }
      if (!refill()) return false;
    }
  };
  // A line without its white space into the file from offset from; *len
  // letters of it. False when the input ended before its newline.
  auto store_line = [&](uint64_t from, uint64_t* len, int64_t* low) {
    size_t staged = 0;
    auto put = [&] {
      if (low) *low += letters_below(lr.stage.data(), staged, lowest);
      put_back(job, lr.fd, lr.stage.data(), staged, from + *len);
      *len += staged;
      staged = 0;
    };
    for (;;) {
      const char* b = c.data.data() + at;
      const char* nl = static_cast<const char*>(memchr(b, '\n', c.size - at));
      const char* e = nl ? nl : c.data.data() + c.size;
      for (const char* p = b; p < e; ++p) {
        lr.stage[staged] = *p;
        staged += !is_space(static_cast<unsigned char>(*p));
        if (staged == lr.stage.size()) put();
      }
      if (nl) {
        at = static_cast<size_t>(nl - c.data.data()) + 1;
        put();
        return true;
      }
      if (!refill()) {
        put();
        return false;
      }
    }
  };
  uint64_t n = 0, m = 0;
  int64_t low = 0;
  bool ended = false;
  const bool whole = skip_line() && store_line(0, &n, nullptr) && skip_line() &&
                     ((ended = store_line(n, &m, &low)) || m == n);
  if (ended) {
    memmove(c.data.data(), c.data.data() + at, c.size - at);
    c.size -= at;
  } else {
    c.size = 0;
  }
  if (!whole) {
    tally.partial = true;
  } else {
    ++tally.reads;
    tally.bases += static_cast<int64_t>(n);
    tally.low += low;
    const size_t k = static_cast<size_t>(job.s->k);
    if (m < n) {
      ++tally.short_qual;
    } else if (n >= k) {
      const quality_tables& qt = *job.quality[input];
      const scan_settings set = scan_settings_for(job.s->k);
      const weight_units u = job.units;
      const uint16_t* route = job.route.data();
      const int shift = job.shift;
      Outbox& box = *lr.box;
      const size_t batch = box.batch;
      auto emit = [&](uint64_t code, float w) {
        const uint16_t r = route[code >> shift];
        if (r == no_range) return;
        box.e[size_t(r) * batch + box.n[r]] = {code + 1, u.units(w)};
        if (++box.n[r] == batch) flush(job, box, r);
      };
      // Each slice is read with the k letters before it, whose qualities
      // leave the window as it enters the slice.
      scan_state state;
      int64_t bad = 0;
      for (uint64_t a = 0; a < n;) {
        const uint64_t b = std::min<uint64_t>(n, a + chunk_bytes);
        const uint64_t base = a >= k ? a - k : 0;
        get_back(job, lr.fd, lr.seq.data(), b - base, base);
        get_back(job, lr.fd, lr.qual.data(), b - base, n + base);
        bad += scan_slice(set, qt, lr.seq.data(), lr.qual.data(), a - base, b - base, state, emit);
        a = b;
      }
      tally.bad += bad;
      for (uint32_t r = 0; r < job.ranges; ++r)
        if (box.n[r]) flush(job, box, r);
    }
  }
  if (ftruncate(lr.fd, 0) != 0) temp_failed(job, "empty a file in", errno);
}

unsigned default_threads() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

uint64_t default_limit() {
  const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || size <= 0) return uint64_t(4) << 30;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(size) / 2;
}

// ---------------------------------------------------------------- output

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
  const common::AtomicFile::Status status = target.file.open(path);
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

void commit_target() {
  std::lock_guard<std::mutex> g(target.lock);
  if (target.temp_path.empty()) {
    if (target.fd != 1 && close(target.fd) != 0) {
      fprintf(stderr, "count-kmers: cannot write %s: %s\n", target.shown.c_str(), strerror(errno));
      _exit(1);
    }
    return;
  }
  const common::AtomicFile::Status status = target.file.commit();
  if (status != common::AtomicFile::ok) {
    fprintf(stderr, "count-kmers: %s\n", target.file.message(status).c_str());
    fprintf(stderr, "count-kmers: failed; %s not written\n", target.shown.c_str());
    _exit(1);
  }
  target.temp_path.clear();
}

// ---------------------------------------------------------------- the run

int print_offset(const Settings& s) {
  int settled = -1;
  std::vector<char> buf(chunk_bytes);
  for (uint32_t i = 0; i < s.inputs.size(); ++i) {
    Source src;
    int offset = -1;
    open_input(s, i, src, buf, &offset);
    src.close();
    if (settled != -1 && offset != settled) {
      fprintf(stderr, "count-kmers: the inputs settle on different quality offsets (%d, then %d for %s); give -q\n",
              settled, offset, s.inputs[i].c_str());
      return 1;
    }
    settled = offset;
  }
  printf("%d\n", settled);
  return fflush(stdout) == 0 ? 0 : 1;
}

// Takes the inputs not yet taken, one at a time, and queues each one's
// records in chunks. Several of these run side by side, so that compressed
// inputs are inflated at once.
void read_inputs(const Settings& s, Job& job, Queue& queue) {
  auto quality_for = [&](int offset) -> const quality_tables* {
    std::lock_guard<std::mutex> g(job.input_lock);
    for (auto& t : job.tables_met)
      if (t->offset == offset) return t.get();
    job.tables_met.push_back(std::make_unique<quality_tables>(offset));
    return job.tables_met.back().get();
  };
  std::vector<char> ahead(chunk_bytes);
  LongRecord long_record;
  for (uint32_t i; (i = job.next_input++) < s.inputs.size();) {
    Source src;
    int offset = -1;
    const size_t held = open_input(s, i, src, ahead, &offset);
    job.quality[i] = quality_for(offset);
    job.tally[i]->offset = offset;
    std::call_once(job.started, [] { fputs("Processing sequences...\n", stderr); });
    // The input, from the bytes read ahead on, is read straight into the
    // chunks; the part of a record that a chunk cuts off goes to the start
    // of the next one.
    size_t taken = 0;
    auto feed = [&](char* to, size_t n) -> size_t {
      if (taken == held) return src.read(to, n);
      n = std::min(n, held - taken);
      memcpy(to, ahead.data() + taken, n);
      taken += n;
      return n;
    };
    auto c = queue.spare();
    bool more = true;
    while (more) {
      while (c->size < c->data.size() && more) {
        const size_t got = feed(c->data.data() + c->size, c->data.size() - c->size);
        c->size += got;
        more = got != 0;
      }
      const size_t cut = more ? whole_records(c->data.data(), c->size) : c->size;
      if (cut == 0 && more) {  // a record longer than the chunk
        count_long_record(job, i, *c, feed, more, long_record);
        continue;
      }
      std::unique_ptr<Chunk> next;
      if (more) {
        next = queue.spare();
        const size_t rest = c->size - cut;
        if (next->data.size() < rest) next->data.resize(rest);
        memcpy(next->data.data(), c->data.data() + cut, rest);
        next->size = rest;
      }
      c->size = cut;
      c->input = i;
      queue.push(std::move(c));
      c = std::move(next);
    }
    if (c) queue.give_back(std::move(c));  // all a long record left was its end
    src.close();
  }
  if (long_record.fd >= 0) close(long_record.fd);
}

// What the run holds beside its tables, cut to the memory limit: each
// worker's outbox and the blocks its finishing merge reads back, the chunks
// of reads between readers and workers, and each reader's blocks (the
// decoder's, the bytes read ahead, a long record's slices and outbox).
struct Buffers {
  size_t readers, queued, chunks, batch;
  uint64_t merge;
  uint64_t bytes;       // all of it, with what the process takes besides
  bool shrunk = false;  // made smaller than the defaults to fit the limit
};

Buffers buffers_for(uint64_t limit, unsigned threads, size_t inputs, uint32_t ranges) {
  constexpr uint64_t base_bytes = 8 << 20;      // the program, its quality tables, the main thread
  constexpr uint64_t thread_bytes = 128 << 10;  // the stack and allocator cache a thread touches
  constexpr uint64_t reader_chunks = 10;
  Buffers b;
  // A reader for every few workers, as many as there are inputs; a chunk in
  // the queue and one in hand for every worker, two in hand for every reader.
  b.readers = std::min<size_t>(inputs, std::max(1u, threads / 4));
  b.chunks = 2 * size_t(threads) + 1 + 2 * b.readers;
  b.batch = Tables::Config::batch;
  b.merge = 1 << 20;
  auto total = [&] {
    const uint64_t outbox = uint64_t(ranges) * b.batch * sizeof(Entry);
    return base_bytes + threads * (thread_bytes + outbox + b.merge) + b.chunks * chunk_bytes +
           b.readers * (reader_chunks * chunk_bytes + outbox);
  };
  // Half the limit at most, the other half for the tables. The outboxes
  // give way first (more, smaller adds), then the chunks (fewer workers
  // busy at once), the readers and the merges' blocks.
  while ((b.bytes = total()) > limit / 2) {
    const size_t least_chunks = 2 * b.readers + 1;
    if (b.batch > 32)
      b.batch /= 2;
    else if (b.chunks > least_chunks)
      b.chunks = std::max(least_chunks, b.chunks / 2);
    else if (b.readers > 1)
      --b.readers;
    else if (b.merge > (16 << 10))
      b.merge /= 2;
    else if (b.batch > 4)
      b.batch /= 2;
    else
      break;
    b.shrunk = true;
  }
  b.queued = std::max<size_t>(1, std::min<size_t>(threads + 1, b.chunks - 2 * b.readers));
  return b;
}

}  // namespace

int count_kmers_main(int argc, char** argv) {
  Settings s;
  int status = parse_options(argc, argv, s);
  if (status >= 0) return status;
  // Past a file size limit a write fails (EFBIG) and is reported, instead
  // of the signal ending the run with the temporary output left behind.
  signal(SIGXFSZ, SIG_IGN);
  std::set_new_handler(out_of_memory);
  if (s.print_offset) return print_offset(s);
  if (s.tmp.empty()) {
    const char* t = getenv("TMPDIR");
    s.tmp = t && *t ? t : "/tmp";
  }
  if (access(s.tmp.c_str(), W_OK | X_OK) != 0) {
    fprintf(stderr, "count-kmers: temporary folder \"%s\" is not a writable folder (see -T)\n", s.tmp.c_str());
    return 1;
  }
  const unsigned threads = s.threads ? s.threads : default_threads();
  const uint64_t limit = s.limit_bytes ? s.limit_bytes : default_limit();

  // Every named input is checked first, so that a missing one is found
  // before any is counted; the check reads nothing, so a named pipe keeps
  // its bytes.
  for (const std::string& name : s.inputs) {
    const seqin::Status st = seqin::check_input(name);
    if (st.code != seqin::Status::ok) {
      fprintf(stderr, "count-kmers: %s\n", st.message.c_str());
      return 1;
    }
  }
  // An output that is one of the inputs, under any name, would replace the
  // reads with their counts: refused before anything is opened for writing.
  // Standard input and output are the files they were redirected from and to.
  {
    std::vector<std::string> inputs;
    for (const std::string& name : s.inputs) inputs.push_back(name == "-" ? "/dev/stdin" : name);
    const bool to_stdout = s.out.empty() || s.out == "-";
    if (const std::string* in = common::output_is_input(to_stdout ? "/dev/stdout" : s.out, inputs)) {
      fprintf(stderr, "count-kmers: %s is the same file as the input %s: give another file\n",
              to_stdout ? "standard output" : ("-o " + s.out).c_str(),
              *in == "/dev/stdin" ? "on standard input" : in->c_str());
      return 1;
    }
  }
  // A range that spills keeps one file open: room for a descriptor each.
  rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  start_signal_thread();
  open_target(s.out);

  Job job;
  job.s = &s;
  units_for(s.k, s.max_count, &job.units);
  const uint32_t buckets = bucket_count(s.k);
  job.shift = 2 * (s.k - std::min(s.k, 8));
  // The ranges of this part: the part's share of parts * ranges.
  job.ranges = ranges_for(threads);
  const uint64_t all = uint64_t(s.parts) * job.ranges;
  job.route.assign(buckets, no_range);
  for (uint32_t r = 0; r < job.ranges; ++r) {
    const uint64_t g = uint64_t(s.part - 1) * job.ranges + r;
    for (uint32_t b = range_start(s.k, g, all); b < range_start(s.k, g + 1, all); ++b)
      job.route[b] = static_cast<uint16_t>(r);
  }
  job.quality.assign(s.inputs.size(), nullptr);
  for (size_t i = 0; i < s.inputs.size(); ++i) job.tally.push_back(std::make_unique<InputTally>());

  const Buffers buffers = buffers_for(limit, threads, s.inputs.size(), job.ranges);
  const size_t n_readers = buffers.readers;
  job.batch = buffers.batch;
  const uint64_t fixed = buffers.bytes;
  Tables::Config tc{s.k, job.units, job.ranges, limit > fixed ? limit - fixed : 0, s.tmp, buffers.merge};
  Tables tables(tc);
  job.tables = &tables;
  fprintf(stderr, "Memory limit: %llu bytes, %u workers\n", static_cast<unsigned long long>(limit), threads);
  const uint64_t least = fixed + Tables::least_bytes(s.k, job.ranges);
  if (least > limit)
    fprintf(stderr,
            "WARNING: the memory limit is below the %llu bytes this run needs at least (the buffers of %u workers "
            "and the smallest tables); it takes those, and spills its tables every few hundred k-mers\n",
            static_cast<unsigned long long>(least), threads);
  else if (buffers.shrunk)
    fprintf(stderr,
            "WARNING: the memory limit leaves little room for the buffers of %u workers; they were made smaller "
            "(%llu bytes in all), which slows the count (give fewer workers, -j, or a larger -l)\n",
            threads, static_cast<unsigned long long>(fixed));

  Queue queue(buffers.queued, buffers.chunks);
  std::vector<std::thread> readers;
  for (size_t r = 0; r < n_readers; ++r) readers.push_back(spawn([&] { read_inputs(s, job, queue); }));
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t)
    workers.push_back(spawn([&] {
      Outbox box(job.ranges, job.batch);
      while (auto c = queue.pop()) {
        count_chunk(job, box, *c);
        queue.give_back(std::move(c));
      }
      for (uint32_t r = 0; r < job.ranges; ++r)
        if (box.n[r]) flush(job, box, r);
    }));
  for (auto& r : readers) r.join();
  queue.close();
  for (auto& w : workers) w.join();
  workers.clear();

  int64_t reads = 0, bases = 0, bad = 0, short_qual = 0;
  for (size_t i = 0; i < s.inputs.size(); ++i) {
    const InputTally& t = *job.tally[i];
    reads += t.reads;
    bases += t.bases;
    bad += t.bad;
    short_qual += t.short_qual;
  }
  fprintf(stderr, "%lld sequences processed, %lld bp scanned\n", static_cast<long long>(reads),
          static_cast<long long>(bases));
  if (bad != 0)
    fprintf(stderr, "WARNING: Input had %lld non-DNA (ACGT) characters whose kmers were not counted\n",
            static_cast<long long>(bad));
  if (short_qual != 0)
    fprintf(stderr,
            "WARNING: Input had %lld reads whose quality was shorter than the sequence; their kmers "
            "were not counted\n",
            static_cast<long long>(short_qual));
  bool wrong = false;
  for (size_t i = 0; i < s.inputs.size(); ++i) {
    const InputTally& t = *job.tally[i];
    const char* name = s.inputs[i] == "-" ? "standard input" : s.inputs[i].c_str();
    if (t.reads == 0 && !t.partial && t.stray)
      die(std::string("Couldn't read ") + name + ": no FASTQ record in it (a record begins with '@')");
    if (t.partial) fprintf(stderr, "WARNING: %s ended inside a record; that last record was not counted\n", name);
    if (t.low) {
      const int other = t.offset == 33 ? 64 : 33;
      fprintf(stderr,
              "WARNING: %s had %lld quality letters below '%c', which no scale allows at offset %d; its "
              "weights are wrong (is it on offset %d? give -q %d)\n",
              name, static_cast<long long>(t.low.load()), lowest_letter(t.offset), t.offset, other,
              other);
      wrong = true;
    }
  }
  // Wrong weights fail the run, and a failed run leaves no file under -o (an
  // old one keeps its bytes). Standard output, pipes and devices still get
  // the counts, as they always have, with the status saying what they are.
  if (wrong && !target.temp_path.empty()) fail_exit(1);

  // The ranges are finished by the workers in order and written by this
  // thread in order, a few ranges ahead at most.
  std::vector<std::string> text(job.ranges);
  std::vector<char> done(job.ranges, 0);
  std::mutex m;
  std::condition_variable cv;
  uint32_t next = 0, written = 0;
  // A range finished ahead of the writing holds its text and its entries:
  // as many at once as fit in the room the tables leave for it, an eighth
  // of their budget (a line is at most k + 34 bytes, an entry 16).
  const uint64_t per_range = tables.entries() * uint64_t(s.k + 50) / job.ranges + 1;
  const uint32_t ahead =
      static_cast<uint32_t>(std::max<uint64_t>(1, std::min<uint64_t>(threads, tc.budget / 8 / per_range)));
  std::atomic<uint64_t> kmers{0};
  for (unsigned t = 0; t < threads; ++t)
    workers.push_back(spawn([&] {
      for (;;) {
        uint32_t r;
        {
          std::unique_lock<std::mutex> g(m);
          cv.wait(g, [&] { return next >= job.ranges || next < written + ahead; });
          if (next >= job.ranges) return;
          r = next++;
        }
        std::string out, err;
        uint64_t n = 0;
        if (!tables.finish(r, out, &n, &err)) die(err);
        kmers += n;
        std::lock_guard<std::mutex> g(m);
        text[r] = std::move(out);
        done[r] = 1;
        cv.notify_all();
      }
    }));
  for (uint32_t r = 0; r < job.ranges; ++r) {
    std::string out;
    {
      std::unique_lock<std::mutex> g(m);
      cv.wait(g, [&] { return done[r] != 0; });
      out = std::move(text[r]);
    }
    write_out(out.data(), out.size());
    std::lock_guard<std::mutex> g(m);
    ++written;
    cv.notify_all();
  }
  for (auto& w : workers) w.join();
  commit_target();
  fprintf(stderr, "%llu k-mers written", static_cast<unsigned long long>(kmers.load()));
  if (tables.spilled())
    fprintf(stderr, " (%llu entries spilled to %s on the way)", static_cast<unsigned long long>(tables.spilled()),
            s.tmp.c_str());
  fputc('\n', stderr);
  return wrong ? 1 : 0;
}

}  // namespace ck
