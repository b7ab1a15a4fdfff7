// trustcheck: builds a trusted k-mer set from count files or a saved set,
// optionally saves it, and tells for each FASTQ read how many of its k-mer
// windows are not trusted (and, with -p, where they start).
//
// Up to k = 16 the set is the 4^k-bit trustset (512 MiB at k = 16), saved
// as a packed bitmap file; from k = 17 it is the compact set, whose memory
// follows the trusted k-mers, saved as a compact set file.
//
// The cutoff may be chosen from the data (-c auto, -a auto): the -t files
// are read for their weight histogram, whose valley between the error and
// the coverage peak is the cutoff, then loaded (a pipe through a copy of
// what it gave).
//
// Standard output: one line per read, "HEADER<TAB>WINDOWS<TAB>UNTRUSTED"
// (with -p a fourth column of ranges). A window holding a letter other than
// A, C, G, T (either case) is not trusted. Standard error: the set's size,
// what was loaded, the A+T / C+G bases of its k-mers and a summary; errors
// are one line there and exit status 1.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common.h"
#include "compactset.h"
#include "count.h"
#include "options.h"
#include "trustset.h"
#include "weighthist.h"

int32_t trustset::k = 0;

namespace {

using namespace trustcheck_cli;

// A path the user gave, as the loaders open it.
std::string open_path(const std::string& path) { return path == "-" ? "/dev/stdin" : path; }

// A named input that is a directory, which the stream libraries would
// otherwise read as an empty file.
Status refuse_directory(const std::string& path) {
  struct stat st;
  if (path != "-" && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return failure("Couldn't open " + path + ": " + strerror(EISDIR));
  return {};
}

// A named count file that is compressed, which the loaders would take for
// malformed lines or, in a dump, for no k-mers at all. Only a regular file
// is looked at: a pipe cannot be read twice. name is the path in messages
// (of a copy, the file copied).
Status refuse_compressed(const std::string& path, const std::string& name) {
  struct stat st;
  if (path == "-" || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  unsigned char start[6];
  size_t n = 0;
  if (FILE* f = fopen(path.c_str(), "rb")) {
    n = fread(start, 1, sizeof start, f);
    fclose(f);
  }
  if (const char* kind = Compression_Of(start, n))
    return failure("Couldn't read " + name + ": " + kind +
                   "-compressed data, not count text; decompress it first");
  return {};
}

Status refuse_compressed(const std::string& path) { return refuse_compressed(path, path); }

// A -t file that cannot be read twice (standard input, a pipe, a FIFO),
// copied as it is read to an unlinked temporary file in $TMPDIR (or /tmp):
// the histogram reads it from fd, the loader by the name s.copy. The file
// goes away with the process, however it ends.
Status copy_once(Source& s, const std::string& what, int& fd) {
  const char* tmp = getenv("TMPDIR");
  const std::string folder = tmp && *tmp ? tmp : "/tmp";
  std::string name = folder + "/.trustcheck-counts.XXXXXX";
  const std::string cannot = what + " keeps a copy of " + s.path + " in " + folder + ": ";
  const int out = mkstemp(&name[0]);
  if (out < 0) return failure(cannot + strerror(errno));
  unlink(name.c_str());
  const int in = s.path == "-" ? STDIN_FILENO : open(s.path.c_str(), O_RDONLY);
  if (in < 0) {
    const int e = errno;
    close(out);
    return failure("Couldn't open " + s.path + ": " + strerror(e));
  }
  // Past a file size limit a write fails (EFBIG) instead of killing the process.
  struct sigaction no_xfsz = {}, xfsz_before;
  no_xfsz.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &no_xfsz, &xfsz_before);
  std::vector<char> buf(size_t(1) << 20);
  Status st;
  for (;;) {
    const ssize_t n = read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) st = failure("Read error on " + s.path + ": " + strerror(errno));
    if (n <= 0) break;
    if (!common::write_all(out, buf.data(), size_t(n))) {
      st = failure(cannot + strerror(errno ? errno : ENOSPC));
      break;
    }
  }
  sigaction(SIGXFSZ, &xfsz_before, nullptr);
  if (in != STDIN_FILENO) close(in);
  if (st.ok && lseek(out, 0, SEEK_SET) != 0) st = failure(cannot + strerror(errno));
  if (!st.ok) {
    close(out);
    return st;
  }
  fd = out;  // left open for the loader, until the process ends
  s.copy = "/proc/self/fd/" + std::to_string(out);
  return refuse_compressed(s.copy, s.path);
}

// -c auto and -a auto: the cutoffs from the weight histograms of the -t
// files, read here before they are loaded. A named file is read again by
// the loader; one that cannot be read twice is copied as it is read.
Status choose_cutoffs(Options& o, std::vector<double>& cutoffs) {
  const bool by_at = o.cutoff_list == "auto";
  if (!o.cutoff_auto && !by_at) return {};
  const std::string what = o.cutoff_auto ? "-c auto" : "-a auto";
  weighthist::Histogram h(1.0, by_at);
  bool any = false;
  for (Source& s : o.sources) {
    if (s.kind != 't') continue;
    Status st = refuse_directory(s.path);
    if (st.ok) st = refuse_compressed(s.path);
    if (!st.ok) return st;
    struct stat info;
    int fd = -1;
    if (s.path == "-" || (stat(s.path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))) {
      st = copy_once(s, what, fd);
      if (!st.ok) return st;
    } else {
      fd = open(s.path.c_str(), O_RDONLY);
      if (fd < 0) return failure("Couldn't open " + s.path + ": " + strerror(errno));
    }
    const weighthist::Status hs = h.read(fd, s.path);
    if (s.copy.empty()) close(fd);
    if (hs.code != weighthist::Status::ok) return failure(hs.message);
    any = true;
  }
  if (!any) return failure(what + " chooses from the -t count files: give at least one");
  if (h.kmer_len() >= 0 && h.kmer_len() != o.kmer_len)
    return failure("The -t files hold kmers of " + std::to_string(h.kmer_len()) +
                   " letters, not k = " + std::to_string(o.kmer_len));
  const weighthist::Peaks p = weighthist::find_peaks(h);
  if (!p.found) return failure("Cannot choose a cutoff: no coverage peak in the -t files: " + p.reason);
  if (o.cutoff_auto) {
    o.cutoff = p.cutoff;
    fprintf(stderr, "Chosen cutoff: %s\n", weighthist::number(p.cutoff).c_str());
  }
  if (by_at) {
    cutoffs = weighthist::cutoffs_by_at(h, p);
    std::string list;
    for (double c : cutoffs) list += (list.empty() ? "" : ",") + weighthist::number(c);
    fprintf(stderr, "Chosen cutoffs by A+T count: %s\n", list.c_str());
  }
  return {};
}

// A -t source: the file itself, or the copy that -c auto made of a pipe.
template <class Set>
Status load_tab(Set& set, const Source& s, double cutoff, const std::vector<double>* cutoffs) {
  const std::string& path = s.path;
  Status st = refuse_directory(path);
  if (st.ok && s.copy.empty()) st = refuse_compressed(path);
  if (!st.ok) return st;
  std::ifstream file;
  std::istream* in = &std::cin;
  if (!s.copy.empty() || path != "-") {
    file.open(s.copy.empty() ? path : s.copy, std::ios::binary);
    if (!file) return failure("Couldn't open " + path + ": " + strerror(errno));
    in = &file;
  }
  if (cutoffs)
    set.tab_file_load(*in, *cutoffs, nullptr);
  else
    set.tab_file_load(*in, cutoff, nullptr);
  if (in->bad()) return failure("Read error on " + path);
  return {};
}

// A saved set: a packed bitmap file, or a compact set file (which a bitmap
// set takes code by code); compact tells which (compactset::is_compact_file).
// The library's tallies of what a file held go unused: the report counts the
// whole set (canonical_bases). compact_file_input needs somewhere to add them.
Status load_saved(trustset& set, std::string& path, bool compact) {
  if (!compact)
    return set.binary_file_input(&path[0], nullptr) ? Status{} : failure("");
  compactset saved(trustset::k);
  uint64_t unused[2] = {0, 0};
  if (!saved.compact_file_input(path.c_str(), unused)) return failure("");
  saved.each_code([&](uint64_t code) { set.add(code); });
  return {};
}

Status load_saved(compactset& set, std::string& path, bool compact) {
  if (path == "/dev/stdin")
    return failure("A compact set file cannot be read from standard input: give its name");
  if (!compact) {
    Status st = refuse_directory(path);
    if (!st.ok) return st;
    if (FILE* f = fopen(path.c_str(), "rb")) {
      fclose(f);
      return failure("Couldn't read " + path + ": not a compact set file; from k = " +
                     std::to_string(compact_from_k) +
                     " the set is saved as one (-o), not as a packed bitmap");
    }
    return failure("Couldn't open " + path + ": " + strerror(errno));
  }
  uint64_t unused[2] = {0, 0};
  return set.compact_file_input(path.c_str(), unused) ? Status{} : failure("");
}

// The writers of the two kinds of set file, to an open descriptor.
bool write_set(trustset& set, int fd, const char* name) { return set.binary_file_output(fd, name); }
bool write_set(const compactset& set, int fd, const char* name) { return set.compact_file_output(fd, name); }
const char* file_kind(const trustset&) { return "bitmap"; }
const char* file_kind(const compactset&) { return "compact set"; }

// Every -t, -m and -b source in the order given, into set.
template <class Set>
Status load_sources(Set& set, const Options& o, const std::vector<double>& cutoffs) {
  for (const Source& s : o.sources) {
    std::string path = open_path(s.path);
    switch (s.kind) {
      case 't': {
        fprintf(stderr, "Loading count file %s\n", s.path.c_str());
        Status st = load_tab(set, s, o.cutoff, cutoffs.empty() ? nullptr : &cutoffs);
        if (!st.ok) return st;
        break;
      }
      case 'm': {
        fprintf(stderr, "Loading count dump %s\n", s.path.c_str());
        Status st = refuse_compressed(s.path);
        if (!st.ok) return st;
        if (!set.meryl_file_load(path.c_str(), o.cutoff)) return failure("");  // it said why
        break;
      }
      default: {
        const bool compact = compactset::is_compact_file(path.c_str());
        fprintf(stderr, "Loading %s file %s\n", compact ? "compact set" : "bitmap", s.path.c_str());
        Status st = load_saved(set, path, compact);
        if (!st.ok) return st;
        break;
      }
    }
  }
  return {};
}

// The A+T and C+G bases of the set's k-mers, each k-mer and its reverse
// complement counted once (a code whose reverse complement is not in the
// set, once by itself). The same for the same set however it was filled: a
// bitmap file holds both orientations of every k-mer, a count file may list
// one, both, or one several times (as mid-run dumps do), and the library's
// tallies count what they read.
struct Bases {
  uint64_t at = 0, cg = 0;
};

uint64_t reverse_complement(uint64_t code, int k) {
  uint64_t x = ~code;
  x = ((x >> 2) & 0x3333333333333333ULL) | ((x & 0x3333333333333333ULL) << 2);
  x = ((x >> 4) & 0x0F0F0F0F0F0F0F0FULL) | ((x & 0x0F0F0F0F0F0F0F0FULL) << 4);
  return __builtin_bswap64(x) >> (64 - 2 * k);
}

// A (00) and T (11) are the pairs whose two bits agree. The count is by
// shifts and adds, as fast as the popcount instruction that a build for any
// x86-64 may not assume.
unsigned at_bases(uint64_t code, int k) {
  const uint64_t low_bits = k >= 32 ? ~0ULL : (1ULL << (2 * k)) - 1;
  uint64_t x = ~(code ^ (code >> 1)) & 0x5555555555555555ULL & low_bits;  // one bit per A or T
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return unsigned((x * 0x0101010101010101ULL) >> 56);
}

void add_bases(uint64_t code, int k, Bases& b) {
  const unsigned at = at_bases(code, k);
  b.at += at;
  b.cg += unsigned(k) - at;
}

// Hands each 64-bit block of a set (bit j of block i is code 64i + j) to f,
// through boost::to_block_range.
template <class F>
struct BlockSink {
  using iterator_category = std::output_iterator_tag;
  using value_type = void;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = void;
  F* f;
  BlockSink& operator*() { return *this; }
  BlockSink& operator++() { return *this; }
  BlockSink operator++(int) { return *this; }
  BlockSink& operator=(uint64_t block) {
    (*f)(block);
    return *this;
  }
};

// closed: every code's reverse complement is known to be in the set too, as
// the count loaders mark both; a saved set from elsewhere need not hold both.
Bases canonical_bases(const trustset& set, bool closed) {
  Bases b;
  const int k = trustset::k;
  // A code above its reverse complement counts only when that is missing.
  // Those tests land at random places of the set: they are gathered and
  // made in a loop of their own, without branches on the answers, so that
  // many of them are in flight at once.
  constexpr size_t batch = 1024;
  uint64_t upper[batch], rcs[batch];
  size_t n = 0;
  auto test_upper = [&] {
    uint64_t missing_at = 0, missing = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t gone = !set.bits.test(rcs[i]);
      missing_at += gone * at_bases(upper[i], k);
      missing += gone;
    }
    b.at += missing_at;
    b.cg += missing * uint64_t(k) - missing_at;
    n = 0;
  };
  uint64_t first = 0;  // code of the block's bit 0
  auto each_block = [&](uint64_t block) {
    for (; block; block &= block - 1) {
      const uint64_t c = first + uint64_t(__builtin_ctzll(block)), rc = reverse_complement(c, k);
      if (c <= rc) {
        add_bases(c, k, b);
        continue;
      }
      if (closed) continue;
      upper[n] = c;
      rcs[n] = rc;
      if (++n == batch) test_upper();
    }
    first += 64;
  };
  boost::to_block_range(set.bits, BlockSink<decltype(each_block)>{&each_block});
  test_upper();
  return b;
}

Bases canonical_bases(const compactset& set, bool) {
  Bases b;
  const int k = set.kmer_len();
  set.each_code([&](uint64_t c) {
    const uint64_t rc = set.reverse_complement(c);
    if (c <= rc || !set.check(rc)) add_bases(c, k, b);
  });
  return b;
}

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

// The temporary file of a save in progress, for the signal handler that
// removes it; empty when there is none.
char saving_temp[PATH_MAX + 1];

// A stop while the set is being saved removes the temporary file, then
// ends the process by the same signal.
void remove_temp_and_stop(int sig) {
  if (saving_temp[0]) unlink(saving_temp);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Saves the set as its kind of file at path: written beside it under a
// temporary name and renamed over it when complete, so that a failed or
// stopped save leaves whatever path held before (its permissions go to the
// new file).
template <class Set>
Status save_set(Set& set, const std::string& path) {
  const std::string what = std::string("Cannot write ") + file_kind(set) + " file ";
  // The stops wait while the temporary is made and its handler set up.
  const int stops[] = {SIGTERM, SIGINT, SIGHUP};
  sigset_t blocked, unblocked;
  sigemptyset(&blocked);
  for (int sig : stops) sigaddset(&blocked, sig);
  sigprocmask(SIG_BLOCK, &blocked, &unblocked);
  common::AtomicFile out;
  common::AtomicFile::Status st = out.open(path);
  struct sigaction stop = {}, before[3], no_xfsz = {}, xfsz_before;
  if (st == common::AtomicFile::ok && out.temp_path() != path && out.temp_path().size() < sizeof saving_temp) {
    memcpy(saving_temp, out.temp_path().c_str(), out.temp_path().size() + 1);
    stop.sa_handler = remove_temp_and_stop;
    sigemptyset(&stop.sa_mask);
    for (int i = 0; i < 3; ++i) sigaction(stops[i], &stop, &before[i]);
  }
  sigprocmask(SIG_SETMASK, &unblocked, nullptr);
  if (st == common::AtomicFile::bad_name) return failure(what + path + ": " + strerror(EISDIR));
  if (st != common::AtomicFile::ok)
    return failure(what + path + ": cannot create a temporary file in its folder: " +
                   strerror(out.error()));
  // Past a file size limit a write fails (EFBIG) instead of killing the process.
  no_xfsz.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &no_xfsz, &xfsz_before);

  bool written = write_set(set, out.fd(), path.c_str());
  Status result;
  if (!written) {
    out.discard();
    result = failure("");  // the writer said why
  } else if ((st = out.commit()) != common::AtomicFile::ok) {
    result = failure(what + path + ": " +
                     (st == common::AtomicFile::rename_failed ? "cannot rename the complete temporary file to it: "
                                                               : "") +
                     strerror(out.error()));
  }
  sigaction(SIGXFSZ, &xfsz_before, nullptr);
  if (saving_temp[0]) {
    for (int i = 0; i < 3; ++i) sigaction(stops[i], &before[i], nullptr);
    saving_temp[0] = '\0';
  }
  return result;
}

// -F or -U: a FASTQ file the reads of one verdict are copied to.
struct ReadSink {
  std::string path;
  FILE* f = nullptr;
  Status open() {
    if (path.empty()) return {};
    f = fopen(path.c_str(), "w");
    if (!f) return failure("Couldn't write " + path + ": " + strerror(errno));
    return {};
  }
  bool open_line = false;  // the last record written ended its input without a newline
  // A record's bytes as the reader took them (see Fastq_Next). After a
  // record that ended an input without a newline, a newline goes before
  // the next one (from a later -f input), so the file stays FASTQ.
  bool put(const std::string& raw) {
    if (!f) return true;
    if (open_line && fputc_unlocked('\n', f) == EOF) return false;
    open_line = !raw.empty() && raw.back() != '\n';
    return fwrite_unlocked(raw.data(), 1, raw.size(), f) == raw.size();
  }
  Status close() {
    if (!f) return {};
    const bool ok = !ferror(f);
    const int e = errno;
    if (fclose(f) != 0 || !ok) return failure("Couldn't write " + path + ": " + strerror(ok ? errno : e));
    f = nullptr;
    return {};
  }
};

std::string share(uint64_t part, uint64_t whole) {
  char buf[32];
  snprintf(buf, sizeof buf, "%.1f%%", whole ? 100.0 * double(part) / double(whole) : 0.0);
  return buf;
}

struct Totals {
  uint64_t reads = 0, windows = 0, untrusted = 0, full_reads = 0;
};

// -F and -U, open for the whole run.
struct Sinks {
  ReadSink trusted, others;
};

// Checks every read of one input, one line each on standard output.
template <class Set>
Status check_file(const Set& set, const std::string& fastqfile, const Options& o, Sinks& sinks,
                  Totals& all) {
  FILE* in = stdin;
  if (fastqfile != "-") {
    fprintf(stderr, "%s\n", fastqfile.c_str());
    in = fopen(fastqfile.c_str(), "r");
    if (!in) return failure("Couldn't open " + fastqfile + ": " + strerror(errno));
    Status st = refuse_directory(fastqfile);
    if (!st.ok) {
      fclose(in);
      return st;
    }
  }
  // Named inputs are closed when done with; standard input is left open.
  std::unique_ptr<FILE, int (*)(FILE*)> closer(in == stdin ? nullptr : in, fclose);
  const std::string name = fastqfile == "-" ? std::string("stdin") : fastqfile;
  if (const char* problem = Fastq_Input_Problem(in)) return failure("Couldn't read " + name + ": " + problem);
  fputs("Checking reads...\n", stderr);

  std::string seq, header, qual, line, raw;
  std::vector<uint32_t> nts;
  std::vector<uint64_t> starts;  // of the untrusted windows, with -p
  const size_t k = size_t(o.kmer_len);
  std::vector<uint64_t> codes;   // the compact set's windows, asked at once
  std::vector<uint8_t> answers;
  const uint64_t mask = k >= 32 ? ~uint64_t(0) : (uint64_t(1) << (2 * k)) - 1;
  const uint64_t reads_before = all.reads;
  Fastq_Status end;
  const bool copy = sinks.trusted.f || sinks.others.f;  // -F or -U: keep each record's bytes
  while ((end = copy ? Fastq_Next(in, seq, header, qual, raw) : Fastq_Next(in, seq, header, qual)) ==
         Fastq_Status::record) {
    // The letters' codes first, then the queries in a loop of their own:
    // their answers come from random places of the set, and a short loop
    // without branches on them keeps many lookups in flight. The bytes 0 to
    // 3 are no letters and must not pass for A, C, G and T.
    const size_t n = seq.size();
    nts.resize(n);
    for (size_t j = 0; j < n; ++j) nts[j] = nt_code_of.v[static_cast<unsigned char>(seq[j])];
    uint64_t code = 0, trusted = 0;
    size_t run = 0;  // nucleotides since the last other letter
    if constexpr (std::is_same_v<Set, compactset>) {
      // Every window's code first (an unusable window gets one past the
      // last code, which no set holds), then all queries at once.
      codes.clear();
      for (size_t j = 0; j < n; ++j) {
        if (nts[j] > 3) {
          run = 0;
        } else {
          ++run;
          code = (code << 2) | nts[j];
        }
        if (j + 1 >= k) codes.push_back(run >= k ? code & mask : mask + 1);
      }
      answers.resize(codes.size());
      set.check_many(codes.data(), codes.size(), answers.data());
      if (o.positions) starts.clear();
      for (size_t w = 0; w < answers.size(); ++w) {
        trusted += answers[w];
        if (o.positions && !answers[w]) starts.push_back(w);
      }
    } else if (!o.positions) {
      for (size_t j = 0; j < n; ++j) {
        if (nts[j] > 3) {
          run = 0;
          continue;
        }
        ++run;
        trusted += uint64_t(set.check(code, 0, nts[j])) & uint64_t(run >= k);
      }
    } else {
      starts.clear();
      for (size_t j = 0; j < n; ++j) {
        bool ok = false;
        if (nts[j] > 3) {
          run = 0;
        } else {
          ++run;
          ok = set.check(code, 0, nts[j]) && run >= k;
        }
        if (j + 1 < k) continue;
        if (ok)
          ++trusted;
        else
          starts.push_back(j + 1 - k);
      }
    }
    const uint64_t windows = n >= k ? n - k + 1 : 0, untrusted = windows - trusted;
    const bool full = windows > 0 && untrusted == 0;
    ++all.reads;
    all.windows += windows;
    all.untrusted += untrusted;
    all.full_reads += full;

    size_t h = header.size();
    if (h > 0 && header[h - 1] == '\r') --h;  // a CRLF line end is not part of the name
    line.assign(header, 0, h);
    line.push_back('\t');
    common::append_uint(line, windows);
    line.push_back('\t');
    common::append_uint(line, untrusted);
    if (o.positions) {
      line.push_back('\t');
      append_ranges(line, starts);
    }
    line.push_back('\n');
    if (fwrite_unlocked(line.data(), 1, line.size(), stdout) != line.size()) return write_error();
    ReadSink& sink = full ? sinks.trusted : sinks.others;
    if (!sink.put(raw)) return failure("Couldn't write " + sink.path + ": " + strerror(errno));
  }
  switch (end) {
    case Fastq_Status::read_error:
    case Fastq_Status::out_of_memory:
      return failure("Read error on " + name + ": " + strerror(end == Fastq_Status::read_error ? errno : ENOMEM));
    case Fastq_Status::stray_end:
      if (all.reads == reads_before)
        return failure("Couldn't read " + name + ": no FASTQ record in it (a record begins with '@')");
      break;
    case Fastq_Status::truncated:
      fputs("Warning: input ended inside a record; that last record was not checked\n", stderr);
      break;
    default:
      break;
  }
  return {};
}

// Checks the reads of every -f input in order, then writes the totals.
template <class Set>
Status check_reads(const Set& set, const Options& o) {
  static char out_buf[1 << 16];
  setvbuf(stdout, out_buf, _IOFBF, sizeof out_buf);
  Sinks sinks{{o.trusted_out}, {o.untrusted_out}};
  Status st = sinks.trusted.open();
  if (st.ok) st = sinks.others.open();
  if (!st.ok) return st;
  Totals all;
  for (const std::string& f : o.fastqfiles) {
    st = check_file(set, f, o, sinks, all);
    if (!st.ok) return st;
  }
  if (fflush(stdout) != 0 || ferror(stdout)) return write_error();
  st = sinks.trusted.close();
  if (st.ok) st = sinks.others.close();
  if (!st.ok) return st;
  fprintf(stderr, "%llu reads checked, %llu fully trusted (%s), %llu windows, %llu not trusted (%s)\n",
          static_cast<unsigned long long>(all.reads), static_cast<unsigned long long>(all.full_reads),
          share(all.full_reads, all.reads).c_str(), static_cast<unsigned long long>(all.windows),
          static_cast<unsigned long long>(all.untrusted), share(all.untrusted, all.windows).c_str());
  return {};
}

// Builds the bitmap set of o.kmer_len; a set larger than the machine's
// memory is refused before it is asked for.
Status make_set(const Options& o, std::unique_ptr<trustset>& set) {
  const int kmer_len = o.kmer_len;
  const unsigned long long set_bits = 1ULL << (2 * kmer_len), set_bytes = (set_bits + 7) / 8;
  const unsigned long long memory =
      (unsigned long long)sysconf(_SC_PHYS_PAGES) * (unsigned long long)sysconf(_SC_PAGESIZE);
  const std::string cannot = "Cannot allocate " + std::to_string(set_bytes) + " bytes for a set of k = " +
                             std::to_string(kmer_len);
  if (set_bytes > memory) return failure(cannot + " (the machine has " + std::to_string(memory) + ")");
  try {
    set = std::make_unique<trustset>(kmer_len);
  } catch (const std::bad_alloc&) {
    return failure(cannot + ": " + strerror(ENOMEM));
  }
  fprintf(stderr, "Set size: %llu bits, %llu bytes (k = %d)\n", set_bits, set_bytes, kmer_len);
  return {};
}

Status make_set(const Options& o, std::unique_ptr<compactset>& set) {
  set = std::make_unique<compactset>(o.kmer_len);
  fprintf(stderr, "Set kind: compact, memory follows the trusted kmers (k = %d)\n", o.kmer_len);
  return {};
}

template <class Set>
Status run_with(const Options& o, const std::vector<double>& cutoffs) {
  std::unique_ptr<Set> set;
  Status st = make_set(o, set);
  if (st.ok) st = load_sources(*set, o, cutoffs);
  if (!st.ok) return st;
  if (set->non_acgt_kmers > 0)
    fprintf(stderr,
            "Warning: %llu kmers of the count files hold a letter other than A, C, G, T and "
            "were not loaded\n",
            static_cast<unsigned long long>(set->non_acgt_kmers));
  fprintf(stderr, "Trusted kmers: %llu\n", static_cast<unsigned long long>(set->num_kmers()));
  if constexpr (std::is_same_v<Set, compactset>)
    fprintf(stderr, "Set memory: %llu bytes\n", static_cast<unsigned long long>(set->memory_bytes()));
  bool closed = true;
  for (const Source& s : o.sources) closed = closed && s.kind != 'b';
  const Bases bases = canonical_bases(*set, closed);
  fprintf(stderr, "A+T bases: %llu, C+G bases: %llu\n", static_cast<unsigned long long>(bases.at),
          static_cast<unsigned long long>(bases.cg));

  if (!o.bitmap_out.empty()) {
    fprintf(stderr, "Saving %s file %s\n", file_kind(*set), o.bitmap_out.c_str());
    Status saved = save_set(*set, o.bitmap_out);
    if (!saved.ok) return saved;
  }
  if (!o.fastqfiles.empty()) return check_reads(*set, o);
  return {};
}

Status run(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  Options o;
  Status st = parse_options(argc, argv, o);
  if (st.ok && o.help) {
    usage(stdout);
    return fflush(stdout) == 0 ? Status{} : write_error();
  }
  if (st.ok && o.version) {
    printf("trustcheck %s\n", common::version());
    return fflush(stdout) == 0 ? Status{} : write_error();
  }
  std::vector<double> cutoffs;
  if (st.ok && !o.cutoff_list.empty() && o.cutoff_list != "auto")
    st = parse_cutoffs(o.cutoff_list, o.kmer_len, cutoffs);
  if (st.ok) st = choose_cutoffs(o, cutoffs);
  if (!st.ok) return st;
  if (o.kmer_len >= compact_from_k) return run_with<compactset>(o, cutoffs);
  return run_with<trustset>(o, cutoffs);
}

}  // namespace

int main(int argc, char** argv) {
  Status st;
  // Past the set itself, memory runs out only on a read or a line longer
  // than what is left; say so in one line rather than abort.
  try {
    st = run(argc, argv);
  } catch (const std::bad_alloc&) {
    st = failure("Out of memory: a read or a line is too long for the memory left");
  }
  if (st.ok) return 0;
  if (!st.message.empty()) fprintf(stderr, "%s\n", st.message.c_str());
  if (st.usage) usage(stderr);
  return 1;
}
