// trustcheck: builds a trusted k-mer set from count files or a packed bitmap
// file, optionally saves it as a bitmap, and tells for each FASTQ read how
// many of its k-mer windows are not trusted.
//
// Standard output: one line per read, "HEADER<TAB>WINDOWS<TAB>UNTRUSTED".
// A window holding a letter other than A, C, G, T (either case) is not
// trusted. Standard error: the set's size, what was loaded, the A+T / C+G
// tally and a summary; errors are one line there and exit status 1.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <new>
#include <exception>
#include <string>
#include <vector>

#include "count.h"
#include "trustset/trustset.h"

int32_t trustset::k = 0;

namespace {

constexpr int default_kmer_len = 15;
constexpr double default_cutoff = 1.0;
int kmer_len = default_kmer_len;
double cutoff = default_cutoff;
std::string cutoff_list;           // -a as typed; empty: use cutoff
std::string bitmap_out;            // -o; empty: do not save
std::string fastqfile;             // -f; empty: no reads to check
const char* myopts = "k:t:m:b:c:a:o:f:";

struct Source {
  char kind;  // 't' tab counts, 'm' count dump, 'b' bitmap
  std::string path;
};
std::vector<Source> sources;

void usage() {
  fprintf(stderr,
          "\n"
          ".USAGE.\n"
          "  trustcheck [-k len] [-t counts | -m dump | -b bitmap]... [options]\n"
          "\n"
          ".DESCRIPTION.\n"
          "  Build a set of trusted kmers and check fastq reads against it. Output is\n"
          "  to stdout, one line per read: header, kmer windows, windows not trusted\n"
          "  (a window with a letter other than ACGT is not trusted).\n"
          "\n"
          ".OPTIONS.\n"
          "  -k <len>    Length of kmer [Default: %d]\n"
          "  -t <file>   Load a tab-separated count file: kmer, tab or space, count\n"
          "  -m <file>   Load a count dump: >count lines, each followed by its kmers\n"
          "  -b <file>   Load a packed bitmap file written by -o for the same k\n"
          "  -c <count>  Least count of a trusted kmer [Default: %g]\n"
          "  -a <list>   Cutoffs for -t files by the kmer's A+T count: k + 1\n"
          "              comma-separated values, for 0 to k A+T letters\n"
          "  -o <file>   Save the set as a packed bitmap file (4^k / 8 bytes)\n"
          "  -f <fastq>  fastq file to check, - for stdin\n"
          "  -t, -m and -b may be repeated and mixed; the set is their union.\n"
          "\n",
          default_kmer_len, default_cutoff);
}

[[noreturn]] void usage_error() {
  usage();
  exit(1);
}

[[noreturn]] void fail(const std::string& message) {
  fprintf(stderr, "%s\n", message.c_str());
  exit(1);
}

bool parse_double(const char* s, double& out) {
  char* end;
  out = strtod(s, &end);
  return end != s && *end == '\0' && !std::isnan(out);
}

std::vector<double> parse_cutoffs(const std::string& list) {
  std::vector<double> v;
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    std::string item = list.substr(start, comma == std::string::npos ? std::string::npos
                                                                      : comma - start);
    double d;
    if (!parse_double(item.c_str(), d)) {
      fprintf(stderr, "Bad cutoff list \"%s\"\n", list.c_str());
      usage_error();
    }
    v.push_back(d);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (v.size() != size_t(kmer_len) + 1) {
    fprintf(stderr, "Cutoff list \"%s\" has %zu values; k = %d needs %d\n", list.c_str(),
            v.size(), kmer_len, kmer_len + 1);
    usage_error();
  }
  return v;
}

void parse_options(int argc, char** argv) {
  int c;
  opterr = 0;
  while ((c = getopt(argc, argv, myopts)) != -1) {
    switch (c) {
      case 'k': {
        char* end;
        long v = strtol(optarg, &end, 10);
        if (end == optarg || *end != '\0' || v <= 0) {
          fprintf(stderr, "Bad kmer length value \"%s\"\n", optarg);
          usage_error();
        }
        if (v > 31) {
          fputs("Kmer length must be <= 31\n", stderr);
          exit(1);
        }
        kmer_len = int(v);
        break;
      }
      case 't':
      case 'm':
      case 'b':
        sources.push_back({char(c), optarg});
        break;
      case 'c':
        if (!parse_double(optarg, cutoff)) {
          fprintf(stderr, "Bad cutoff value \"%s\"\n", optarg);
          usage_error();
        }
        break;
      case 'a':
        cutoff_list = optarg;
        break;
      case 'o':
        bitmap_out = optarg;
        break;
      case 'f':
        fastqfile = optarg;
        break;
      default:
        fprintf(stderr, "Unrecognized option -%c\n", optopt);
        usage_error();
    }
  }
  if (optind < argc) usage_error();
  if (sources.empty()) {
    fputs("No trusted kmers to load: give -t, -m or -b\n", stderr);
    usage_error();
  }
  int from_stdin = fastqfile == "-";
  for (const Source& s : sources) from_stdin += s.path == "-";
  if (from_stdin > 1) {
    fputs("Standard input can feed only one of the -t, -m, -b and -f files\n", stderr);
    exit(1);
  }
}

// A path the user gave, as the loaders open it.
std::string open_path(const std::string& path) { return path == "-" ? "/dev/stdin" : path; }

// Stops with a clear line when a named input is a directory, which the
// stream libraries would otherwise read as an empty file.
void refuse_directory(const std::string& path) {
  struct stat st;
  if (path != "-" && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    fail("Couldn't open " + path + ": " + strerror(EISDIR));
}

// Stops with a clear line when a named count file is compressed, which the
// loaders would take for malformed lines or, in a dump, for no k-mers at all.
// Only a regular file is looked at: a pipe cannot be read twice.
void refuse_compressed(const std::string& path) {
  struct stat st;
  if (path == "-" || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  unsigned char start[6];
  size_t n = 0;
  if (FILE* f = fopen(path.c_str(), "rb")) {
    n = fread(start, 1, sizeof start, f);
    fclose(f);
  }
  if (const char* kind = Compression_Of(start, n))
    fail("Couldn't read " + path + ": " + kind + "-compressed data, not count text; decompress it first");
}

void load_tab(trustset& set, const std::string& path, const std::vector<double>* cutoffs,
              uint64_t* tally) {
  refuse_directory(path);
  refuse_compressed(path);
  std::ifstream file;
  std::istream* in = &std::cin;
  if (path != "-") {
    file.open(path, std::ios::binary);
    if (!file) fail("Couldn't open " + path + ": " + strerror(errno));
    in = &file;
  }
  if (cutoffs)
    set.tab_file_load(*in, *cutoffs, tally);
  else
    set.tab_file_load(*in, cutoff, tally);
  if (in->bad()) fail("Read error on " + path);
}

void append_number(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// A reader that went away (EPIPE, with SIGPIPE ignored) ends the run quietly,
// as SIGPIPE itself would; the status still says the output is incomplete.
[[noreturn]] void write_error() {
  if (errno == EPIPE) exit(1);
  fail(std::string("Cannot write to standard output: ") + strerror(errno));
}

// Checks every read of the input; returns nothing, stops on a read or write error.
void check_reads(const trustset& set) {
  FILE* in = stdin;
  if (fastqfile != "-") {
    fprintf(stderr, "%s\n", fastqfile.c_str());
    in = fopen(fastqfile.c_str(), "r");
    if (!in) fail("Couldn't open " + fastqfile + ": " + strerror(errno));
    refuse_directory(fastqfile);
  }
  const std::string name = fastqfile == "-" ? std::string("stdin") : fastqfile;
  if (const char* problem = Fastq_Input_Problem(in)) fail("Couldn't read " + name + ": " + problem);
  fputs("Checking reads...\n", stderr);
  static char out_buf[1 << 16];
  setvbuf(stdout, out_buf, _IOFBF, sizeof out_buf);

  std::string seq, header, qual, line;
  std::vector<uint32_t> nts;
  const size_t k = size_t(kmer_len);
  uint64_t reads = 0, all_windows = 0, all_untrusted = 0;
  while (Fastq_Read(in, seq, header, qual)) {
    // The letters' codes first, then the queries in a loop of their own:
    // their answers come from random places of the set, and a short loop
    // without branches on them keeps many lookups in flight.
    const size_t n = seq.size();
    nts.resize(n);
    // binary_nt() gives the bytes 0 to 3 back as themselves: they are no
    // letters and must not pass for A, C, G and T.
    for (size_t j = 0; j < n; ++j) {
      const unsigned char c = static_cast<unsigned char>(seq[j]);
      nts[j] = c < 4 ? 4 : set.binary_nt(seq[j]);
    }
    uint64_t code = 0, trusted = 0;
    size_t run = 0;  // nucleotides since the last other letter
    for (size_t j = 0; j < n; ++j) {
      if (nts[j] > 3) {
        run = 0;
        continue;
      }
      ++run;
      trusted += uint64_t(set.check(code, 0, nts[j])) & uint64_t(run >= k);
    }
    const uint64_t windows = n >= k ? n - k + 1 : 0, untrusted = windows - trusted;
    ++reads;
    all_windows += windows;
    all_untrusted += untrusted;

    size_t h = header.size();
    if (h > 0 && header[h - 1] == '\r') --h;  // a CRLF line end is not part of the name
    line.assign(header, 0, h);
    line.push_back('\t');
    append_number(line, windows);
    line.push_back('\t');
    append_number(line, untrusted);
    line.push_back('\n');
    if (fwrite_unlocked(line.data(), 1, line.size(), stdout) != line.size()) write_error();
  }
  // Neither flag set: a read too long for the memory left.
  if (ferror(in) || !feof(in)) fail("Read error on " + name + ": " + strerror(ferror(in) ? errno : ENOMEM));
  if (fflush(stdout) != 0 || ferror(stdout)) write_error();
  if (Fastq_Partial) fputs("Warning: input ended inside a record; that last record was not checked\n", stderr);
  fprintf(stderr, "%llu reads checked, %llu windows, %llu not trusted\n",
          static_cast<unsigned long long>(reads), static_cast<unsigned long long>(all_windows),
          static_cast<unsigned long long>(all_untrusted));
}

}  // namespace

static int trustcheck_main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  parse_options(argc, argv);
  std::vector<double> cutoffs;
  if (!cutoff_list.empty()) cutoffs = parse_cutoffs(cutoff_list);

  const unsigned long long set_bits = 1ULL << (2 * kmer_len), set_bytes = (set_bits + 7) / 8;
  // A set larger than the machine's memory is refused before it is asked for.
  const unsigned long long memory =
      (unsigned long long)sysconf(_SC_PHYS_PAGES) * (unsigned long long)sysconf(_SC_PAGESIZE);
  std::unique_ptr<trustset> set;
  if (set_bytes > memory) {
    fprintf(stderr, "Cannot allocate %llu bytes for a set of k = %d (the machine has %llu)\n",
            set_bytes, kmer_len, memory);
    return 1;
  }
  try {
    set = std::make_unique<trustset>(kmer_len);
  } catch (const std::bad_alloc&) {
    fprintf(stderr, "Cannot allocate %llu bytes for a set of k = %d: %s\n", set_bytes, kmer_len,
            strerror(ENOMEM));
    return 1;
  }
  fprintf(stderr, "Set size: %llu bits, %llu bytes (k = %d)\n", set_bits, set_bytes, kmer_len);

  uint64_t tally[2] = {0, 0};
  for (const Source& s : sources) {
    std::string path = open_path(s.path);
    switch (s.kind) {
      case 't':
        fprintf(stderr, "Loading count file %s\n", s.path.c_str());
        load_tab(*set, s.path, cutoffs.empty() ? nullptr : &cutoffs, tally);
        break;
      case 'm':
        fprintf(stderr, "Loading count dump %s\n", s.path.c_str());
        refuse_compressed(s.path);
        if (!set->meryl_file_load(path.c_str(), cutoff)) return 1;
        break;
      default:
        fprintf(stderr, "Loading bitmap file %s\n", s.path.c_str());
        if (!set->binary_file_input(&path[0], tally)) return 1;
        break;
    }
  }
  fprintf(stderr, "Trusted kmers: %llu\n", static_cast<unsigned long long>(set->num_kmers()));
  fprintf(stderr, "A+T bases: %llu, C+G bases: %llu\n", static_cast<unsigned long long>(tally[0]),
          static_cast<unsigned long long>(tally[1]));

  if (!bitmap_out.empty()) {
    fprintf(stderr, "Saving bitmap file %s\n", bitmap_out.c_str());
    if (!set->binary_file_output(&bitmap_out[0])) return 1;
  }
  if (!fastqfile.empty()) check_reads(*set);
  return 0;
}

int main(int argc, char** argv) {
  // Past the set itself, memory runs out only on a read or a line longer
  // than what is left; say so in one line rather than abort.
  try {
    return trustcheck_main(argc, argv);
  } catch (const std::bad_alloc&) {
    fputs("Out of memory: a read or a line is too long for the memory left\n", stderr);
    return 1;
  }
}
