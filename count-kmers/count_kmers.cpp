// count-kmers: the run as a whole, from the options to the report. Each
// step is in the file of its concern: options.cpp, input.cpp, job.cpp (the
// plan and the counting threads) with work.cpp, output.cpp, report.cpp and
// stop.cpp; the tables are in tables.cpp.
#include <cstdio>

#include "run.h"

namespace ck {

int count_kmers_main(int argc, char** argv) {
  Settings s;
  const int status = parse_options(argc, argv, s);
  if (status >= 0) return status;
  guard_process();
  settle_defaults(s);
  if (s.print_offset) return print_offset(s);
  Status st = check_temp_folder(s);
  if (!st.failed()) st = check_inputs(s);
  if (!st.failed()) st = check_output(s);
  if (st.failed()) {
    fprintf(stderr, "count-kmers: %s\n", st.message.c_str());
    return 1;
  }
  raise_file_limit();
  start_signal_thread();
  open_target(s.binary.empty() ? s.out : s.binary);

  Job job;
  const Plan plan = plan_job(s, job);
  Tables tables(tables_config(s, job, plan));
  job.tables = &tables;
  report_plan(s, job, plan);
  count_inputs(s, job, plan);
  const bool wrong = report_inputs(s, job);
  // Wrong weights fail the run, and a failed run leaves no file under -o (an
  // old one keeps its bytes). Standard output, pipes and devices still get
  // the counts, as they always have, with the status saying what they are.
  if (wrong && !target.temp_path.empty()) fail_exit(1);
  const uint64_t kmers = write_counts(s, job, plan);
  commit_target();
  report_written(kmers, tables, s.tmp);
  return wrong ? 1 : 0;
}

}  // namespace ck
