#include "readtally.h"

#include <getopt.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "common.h"
#include "count.h"
#include "pipeline.h"

std::string fastqfile = "-";
int count_max = default_count_max;
int quality_scale = -1;
uint64_t table_size = 0;
float gb_limit = 0;
const char* myopts = "f:k:m:l:q:t:h";
std::vector<std::string> fastqfiles;
int64_t COUNT = 0;
int64_t LEN = 0;
int64_t SHORT_QUAL = 0;

void usage(FILE* out) {
  fprintf(out,
          "\n"
          ".USAGE.\n"
          "  readtally [-f fastq] [-k len] [options]\n"
          "\n"
          ".DESCRIPTION.\n"
          "  Count kmers in a fastq file. Output is to stdout in simple nmer  count format: mer count\n"
          "\n"
          ".OPTIONS.\n"
          "  -f <fastq> fastq file to count\n"
          "  -k <len>   Length of kmer \n"
          "  -l <limit> Gigabyte limit on RAM. If limited, the output will\n"
          "             contain redundancies\n"
          "  -t <size>  Define hash table size explicitly. [Default: chosen via k]\n"
          "  -m <max>   Maximum k-mer count. [Default: %d]\n"
          "  -q <num>   Quality value ascii scale, generally 64 or 33.  If\n"
          "             not specified, it will guess.\n"
          "\n",
          default_count_max);
}

namespace {

int reject(const char* format, const char* value) {
  fprintf(stderr, format, value);
  usage(stderr);
  return 1;
}

// A value of strtol with at least one character parsed.
bool parse_long(const char* text, long& value) {
  char* end;
  value = strtol(text, &end, 10);
  return end != text;
}

}  // namespace

int parse_options(int argc, char** argv) {
  long k = Kmer_Len;
  const char* max_text = nullptr;
  static const option long_options[] = {
      {"help", no_argument, nullptr, 'h'}, {"version", no_argument, nullptr, 'V'}, {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, myopts, long_options, nullptr)) != -1) {
    long v = 0;
    switch (c) {
      case 'f':
        fastqfile = optarg;
        fastqfiles.push_back(optarg);
        break;
      case 'h':
        usage(stdout);
        return 0;
      case 'V':
        printf("readtally %s\n", common::version());
        return 0;
      case 'k':
        if (!parse_long(optarg, v) || v <= 0) return reject("Bad kmer length value %s\"\n", optarg);
        k = v;
        break;
      case 'l': {
        // The whole text must be the number: a misread limit would lift the bound.
        double limit;
        if (!common::parse_number(optarg, limit) || limit < 0) return reject("Bad memory limit %s\"\n", optarg);
        gb_limit = static_cast<float>(limit);
        break;
      }
      case 'm':
        if (!parse_long(optarg, v) || v <= 0 || v > INT_MAX) return reject("Bad max count %s\"\n", optarg);
        count_max = static_cast<int>(v);
        max_text = optarg;
        break;
      case 'q':
        if (!parse_long(optarg, v) || v < -1 || v > INT_MAX)
          return reject("Bad quality value scale \"%s\"\n", optarg);
        quality_scale = static_cast<int>(v);
        break;
      case 't':
        if (!parse_long(optarg, v) || v <= 0) return reject("Bad table size %s\"\n", optarg);
        table_size = static_cast<uint64_t>(v);
        break;
      default:
        if (optopt)
          fprintf(stderr, "Unrecognized option -%c\n", optopt);
        else
          fprintf(stderr, "Unrecognized option %s\n", argv[optind - 1]);
        usage(stderr);
        return 1;
    }
  }
  if (optind < argc) {
    fprintf(stderr, "Unexpected argument %s: inputs are given with -f\n", argv[optind]);
    usage(stderr);
    return 1;
  }
  if (k > 26) {
    fputs("Kmer length must be <= 26\n", stderr);
    return 1;
  }
  Set_Kmer_Len(static_cast<int>(k));
  // The maximum must leave at least one fixed-point unit per 1.0 of weight.
  uint64_t count_mask = (1ULL << (64 - 2 * Kmer_Len)) - 1;
  if (max_text && count_mask / static_cast<uint64_t>(count_max) == 0)
    return reject("Bad max count %s\"\n", max_text);
  return -1;
}

uint64_t table_capacity(int k, uint64_t requested, float limit_gb) {
  uint64_t size = requested;
  if (size == 0) size = static_cast<uint64_t>(pow(4.0, k)) / 200 * 30;
  if (limit_gb != 0) {
    float slots = limit_gb * 1073741824.0f * 0.125f;
    if (slots < 18446744073709551616.0f) {
      uint64_t limit = static_cast<uint64_t>(slots);
      if (limit < size) size = limit;
    }
  }
  uint64_t d = 1024;
  while (d < size && d < (1ULL << 63)) d <<= 1;
  return d / 2;
}

namespace {

void progress_line(const pipeline_counts& c) {
  fprintf(stderr, "%lld sequences processed, %lld bp scanned\n", static_cast<long long>(c.reads),
          static_cast<long long>(c.bases));
  fflush(stderr);
}

// A reader that went away ends the run quietly, as SIGPIPE itself would;
// the status still says the output is incomplete.
int write_failed() {
  const std::string line = common::write_failure("Couldn't write the k-mer table to standard output", errno);
  if (!line.empty()) fprintf(stderr, "%s\n", line.c_str());
  return 1;
}

// The bytes of a table of that many slots, in decimal (beyond 64 bits).
std::string bytes_text(uint64_t slots) {
  char text[40];
  return std::string(text, common::put_uint128(text, static_cast<unsigned __int128>(slots) * 8));
}

bool is_directory(FILE* f) {
  struct stat st;
  return fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular(FILE* f) {
  struct stat st;
  return fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
}

// One input of the run: its stream and its name in messages.
struct input {
  std::string path;  // "-": standard input
  std::string name;
  FILE* in = nullptr;
};

// Opens an input: false after the message.
bool open_input(input& x) {
  x.name = x.path == "-" ? "standard input" : x.path;
  x.in = x.path == "-" ? stdin : fopen(x.path.c_str(), "r");
  if (!x.in) {
    fprintf(stderr, "Couldn't open %s\n", x.path.c_str());
    return false;
  }
  if (is_directory(x.in)) {
    fprintf(stderr, "Couldn't read %s: %s\n", x.name.c_str(), strerror(EISDIR));
    return false;
  }
  return true;
}

// The counting of one run: the table, its pipeline and the quality tables
// of the offsets met.
struct run {
  weightmap& table;
  std::map<int, std::unique_ptr<quality_tables>> tables;
  std::unique_ptr<window_pipeline> pipeline;
  bool partial = false;            // an input ended inside a record
  std::vector<std::string> later;  // warnings for the end of the run
  int block = 0;                   // reads since the last dot

  const quality_tables& tables_for(int offset) {
    auto& t = tables[offset];
    if (!t) t = std::make_unique<quality_tables>(offset);
    return *t;
  }
};

// Counts one opened input into the run. Returns -1 to go on, else the exit
// status after the message.
int count_input(run& r, input& x) {
  FILE* in = x.in;
  // A large buffer, which the stream keeps until the process ends (the
  // input streams are left for the exit to close).
  const size_t buffer_size = 1 << 20;
  setvbuf(in, static_cast<char*>(malloc(buffer_size)), _IOFBF, buffer_size);
  // One thread reads the input: its calls need not take the stream's lock.
  __fsetlocking(in, FSETLOCKING_BYCALLER);
  if (const char* problem = Fastq_Input_Problem(in)) {
    fprintf(stderr, "Couldn't read %s: %s\n", x.name.c_str(), problem);
    return 1;
  }
  // An input that cannot be read twice is guessed from records read ahead,
  // which are then counted first.
  std::vector<Fastq_Record> ahead;
  Fastq_Status ahead_end = Fastq_Status::record;
  bool reading_ahead = false;
  int offset = quality_scale;
  if (offset == -1) {
    Quality_Guess guess;
    if (in != stdin && is_regular(in)) {
      guess = Guess_Quality_File(x.path.c_str());
    } else {
      reading_ahead = true;
      ahead_end = Fastq_Read_Ahead(in, ahead);
      guess = Guess_Quality(ahead);
    }
    Write_Quality_Guess(stderr, guess);
    offset = guess.offset;
  }
  const quality_tables& tables = r.tables_for(offset);
  if (!r.pipeline) {
    r.pipeline = std::make_unique<window_pipeline>(
        r.table, scan_settings_for(Kmer_Len), tables,
        [&r](weightmap& t) {
          progress_line(r.pipeline->counts());
          return t.print(stdout);
        },
        [&r]() {
          if (++r.block == 1000000) {
            fputc('.', stderr);
            r.block = 0;
          }
        });
  } else {
    r.pipeline->set_tables(tables);
  }
  window_pipeline& p = *r.pipeline;
  fputs("Processing sequences...\n", stderr);
  const int64_t reads_before = p.counts().reads, low_before = p.counts().low_letters;
  for (const Fastq_Record& rec : ahead)
    if (!p.push(rec.seq, rec.qual)) return write_failed();
  Fastq_Status st = ahead_end;
  if (!reading_ahead || st == Fastq_Status::record) {
    std::string seq, header, qual;
    seq.reserve(1024);
    header.reserve(1024);
    qual.reserve(1024);
    while ((st = Fastq_Next(in, seq, header, qual)) == Fastq_Status::record)
      if (!p.push(seq, qual)) return write_failed();
  }
  // A dump of this input's last read comes before the next input's lines.
  if (!p.finish()) return write_failed();
  switch (st) {
    case Fastq_Status::read_error:
    case Fastq_Status::out_of_memory:
      fprintf(stderr, "Couldn't read %s: %s\n", x.name.c_str(),
              strerror(st == Fastq_Status::read_error ? errno : ENOMEM));
      return 1;
    case Fastq_Status::stray_end:
      if (p.counts().reads == reads_before) {
        fprintf(stderr, "Couldn't read %s: no FASTQ record in it (a record begins with '@')\n", x.name.c_str());
        return 1;
      }
      break;
    case Fastq_Status::truncated: r.partial = true; break;
    default: break;
  }
  if (const int64_t low = p.counts().low_letters - low_before) {
    const int other = offset == 33 ? 64 : 33;
    char line[512];
    snprintf(line, sizeof line,
             "WARNING: %s had %lld quality letters below '%c', which no scale allows at offset %d; its "
             "weights are wrong (is it on offset %d? give -q %d)\n",
             x.name.c_str(), static_cast<long long>(low), lowest_letter(offset), offset,
             other, other);
    r.later.push_back(line);
  }
  return -1;
}

}  // namespace

int readtally_main(int argc, char** argv) {
  int status = parse_options(argc, argv);
  if (status >= 0) return status;
  if (fastqfiles.empty() && isatty(STDIN_FILENO)) {
    // Typed FASTQ is no one's intent: say how to give an input.
    usage(stderr);
    return 1;
  }
  uint64_t capacity = table_capacity(Kmer_Len, table_size, gb_limit);
  fprintf(stderr, "Table size: %llu\n", static_cast<unsigned long long>(capacity));
  // A table cut this small by -l dumps every few thousand windows, and the
  // output is hardly shorter than the windows themselves.
  if (gb_limit != 0 && capacity < 65536 && table_capacity(Kmer_Len, table_size, 0) > capacity)
    fprintf(stderr,
            "WARNING: -l %g leaves room for a table of only %llu slots, dumped after every %llu or so k-mers "
            "added; the output will hold the same k-mers many times (give -l 0.001 or more)\n",
            static_cast<double>(gb_limit), static_cast<unsigned long long>(capacity),
            static_cast<unsigned long long>(capacity * 9 / 10));
  weightmap table(capacity, static_cast<uint32_t>(Kmer_Len), static_cast<uint32_t>(count_max));
  if (!table.allocated()) {
    fprintf(stderr, "Couldn't allocate the table of %llu slots (%s bytes); -l limits its size in gigabytes\n",
            static_cast<unsigned long long>(capacity),
            bytes_text(capacity).c_str());
    return 1;
  }

  std::vector<input> inputs(fastqfiles.empty() ? 1 : fastqfiles.size());
  for (size_t i = 0; i < fastqfiles.size(); ++i) inputs[i].path = fastqfiles[i];
  if (fastqfiles.empty()) inputs[0].path = "-";
  // Several inputs are all opened first, so that a missing one is found
  // before any is counted.
  if (inputs.size() > 1)
    for (input& x : inputs)
      if (!open_input(x)) return 1;

  run r{table, {}, {}, false, {}, 0};
  for (input& x : inputs) {
    if (x.path != "-") fprintf(stderr, "%s\n", x.path.c_str());
    if (!x.in && !open_input(x)) return 1;
    if ((status = count_input(r, x)) >= 0) return status;
  }

  pipeline_counts c = r.pipeline ? r.pipeline->counts() : pipeline_counts{};
  COUNT = c.reads;
  LEN = c.bases;
  SHORT_QUAL = c.short_quality;
  BAD_CHAR += c.bad_letters;
  progress_line(c);
  if (BAD_CHAR != 0)
    fprintf(stderr, "WARNING: Input had %lld non-DNA (ACGT) characters whose kmers were not counted\n",
            static_cast<long long>(BAD_CHAR));
  if (SHORT_QUAL != 0)
    fprintf(stderr,
            "WARNING: Input had %lld reads whose quality was shorter than the sequence; their kmers "
            "were not counted\n",
            static_cast<long long>(SHORT_QUAL));
  if (r.partial) fputs("WARNING: Input ended inside a record; that last record was not counted\n", stderr);
  for (const std::string& line : r.later) fputs(line.c_str(), stderr);
  if (!table.print(stdout) || fflush(stdout) != 0) return write_failed();
  return r.later.empty() ? 0 : 1;
}
