// trustset_bench: speed of the trusted k-mer set on real-sized inputs.
//
//   trustset_bench counts -k K READS.fq > counts.tsv
//       writes "KMER<TAB>COUNT" lines, one per canonical k-mer of the reads
//       (exact counts, saturating at 255), in k-mer order: the input of
//   trustset_bench run -k K -c CUTOFF READS.fq COUNTS.tsv BITMAP
//       times tab_file_load over COUNTS.tsv, binary_file_output to BITMAP,
//       binary_file_input from BITMAP, rolling queries over every window of
//       the reads (held in memory), and the reader on a set with every bit
//       set. Prints one figure per line.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "count.h"
#include "trustset.h"

int32_t trustset::k = 0;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

[[noreturn]] void die(const std::string& what) {
  fprintf(stderr, "trustset_bench: %s\n", what.c_str());
  exit(1);
}

std::vector<std::string> read_sequences(const char* path) {
  FILE* in = fopen(path, "r");
  if (!in) die(std::string("cannot open ") + path);
  std::vector<std::string> seqs;
  std::string seq, header, qual;
  while (Fastq_Read(in, seq, header, qual)) seqs.push_back(seq);
  fclose(in);
  return seqs;
}

int make_counts(int k, const char* reads) {
  const uint64_t n = uint64_t(1) << (2 * k), mask = n - 1;
  std::vector<uint8_t> counts(n, 0);
  trustset codes(1);  // only for its text helpers
  FILE* in = fopen(reads, "r");
  if (!in) die(std::string("cannot open ") + reads);
  std::string seq, header, qual;
  while (Fastq_Read(in, seq, header, qual)) {
    uint64_t fwd = 0, rev = 0;
    int run = 0;
    for (char ch : seq) {
      uint32_t nt = codes.binary_nt(ch);
      if (nt > 3) {
        run = 0;
        continue;
      }
      fwd = ((fwd << 2) & mask) | nt;
      rev = (rev >> 2) | (uint64_t(3 - nt) << (2 * k - 2));
      if (++run < k) continue;
      uint8_t& c = counts[fwd < rev ? fwd : rev];
      if (c < 255) ++c;
    }
  }
  fclose(in);
  static char buf[1 << 20];
  setvbuf(stdout, buf, _IOFBF, sizeof buf);
  char line[64];
  for (uint64_t code = 0; code < n; ++code) {
    if (!counts[code]) continue;
    for (int i = 0; i < k; ++i) line[i] = "ACGT"[(code >> (2 * (k - 1 - i))) & 3];
    int len = k + snprintf(line + k, sizeof line - size_t(k), "\t%u.000\n", unsigned(counts[code]));
    fwrite_unlocked(line, 1, size_t(len), stdout);
  }
  return fflush(stdout) == 0 ? 0 : 1;
}

// Best time of a few runs of fn: the machine may be busy with other work.
template <typename Fn>
double best_of(int runs, Fn fn) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    fn();
    double t = seconds_since(t0);
    if (t < best) best = t;
  }
  return best;
}

int run(int k, double cutoff, const char* reads, const char* counts, char* bitmap) {
  std::vector<std::string> seqs = read_sequences(reads);
  const double mib = 1024.0 * 1024.0;
  const int runs = 3;

  trustset set(k);
  uint64_t tally[2] = {0, 0};
  std::ifstream probe(counts, std::ios::binary | std::ios::ate);
  if (!probe) die(std::string("cannot open ") + counts);
  const double count_bytes = double(probe.tellg());
  double t = best_of(runs, [&] {
    std::ifstream in(counts, std::ios::binary);
    set.tab_file_load(in, cutoff, tally);
  });
  printf("tab_file_load: %.0f MB in %.2f s: %.0f MB/s (%llu trusted k-mers at cutoff %g)\n",
         count_bytes / 1e6, t, count_bytes / 1e6 / t,
         static_cast<unsigned long long>(set.num_kmers()), cutoff);

  const double set_bytes = double(set.bits.size() / 8);
  bool ok = true;
  t = best_of(runs, [&] {
    unlink(bitmap);
    ok = ok && set.binary_file_output(bitmap);
  });
  if (!ok) return 1;
  printf("binary_file_output: %.0f MiB in %.3f s: %.0f MB/s\n", set_bytes / mib, t,
         set_bytes / 1e6 / t);

  // Reading into an empty set, then merging into a set that holds codes.
  trustset back(k);
  bool same = false;
  t = best_of(runs, [&] {
    back.bits.reset();
    uint64_t bt[2] = {0, 0};
    ok = ok && back.binary_file_input(bitmap, bt);
  });
  same = back.bits == set.bits;
  printf("binary_file_input: %.0f MiB in %.3f s: %.0f MB/s (%s)\n", set_bytes / mib, t,
         set_bytes / 1e6 / t, same ? "same set" : "DIFFERENT SET");
  back.add(0);
  t = best_of(runs, [&] {
    uint64_t bt[2] = {0, 0};
    ok = ok && back.binary_file_input(bitmap, bt);
  });
  printf("binary_file_input, merging into a non-empty set: %.3f s: %.0f MB/s\n", t,
         set_bytes / 1e6 / t);

  // Every window of every read, as trustcheck asks: one rolling query per
  // base, restarted after a letter other than ACGT.
  std::vector<uint8_t> nts;      // every base's nucleotide code, 4 for other letters
  std::vector<size_t> starts{0};  // where each read begins in nts
  for (const std::string& seq : seqs) {
    for (char ch : seq) nts.push_back(uint8_t(set.binary_nt(ch) > 3 ? 4 : set.binary_nt(ch)));
    starts.push_back(nts.size());
  }
  std::vector<std::string>().swap(seqs);
  uint64_t queries = 0, hits = 0;
  t = best_of(runs, [&] {
    queries = hits = 0;
    for (size_t r = 0; r + 1 < starts.size(); ++r) {
      uint64_t code = 0;
      for (size_t i = starts[r]; i < starts[r + 1]; ++i) {
        if (nts[i] > 3) continue;
        hits += set.check(code, 0, nts[i]);
        ++queries;
      }
    }
  });
  printf("rolling check: %llu queries in %.2f s: %.1f million/s (%.1f %% trusted)\n",
         static_cast<unsigned long long>(queries), t, double(queries) / t / 1e6,
         100.0 * double(hits) / double(queries));

  // Worst case for the reader: every bit is 1.
  set.bits.set();
  unlink(bitmap);
  ok = ok && set.binary_file_output(bitmap);
  t = best_of(runs, [&] {
    back.bits.reset();
    uint64_t bt[2] = {0, 0};
    ok = ok && back.binary_file_input(bitmap, bt);
  });
  printf("binary_file_input, every bit set: %.3f s: %.0f MB/s\n", t, set_bytes / 1e6 / t);
  unlink(bitmap);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: trustset_bench counts|run -k K [-c CUTOFF] FILES...");
  std::string mode = argv[1];
  int k = 15;
  double cutoff = 3;
  int c;
  optind = 2;
  while ((c = getopt(argc, argv, "k:c:")) != -1) {
    if (c == 'k') k = atoi(optarg);
    else if (c == 'c') cutoff = atof(optarg);
    else die("unknown option");
  }
  if (k < 1 || k > 16) die("k must be 1..16");
  if (mode == "counts" && optind + 1 == argc) return make_counts(k, argv[optind]);
  if (mode == "run" && optind + 3 == argc)
    return run(k, cutoff, argv[optind], argv[optind + 1], argv[optind + 2]);
  die("usage: trustset_bench counts|run -k K [-c CUTOFF] FILES...");
}
