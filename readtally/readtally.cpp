#include "readtally.h"

#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "count.h"

std::string fastqfile = "-";
int count_max = default_count_max;
int quality_scale = -1;
uint64_t table_size = 0;
float gb_limit = 0;
const char* myopts = "f:k:m:l:q:t:";
int64_t COUNT = 0;
int64_t LEN = 0;
int64_t SHORT_QUAL = 0;

void usage() {
  fprintf(stderr,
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
  usage();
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
  int c;
  while ((c = getopt(argc, argv, myopts)) != -1) {
    long v = 0;
    switch (c) {
      case 'f':
        fastqfile = optarg;
        break;
      case 'k':
        if (!parse_long(optarg, v) || v <= 0) return reject("Bad kmer length value %s\"\n", optarg);
        k = v;
        break;
      case 'l': {
        double limit = strtod(optarg, nullptr);
        if (std::isnan(limit) || limit < 0) return reject("Bad memory limit %s\"\n", optarg);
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
        fprintf(stderr, "Unrecognized option -%c\n", optopt);
        usage();
        return 1;
    }
  }
  if (optind < argc) {
    usage();
    return 1;
  }
  if (k > 26) {
    fputs("Kmer length must be <= 26\n", stderr);
    return 1;
  }
  Kmer_Len = static_cast<int>(k);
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

int guess_quality_scale(const std::string& path) {
  int scale = 64;
  if (FILE* f = fopen(path.c_str(), "r")) {
    char* line = nullptr;
    size_t cap = 0;
    for (int rec = 0; rec < 1000 && scale == 64; ++rec) {
      if (getline(&line, &cap, f) < 0) break;
      ssize_t len = 0;
      for (int i = 0; i < 3; ++i) len = getline(&line, &cap, f);
      if (len > 0 && line[len - 1] == '\n') --len;
      if (len > 0 && line[len - 1] == '\r') --len;  // a CRLF line end is no quality letter
      for (ssize_t i = 0; i < len; ++i)
        if (static_cast<signed char>(line[i]) < '@') {
          scale = 33;
          break;
        }
    }
    free(line);
    fclose(f);
  }
  fprintf(stderr, "Guessing quality values are on ascii %d scale\n", scale);
  return scale;
}

namespace {

// Windows are gathered in batches: their probe sequences are computed
// together, and the previous batch is added while their start slots are
// prefetched, so that the table's cache misses overlap. Adds keep read order.
constexpr size_t batch_len = 32;

struct batch {
  uint64_t code[batch_len];
  float weight[batch_len];
  weightmap::probe at[batch_len];
  size_t n = 0;
};

// Prefetches the start slots of at[from..n).
void prefetch_starts(const weightmap& table, const weightmap::probe* at, size_t from, size_t n) {
  for (size_t i = from; i < n; ++i) table.prefetch(at[i]);
}

// Adds n windows in order along their precomputed probes, prefetching the
// start slots of ahead[0..n_ahead) among the adds and the rest after them.
// When the table is full, on_full prints it (false when that failed), the
// table is cleared and the window goes into the empty table, so none is lost.
bool add_windows(weightmap& table, const uint64_t* code, const float* weight,
                 const weightmap::probe* at, size_t n, bool (*on_full)(weightmap&),
                 const weightmap::probe* ahead, size_t n_ahead) {
  bool ok = true;
  size_t fetched = 0;  // of ahead
  for (size_t i = 0; i < n;) {
    const size_t added =
        table.add_run(code + i, weight + i, at + i, n - i, ahead + fetched, n_ahead - fetched);
    i += added;
    fetched = std::min(fetched + added, n_ahead);
    if (i == n) break;
    if (!on_full(table)) ok = false;
    table.clear();
    table.add_hinted(code[i], weight[i], at[i]);
    ++i;
  }
  prefetch_starts(table, ahead, fetched, n_ahead);
  return ok;
}

// w's windows added, and those of ahead (when given) prefetched meanwhile.
template <class Windows>
bool add_windows(weightmap& table, const Windows& w, bool (*on_full)(weightmap&),
                 const Windows* ahead = nullptr) {
  return add_windows(table, w.code, w.weight, w.at, w.n, on_full, ahead ? ahead->at : nullptr,
                     ahead ? ahead->n : 0);
}

// The settings and tables of the run, set by build_quality_table().
std::unique_ptr<quality_tables> run_tables;

template <class Emit>
void scan_read(const std::string& seq, const std::string& qual, Emit&& emit) {
  BAD_CHAR += scan_windows(scan_settings{Kmer_Len, Forward_Mask}, *run_tables, seq.data(), qual.data(),
                           seq.size(), emit);
}

}  // namespace

void build_quality_table(int offset) { run_tables = std::make_unique<quality_tables>(offset); }
const quality_tables& current_quality_tables() { return *run_tables; }

extract_result weighted_extract(weightmap& table, const std::string& seq, const std::string& qual,
                                bool (*on_full)(weightmap&)) {
  if (qual.size() < seq.size()) return extract_result::short_quality;
  bool ok = true;
  batch batches[2];
  batch* fill = &batches[0];
  batch* ready = &batches[1];
  size_t nb = 0;  // windows in *fill
  scan_read(seq, qual, [&](uint64_t code, float weight) {
    fill->code[nb] = code;
    fill->weight[nb] = weight;
    if (++nb == batch_len) {
      fill->n = nb;
      nb = 0;
      table.probe_batch(fill->code, fill->n, fill->at);
      ok = add_windows(table, *ready, on_full, fill) && ok;
      ready->n = 0;
      std::swap(fill, ready);
    }
  });
  fill->n = nb;
  table.probe_batch(fill->code, fill->n, fill->at);
  ok = add_windows(table, *ready, on_full, fill) && ok;
  ok = add_windows(table, *fill, on_full) && ok;
  return ok ? extract_result::counted : extract_result::write_failed;
}

namespace {

// The counted windows of one read with their probes, waiting to be added
// while the next read is parsed, scanned and hashed. The next read's start
// slots are prefetched among this read's adds, so that their misses overlap
// the adds and have the read after's parsing and scanning to land in. Reads
// of max_windows bases or more are counted by weighted_extract() instead.
struct pending_read {
  static constexpr size_t max_windows = 4096;
  uint64_t code[max_windows];
  float weight[max_windows];
  weightmap::probe at[max_windows];
  size_t n = 0;
  int64_t len = 0;
  bool short_quality = false;
};

// Scans a read into w and computes its probes; false (w untouched) when
// the read is too long for w. The scan calls nothing, so that its rolling
// values stay in registers.
bool gather_windows(const weightmap& table, const std::string& seq, const std::string& qual,
                    pending_read& w) {
  if (seq.size() >= pending_read::max_windows) return false;
  w.n = 0;
  w.len = static_cast<int64_t>(seq.size());
  w.short_quality = qual.size() < seq.size();
  if (w.short_quality) return true;
  size_t n = 0;
  uint64_t* code = w.code;
  float* weight = w.weight;
  scan_read(seq, qual, [&](uint64_t c, float x) {
    code[n] = c;
    weight[n] = x;
    ++n;
  });
  w.n = n;
  table.probe_batch(w.code, n, w.at);
  return true;
}

void progress_line() {
  fprintf(stderr, "%lld sequences processed, %lld bp scanned\n", static_cast<long long>(COUNT),
          static_cast<long long>(LEN));
  fflush(stderr);
}

// A mid-run dump: the progress line, then the table to standard output.
// The caller clears the table.
bool dump_table(weightmap& table) {
  progress_line();
  return table.print(stdout);
}

// A reader that went away (EPIPE, with SIGPIPE ignored) ends the run quietly,
// as SIGPIPE itself would; the status still says the output is incomplete.
int write_failed() {
  if (errno != EPIPE) fprintf(stderr, "Couldn't write the k-mer table to standard output: %s\n", strerror(errno));
  return 1;
}

}  // namespace

int count_reads(FILE* in, const std::string& name, weightmap& table) {
  std::string seq, header, qual;
  seq.reserve(1024);
  header.reserve(1024);
  qual.reserve(1024);
  // Each read is scanned while the previous one waits to be added (see
  // pending_read); reads are still added, counted and followed by the load
  // test one at a time and in input order, so output and messages are those
  // of counting each read on its own.
  int block = 0;
  auto after_read = [&]() {
    if (static_cast<double>(table.load()) > 0.9) {
      if (!dump_table(table)) return false;
      table.clear();
    }
    if (++block == 1000000) {
      fputc('.', stderr);
      block = 0;
    }
    return true;
  };
  static pending_read slots[2];
  pending_read* next = &slots[0];
  pending_read* waiting = nullptr;
  for (;;) {
    bool got = Fastq_Read(in, seq, header, qual);
    bool gathered = got && gather_windows(table, seq, qual, *next);
    const pending_read* ahead = gathered ? next : nullptr;
    if (waiting) {
      ++COUNT;
      LEN += waiting->len;
      if (waiting->short_quality) {
        ++SHORT_QUAL;
      } else {
        if (!add_windows(table, *waiting, dump_table, ahead)) return write_failed();
        ahead = nullptr;
      }
      if (!after_read()) return write_failed();
      waiting = nullptr;
    }
    if (ahead) prefetch_starts(table, ahead->at, 0, ahead->n);
    if (!got) break;
    if (gathered) {
      waiting = next;
      next = next == &slots[0] ? &slots[1] : &slots[0];
      continue;
    }
    ++COUNT;
    LEN += static_cast<int64_t>(seq.size());
    switch (weighted_extract(table, seq, qual, dump_table)) {
      case extract_result::counted: break;
      case extract_result::short_quality: ++SHORT_QUAL; break;
      case extract_result::write_failed: return write_failed();
    }
    if (!after_read()) return write_failed();
  }
  // Neither flag set: a read too long for the memory left.
  if (ferror(in) || !feof(in)) {
    fprintf(stderr, "Couldn't read %s: %s\n", name.c_str(), strerror(ferror(in) ? errno : ENOMEM));
    return 1;
  }
  progress_line();
  if (BAD_CHAR != 0)
    fprintf(stderr, "WARNING: Input had %lld non-DNA (ACGT) characters whose kmers were not counted\n",
            static_cast<long long>(BAD_CHAR));
  if (SHORT_QUAL != 0)
    fprintf(stderr,
            "WARNING: Input had %lld reads whose quality was shorter than the sequence; their kmers "
            "were not counted\n",
            static_cast<long long>(SHORT_QUAL));
  if (Fastq_Partial) fputs("WARNING: Input ended inside a record; that last record was not counted\n", stderr);
  if (!table.print(stdout) || fflush(stdout) != 0) return write_failed();
  return 0;
}

namespace {

std::string u128_text(unsigned __int128 v) {
  std::string s;
  do {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v);
  return s;
}

bool is_directory(FILE* f) {
  struct stat st;
  return fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular(FILE* f) {
  struct stat st;
  return fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

int readtally_main(int argc, char** argv) {
  int status = parse_options(argc, argv);
  if (status >= 0) return status;
  Forward_Mask = (1ULL << (2 * Kmer_Len)) - 1;
  uint64_t capacity = table_capacity(Kmer_Len, table_size, gb_limit);
  fprintf(stderr, "Table size: %llu\n", static_cast<unsigned long long>(capacity));
  weightmap table(capacity, static_cast<uint32_t>(Kmer_Len), static_cast<uint32_t>(count_max));
  if (!table.allocated()) {
    fprintf(stderr, "Couldn't allocate the table of %llu slots (%s bytes); -l limits its size in gigabytes\n",
            static_cast<unsigned long long>(capacity),
            u128_text(static_cast<unsigned __int128>(capacity) * 8).c_str());
    return 1;
  }

  FILE* in = stdin;
  std::string name = "standard input";
  if (fastqfile != "-") {
    name = fastqfile;
    fprintf(stderr, "%s\n", fastqfile.c_str());
    in = fopen(fastqfile.c_str(), "r");
    if (!in) {
      fprintf(stderr, "Couldn't open %s\n", fastqfile.c_str());
      return 1;
    }
  }
  if (is_directory(in)) {
    fprintf(stderr, "Couldn't read %s: %s\n", name.c_str(), strerror(EISDIR));
    return 1;
  }
  static char in_buffer[1 << 20];
  setvbuf(in, in_buffer, _IOFBF, sizeof in_buffer);
  // One thread reads the input: its calls need not take the stream's lock.
  __fsetlocking(in, FSETLOCKING_BYCALLER);
  if (const char* problem = Fastq_Input_Problem(in)) {
    fprintf(stderr, "Couldn't read %s: %s\n", name.c_str(), problem);
    return 1;
  }
  if (quality_scale == -1) {
    if (in == stdin) {
      fputs("Cannot guess at quality scale on reads from stdin- assuming 64.\n", stderr);
      quality_scale = 64;
    } else if (!is_regular(in)) {
      // A pipe cannot be read twice: scanning it would take its first reads.
      fputs("Cannot guess at quality scale on reads from a pipe- assuming 64.\n", stderr);
      quality_scale = 64;
    } else {
      quality_scale = guess_quality_scale(fastqfile);
    }
  }
  build_quality_table(quality_scale);
  fputs("Processing sequences...\n", stderr);
  return count_reads(in, name, table);
}
