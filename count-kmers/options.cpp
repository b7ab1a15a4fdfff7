// count-kmers' command line and the defaults it falls back on.
#include <getopt.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "run.h"

namespace ck {

namespace {

// The most memory -l may name: a process's half of a 48-bit address space,
// the most that Linux gives on x86-64 and arm64 without asking for more.
constexpr uint64_t most_addressable = uint64_t(1) << 47;

void print_usage(FILE* to) {
  fprintf(to,
          "usage: count-kmers [options] [fastq ...]\n"
          "Counts quality-weighted canonical k-mers of FASTQ reads (files, gzip files or - for\n"
          "standard input, the default) and writes one \"KMER<TAB>weight\" line per k-mer, in byte\n"
          "order: the result of readtally | LC_ALL=C sort | sumweights with a table big enough\n"
          "for all reads. FASTA inputs (gzip too) are counted as well, each window weighing 1.\n"
          "  -f <file>      an input (may be repeated; inputs are counted in order)\n"
          "  -k <len>       k-mer length, 1 to 31 [%d]\n"
          "  -m <max>       maximum weight of a k-mer [%d]\n"
          "  -q <num>       quality offset, 33 or 64 [guessed for each input]\n"
          "  -j <n>         worker threads [the machine's cores]\n"
          "  -l <GB>        gigabytes of memory for the run, all workers together; past it\n"
          "                 tables are spilled to -T's folder [half the machine's memory]\n"
          "  -o <file>      output [standard output]; a file is written under a temporary\n"
          "                 name beside it and renamed when complete\n"
          "  -b <file>      write a binary count file in place of the text (counts-text\n"
          "                 turns it back into the text; weighthist and trustcheck -t read it)\n"
          "  --min-weight <w> leave out the k-mers whose weight is below w [0]\n"
          "  --hist <file>  also write the histogram weighthist prints, of all k-mers (below\n"
          "                 --min-weight too), made in the same pass\n"
          "  -T <dir>       folder for spilled tables [$TMPDIR, else /tmp]\n"
          "  -t, -S, -P     accepted for old command lines; no effect\n"
          "  --part I/N     count everything, write only the I-th of N ranges of k-mers;\n"
          "                 parts 1..N concatenated are the whole output\n"
          "  --print-offset print the quality offset the inputs settle on and exit\n"
          "  -h, --help     this text;  --version  the version\n",
          15, default_count_max);
}

// The output under way, for the messages and the clean-up of a failed or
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

bool is_stdout_name(const std::string& name) {
  return name == "-" || name == "/dev/stdout" || name == "/dev/fd/1" || name == "/proc/self/fd/1";
}

int reject(const std::string& message) {
  fprintf(stderr, "count-kmers: %s\n", message.c_str());
  print_usage(stderr);
  return 1;
}

}  // namespace

// Returns -1 when the run may go on, else the exit status.
int parse_options(int argc, char** argv, Settings& s) {
  static const option longs[] = {{"help", no_argument, nullptr, 'h'},
                                 {"version", no_argument, nullptr, 'V'},
                                 {"part", required_argument, nullptr, 'p'},
                                 {"print-offset", no_argument, nullptr, 'O'},
                                 {"min-weight", required_argument, nullptr, 'W'},
                                 {"hist", required_argument, nullptr, 'H'},
                                 {nullptr, 0, nullptr, 0}};
  opterr = 0;
  int c;
  // The leading '-' keeps inputs and -f in command-line order.
  while ((c = getopt_long(argc, argv, "-:f:k:m:q:j:l:o:b:T:t:S:P:h", longs, nullptr)) != -1) {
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
      case 'b':
        s.binary = optarg;
        break;
      case 'W':
        if (!isdigit(static_cast<unsigned char>(optarg[0])) || !common::parse_number(optarg, s.min_weight) ||
            !(s.min_weight >= 0) || s.min_weight > 1e15)
          return reject("bad least weight \"" + std::string(optarg) + "\" (a number, such as 2 or 1.5)");
        break;
      case 'H':
        if (!*optarg) return reject("--hist needs a file name");
        s.hist = optarg;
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
  if (!s.binary.empty() && !s.out.empty())
    return reject("-b writes the counts as a binary file in place of the text of -o: give one of them");
  if (!s.binary.empty() && s.parts > 1)
    return reject("-b writes a whole count file: a --part of one is no file of its own");
  if (!s.binary.empty() && (s.binary == "-" || s.binary.compare(0, 5, "/dev/") == 0))
    return reject("-b needs a file: a count file's header is written last, which a pipe or device cannot take");
  if (std::count(s.inputs.begin(), s.inputs.end(), "-") > 1) {
    fputs("count-kmers: standard input (-) can be read only once\n", stderr);
    return 1;
  }
  if (!s.hist.empty()) {
    const std::string counts = !s.binary.empty() ? s.binary : s.out.empty() ? "-" : s.out;
    const char* counts_option = !s.binary.empty() ? "-b" : "-o";
    if (is_stdout_name(s.hist) && is_stdout_name(counts))
      return reject("--hist " + s.hist + " and the counts would both go to standard output: give --hist a file");
    if (s.hist == counts || common::output_is_input(s.hist, {is_stdout_name(counts) ? "/dev/stdout" : counts}))
      return reject("--hist " + s.hist + " is the file of the counts (" +
                    (is_stdout_name(counts) ? std::string("standard output") : counts_option + (" " + counts)) +
                    "): give another file");
    std::vector<std::string> inputs;
    for (const std::string& name : s.inputs) inputs.push_back(name == "-" ? "/dev/stdin" : name);
    if (const std::string* in = common::output_is_input(s.hist, inputs)) {
      fprintf(stderr, "count-kmers: --hist %s is the same file as the input %s: give another file\n",
              s.hist.c_str(), *in == "/dev/stdin" ? "on standard input" : in->c_str());
      return 1;
    }
  }
  weight_units u;
  if (!units_for(s.k, s.max_count, &u)) return reject("bad maximum weight " + std::to_string(s.max_count) +
                                                    " (too large for k = " + std::to_string(s.k) + ")");
  return -1;
}

void settle_defaults(Settings& s) {
  if (s.tmp.empty()) {
    const char* t = getenv("TMPDIR");
    s.tmp = t && *t ? t : "/tmp";
  }
  if (s.threads == 0) s.threads = default_threads();
  if (s.limit_bytes == 0) s.limit_bytes = default_limit();
}

Status check_temp_folder(const Settings& s) {
  if (access(s.tmp.c_str(), W_OK | X_OK) == 0) return {};
  return failure("temporary folder \"" + s.tmp + "\" is not a writable folder (see -T): " + strerror(errno));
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


}  // namespace ck
