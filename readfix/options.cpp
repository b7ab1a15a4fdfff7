// readfix's command line: the usage text and the options.
#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common.h"
#include "program.h"
#include "readfix.h"

namespace readfix {

// hardware_concurrency() gives 0 when the number of cores cannot be told, and that becomes one
// thread. Otherwise 4 cores give 4 threads, and 16 give max_default_threads, 8.
unsigned default_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : std::min(n, max_default_threads);
}

void usage(FILE* to) {
  // A default Bounds supplies the search limits printed at the end, so the text follows a change
  // of those defaults.
  const readfix::Bounds b;
  // The values after the text must stay in the order of its conversions: the k-mer length for %d,
  // then the thread limit, the two step limits and the change limit for the four %u.
  fprintf(to,
          "usage: readfix [-b SET | -t COUNTS] [options] [fastq ...]\n"
          "       readfix [-b SET | -t COUNTS] [options] -1 A.fq -2 B.fq -o A.out -O B.out\n"
          "Corrects FASTQ reads (files, gzip files or - for standard input) against a set of\n"
          "trusted k-mers: the likeliest substitutions, by the base qualities, that make every\n"
          "k-mer window of a read trusted. Reads come out in order with their names and quality\n"
          "lines; a read whose windows are all trusted is never changed. Without -b or -t the\n"
          "set is made from the reads themselves: count-kmers (beside readfix) counts them, the\n"
          "cutoff is chosen from the counts, and the reads are read again to be corrected.\n"
          "  -b <file>   the trusted set, as trustcheck -o saves it (either kind)\n"
          "  -t <file>   a count file, text or binary, as count-kmers writes it (may be\n"
          "              repeated; the set is the k-mers that reach the cutoff in any)\n"
          "  -c <count>  least weight of a trusted k-mer; auto: from the model fitted to the\n"
          "              counts' histogram, a missed genome k-mer weighing four error ones [auto]\n"
          "  -a <list>   cutoffs by a k-mer's A+T count: k + 1 comma-separated values, for\n"
          "              0 to k A+T letters; auto: from the histograms by A+T count\n"
          "  -k <len>    k-mer length [the set's or the count files'; counting: %d]\n"
          "  -q <num>    quality offset, 33 or 64 [guessed for each input]\n"
          "  -o <file>   output [standard output]; gzip when the name ends in .gz; written\n"
          "              under a temporary name beside it and renamed when complete\n"
          "  -1 <fastq>  first reads of pairs; with -2, -o and -O (may be repeated)\n"
          "  -2 <fastq>  second reads of pairs, in the same order as -1's\n"
          "  -O <file>   output of the -2 reads\n"
          "  -f <fastq>  an input (may be repeated, as may the names after the options)\n"
          "  --trim      cut a read that cannot be corrected to its longest trusted stretch\n"
          "  --drop      leave out a read that cannot be corrected (with its mate)\n"
          "              [default: write it as it is]\n"
          "  -j <n>      worker threads [the machine's cores, at most %u]\n"
          "  -h, --help  this text;  --version  the version\n"
          "The search for one read stops after %u steps (%u for a read without a trusted\n"
          "k-mer) or %u changes; a read past them, or with two corrections about as likely,\n"
          "cannot be corrected.\n",
          default_kmer_len, max_default_threads, b.max_steps, b.max_steps_unanchored, b.max_changes);
}

namespace {
Status usage_failure(std::string message) { return common::usage_failure("readfix: " + std::move(message)); }

// A cutoff as the whole text: decimal digits with an optional sign, fraction
// and exponent, and finite (no "0x10", "inf" or "nan").
bool parse_cutoff(const char* text, double& out) {
  // An empty text is refused here, as is any letter but e or E. Signs pass, so a negative cutoff
  // is accepted. Text such as "1-2" also gets through, which leaves its form for parse_number to
  // judge.
  if (*text == '\0' || strspn(text, "0123456789.eE+-") != strlen(text)) return false;
  return common::parse_number(text, out) && std::isfinite(out);
}

}  // namespace

// The list is split at its commas, and the first bad item ends the work with v holding the values
// before it. The word "auto" is no number and fails here, so a caller has to handle it first.
Status parse_cutoffs(const std::string& list, int k, std::vector<double>& v) {
  v.clear();
  size_t start = 0;
  // Each turn takes the text up to the next comma, or to the end. "3,4,5" gives three items;
  // "3,4," gives an empty third one, which parse_cutoff refuses, as it does the single empty item
  // of an empty list.
  for (;;) {
    const size_t comma = list.find(',', start);
    const std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    double d;
    if (!parse_cutoff(item.c_str(), d)) return usage_failure("bad cutoff list \"" + list + "\"");
    v.push_back(d);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // A k-mer of k letters can hold 0 to k A+T letters, hence one value more than k: k = 23 needs
  // 24.
  if (v.size() != size_t(k) + 1)
    return usage_failure("cutoff list \"" + list + "\" has " + std::to_string(v.size()) + " values; k = " +
                         std::to_string(k) + " needs " + std::to_string(k + 1));
  return {};
}

// Options are stored as they are met, and the rules between them are checked after the loop, so
// their order on the command line does not matter there. A repeated single option overwrites the
// earlier value, while lists grow. After a failure o may be partly filled.
Status parse_options(int argc, char** argv, Options& o) {
  // Values from 256 up cannot collide with the character codes that short options return.
  enum { opt_trim = 256, opt_drop, opt_version };
  static const option long_options[] = {{"help", no_argument, nullptr, 'h'},
                                        {"version", no_argument, nullptr, opt_version},
                                        {"trim", no_argument, nullptr, opt_trim},
                                        {"drop", no_argument, nullptr, opt_drop},
                                        {nullptr, 0, nullptr, 0}};
  // Stops getopt_long from printing its own message, so the returned Status is the one account of
  // the error.
  opterr = 0;
  bool trim = false, drop = false, cutoff_given = false;
  int c;
  while ((c = getopt_long(argc, argv, "b:t:c:a:k:q:o:O:1:2:f:j:h", long_options, nullptr)) != -1) {
    switch (c) {
      // Returns at once, with the later arguments and the checks below skipped: "-h -k 99"
      // succeeds, but "-k 99 -h" fails at -k.
      case 'h': o.help = true; return {};
      case opt_version: o.version = true; return {};
      case 'b': o.set_path = optarg; break;
      case 't': o.count_files.push_back(optarg); break;
      case 'c':
        if (strcmp(optarg, "auto") != 0 && !parse_cutoff(optarg, o.cutoff))
          return usage_failure(std::string("bad cutoff \"") + optarg + "\": a number, or auto");
        // The last -c decides: after "-c 5 -c auto" the cutoff still holds 5, but cutoff_auto is
        // true.
        o.cutoff_auto = strcmp(optarg, "auto") == 0;
        // Set for "-c auto" too, so that even the spelled-out default is refused beside -a or -b.
        cutoff_given = true;
        break;
      case 'a': o.cutoff_list = optarg; break;
      case 'k':
      case 'q':
      case 'j': {
        char* end;
        // strtol reports a number out of long's range only through errno, which it does not clear
        // on success, so an old value has to be removed first.
        errno = 0;
        const long v = strtol(optarg, &end, 10);
        // No digits at all, something left after the number, or overflow.
        const bool bad = end == optarg || *end != '\0' || errno != 0;
        if (c == 'k') {
          // At 2 bits per base, 31 bases take 62 bits and fit a 64-bit code. The range is checked
          // on the long, before the conversion to int could cut it.
          if (bad || v < 1 || v > 31) return usage_failure(std::string("bad k-mer length \"") + optarg + "\": 1 to 31");
          o.kmer_len = int(v);
        } else if (c == 'q') {
          if (bad || (v != 33 && v != 64)) return usage_failure(std::string("bad quality offset \"") + optarg + "\": 33 or 64");
          o.offset = int(v);
        } else {
          if (bad || v < 1 || v > 1024) return usage_failure(std::string("bad thread count \"") + optarg + "\": 1 to 1024");
          o.threads = unsigned(v);
        }
        break;
      }
      case 'o': o.out1 = optarg; break;
      case 'O': o.out2 = optarg; break;
      case '1': o.mates1.push_back(optarg); break;
      case '2': o.mates2.push_back(optarg); break;
      case 'f': o.inputs.push_back(optarg); break;
      case opt_trim: trim = true; break;
      case opt_drop: drop = true; break;
      default:
        // For an unknown long option optopt is 0 and optind has already moved past it, so its text
        // is the argument before.
        if (optopt == 0) return usage_failure(std::string("unrecognized option ") + argv[optind - 1]);
        // These are the letters followed by a colon in the getopt_long string. An option with a
        // value added there belongs here too, or leaving out its value would be reported as an
        // unrecognized option.
        if (strchr("btcakqoO12fj", optopt)) return usage_failure(std::string("option -") + char(optopt) + " needs a value");
        return usage_failure(std::string("unrecognized option -") + char(optopt));
    }
  }
  // What getopt_long leaves are the plain names; they follow the -f files in inputs, wherever they
  // stood between the options.
  for (int i = optind; i < argc; ++i) o.inputs.push_back(argv[i]);
  if (trim && drop) return usage_failure("--trim and --drop exclude each other: give one");
  o.uncorrectable = trim ? Uncorrectable::trim : drop ? Uncorrectable::drop : Uncorrectable::leave;
  if (!o.set_path.empty() && !o.count_files.empty())
    return usage_failure("-b gives the set, -t the counts to make it from: give one");
  if (!o.set_path.empty() && (cutoff_given || !o.cutoff_list.empty()))
    return usage_failure("-c and -a set the cutoff of count files: not with -b");
  if (cutoff_given && !o.cutoff_list.empty()) return usage_failure("-c and -a exclude each other: give one");
  // Holds for "-a auto" as well: cutoff_auto speaks only for the single cutoff, and the list's own
  // text says that it is to be chosen.
  if (!o.cutoff_list.empty()) o.cutoff_auto = false;
  // Either list is enough, so a lone -1 or -2 reaches the check for equal numbers below.
  const bool paired = !o.mates1.empty() || !o.mates2.empty();
  if (paired) {
    if (!o.inputs.empty()) return usage_failure("paired reads come with -1 and -2 only, not beside other inputs");
    if (o.mates1.size() != o.mates2.size())
      return usage_failure("-1 and -2 pair their files in order: give as many of each");
    // An empty name and "-" both mean standard output, which cannot take two separate streams of
    // mates.
    if (o.out1.empty() || o.out2.empty() || o.out1 == "-" || o.out2 == "-")
      return usage_failure("paired reads need two output files: -o for the -1 reads, -O for the -2 reads");
    if (o.out1 == o.out2) return usage_failure("-o and -O need two different files");
  } else {
    if (!o.out2.empty()) return usage_failure("-O is the output of -2 reads: give -1 and -2");
    if (o.inputs.empty()) return usage_failure("no reads given: name FASTQ files, - for standard input");
  }
  // Reads and count files draw on the same standard input, which can be read just once, so "-" is
  // counted over all four lists: "-t -" with "-" as the reads makes two and is refused.
  int from_stdin = 0;
  for (const auto* list : {&o.inputs, &o.mates1, &o.mates2})
    for (const std::string& f : *list) from_stdin += f == "-";
  for (const std::string& f : o.count_files) from_stdin += f == "-";
  if (from_stdin > 1) return usage_failure("standard input can feed only one input");
  if (o.set_path == "-") return usage_failure("the set is read by name, not from standard input: give its file");
  return {};
}

}  // namespace readfix
