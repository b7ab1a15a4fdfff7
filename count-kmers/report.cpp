// count-kmers' report on standard error: what was read, what was wrong with
// it, what was written.
#include <cstdio>

#include "report.h"
#include "run.h"

namespace ck {

// Walks the inputs twice, so that the totals over all of them come before the lines on single
// ones. Entry i of job.tally belongs to entry i of s.inputs, so the two must keep the same order
// and length.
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
    // An input without reads ends the run only if it held stray bytes and no cut record; an empty
    // one passes and adds 0 to the totals.
    if (t.reads == 0 && !t.partial && t.stray) die(report::no_record_in(name));
    if (t.partial) report::cut_record(stderr, name);
    if (t.low) {
      fputs(report::low_qualities(name, t.low.load(), lowest_letter(t.offset), t.offset).c_str(), stderr);
      // One such input is enough to make the result true, and the loop goes on so that later
      // inputs get their lines too.
      wrong = true;
    }
  }
  return wrong;
}

void report_plan(const Settings& s, const Job& job, const Plan& plan) {
  fprintf(stderr, "Memory limit: %llu bytes, %u workers\n", static_cast<unsigned long long>(plan.limit), plan.threads);
  const uint64_t fixed = plan.buffers.bytes;
  // At most one warning is printed, this one first: with buffers of 30 MB, smallest tables of 80
  // MB and a limit of 100 MB, 110 > 100 warns even if the buffers were shrunk.
  const uint64_t least = fixed + Tables::least_bytes(s.k, job.ranges);
  if (least > plan.limit)
    fprintf(stderr,
            "WARNING: the memory limit is below the %llu bytes this run needs at least (the buffers of %u workers "
            "and the smallest tables); it takes those, and spills its tables every few hundred k-mers\n",
            static_cast<unsigned long long>(least), plan.threads);
  else if (plan.buffers.shrunk)
    fprintf(stderr,
            "WARNING: the memory limit leaves little room for the buffers of %u workers; they were made smaller "
            "(%llu bytes in all), which slows the count (give fewer workers, -j, or a larger -l)\n",
            plan.threads, static_cast<unsigned long long>(fixed));
}

void report_written(uint64_t kmers, const Tables& tables, const std::string& tmp) {
  fprintf(stderr, "%llu k-mers written", static_cast<unsigned long long>(kmers));
  // With nothing spilled, tmp goes unused and the line ends right after the count.
  if (tables.spilled())
    fprintf(stderr, " (%llu entries, %llu bytes, spilled to %s on the way)",
            static_cast<unsigned long long>(tables.spilled()),
            static_cast<unsigned long long>(tables.spilled_bytes()), tmp.c_str());
  fputc('\n', stderr);
}

}  // namespace ck
