// count-kmers' work as a whole: the job planned from the settings (the
// ranges of this part, the buffers the memory limit leaves room for, the
// tables' share of it) and the reader and worker threads that count the
// inputs into the tables. The counting itself is in work.cpp.
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>

#include "run.h"

namespace ck {

namespace {

// Tables per worker: enough that workers seldom wait for one another's
// lock, few enough that each worker's outbox of windows stays small.
uint32_t ranges_for(unsigned threads) { return std::min(1024u, std::max(64u, 32 * threads)); }

Buffers buffers_for(uint64_t limit, unsigned threads, size_t inputs, uint32_t ranges) {
  constexpr uint64_t base_bytes = 8 << 20;      // the program, its quality tables, the main thread
  constexpr uint64_t thread_bytes = 128 << 10;  // the stack and allocator cache a thread touches
  constexpr uint64_t reader_chunks = 10;
  Buffers b;
  // A reader for every few workers, as many as there are inputs; a chunk in
  // the queue and one in hand for every worker, two in hand for every reader.
  b.readers = std::min<size_t>(inputs, std::max(1u, threads / 4));
  b.chunks = 2 * size_t(threads) + 1 + 2 * b.readers;
  b.batch = Tables::Config::batch;
  b.merge = 1 << 20;
  auto total = [&] {
    const uint64_t outbox = uint64_t(ranges) * b.batch * sizeof(Entry);
    return base_bytes + threads * (thread_bytes + outbox + b.merge) + b.chunks * chunk_bytes +
           b.readers * (reader_chunks * chunk_bytes + outbox);
  };
  // Half the limit at most, the other half for the tables. The outboxes
  // give way first (more, smaller adds), then the chunks (fewer workers
  // busy at once), the readers and the merges' blocks.
  while ((b.bytes = total()) > limit / 2) {
    const size_t least_chunks = 2 * b.readers + 1;
    if (b.batch > 32)
      b.batch /= 2;
    else if (b.chunks > least_chunks)
      b.chunks = std::max(least_chunks, b.chunks / 2);
    else if (b.readers > 1)
      --b.readers;
    else if (b.merge > (16 << 10))
      b.merge /= 2;
    else if (b.batch > 4)
      b.batch /= 2;
    else
      break;
    b.shrunk = true;
  }
  b.queued = std::max<size_t>(1, std::min<size_t>(threads + 1, b.chunks - 2 * b.readers));
  return b;
}

}  // namespace

void raise_file_limit() {
  rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
}

Plan plan_job(const Settings& s, Job& job) {
  Plan plan;
  plan.threads = s.threads;
  plan.limit = s.limit_bytes;
  job.s = &s;
  units_for(s.k, s.max_count, &job.units);
  hist_start(s, job.units, plan.threads);
  const uint32_t buckets = bucket_count(s.k);
  job.shift = 2 * (s.k - std::min(s.k, 8));
  // The ranges of this part: the part's share of parts * ranges.
  job.ranges = ranges_for(plan.threads);
  const uint64_t all = uint64_t(s.parts) * job.ranges;
  job.route.assign(buckets, no_range);
  for (uint32_t r = 0; r < job.ranges; ++r) {
    const uint64_t g = uint64_t(s.part - 1) * job.ranges + r;
    for (uint32_t b = range_start(s.k, g, all); b < range_start(s.k, g + 1, all); ++b)
      job.route[b] = static_cast<uint16_t>(r);
  }
  job.quality.assign(s.inputs.size(), nullptr);
  job.certain = certain_tables();
  for (size_t i = 0; i < s.inputs.size(); ++i) job.tally.push_back(std::make_unique<InputTally>());

  plan.buffers = buffers_for(plan.limit, plan.threads, s.inputs.size(), job.ranges);
  job.batch = plan.buffers.batch;
  plan.table_budget = plan.limit > plan.buffers.bytes ? plan.limit - plan.buffers.bytes : 0;
  return plan;
}

Tables::Config tables_config(const Settings& s, const Job& job, const Plan& plan) {
  Tables::Config c{s.k, job.units, job.ranges, plan.table_budget, s.tmp, plan.buffers.merge};
  // A guess from the sizes of the input files: on ART's reads of 100 bases
  // a FASTQ file holds one distinct 31-mer in 12 to 15 bytes (one in 26 at
  // k = 15). The guess only sizes the first tables; a smaller one (a
  // compressed file, a pipe) leaves them to grow.
  for (const std::string& name : s.inputs) {
    struct stat st;
    if (name != "-" && stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)) c.expect += uint64_t(st.st_size) / 16;
  }
  if (c.expect && s.parts > 1) c.expect /= s.parts;
  return c;
}

void count_inputs(const Settings& s, Job& job, const Plan& plan) {
  Queue queue(plan.buffers.queued, plan.buffers.chunks);
  std::vector<std::thread> readers;
  for (size_t r = 0; r < plan.buffers.readers; ++r) readers.push_back(spawn([&] { read_inputs(s, job, queue); }));
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < plan.threads; ++t)
    workers.push_back(spawn([&] {
      Outbox box(job.ranges, job.batch);
      while (auto c = queue.pop()) {
        count_chunk(job, box, *c);
        queue.give_back(std::move(c));
      }
      for (uint32_t r = 0; r < job.ranges; ++r)
        if (box.n[r]) flush(job, box, r);
    }));
  progress_start(job);
  for (auto& r : readers) r.join();
  queue.close();
  for (auto& w : workers) w.join();
  // What waits in the tables' staging blocks, added by as many workers
  // before the end begins.
  if (job.tables) {
    std::atomic<uint32_t> next{0};
    std::vector<std::thread> drains;
    for (unsigned t = 0; t < plan.threads; ++t)
      drains.push_back(spawn([&] {
        std::string err;
        for (uint32_t r; (r = next++) < job.ranges;)
          if (!job.tables->drain(r, &err)) die(err);
      }));
    for (auto& d : drains) d.join();
  }
  progress_stop();
}

}  // namespace ck
