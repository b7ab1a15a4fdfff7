#include "scan.h"

#include <cmath>

quality_tables::quality_tables(int offset_) : offset(offset_) {
  for (int b = 0; b < 256; ++b) {
    int q = static_cast<signed char>(b);
    double e = pow(10.0, static_cast<double>(static_cast<int64_t>(offset) - q) / 10.0);
    double p = 1 - e;
    prob[b] = p > 0.25 ? p : 0.25;
  }
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; ++b) ratio[a][b] = prob[a] / prob[b];
}

void write_processed(FILE* to, int64_t reads, int64_t bases) {
  fprintf(to, "%lld sequences processed, %lld bp scanned\n", static_cast<long long>(reads),
          static_cast<long long>(bases));
}

void write_skipped(FILE* to, int64_t bad_letters, int64_t short_quality) {
  if (bad_letters != 0)
    fprintf(to, "WARNING: Input had %lld non-DNA (ACGT) characters whose kmers were not counted\n",
            static_cast<long long>(bad_letters));
  if (short_quality != 0)
    fprintf(to,
            "WARNING: Input had %lld reads whose quality was shorter than the sequence; their kmers "
            "were not counted\n",
            static_cast<long long>(short_quality));
}
