// readfix's trusted set: the saved set of -b, or the set built from count
// files with the cutoff given or chosen (set.h).
#include "set.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "codes.h"
#include "common.h"
#include "count.h"
#include "countfile.h"
#include "weighthist.h"

namespace readfix {

namespace {

// How much more a genome k-mer missed from the set costs the correction than
// an error k-mer trusted (see correction_cutoff).
constexpr double miss_weight = 4.0;

bool bitmap_lookup(const void* s, uint64_t code) { return static_cast<const trustset*>(s)->check(code); }
bool compact_lookup(const void* s, uint64_t code) { return static_cast<const compactset*>(s)->check(code); }
void compact_lookup_many(const void* s, const uint64_t* codes, size_t n, uint8_t* trusted) {
  static_cast<const compactset*>(s)->check_many(codes, n, trusted);
}

// ------------------------------------------------- the libraries' messages

bool line_start = true;

// fopencookie's writer: the bytes to descriptor 2, "readfix: " before each line.
ssize_t prefixed_write(void*, const char* buf, size_t n) {
  std::string out;
  out.reserve(n + 32);
  for (size_t i = 0; i < n; ++i) {
    if (line_start) out += "readfix: ";
    out.push_back(buf[i]);
    line_start = buf[i] == '\n';
  }
  return common::write_all(2, out.data(), out.size()) ? ssize_t(n) : -1;
}

// While it lives, the stream stderr puts "readfix: " before each line: the
// set libraries write their failures there, and some stop the process.
class Prefixed_Stderr {
 public:
  Prefixed_Stderr() {
    cookie_io_functions_t io{};
    io.write = prefixed_write;
    if (FILE* f = fopencookie(nullptr, "w", io)) {
      setvbuf(f, nullptr, _IONBF, 0);
      fflush(stderr);
      plain_ = stderr;
      line_start = true;
      stderr = f;  // glibc lets a program set its standard streams
    }
  }
  ~Prefixed_Stderr() {
    if (!plain_) return;
    FILE* f = stderr;
    stderr = plain_;
    fclose(f);
  }
  Prefixed_Stderr(const Prefixed_Stderr&) = delete;
  Prefixed_Stderr& operator=(const Prefixed_Stderr&) = delete;

 private:
  FILE* plain_ = nullptr;
};

// ------------------------------------------------------------ a saved set

// The k of a compact set file, from its first line; 0 when it has none.
int compact_file_k(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return 0;
  char line[128] = {0};
  const bool got = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  const char* at = got ? strstr(line, "k=") : nullptr;
  return at ? atoi(at + 2) : 0;
}

// ---------------------------------------------------------- count files

// The k-mer length of a count file: a binary one's header, or the first
// text line's letters before its tab or space; 0 when it shows none.
Status file_k(const Count_Source& f, int& k) {
  k = 0;
  if (countfile::file_is_countfile(f.path)) {
    countfile::Reader in;
    std::string err;
    if (!in.open(f.path, &err)) return failure("readfix: cannot read " + f.shown + ": " + err);
    k = in.k();
    return {};
  }
  FILE* in = fopen(f.path.c_str(), "rb");
  if (!in) return failure("readfix: cannot open " + f.shown + ": " + strerror(errno));
  unsigned char start[6];
  const size_t n = fread(start, 1, sizeof start, in);
  if (const char* kind = Compression_Of(start, n)) {
    fclose(in);
    return failure("readfix: cannot read " + f.shown + ": " + kind +
                   "-compressed data, not count text; decompress it first");
  }
  rewind(in);
  int c, len = 0;
  while ((c = fgetc(in)) != EOF && c != '\t' && c != ' ' && c != '\n' && len < 64) ++len;
  fclose(in);
  if (c == '\t' || c == ' ') k = len;
  return {};
}

// Calls f(code, weight) for each k-mer of a binary count file.
template <class F>
Status each_count(const Count_Source& f, F each) {
  countfile::Reader in;
  std::string err;
  if (!in.open(f.path, &err)) return failure("readfix: cannot read " + f.shown + ": " + err);
  countfile::Weight_Cache weights(in.units());
  uint64_t code, sum;
  while (in.next(&code, &sum, &err)) each(code, weights.of(sum));
  if (!err.empty()) return failure("readfix: cannot read " + f.shown + ": " + err);
  return {};
}

// The k-mers of a binary count file whose weight reaches the cutoff (of
// their A+T count with cutoffs), both orientations.
Status add_counts(compactset& set, const Count_Source& f, double cutoff, const std::vector<double>* cutoffs) {
  const int k = set.kmer_len();
  Status st = each_count(f, [&](uint64_t code, double w) {
    const double least = cutoffs ? (*cutoffs)[trustset_codes::at_pairs(code, k)] : cutoff;
    if (w >= least) set.add_pair(code);
  });
  set.seal();
  return st;
}

// The cutoff for correction from the model fitted to the histogram: the
// half unit of weight that makes weight times the genome k-mers
// expected below it plus the error k-mers expected at or above it least. A
// genome k-mer missed from the set costs more than an error k-mer trusted:
// it makes right reads look wrong, and their cheapest trusted path may run
// through another copy of a repeat, while a trusted error k-mer only leaves
// an error in place. The histogram's own cutoff where the fit has no halves.
double correction_cutoff(const weighthist::Peaks& p, double weight) {
  const weighthist::ModelFit& f = p.fit;
  const size_t n = f.expected_errors.size();
  if (!f.ok || n == 0) return p.cutoff;
  for (const auto& g : f.expected_genome)
    if (g.size() != n) return p.cutoff;
  double errors_above = 0;
  for (double e : f.expected_errors) errors_above += e;
  double genome_below = 0, best = -1, best_cost = 0;
  // Half unit h: the cutoff h / 2 trusts the weights from h / 2 up.
  for (size_t h = 0; h < n; ++h) {
    const double cost = weight * genome_below + errors_above;
    if (h > 0 && (best < 0 || cost < best_cost)) best = double(h) / 2, best_cost = cost;
    for (const auto& g : f.expected_genome) genome_below += g[h];
    errors_above -= f.expected_errors[h];
  }
  return best < 0 ? p.cutoff : best;
}

}  // namespace

Status readable_twice(const std::string& path, const std::string& shown, std::string& copy) {
  struct stat info;
  if (path != "-" && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    copy = path;
    return {};
  }
  const int in = path == "-" ? STDIN_FILENO : open(path.c_str(), O_RDONLY);
  if (in < 0) return failure("readfix: cannot open " + shown + ": " + strerror(errno));
  std::string folder;
  int error = 0;
  bool reading = false;
  const int out = common::copy_to_unlinked(in, ".readfix-copy", &folder, &error, &reading);
  if (in != STDIN_FILENO) close(in);
  if (out < 0)
    return failure(reading ? "readfix: cannot read " + shown + ": " + strerror(error)
                           : "readfix: cannot keep a copy of " + shown + " in " + folder + ": " + strerror(error));
  copy = "/proc/self/fd/" + std::to_string(out);  // open until the process ends
  return {};
}

Status load_saved_set(const Options& o, Set& set) {
  const std::string& path = o.set_path;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return failure("readfix: cannot open " + path + ": " + strerror(errno));
  if (S_ISDIR(st.st_mode)) return failure("readfix: cannot open " + path + ": " + strerror(EISDIR));
  Prefixed_Stderr prefixed;
  if (compactset::is_compact_file(path.c_str())) {
    const int k = o.kmer_len ? o.kmer_len : compact_file_k(path);
    if (k < 1 || k > 31) return failure("readfix: cannot read " + path + ": no k in its first line");
    set.compact = std::make_unique<compactset>(k);
    if (!set.compact->compact_file_input(path.c_str(), nullptr)) return failure("");  // it said why
    set.k = k;
    set.lookup = compact_lookup;
    set.many = compact_lookup_many;
    set.data = set.compact.get();
    return {};
  }
  // A packed bitmap holds 4^k bits: its size tells k.
  int k = o.kmer_len;
  if (k == 0) {
    for (int len = 1; len <= 16; ++len)
      if (S_ISREG(st.st_mode) && uint64_t(st.st_size) == ((uint64_t(1) << (2 * len)) + 7) / 8) k = len;
    if (k == 0)
      return failure("readfix: cannot read " + path + ": neither a compact set file nor a packed bitmap of 4^k bits (" +
                     std::to_string(uint64_t(st.st_size)) + " bytes)");
  }
  if (k > 16)
    return failure("readfix: cannot read " + path + ": not a compact set file; from k = 17 the set is saved as one");
  set.bitmap = std::make_unique<trustset>(k);
  if (!set.bitmap->binary_file_input(path.c_str(), nullptr)) return failure("");
  set.k = k;
  set.lookup = bitmap_lookup;
  set.data = set.bitmap.get();
  return {};
}

Status count_files_k(const Options& o, const std::vector<Count_Source>& files, int& k) {
  k = o.kmer_len;
  for (const Count_Source& f : files) {
    int fk;
    Status st = file_k(f, fk);
    if (st.failed()) return st;
    if (fk == 0) continue;  // an empty file, or one the loader names as malformed
    if (k == 0) k = fk;
    if (fk != k)
      return failure("readfix: " + f.shown + " holds k-mers of " + std::to_string(fk) + " letters, not k = " +
                     std::to_string(k));
  }
  if (k == 0) return failure("readfix: the count files hold no k-mer: no set to correct with");
  return {};
}

Status load_counted_set(const Options& o, const std::vector<Count_Source>& files, int k, Set& set) {
  const bool by_at = o.cutoff_list == "auto";
  double cutoff = o.cutoff;
  std::vector<double> cutoffs;
  if (!o.cutoff_list.empty() && !by_at) {
    Status st = parse_cutoffs(o.cutoff_list, k, cutoffs);
    if (st.failed()) return st;
  }
  if (o.cutoff_auto || by_at) {
    weighthist::Histogram h(1.0, by_at);
    for (const Count_Source& f : files) {
      if (countfile::file_is_countfile(f.path)) {  // read here, each weight computed once
        h.set_kmer_len(k);
        Status st = each_count(f, [&](uint64_t code, double w) { h.add(w, by_at ? trustset_codes::at_pairs(code, k) : 0); });
        if (st.failed()) return st;
        continue;
      }
      const int fd = open(f.path.c_str(), O_RDONLY);
      if (fd < 0) return failure("readfix: cannot open " + f.shown + ": " + strerror(errno));
      const weighthist::Status hs = h.read(fd, f.shown);
      close(fd);
      if (hs.code != weighthist::Status::ok) return failure("readfix: " + hs.message);
    }
    const weighthist::Peaks p = weighthist::find_peaks(h);
    if (!p.found)
      return failure("readfix: cannot choose a cutoff: no coverage peak in the counts: " + p.reason +
                     "; give -c");
    if (by_at) {
      cutoffs = weighthist::cutoffs_by_at(h, p);
      std::string list;
      for (double c : cutoffs) list += (list.empty() ? "" : ",") + weighthist::number(c);
      fprintf(stderr, "readfix: cutoffs chosen by A+T count: %s\n", list.c_str());
    } else {
      cutoff = correction_cutoff(p, miss_weight);
      fprintf(stderr, "readfix: cutoff chosen: %s\n", weighthist::number(cutoff).c_str());
    }
  }
  Prefixed_Stderr prefixed;
  set.compact = std::make_unique<compactset>(k);
  compactset& cs = *set.compact;
  for (const Count_Source& f : files) {
    if (countfile::file_is_countfile(f.path)) {
      Status st = add_counts(cs, f, cutoff, cutoffs.empty() ? nullptr : &cutoffs);
      if (st.failed()) return st;
      continue;
    }
    std::ifstream in(f.path, std::ios::binary);
    if (!in) return failure("readfix: cannot open " + f.shown + ": " + strerror(errno));
    if (cutoffs.empty())
      cs.tab_file_load(in, cutoff, nullptr);
    else
      cs.tab_file_load(in, cutoffs, nullptr);
    if (in.bad()) return failure("readfix: cannot read " + f.shown + ": " + strerror(errno));
  }
  set.k = k;
  set.lookup = compact_lookup;
  set.many = compact_lookup_many;
  set.data = set.compact.get();
  return {};
}

}  // namespace readfix
