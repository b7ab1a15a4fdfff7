// simreads: writes Illumina-like FASTQ reads sampled from a random genome.
//
// Deterministic for a given seed on every platform: its own generator, no
// standard distributions. Qualities fall along the read with per-read and
// per-base noise, substitutions follow the quality, and a few bases are N.
// Used to make the bundled example and the inputs of tests and benchmarks.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "splitmix64.h"


namespace {

void usage() {
  fputs("\n.USAGE.\n"
        "  simreads [options] > reads.fq\n\n"
        ".OPTIONS.\n"
        "  -n <reads>   number of reads [1000]\n"
        "  -l <len>     read length [100]\n"
        "  -g <bases>   genome length [100000]\n"
        "  -s <seed>    random seed [1]\n"
        "  -q <offset>  quality offset, 33 or 64 [33]\n"
        "  -N <permil>  N bases per thousand [2]\n"
        "  -S <permil>  reads shorter than 16 bases per thousand [0]\n"
        "  -c           write every tenth read in lower case\n"
        "  -G <file>    also write the genome to file, as one FASTA record\n",
        stderr);
}

// strtol leaves end at s when it finds no digits, and at the first trailing character otherwise,
// so an empty value, 12x and -5 all end the program with status 1.
long arg_long(const char* s, char opt) {
  char* end;
  long v = strtol(s, &end, 10);
  if (end == s || *end || v < 0) {
    fprintf(stderr, "simreads: bad value for -%c: %s\n", opt, s);
    exit(1);
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  long nreads = 1000, len = 100, glen = 100000, seed = 1, offset = 33, n_permil = 2, short_permil = 0;
  bool lower = false;
  const char* genome_out = nullptr;
  int c;
  while ((c = getopt(argc, argv, "n:l:g:s:q:N:S:cG:")) != -1) {
    switch (c) {
      case 'n': nreads = arg_long(optarg, 'n'); break;
      case 'l': len = arg_long(optarg, 'l'); break;
      case 'g': glen = arg_long(optarg, 'g'); break;
      case 's': seed = arg_long(optarg, 's'); break;
      case 'q': offset = arg_long(optarg, 'q'); break;
      case 'N': n_permil = arg_long(optarg, 'N'); break;
      case 'S': short_permil = arg_long(optarg, 'S'); break;
      case 'c': lower = true; break;
      case 'G': genome_out = optarg; break;
      default: usage(); return 1;
    }
  }
  // glen >= len keeps glen - rl + 1 at 1 or more below, so each read has a start position.
  if (optind != argc || len < 1 || glen < len || (offset != 33 && offset != 64)) {
    usage();
    return 1;
  }
  // Genome and reads draw from this one generator in sequence, so adding, dropping or reordering a
  // draw changes everything after it for the same seed.
  Rng rng{uint64_t(seed) * 0x2545F4914F6CDD1DULL + 12345};
  static const char ACGT[] = "ACGT";
  std::string genome(size_t(glen), 'A');
  for (auto& b : genome) b = ACGT[rng.below(4)];
  if (genome_out) {
    FILE* g = fopen(genome_out, "w");
    // fclose is checked too, because buffered bytes may fail to reach the file only then.
    if (!g || fprintf(g, ">genome\n%s\n", genome.c_str()) < 0 || fclose(g) != 0) {
      perror(genome_out);
      return 1;
    }
  }

  // Substitution thresholds per Phred value, as fractions of 2^32.
  uint64_t err_threshold[42];
  // Phred 10 gives 0.1 * 2^32, cut to 429496729, which is compared below with the low 32 bits of a
  // draw. The 42 entries match the clamp of qi to 41.
  for (int q = 0; q < 42; ++q) err_threshold[q] = uint64_t(std::pow(10.0, -q / 10.0) * 4294967296.0);

  std::string seq, qual;
  std::string out;
  out.reserve(1 << 20);
  for (long r = 0; r < nreads; ++r) {
    long rl = len;
    // With -S 0 the draw is skipped altogether; otherwise a short read gets 1 to 15 bases.
    if (short_permil && long(rng.below(1000)) < short_permil) rl = 1 + long(rng.below(15));
    if (rl > len) rl = len;
    // With glen 100000 and rl 100 there are 99901 starts, 0 to 99900.
    size_t pos = size_t(rng.below(uint64_t(glen - rl + 1)));
    seq.assign(genome, pos, size_t(rl));
    if (rng.below(2)) {  // reverse strand
      std::string rc(seq.rbegin(), seq.rend());
      for (auto& b : rc) b = b == 'A' ? 'T' : b == 'C' ? 'G' : b == 'G' ? 'C' : 'A';
      seq.swap(rc);
    }
    int read_shift = int(rng.below(9)) - 4;  // some reads are better than others
    qual.assign(size_t(rl), '!');
    for (long i = 0; i < rl; ++i) {
      // Divides by len, not rl, so a short read has the qualities of the start of a full one.
      double t = double(i) / double(len);
      // Halfway along, t = 0.5 takes off int(5.5) = 5, leaving 34 before the read's shift and a
      // noise of -3 to 3.
      int qi = 39 - int(22.0 * t * t) + read_shift + int(rng.below(7)) - 3;
      if (rng.below(50) == 0) qi -= 15;  // an occasional bad base
      if (qi < 2) qi = 2;
      if (qi > 41) qi = 41;
      if (long(rng.below(1000)) < n_permil) {
        seq[size_t(i)] = 'N';
        qi = 2;
      } else if ((rng.next() & 0xFFFFFFFFULL) < err_threshold[qi]) {
        char b = seq[size_t(i)];
        char o;
        // Redraws until the base differs, so a substitution always changes the read.
        do o = ACGT[rng.below(4)]; while (o == b);
        seq[size_t(i)] = o;
      }
      qual[size_t(i)] = char(qi + offset);
    }
    // r counts from 0, so these are read10, read20 and so on. Done last because the steps above
    // compare upper-case letters.
    if (lower && r % 10 == 9)
      for (auto& b : seq) b = char(b | 0x20);
    out += "@read" + std::to_string(r + 1) + "\n" + seq + "\n+\n" + qual + "\n";
    if (out.size() > (1 << 20) - 4096) {
      fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  fwrite(out.data(), 1, out.size(), stdout);
  // The stream's error flag stays set, so ferror also catches a failed fwrite from inside the
  // loop.
  if (fflush(stdout) != 0 || ferror(stdout)) {
    perror("simreads: write");
    return 1;
  }
  return 0;
}
