#include "readtally.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common.h"
#include "count.h"
#include "pipeline.h"
#include "reads.h"
#include "report.h"
#include "seqin.h"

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
  report::processed(stderr, c.reads, c.bases);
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

// One input of the run: its path and its name in messages.
struct input {
  std::string path;  // "-": standard input
  std::string name;
};

bool is_directory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// What seqin found wrong with an input, in this program's words: the ones
// it has always used for a file that cannot be opened, a folder and the
// compressed formats it names, seqin's own for the rest (a corrupt or cut
// gzip member, a read error).
void report_input_failure(const input& x, const seqin::Status& st) {
  if (st.code == seqin::Status::cannot_open) {
    if (is_directory(x.path))
      fprintf(stderr, "Couldn't read %s: %s\n", x.name.c_str(), strerror(EISDIR));
    else
      fprintf(stderr, "Couldn't open %s\n", x.path.c_str());
    return;
  }
  std::string why = st.message;
  const std::string named = x.name + ": ";
  if (why.compare(0, named.size(), named) == 0) why.erase(0, named.size());
  for (const char* lead : {"input is ", "read failed: "})
    if (why.compare(0, strlen(lead), lead) == 0) why.erase(0, strlen(lead));
  if (st.code == seqin::Status::unsupported) {
    // "bzip2-compressed (decompress it first, e.g. ...)", "a zip archive (...)"
    const std::string kind = why.substr(0, why.find(" ("));
    const std::string tail = "-compressed";
    if (kind.size() > tail.size() && kind.compare(kind.size() - tail.size(), tail.size(), tail) == 0)
      why = kind + " data, not FASTQ text; decompress it first";
    else
      why = kind + ", not FASTQ text; extract it first";
  }
  fprintf(stderr, "Couldn't read %s: %s\n", x.name.c_str(), why.c_str());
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

// Counts one input into the run. Returns -1 to go on, else the exit status
// after the message.
int count_input(run& r, const input& x) {
  // An input that fails on its first read is taken as one that held no
  // record up to the failure: the default guess, then the error.
  auto failed_at_start = [&x](const seqin::Status& st) {
    if (st.code == seqin::Status::read_failed) {
      if (quality_scale == -1) Write_Quality_Guess(stderr, Quality_Guess());
      fputs("Processing sequences...\n", stderr);
    }
    report_input_failure(x, st);
    return 1;
  };
  seqin::Reader in(x.path);
  if (in.status().code != seqin::Status::ok) return failed_at_start(in.status());
  reads::Cutter cut(in);
  // The start of the content is held until the blocks are taken, so the
  // checks and the offset guess below read nothing twice.
  if (!cut.peek(0, 0)) return failed_at_start(cut.status());
  if (const char* problem = Fastq_Content_Problem(cut.peeked().data(), cut.peeked().size())) {
    fprintf(stderr, "Couldn't read %s: %s\n", x.name.c_str(), problem);
    return 1;
  }
  int offset = quality_scale;
  if (offset == -1) {
    // A plain file is guessed by lines from its start; standard input, a
    // pipe and gzip content from their first records.
    const bool by_lines = x.path != "-" && in.format() == seqin::Format::plain && is_regular(x.path);
    if (!cut.peek(by_lines ? 4000 : 0, by_lines ? 0 : 1000)) return failed_at_start(cut.status());
    const reads::Offset_Guess g =
        by_lines ? reads::guess_offset_by_lines(cut.peeked()) : reads::guess_offset_by_records(cut.peeked(), true);
    Quality_Guess guess;
    guess.offset = g.offset;
    guess.fits_both = g.fits_both;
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
  const fastq_end end = push_fastq(cut, p);
  if (end.write_failed) return write_failed();
  const reads::Step st = end.step;
  const bool skipped_text = end.skipped_text;
  // A dump of this input's last read comes before the next input's lines.
  if (!p.finish()) return write_failed();
  if (cut.failed()) {
    report_input_failure(x, cut.status());
    return 1;
  }
  if (st == reads::Step::truncated) {
    r.partial = true;
  } else if (skipped_text && p.counts().reads == reads_before) {
    fprintf(stderr, "%s\n", report::no_record_in(x.name).c_str());
    return 1;
  }
  if (const int64_t low = p.counts().low_letters - low_before)
    r.later.push_back(report::low_qualities(x.name, low, lowest_letter(offset), offset));
  return -1;
}

}  // namespace

fastq_end push_fastq(reads::Cutter& cut, window_pipeline& p) {
  fastq_end end;
  reads::Block block;
  reads::Parser parser;
  reads::Record rec;
  bool first = true;
  while (end.step != reads::Step::truncated && cut.next(&block)) {
    const char* data = block.data.data();
    size_t size = block.size;
    // A byte-order mark is no stray text.
    if (first && Has_Byte_Order_Mark(data, size)) {
      data += 3;
      size -= 3;
    }
    first = false;
    parser.reset(data, size, reads::Format::fastq, block.last);
    while ((end.step = parser.next(&rec)) == reads::Step::record) {
      if (!p.push(rec.seq, rec.qual)) {
        end.write_failed = true;
        return end;
      }
    }
    end.skipped_text = end.skipped_text || parser.skipped_text();
  }
  return end;
}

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

  std::vector<input> inputs(fastqfiles.empty() ? 1 : fastqfiles.size());
  for (size_t i = 0; i < fastqfiles.size(); ++i) inputs[i].path = fastqfiles[i];
  if (fastqfiles.empty()) inputs[0].path = "-";
  for (input& x : inputs) x.name = x.path == "-" ? "standard input" : x.path;
  // Every input is checked before the table is allocated, so that a missing
  // one is found before a gigabyte is taken or any input counted. A single
  // input's name comes before its message, as when it is counted.
  for (const input& x : inputs) {
    const seqin::Status st = seqin::check_input(x.path);
    if (st.code == seqin::Status::ok) continue;
    if (inputs.size() == 1) fprintf(stderr, "%s\n", x.path.c_str());
    report_input_failure(x, st);
    return 1;
  }

  weightmap table(capacity, static_cast<uint32_t>(Kmer_Len), static_cast<uint32_t>(count_max));
  if (!table.allocated()) {
    fprintf(stderr, "Couldn't allocate the table of %llu slots (%s bytes); -l limits its size in gigabytes\n",
            static_cast<unsigned long long>(capacity),
            bytes_text(capacity).c_str());
    return 1;
  }

  run r{table, {}, {}, false, {}, 0};
  for (const input& x : inputs) {
    if (x.path != "-") fprintf(stderr, "%s\n", x.path.c_str());
    try {
      if ((status = count_input(r, x)) >= 0) return status;
    } catch (const std::bad_alloc&) {
      // A record longer than the memory left.
      fprintf(stderr, "Couldn't read %s: %s\n", x.name.c_str(), strerror(ENOMEM));
      return 1;
    }
  }

  pipeline_counts c = r.pipeline ? r.pipeline->counts() : pipeline_counts{};
  COUNT = c.reads;
  LEN = c.bases;
  SHORT_QUAL = c.short_quality;
  BAD_CHAR += c.bad_letters;
  progress_line(c);
  report::skipped(stderr, BAD_CHAR, SHORT_QUAL);
  if (r.partial) report::cut_record_of_input(stderr);
  for (const std::string& line : r.later) fputs(line.c_str(), stderr);
  if (!table.print(stdout) || fflush(stdout) != 0) return write_failed();
  return r.later.empty() ? 0 : 1;
}
