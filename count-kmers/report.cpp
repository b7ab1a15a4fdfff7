// count-kmers' report on standard error: what was read, what was wrong with
// it, what was written.
#include <cstdio>

#include "run.h"

namespace ck {

bool report_inputs(const Settings& s, const Job& job) {
  int64_t reads = 0, bases = 0, bad = 0, short_qual = 0;
  for (size_t i = 0; i < s.inputs.size(); ++i) {
    const InputTally& t = *job.tally[i];
    reads += t.reads;
    bases += t.bases;
    bad += t.bad;
    short_qual += t.short_qual;
  }
  write_processed(stderr, reads, bases);
  write_skipped(stderr, bad, short_qual);
  bool wrong = false;
  for (size_t i = 0; i < s.inputs.size(); ++i) {
    const InputTally& t = *job.tally[i];
    const char* name = s.inputs[i] == "-" ? "standard input" : s.inputs[i].c_str();
    if (t.reads == 0 && !t.partial && t.stray)
      die(std::string("Couldn't read ") + name + ": no FASTQ record in it (a record begins with '@')");
    if (t.partial) fprintf(stderr, "WARNING: %s ended inside a record; that last record was not counted\n", name);
    if (t.low) {
      const int other = t.offset == 33 ? 64 : 33;
      fprintf(stderr,
              "WARNING: %s had %lld quality letters below '%c', which no scale allows at offset %d; its "
              "weights are wrong (is it on offset %d? give -q %d)\n",
              name, static_cast<long long>(t.low.load()), lowest_letter(t.offset), t.offset, other,
              other);
      wrong = true;
    }
  }
  return wrong;
}

void report_written(uint64_t kmers, const Tables& tables, const std::string& tmp) {
  fprintf(stderr, "%llu k-mers written", static_cast<unsigned long long>(kmers));
  if (tables.spilled())
    fprintf(stderr, " (%llu entries, %llu bytes, spilled to %s on the way)",
            static_cast<unsigned long long>(tables.spilled()),
            static_cast<unsigned long long>(tables.spilled() * sizeof(Entry)), tmp.c_str());
  fputc('\n', stderr);
}

}  // namespace ck
