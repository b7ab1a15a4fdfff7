// trustcheck: builds a trusted k-mer set from count files or a saved set,
// optionally saves it, and tells for each read (FASTQ or FASTA, plain or
// gzip) how many of its k-mer windows are not trusted (and, with -p, where
// they start). This file checks the inputs, chooses the cutoffs, loads the
// set and runs the steps; the read check is in reads_check and check, the
// outputs and messages in outputs, the report's bases in bases.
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
// are one line there, beginning "trustcheck: ", and exit status 1.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bases.h"
#include "codes.h"
#include "common.h"
#include "compactset.h"
#include "countfile.h"
#include "count.h"
#include "options.h"
#include "outputs.h"
#include "reads_check.h"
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
Status copy_once(Set_File& s, const std::string& what, int& fd) {
  const int in = s.path == "-" ? STDIN_FILENO : open(s.path.c_str(), O_RDONLY);
  if (in < 0) return failure("Couldn't open " + s.path + ": " + strerror(errno));
  std::string folder;
  int error = 0;
  bool reading = false;
  const int out = common::copy_to_unlinked(in, ".trustcheck-counts", &folder, &error, &reading);
  if (in != STDIN_FILENO) close(in);
  if (out < 0)
    return failure(reading ? "Read error on " + s.path + ": " + strerror(error)
                           : what + " keeps a copy of " + s.path + " in " + folder + ": " + strerror(error));
  fd = out;  // left open for the loader, until the process ends
  s.copy = "/proc/self/fd/" + std::to_string(out);
  return refuse_compressed(s.copy, s.path);
}

// The length of the first k-mer of a named count file (-t: the first line's
// text before its tab or space, or a binary count file's k; -m: the first
// line that is no ">count" header), or -1 when the file is not a regular one or shows none. Read
// here so that a file for another k is named before anything is loaded.
long first_kmer_len(const std::string& path, char kind) {
  struct stat st;
  if (path == "-" || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  if (kind == 't' && countfile::file_is_countfile(path)) {
    countfile::Reader counts;
    std::string err;
    return counts.open(path, &err) ? counts.k() : -1;  // a damaged one is named by the load
  }
  std::ifstream in(path, std::ios::binary);
  std::string line;
  bool header = false;  // of a dump: its k-mers follow a header
  while (std::getline(in, line) && line.size() < (size_t(1) << 20)) {
    if (kind == 'm') {
      if (!line.empty() && line[0] == '>') {
        header = true;
        continue;
      }
      if (!header) continue;   // the loader skips lines before the first header
      return long(line.size());  // and counts a '\r' as a letter
    }
    const size_t end = line.find_first_of("\t ");
    return end == std::string::npos || end == 0 ? -1 : long(end);
  }
  return -1;
}

// Every input opens, and every named count file is of this k and not
// compressed, before any allocation or load.
Status check_inputs(const Options& o) {
  const bool compact = o.kmer_len >= compact_from_k;
  for (const Set_File& s : o.set_files) {
    Openable_Words words;
    if (s.kind == 'm') words = {"Cannot open count dump", "Cannot read count dump"};
    if (s.kind == 'b' && !compact) words = {"Cannot open bitmap file", "Cannot read bitmap file"};
    Status st = check_openable(s.path, words);
    if (!st.failed() && s.kind != 'b') st = refuse_compressed(s.path);
    if (st.failed()) return st;
    if (s.kind == 'b') continue;
    const long len = first_kmer_len(s.path, s.kind);
    // A dump's shorter k-mers load as they are; a count line's must be k long.
    if (len > o.kmer_len || (s.kind == 't' && len >= 0 && len != o.kmer_len))
      return failure(s.path + " holds kmers of " + std::to_string(len) + " letters, not k = " +
                     std::to_string(o.kmer_len));
  }
  for (const std::string& f : o.fastqfiles) {
    Status st = check_openable(f);
    if (st.failed()) return st;
  }
  return {};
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
  for (Set_File& s : o.set_files) {
    if (s.kind != 't') continue;
    Status st = refuse_directory(s.path);
    if (!st.failed()) st = refuse_compressed(s.path);
    if (st.failed()) return st;
    struct stat info;
    int fd = -1;
    if (s.path == "-" || (stat(s.path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))) {
      st = copy_once(s, what, fd);
      if (st.failed()) return st;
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
    fprintf(report, "Chosen cutoff: %s\n", weighthist::number(p.cutoff).c_str());
  }
  if (by_at) {
    cutoffs = weighthist::cutoffs_by_at(h, p);
    std::string list;
    for (double c : cutoffs) list += (list.empty() ? "" : ",") + weighthist::number(c);
    fprintf(report, "Chosen cutoffs by A+T count: %s\n", list.c_str());
  }
  return {};
}

// A stream's first line, taken out to be looked at, put back before the
// rest of the stream: a pipe cannot be read twice.
class Rejoined : public std::streambuf {
 public:
  Rejoined(std::string head, std::streambuf* rest) : head_(std::move(head)), rest_(rest) {
    setg(&head_[0], &head_[0], &head_[0] + head_.size());
  }

 private:
  int_type underflow() override {
    const std::streamsize n = rest_->sgetn(buf_, sizeof buf_);
    if (n <= 0) return traits_type::eof();
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(buf_[0]);
  }
  std::string head_;
  std::streambuf* rest_;
  char buf_[1 << 16];
};

// A binary count file (count-kmers -b): its k-mers whose weight, as their
// text line holds it, reaches the cutoff (of their A+T count with -a), in
// both orientations, as the text loaders take them.
template <class Set>
Status load_counts(Set& set, const std::string& file, const std::string& path, int kmer_len, double cutoff,
                   const std::vector<double>* cutoffs) {
  countfile::Reader in;
  std::string err;
  if (!in.open(file, &err)) return failure(err);
  if (in.k() != kmer_len)
    return failure(path + " holds kmers of " + std::to_string(in.k()) + " letters, not k = " +
                   std::to_string(kmer_len));
  countfile::Weight_Cache weights(in.units());
  uint64_t code, sum;
  while (in.next(&code, &sum, &err)) {
    const double least = cutoffs ? (*cutoffs)[trustset_codes::at_pairs(code, kmer_len)] : cutoff;
    if (!(weights.of(sum) >= least)) continue;
    set.add(code);
    set.add(reverse_complement(code, kmer_len));
  }
  if (!err.empty()) return failure(err);
  if constexpr (std::is_same_v<Set, compactset>) set.seal();  // codes added wait until sealed
  return {};
}

// A -t source: the file itself, or the copy that -c auto made of a pipe.
// The first line of a pipe is looked at here (a named file's was before the
// load), so that a file for another k is named with the k it holds.
template <class Set>
Status load_tab(Set& set, const Set_File& s, int kmer_len, double cutoff, const std::vector<double>* cutoffs) {
  const std::string& path = s.path;
  const std::string& source = s.copy.empty() ? path : s.copy;
  if (source != "-" && countfile::file_is_countfile(source))
    return load_counts(set, source, path, kmer_len, cutoff, cutoffs);
  Status st = refuse_directory(path);
  if (!st.failed() && s.copy.empty()) st = refuse_compressed(path);
  if (st.failed()) return st;
  std::ifstream file;
  std::istream* in = &std::cin;
  if (!s.copy.empty() || path != "-") {
    file.open(s.copy.empty() ? path : s.copy, std::ios::binary);
    if (!file) return failure("Couldn't open " + path + ": " + strerror(errno));
    in = &file;
  }
  struct stat info;
  std::unique_ptr<Rejoined> rejoined;
  std::istream joined(nullptr);
  if (s.copy.empty() && (path == "-" || (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)))) {
    std::string first;
    if (std::getline(*in, first)) {
      const size_t end = first.find_first_of("\t ");
      if (end != std::string::npos && end > 0 && end != size_t(kmer_len))
        return failure((path == "-" ? std::string("standard input") : path) + " holds kmers of " +
                       std::to_string(end) + " letters, not k = " + std::to_string(kmer_len));
      if (!in->eof()) first.push_back('\n');
      rejoined = std::make_unique<Rejoined>(std::move(first), in->rdbuf());
      joined.rdbuf(rejoined.get());
      in = &joined;
    }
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
    if (st.failed()) return st;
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
Status load_set_files(Set& set, const Options& o, const std::vector<double>& cutoffs) {
  for (const Set_File& s : o.set_files) {
    std::string path = open_path(s.path);
    switch (s.kind) {
      case 't': {
        fprintf(report, "Loading count file %s\n", s.path.c_str());
        Status st = load_tab(set, s, o.kmer_len, o.cutoff, cutoffs.empty() ? nullptr : &cutoffs);
        if (st.failed()) return st;
        break;
      }
      case 'm': {
        fprintf(report, "Loading count dump %s\n", s.path.c_str());
        Status st = refuse_compressed(s.path);
        if (st.failed()) return st;
        if (!set.meryl_file_load(path.c_str(), o.cutoff)) return failure("");  // it said why
        break;
      }
      default: {
        const bool compact = compactset::is_compact_file(path.c_str());
        fprintf(report, "Loading %s file %s\n", compact ? "compact set" : "bitmap", s.path.c_str());
        Status st = load_saved(set, path, compact);
        if (st.failed()) return st;
        break;
      }
    }
  }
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
  fprintf(report, "Set size: %llu bits, %llu bytes (k = %d)\n", set_bits, set_bytes, kmer_len);
  return {};
}

Status make_set(const Options& o, std::unique_ptr<compactset>& set) {
  set = std::make_unique<compactset>(o.kmer_len);
  fprintf(report, "Set kind: compact, memory follows the trusted kmers (k = %d)\n", o.kmer_len);
  return {};
}

// -o, -F and -U, made at the start (a folder that takes no file fails the
// run before anything is loaded) and kept only when the whole run succeeds.
struct Outputs {
  Output set, trusted, others;
  explicit Outputs(const Options& o)
      : set(std::string("Cannot write ") + (o.kmer_len >= compact_from_k ? "compact set" : "bitmap") + " file"),
        trusted("Couldn't write"),
        others("Couldn't write") {}
  Status open(const Options& o) {
    Status st;
    if (!o.bitmap_out.empty()) st = set.open(o.bitmap_out);
    if (!st.failed() && !o.trusted_out.empty()) st = trusted.open(o.trusted_out);
    if (!st.failed() && !o.untrusted_out.empty()) st = others.open(o.untrusted_out);
    return st;
  }
  Status commit() {
    for (Output* out : {&set, &trusted, &others}) {
      if (!out->is_open()) continue;
      Status st = out->commit();
      if (st.failed()) return st;
    }
    return {};
  }
};

template <class Set>
Status run_with(const Options& o, const std::vector<double>& cutoffs, Outputs& outputs) {
  std::unique_ptr<Set> set;
  Status st = make_set(o, set);
  if (!st.failed()) st = load_set_files(*set, o, cutoffs);
  if (st.failed()) return st;
  if (set->non_acgt_kmers > 0)
    fprintf(stderr,
            "Warning: %llu kmers of the count files hold a letter other than A, C, G, T and "
            "were not loaded\n",
            static_cast<unsigned long long>(set->non_acgt_kmers));
  fprintf(report, "Trusted kmers: %llu\n", static_cast<unsigned long long>(set->num_kmers()));
  if constexpr (std::is_same_v<Set, compactset>)
    fprintf(report, "Set memory: %llu bytes\n", static_cast<unsigned long long>(set->memory_bytes()));
  bool closed = true;
  for (const Set_File& s : o.set_files) closed = closed && s.kind != 'b';
  const Bases bases = canonical_bases(*set, closed);
  fprintf(report, "A+T bases: %llu, C+G bases: %llu\n", static_cast<unsigned long long>(bases.at),
          static_cast<unsigned long long>(bases.cg));

  if (outputs.set.is_open()) {
    fprintf(report, "Saving %s file %s\n", file_kind(*set), o.bitmap_out.c_str());
    // Written to its temporary now, renamed with the other outputs at the end.
    if (!write_set(*set, outputs.set.fd(), o.bitmap_out.c_str())) return failure("");  // the writer said why
  }
  if (!o.fastqfiles.empty()) st = check_reads(*set, o, outputs.trusted, outputs.others);
  if (!st.failed()) st = outputs.commit();
  return st;
}

Status write_error() { return failure(common::write_failure("Cannot write to standard output", errno)); }

Status run(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  Options o;
  Status st = parse_options(argc, argv, o);
  if (!st.failed() && o.help) {
    usage(stdout);
    return fflush(stdout) == 0 ? Status{} : write_error();
  }
  if (!st.failed() && o.version) {
    printf("trustcheck %s\n", common::version());
    return fflush(stdout) == 0 ? Status{} : write_error();
  }
  std::vector<double> cutoffs;
  if (!st.failed() && !o.cutoff_list.empty() && o.cutoff_list != "auto")
    st = parse_cutoffs(o.cutoff_list, o.kmer_len, cutoffs);
  // Every input must open, and every output take its temporary, before
  // anything is loaded or allocated.
  if (!st.failed()) st = check_inputs(o);
  Outputs outputs(o);
  if (!st.failed()) st = outputs.open(o);
  if (!st.failed()) st = choose_cutoffs(o, cutoffs);
  if (st.failed()) return st;
  if (o.kmer_len >= compact_from_k) return run_with<compactset>(o, cutoffs, outputs);
  return run_with<trustset>(o, cutoffs, outputs);
}

}  // namespace

int main(int argc, char** argv) {
  prefix_messages();
  stop_cleanly();
  Status st;
  // Past the set itself, memory runs out only on a read or a line longer
  // than what is left; say so in one line rather than abort.
  try {
    st = run(argc, argv);
  } catch (const std::bad_alloc&) {
    st = failure("Out of memory: a read or a line is too long for the memory left");
  }
  if (!st.failed()) return 0;
  if (!st.message.empty()) fprintf(stderr, "%s\n", st.message.c_str());
  if (st.usage) usage(report);
  return 1;
}
