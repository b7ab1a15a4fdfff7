// count-kmers' report on standard error: what was read, what was wrong with
// it, what was written.
#include <cstdio>

#include "report.h"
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
  report::processed(stderr, reads, bases);
  report::skipped(stderr, bad, short_qual);
  bool wrong = false;
  for (size_t i = 0; i < s.inputs.size(); ++i) {
    const InputTally& t = *job.tally[i];
    const std::string name = s.inputs[i] == "-" ? "standard input" : s.inputs[i];
    if (t.reads == 0 && !t.partial && t.stray) die(report::no_record_in(name));
    if (t.partial) report::cut_record(stderr, name);
    if (t.low) {
      fputs(report::low_qualities(name, t.low.load(), lowest_letter(t.offset), t.offset).c_str(), stderr);
      wrong = true;
    }
  }
  return wrong;
}

void report_written(uint64_t kmers, const Tables& tables, const std::string& tmp) {
  fprintf(stderr, "%llu k-mers written", static_cast<unsigned long long>(kmers));
  if (tables.spilled())
    fprintf(stderr, " (%llu entries spilled to %s on the way)", static_cast<unsigned long long>(tables.spilled()),
            tmp.c_str());
  fputc('\n', stderr);
}

}  // namespace ck
