/*
 * Turns the command line into an Options and turns down bad values and combinations before the run
 * begins. parse_options walks argv once, storing values and stopping at the first bad one, then
 * applies the rules that need the whole line: a set file is given, standard input is used once at
 * most, options about reads have reads, and no output is also an input. A failure comes back as a
 * Status and leaves o partly filled. The -a list stays text there; parse_cutoffs converts it once
 * k is known.
 */
#include "options.h"

#include <getopt.h>
#include <limits.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common.h"

namespace trustcheck_cli {

void usage(FILE* to) {
  fprintf(to,
          "\n"
          ".USAGE.\n"
          "  trustcheck [-k len] [-t counts | -m dump | -b bitmap]... [options] [reads]...\n"
          "\n"
          ".DESCRIPTION.\n"
          "  Build a set of trusted kmers and check reads against it. Output is to\n"
          "  stdout, one line per read: header, kmer windows, windows not trusted\n"
          "  (a window with a letter other than ACGT is not trusted). Reads are\n"
          "  FASTQ or FASTA, plain or gzip-compressed.\n"
          "\n"
          ".OPTIONS.\n"
          "  -k <len>    Length of kmer [Default: %d]\n"
          "  -t <file>   Load a tab-separated count file: kmer, tab or space, count\n"
          "  -m <file>   Load a count dump: >count lines, each followed by its kmers\n"
          "  -b <file>   Load a set file written by -o for the same k\n"
          "  -c <count>  Least count of a trusted kmer [Default: %g]; auto: the\n"
          "              cutoff weighthist suggests for the -t files' histogram\n"
          "  -a <list>   Cutoffs for -t files by the kmer's A+T count: k + 1\n"
          "              comma-separated values, for 0 to k A+T letters; auto:\n"
          "              from the -t files' histograms by A+T count\n"
          "  -o <file>   Save the set: a packed bitmap file (4^k / 8 bytes) up to\n"
          "              k = %d, a compact set file (about 10 bytes a kmer) above;\n"
          "              a failed save leaves the file as it was\n"
          "  -f <reads>  Reads to check, - for stdin; repeat for several, checked in\n"
          "              order (reads named after the options are checked too)\n"
          "  -p          Add a column: starts of the untrusted windows, as 17-31,64\n"
          "  -F <file>   Write the reads whose windows are all trusted to file\n"
          "  -U <file>   Write the other reads to file\n"
          "  -h, --help  Print this text to stdout and exit\n"
          "  --version   Print the version and exit\n"
          "  -t, -m and -b may be repeated and mixed; the set is their union.\n"
          "\n",
          default_kmer_len, default_cutoff, compact_from_k - 1);
}

namespace {

// A cutoff as the whole argument: an optional sign, decimal digits with an
// optional fraction and exponent, and a finite value. strtod alone would
// also take leading blanks, hexadecimal ("0x10" as 16) and "inf".
bool parse_cutoff(const char* text, double& out) {
  // Checks the spelling by hand first; the number itself is converted only after the whole text
  // has matched.
  const char* p = text;
  auto digits = [&p] {
    const char* from = p;
    while (*p >= '0' && *p <= '9') ++p;
    return p > from;
  };
  if (*p == '+' || *p == '-') ++p;
  bool any = digits();
  if (*p == '.') {
    ++p;
    // digits() stands first so that the fraction is consumed even when whole digits were seen.
    // Thus "1." and ".5" pass, while "." has no digit on either side and fails.
    any = digits() || any;
  }
  if (!any) return false;
  if (*p == 'e' || *p == 'E') {
    ++p;
    if (*p == '+' || *p == '-') ++p;
    // An exponent mark needs at least one digit after it: 1e5 passes, 1e and 1e+ do not.
    if (!digits()) return false;
  }
  // The end test turns down trailing text such as 5x, and isfinite turns down a well-spelled
  // number that converts to infinity.
  return *p == '\0' && common::parse_number(text, out) && std::isfinite(out);
}

// A k-mer length as the whole argument: decimal digits only.
bool parse_kmer_len(const char* text, long& out) {
  // The loop below would accept an empty string, and strtol would then give 0.
  if (*text == '\0') return false;
  for (const char* p = text; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  errno = 0;
  out = strtol(text, nullptr, 10);
  // Overflow still returns true: a digit string too large for a long arrives as LONG_MAX, so the
  // caller reports it as above 31, not as badly spelled.
  if (errno == ERANGE) out = LONG_MAX;
  return true;
}

}  // namespace

// -a's list: k + 1 numbers, for 0 to k A+T letters.
Status parse_cutoffs(const std::string& list, int kmer_len, std::vector<double>& v) {
  // Values are appended to v and the final count covers all of v, so the caller must pass it in
  // empty.
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    std::string item = list.substr(start, comma == std::string::npos ? std::string::npos
                                                                      : comma - start);
    double d;
    if (!parse_cutoff(item.c_str(), d)) return usage_failure("Bad cutoff list \"" + list + "\"");
    v.push_back(d);
    if (comma == std::string::npos) break;
    // After a trailing comma start equals list.size(), where substr still gives an empty string;
    // parse_cutoff refuses that item, as it does the middle one of "1,,2".
    start = comma + 1;
  }
  // For k = 2 the list needs three values, for k-mers with 0, 1 and 2 A+T letters, so "1,2,3"
  // passes and "1,2" fails.
  if (v.size() != size_t(kmer_len) + 1)
    return usage_failure("Cutoff list \"" + list + "\" has " + std::to_string(v.size()) +
                         " values; k = " + std::to_string(kmer_len) + " needs " +
                         std::to_string(kmer_len + 1));
  return {};
}

namespace {

// An output (-F, -U, -o) that is one of the inputs under any name (./x, a
// symbolic or hard link) would be emptied before it is read, or read while
// it grows. Refused before anything is opened. Standard input is looked at
// through /dev/stdin, which names the file it was redirected from.
Status refuse_output_over_input(const Options& o) {
  // The name stored for "-" also serves the message below, which reports a match on "/dev/stdin"
  // as standard input.
  std::vector<std::string> inputs;
  for (const Set_File& s : o.set_files) inputs.push_back(s.path == "-" ? "/dev/stdin" : s.path);
  for (const std::string& f : o.fastqfiles) inputs.push_back(f == "-" ? "/dev/stdin" : f);
  const std::pair<const char*, const std::string*> outputs[] = {
      {"-F", &o.trusted_out}, {"-U", &o.untrusted_out}, {"-o", &o.bitmap_out}};
  for (const auto& [option, path] : outputs)
    if (const std::string* in = common::output_is_input(*path, inputs))
      return failure(std::string(option) + " " + *path + " is the same file as the input " +
                     (*in == "/dev/stdin" ? std::string("on standard input") : *in) +
                     ": give another file");
  return {};
}

}  // namespace

Status parse_options(int argc, char** argv, Options& o) {
  int c;
  // Silences getopt's own messages; errors are reported through the returned Status instead.
  opterr = 0;
  // 'V' is missing from the short option string, so only --version reaches that case and -V is
  // unrecognized.
  static const option long_options[] = {{"help", no_argument, nullptr, 'h'},
                                        {"version", no_argument, nullptr, 'V'},
                                        {nullptr, 0, nullptr, 0}};
  // The leading '-' in the option string makes getopt_long return 1 for a plain word at its place
  // in argv, which keeps -f files and bare names in the order typed.
  while ((c = getopt_long(argc, argv, "-k:t:m:b:c:a:o:f:pF:U:h", long_options, nullptr)) != -1) {
    switch (c) {
      case 'h':
        // Returning here skips the checks after the loop, so -h works without a set file.
        o.help = true;
        return {};
      case 'V':
        o.version = true;
        return {};

      case 'k': {
        long v;
        if (!parse_kmer_len(optarg, v) || v <= 0)
          return usage_failure(std::string("Bad kmer length value \"") + optarg + "\"");
        // At k = 31 a code fills 62 bits, which leaves room in a uint64_t for the unusable code of
        // Read_Check, mask_ + 1. At 32 every 64-bit value would be a k-mer.
        if (v > 31) return failure("Kmer length must be <= 31");
        o.kmer_len = int(v);
        break;
      }
      case 't':
      case 'm':
      case 'b':
        o.set_files.push_back({char(c), optarg, {}});
        break;
      case 'c':
        // Assigned on each -c, so a number given after auto switches auto off again.
        o.cutoff_auto = strcmp(optarg, "auto") == 0;
        if (!o.cutoff_auto && !parse_cutoff(optarg, o.cutoff))
          return usage_failure(std::string("Bad cutoff value \"") + optarg + "\"");
        break;
      case 'a':
        // Not parsed yet, because a later -k can still change how many values are needed.
        o.cutoff_list = optarg;
        break;
      case 'o':
        o.bitmap_out = optarg;
        break;
      case 'f':
      case 1:  // a word that is no option's value: reads, in the order given
        o.fastqfiles.push_back(optarg);
        break;
      case 'p':
        o.positions = true;
        break;
      case 'F':
        o.trusted_out = optarg;
        break;
      case 'U':
        o.untrusted_out = optarg;
        break;
      default:
        // getopt_long leaves optopt at 0 for an unknown long name and has already moved optind
        // past that word; for a short option optopt holds the letter.
        if (optopt == 0)  // a long option
          return usage_failure(std::string("Unrecognized option ") + argv[optind - 1]);
        return usage_failure(std::string("Unrecognized option -") + char(optopt));
    }
  }
  // After "--" the rest are reads too.
  for (; optind < argc; ++optind) o.fastqfiles.push_back(argv[optind]);
  if (o.set_files.empty()) return usage_failure("No trusted kmers to load: give -t, -m or -b");
  // Counted over reads and set files together, since a stream can be consumed once: "-t - -f -"
  // counts 2 and is refused, and so is "-f -" given twice.
  int from_stdin = 0;
  for (const std::string& f : o.fastqfiles) from_stdin += f == "-";
  for (const Set_File& s : o.set_files) from_stdin += s.path == "-";
  if (from_stdin > 1) return failure("Standard input can feed only one of the -t, -m, -b and -f files");
  // -o is not in this loop, because a set can be built and saved without any reads to check.
  for (const std::string* out : {&o.trusted_out, &o.untrusted_out}) {
    if (out->empty()) continue;
    if (*out == "-") return failure("-F and -U write files: give a file name, not -");
    if (o.fastqfiles.empty()) return failure("-F and -U need reads to check: give -f or name them");
  }
  // Equal names are caught as text; output_is_input, given the -F file in the role of the input,
  // is asked about different names for one file.
  if (!o.trusted_out.empty() &&
      (o.trusted_out == o.untrusted_out || common::output_is_input(o.untrusted_out, {o.trusted_out})))
    return failure("-F and -U need two different files");
  if (o.positions && o.fastqfiles.empty()) return failure("-p needs reads to check: give -f or name them");
  return refuse_output_over_input(o);
}

}  // namespace trustcheck_cli
