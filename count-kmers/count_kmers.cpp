// count-kmers: the run as a whole, from the options to the report; the
// pieces are in options.cpp, input.cpp, work.cpp, output.cpp, report.cpp
// and stop.cpp, the tables in tables.cpp.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "run.h"
#include "seqin.h"

namespace ck {

namespace {

// Tables per worker: enough that workers seldom wait for one another's
// lock, few enough that each worker's outbox of windows stays small.
uint32_t ranges_for(unsigned threads) { return std::min(1024u, std::max(64u, 32 * threads)); }

struct Buffers {
  size_t readers, queued, chunks, batch;
  uint64_t merge;
  uint64_t bytes;       // all of it, with what the process takes besides
  bool shrunk = false;  // made smaller than the defaults to fit the limit
};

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

int count_kmers_main(int argc, char** argv) {
  Settings s;
  int status = parse_options(argc, argv, s);
  if (status >= 0) return status;
  // Past a file size limit a write fails (EFBIG) and is reported, instead
  // of the signal ending the run with the temporary output left behind.
  signal(SIGXFSZ, SIG_IGN);
  std::set_new_handler(out_of_memory);
  // Blocks of 4 MB and more (the ranges' text) are mapped on their own and
  // unmapped when freed. Left to itself, malloc raises that threshold to
  // the size of each mapped block freed, up to 32 MB, and then keeps such
  // blocks in each thread's heap once freed: memory outside the limit.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  if (s.tmp.empty()) {
    const char* t = getenv("TMPDIR");
    s.tmp = t && *t ? t : "/tmp";
  }
  if (s.print_offset) return print_offset(s);
  if (access(s.tmp.c_str(), W_OK | X_OK) != 0) {
    fprintf(stderr, "count-kmers: temporary folder \"%s\" is not a writable folder (see -T): %s\n", s.tmp.c_str(),
            strerror(errno));
    return 1;
  }
  const unsigned threads = s.threads ? s.threads : default_threads();
  const uint64_t limit = s.limit_bytes ? s.limit_bytes : default_limit();

  // Every named input is checked first, so that a missing one is found
  // before any is counted; the check reads nothing, so a named pipe keeps
  // its bytes.
  for (const std::string& name : s.inputs) {
    const seqin::Status st = seqin::check_input(name);
    if (st.code != seqin::Status::ok) {
      fprintf(stderr, "count-kmers: %s\n", st.message.c_str());
      return 1;
    }
  }
  // An output that is one of the inputs, under any name, would replace the
  // reads with their counts: refused before anything is opened for writing.
  // Standard input and output are the files they were redirected from and to.
  {
    std::vector<std::string> inputs;
    for (const std::string& name : s.inputs) inputs.push_back(name == "-" ? "/dev/stdin" : name);
    const bool to_stdout = s.binary.empty() && (s.out.empty() || s.out == "-");
    const std::string named = s.binary.empty() ? "-o " + s.out : "-b " + s.binary;
    if (const std::string* in =
            common::output_is_input(to_stdout ? "/dev/stdout" : s.binary.empty() ? s.out : s.binary, inputs)) {
      fprintf(stderr, "count-kmers: %s is the same file as the input %s: give another file\n",
              to_stdout ? "standard output" : named.c_str(),
              *in == "/dev/stdin" ? "on standard input" : in->c_str());
      return 1;
    }
  }
  // A range that spills keeps one file open: room for a descriptor each.
  rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  start_signal_thread();
  open_target(s.binary.empty() ? s.out : s.binary);

  Job job;
  job.s = &s;
  units_for(s.k, s.max_count, &job.units);
  const uint32_t buckets = bucket_count(s.k);
  job.shift = 2 * (s.k - std::min(s.k, 8));
  // The ranges of this part: the part's share of parts * ranges.
  job.ranges = ranges_for(threads);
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

  const Buffers buffers = buffers_for(limit, threads, s.inputs.size(), job.ranges);
  const size_t n_readers = buffers.readers;
  job.batch = buffers.batch;
  const uint64_t fixed = buffers.bytes;
  Tables::Config tc{s.k, job.units, job.ranges, limit > fixed ? limit - fixed : 0, s.tmp, buffers.merge};
  Tables tables(tc);
  job.tables = &tables;
  fprintf(stderr, "Memory limit: %llu bytes, %u workers\n", static_cast<unsigned long long>(limit), threads);
  const uint64_t least = fixed + Tables::least_bytes(s.k, job.ranges);
  if (least > limit)
    fprintf(stderr,
            "WARNING: the memory limit is below the %llu bytes this run needs at least (the buffers of %u workers "
            "and the smallest tables); it takes those, and spills its tables every few hundred k-mers\n",
            static_cast<unsigned long long>(least), threads);
  else if (buffers.shrunk)
    fprintf(stderr,
            "WARNING: the memory limit leaves little room for the buffers of %u workers; they were made smaller "
            "(%llu bytes in all), which slows the count (give fewer workers, -j, or a larger -l)\n",
            threads, static_cast<unsigned long long>(fixed));

  Queue queue(buffers.queued, buffers.chunks);
  std::vector<std::thread> readers;
  for (size_t r = 0; r < n_readers; ++r) readers.push_back(spawn([&] { read_inputs(s, job, queue); }));
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t)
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
  workers.clear();
  progress_stop();

  const bool wrong = report_inputs(s, job);
  // Wrong weights fail the run, and a failed run leaves no file under -o (an
  // old one keeps its bytes). Standard output, pipes and devices still get
  // the counts, as they always have, with the status saying what they are.
  if (wrong && !target.temp_path.empty()) fail_exit(1);

  // The ranges are finished by the workers in order and written by this
  // thread in order, as many ahead as their text fits in the memory left.
  std::vector<RangeOut> text(job.ranges);
  const bool binary = !s.binary.empty();
  const uint64_t min_sum = least_sum(job.units, s.min_weight);
  if (binary) {
    // The number of k-mers goes into the header at the end.
    const std::string head = countfile::header_of(s.k, job.units, 0);
    write_out(head.data(), head.size());
  }
  uint64_t next_code = 0;  // the code after the last one written
  std::vector<char> done(job.ranges, 0);
  std::mutex m;
  std::condition_variable cv;
  uint32_t next = 0;
  // A range finished ahead of the writing holds its text, up to the bound
  // Tables::out_bytes gives: ranges are taken while the bounds of those
  // not yet written fit in what the tables leave of their budget (which
  // grows as their tables are given back), and one at least, for which
  // tables of later ranges are spilled when it does not fit.
  uint64_t held = 0;
  std::vector<uint64_t> bound(job.ranges);
  for (uint32_t r = 0; r < job.ranges; ++r) bound[r] = tables.out_bytes(r, binary);
  std::atomic<uint64_t> kmers{0};
  for (unsigned t = 0; t < threads; ++t)
    workers.push_back(spawn([&] {
      for (;;) {
        uint32_t r;
        {
          std::unique_lock<std::mutex> g(m);
          cv.wait(g, [&] { return next >= job.ranges || held == 0 || held + bound[next] <= tables.room(); });
          if (next >= job.ranges) return;
          r = next++;
          // Alone and still too big for the room: the tables of the ranges
          // after it are spilled until it fits.
          if (held == 0 && bound[r] > tables.room()) {
            std::string err;
            if (!tables.free_room(bound[r], r + 1, &err)) die(err);
          }
          held += bound[r];
        }
        RangeOut out;
        out.binary = binary;
        out.min_sum = min_sum;
        std::string err;
        if (!tables.finish(r, out, &err)) die(err);
        kmers += out.kmers;
        std::lock_guard<std::mutex> g(m);
        text[r] = std::move(out);
        done[r] = 1;
        cv.notify_all();
      }
    }));
  for (uint32_t r = 0; r < job.ranges; ++r) {
    RangeOut out;
    {
      std::unique_lock<std::mutex> g(m);
      cv.wait(g, [&] { return done[r] != 0; });
      out = std::move(text[r]);
    }
    if (binary && out.kmers) {
      // The range's first k-mer is coded here, after the one before it.
      char first[20];
      char* e = countfile::put_number(first, out.first + 1 - next_code);
      e = countfile::put_number(e, out.first_sum);
      write_out(first, size_t(e - first));
      next_code = out.last + 1;
    }
    write_out(out.bytes.data(), out.bytes.size());
    out = RangeOut();
    std::lock_guard<std::mutex> g(m);
    held -= bound[r];
    cv.notify_all();
  }
  for (auto& w : workers) w.join();
  if (binary) write_kmers_count(countfile::header_of(s.k, job.units, kmers.load()));
  commit_target();
  report_written(kmers.load(), tables, s.tmp);
  return wrong ? 1 : 0;
}

}  // namespace ck

