// count-kmers-mpi: the run of one rank, from the options to the report.
// Rank 0 settles the inputs and the shares, counts its part and writes the
// output; every rank reads its share, exchanges windows and counts its part.
#include <fcntl.h>
#include <mpi.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "mpi_run.h"
#include "seqin.h"

namespace ckmpi {

namespace {

int rank = 0, ranks = 1;

void print_usage(FILE* to) {
  fputs("usage: mpirun -n N [--host h1,h2,...] count-kmers-mpi [options] [fastq ...]\n"
        "       srun -n N count-kmers-mpi [options] [fastq ...]\n"
        "count-kmers over the ranks of an MPI job: each rank reads its share of the inputs\n"
        "(whole files, or ranges of plain and BGZF ones cut at records), sends each k-mer\n"
        "window to the rank that counts its range, and rank 0 writes count-kmers' output,\n"
        "byte for byte. The options are count-kmers' (count-kmers -h), for each rank: -k,\n"
        "-m, -q, -j, -l, -o, -b, --min-weight, -T, -f; the inputs must be files every rank\n"
        "can open under the same names.\n",
        to);
}

// Ends the job after a failure that every rank took part in finding: the
// lowest failing rank's message, once, from rank 0. True when none failed.
bool agree(const std::string& err) {
  int failed = err.empty() ? ranks : rank, first = ranks;
  MPI_Allreduce(&failed, &first, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
  if (first == ranks) return true;
  std::string said = err;
  if (first != 0) {
    if (rank == first) MPI_Send(err.data(), int(err.size()), MPI_CHAR, 0, 9, MPI_COMM_WORLD);
    if (rank == 0) {
      MPI_Status st;
      MPI_Probe(first, 9, MPI_COMM_WORLD, &st);
      int n = 0;
      MPI_Get_count(&st, MPI_CHAR, &n);
      said.assign(size_t(n), '\0');
      MPI_Recv(&said[0], n, MPI_CHAR, first, 9, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
      said += " (rank " + std::to_string(first) + ")";
    }
  }
  if (rank == 0) fprintf(stderr, "count-kmers-mpi: %s\n", said.c_str());
  return false;
}

int finish_mpi(int status) {
  MPI_Finalize();
  return status;
}

// Standard output and error of the ranks but rank 0 go nowhere while the
// options are read, so that a bad option is told once.
struct Quiet {
  int saved[2] = {-1, -1};
  Quiet() {
    if (rank == 0) return;
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (int fd : {1, 2}) {
      saved[fd - 1] = dup(fd);
      dup2(null, fd);
    }
    close(null);
  }
  ~Quiet() {
    for (int fd : {1, 2})
      if (saved[fd - 1] >= 0) {
        fflush(fd == 1 ? stdout : stderr);
        dup2(saved[fd - 1], fd);
        close(saved[fd - 1]);
      }
  }
};

// The plan rank 0 makes, as words for MPI_Bcast.
struct Plan {
  std::vector<ck::InputStart> starts;
  std::vector<std::vector<Piece>> share;

  std::vector<uint64_t> words() const {
    std::vector<uint64_t> w;
    for (const auto& s : starts) w.insert(w.end(), {uint64_t(s.format), uint64_t(int64_t(s.offset)), s.skip, s.plain});
    w.push_back(share.size());
    for (const auto& pieces : share) {
      w.push_back(pieces.size());
      for (const Piece& p : pieces)
        w.insert(w.end(), {p.input, p.begin, p.end, p.whole, p.bgzf, p.to_end, p.member, p.member_out, p.members_before});
    }
    return w;
  }
  void take(const std::vector<uint64_t>& w, size_t inputs) {
    size_t at = 0;
    starts.resize(inputs);
    for (auto& s : starts) {
      s.format = reads::Format(w[at]);
      s.offset = int(int64_t(w[at + 1]));
      s.skip = size_t(w[at + 2]);
      s.plain = w[at + 3] != 0;
      at += 4;
    }
    share.assign(size_t(w[at++]), {});
    for (auto& pieces : share) {
      pieces.resize(size_t(w[at++]));
      for (Piece& p : pieces) {
        p.input = uint32_t(w[at]);
        p.begin = w[at + 1];
        p.end = w[at + 2];
        p.whole = w[at + 3] != 0;
        p.bgzf = w[at + 4] != 0;
        p.to_end = w[at + 5] != 0;
        p.member = w[at + 6];
        p.member_out = w[at + 7];
        p.members_before = w[at + 8];
        at += 9;
      }
    }
  }
};

// The last member whose content begins at or before content byte `at`.
size_t member_holding(const std::vector<Member>& m, uint64_t at) {
  return size_t(std::upper_bound(m.begin(), m.end() - 1, at, [](uint64_t v, const Member& x) { return v < x.out; }) -
                m.begin()) - 1;
}

Plan make_plan(const ck::Settings& s, int shares) {
  Plan plan;
  plan.starts = ck::settle_inputs(s);
  std::vector<InputShape> shapes(s.inputs.size());
  // The members of the BGZF inputs, walked from their headers.
  std::vector<std::vector<Member>> members(s.inputs.size());
  for (size_t i = 0; i < shapes.size(); ++i) {
    struct stat st;
    shapes[i].size = stat(s.inputs[i].c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
    shapes[i].plain = plan.starts[i].plain;
    shapes[i].format = plan.starts[i].format;
    if (shapes[i].plain) continue;
    const int fd = open(s.inputs[i].c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) ck::die("cannot open " + s.inputs[i] + ": " + strerror(errno));
    // The walk goes forward a header every few KB: read in large blocks, as
    // a file not in the cache (a shared file system's) is read far faster
    // so than a small read a member.
    std::vector<char> block(4 << 20);
    uint64_t block_at = 0;
    size_t block_n = 0;
    members[i] = bgzf_members(
        [&](uint64_t from, char* buf, size_t n) -> size_t {
          if (from < block_at || from + n > block_at + block_n) {
            const ssize_t r = pread(fd, block.data(), block.size(), off_t(from));
            block_at = from;
            block_n = r > 0 ? size_t(r) : 0;
          }
          const size_t got = size_t(std::min<uint64_t>(n, block_at + block_n - std::min(from, block_at + block_n)));
          memcpy(buf, block.data() + (from - block_at), got);
          return got;
        },
        shapes[i].size);
    close(fd);
    shapes[i].bgzf = !members[i].empty();
    if (shapes[i].bgzf) shapes[i].inflated = members[i].back().out;
  }
  plan.share = plan_shares(shapes, shares, [&](uint32_t i, uint64_t at) {
    const InputShape& shape = shapes[i];
    if (shape.bgzf) {
      // From the first member at or after the cut, in the content.
      const std::vector<Member>& m = members[i];
      const auto first = std::lower_bound(m.begin(), m.end(), at, [](const Member& x, uint64_t v) { return x.at < v; });
      if (first >= m.end() - 1) return shape.inflated;
      return record_start(
          [&](uint64_t from, char* buf, size_t n) -> size_t {
            const size_t j = member_holding(m, from);
            seqin::Options o;
            o.block = 1 << 20;
            o.start = m[j].at;
            o.members_before = j;
            seqin::Reader in(s.inputs[i], o);
            std::vector<char> before(size_t(from - m[j].out));
            size_t got = in.read(before.data(), before.size()) == before.size() ? in.read(buf, n) : 0;
            if (got < n && in.status().code != seqin::Status::ok) ck::die(in.status().message);
            return got;
          },
          shape.inflated, first->out, shape.format);
    }
    const int fd = open(s.inputs[i].c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) ck::die("cannot open " + s.inputs[i] + ": " + strerror(errno));
    const uint64_t start = record_start(
        [fd](uint64_t from, char* buf, size_t n) {
          const ssize_t r = pread(fd, buf, n, off_t(from));
          return r > 0 ? size_t(r) : 0;
        },
        shape.size, at, shape.format);
    close(fd);
    return start;
  });
  // Where each BGZF piece's reader begins.
  for (auto& pieces : plan.share)
    for (Piece& p : pieces) {
      if (!p.bgzf) continue;
      const std::vector<Member>& m = members[p.input];
      const size_t j = member_holding(m, p.begin);
      p.member = m[j].at;
      p.member_out = m[j].out;
      p.members_before = j;
    }
  return plan;
}

// The shares the input is cut into, dealt to the ranks as they ask: a rank
// whose part takes more counting reads fewer of them. Enough that the last
// one to end comes soon after the others.
int shares_for(int ranks) { return ranks > 1 ? 32 * ranks : 1; }

// Sub-ranges of a rank's part, one table each: as many per worker as keep
// the workers off one another's locks.
uint32_t ranges_for(unsigned threads) { return std::min(1024u, std::max(64u, 32 * threads)); }

}  // namespace

int count_kmers_mpi_main(int argc, char** argv) {
  // TERM, INT and HUP go to count-kmers' signal thread, which removes a
  // temporary output; it starts before MPI's threads, which then keep them
  // blocked.
  ck::start_signal_thread();
  int provided = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
  MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_ARE_FATAL);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &ranks);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      if (rank == 0) print_usage(stdout);
      return finish_mpi(0);
    }
    if (a == "--version") {
      if (rank == 0) printf("count-kmers-mpi %s\n", common::version());
      return finish_mpi(0);
    }
  }
  ck::Settings s;
  int status;
  {
    Quiet quiet;
    status = ck::parse_options(argc, argv, s);
  }
  // Rank 0's word holds: only its standard input may be a terminal.
  MPI_Bcast(&status, 1, MPI_INT, 0, MPI_COMM_WORLD);
  if (status >= 0) return finish_mpi(status);
  ck::guard_process();
  if (s.tmp.empty()) {
    const char* t = getenv("TMPDIR");
    s.tmp = t && *t ? t : "/tmp";
  }
  std::string err;
  if (std::count(s.inputs.begin(), s.inputs.end(), "-"))
    err = "standard input cannot be shared by the ranks: give the inputs as files every rank can open";
  else if (s.parts > 1)
    err = "--part is count-kmers' own: here the ranks are the parts";
  if (!agree(err)) return finish_mpi(1);
  if (s.print_offset) {
    int st = rank == 0 ? ck::print_offset(s) : 0;
    MPI_Bcast(&st, 1, MPI_INT, 0, MPI_COMM_WORLD);
    return finish_mpi(st);
  }
  if (access(s.tmp.c_str(), W_OK | X_OK) != 0)
    err = "temporary folder \"" + s.tmp + "\" is not a writable folder (see -T): " + strerror(errno);
  for (const std::string& name : s.inputs) {
    const seqin::Status st = seqin::check_input(name);
    struct stat info;
    if (err.empty() && st.code != seqin::Status::ok) err = st.message;
    // Rank 0 reads the start of every input to settle it, and a pipe's
    // bytes would then be lost to the rank that counts them.
    if (err.empty() && (stat(name.c_str(), &info) != 0 || !S_ISREG(info.st_mode)))
      err = name + " is not a regular file: the ranks read their shares of the inputs from files";
  }
  if (rank == 0 && err.empty()) {
    const std::string out = s.binary.empty() ? s.out : s.binary;
    const bool to_stdout = out.empty() || out == "-";
    if (const std::string* in = common::output_is_input(to_stdout ? "/dev/stdout" : out, s.inputs))
      err = (to_stdout ? std::string("standard output") : (s.binary.empty() ? "-o " : "-b ") + out) +
            " is the same file as the input " + *in + ": give another file";
  }
  if (!agree(err)) return finish_mpi(1);
  rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  const unsigned threads = s.threads ? s.threads : ck::default_threads();
  const uint64_t limit = s.limit_bytes ? s.limit_bytes : ck::default_limit();

  // The plan: every input's start settled once, by rank 0, and the shares.
  Plan plan;
  {
    std::vector<uint64_t> words;
    if (rank == 0) {
      plan = make_plan(s, shares_for(ranks));
      words = plan.words();
    }
    uint64_t n = words.size();
    MPI_Bcast(&n, 1, MPI_UINT64_T, 0, MPI_COMM_WORLD);
    words.resize(size_t(n));
    MPI_Bcast(words.data(), int(n), MPI_UINT64_T, 0, MPI_COMM_WORLD);
    if (rank != 0) plan.take(words, s.inputs.size());
  }

  // Memory: the MPI library's own (its code, buffers and shared segments),
  // the buffers of count-kmers' readers and workers and of the counting
  // threads, the messages of the exchange (an eighth of the limit at most,
  // 64 Ki windows a message, 16 messages each way for every other rank),
  // the rest for the tables.
  const uint32_t ranges = ranges_for(threads);
  // A worker's outbox: a batch for each table of this rank, and one for
  // each other rank.
  const uint32_t box_ranges = ranges + uint32_t(ranks) - 1;
  const size_t box_batch = ck::Tables::Config::batch;
  const uint64_t table_box = uint64_t(ranges) * box_batch * sizeof(ck::Entry);
  // The fewest windows of a message.
  const size_t batch = 1024;
  const size_t chunks = 2 * size_t(threads) + 3;
  const uint64_t mpi_bytes = 48 << 20;
  const uint64_t buffers = mpi_bytes + (8 << 20) + chunks * ck::chunk_bytes +
                           uint64_t(threads + 1) * (uint64_t(box_ranges) * box_batch * sizeof(ck::Entry) + (1 << 20)) +
                           2 * uint64_t(threads) * table_box;
  // A rank receives messages as large as the others send: all take the
  // smallest. Each keeps as many of them as an eighth of its -l holds.
  const uint64_t room = limit / 8, per_window = Exchange::buffer_bytes(ranks, 1, 1);  // 0 on one rank
  int depth = Exchange::most_depth;
  while (depth > Exchange::least_depth && per_window && room / (per_window * uint64_t(depth)) < batch) depth /= 2;
  unsigned long long least = 0,
                     message = per_window ? std::min<uint64_t>(1 << 16, room / (per_window * uint64_t(depth))) : 1 << 16;
  MPI_Allreduce(&message, &least, 1, MPI_UNSIGNED_LONG_LONG, MPI_MIN, MPI_COMM_WORLD);
  const size_t per_message = std::max<size_t>(size_t(least), batch);
  if (message < batch) {
    char line[300];
    snprintf(line, sizeof line,
             "the memory limit of %llu bytes (-l) cannot hold the messages of the exchange among %d ranks, which take "
             "%llu bytes, an eighth of the limit at most; give a larger -l",
             static_cast<unsigned long long>(limit), ranks,
             static_cast<unsigned long long>(Exchange::buffer_bytes(ranks, batch, Exchange::least_depth)));
    err = line;
  }
  if (!agree(err)) return finish_mpi(1);
  const uint64_t fixed = buffers + Exchange::buffer_bytes(ranks, per_message, depth);

  if (rank == 0) ck::open_target(s.binary.empty() ? s.out : s.binary);

  ck::Job job;
  job.s = &s;
  ck::units_for(s.k, s.max_count, &job.units);
  const uint32_t buckets = ck::bucket_count(s.k);
  job.shift = 2 * (s.k - std::min(s.k, 8));
  // This rank's tables: its part cut as count-kmers --part cuts it.
  std::vector<uint16_t> table_of(buckets, ck::no_range);
  const uint64_t all = uint64_t(ranks) * ranges;
  for (uint32_t r = 0; r < ranges; ++r) {
    const uint64_t g = uint64_t(rank) * ranges + r;
    for (uint32_t b = ck::range_start(s.k, g, all); b < ck::range_start(s.k, g + 1, all); ++b)
      table_of[b] = static_cast<uint16_t>(r);
  }
  // The workers' outboxes: a range for each table of this rank, whose
  // windows a worker adds itself, then one for each other rank (its part
  // of the codes), in the order of the ranks.
  job.ranges = box_ranges;
  job.batch = box_batch;
  job.route = table_of;
  std::vector<uint32_t> rank_of(box_ranges, uint32_t(rank));
  for (uint32_t r = 0, i = ranges; r < uint32_t(ranks); ++r) {
    if (int(r) == rank) continue;
    for (uint32_t b = ck::range_start(s.k, r, uint32_t(ranks)); b < ck::range_start(s.k, r + 1, uint32_t(ranks)); ++b)
      job.route[b] = static_cast<uint16_t>(i);
    rank_of[i++] = r;
  }
  job.quality.assign(s.inputs.size(), nullptr);
  job.certain = ck::certain_tables();
  for (size_t i = 0; i < s.inputs.size(); ++i) {
    job.tally.push_back(std::make_unique<ck::InputTally>());
    const ck::InputStart& st = plan.starts[i];
    job.tally[i]->format = st.format;
    job.tally[i]->offset = st.format == reads::Format::fasta ? 33 : st.offset;
    if (st.format == reads::Format::fasta) {
      job.quality[i] = job.certain.get();
      continue;
    }
    for (auto& t : job.tables_met)
      if (t->offset == st.offset) job.quality[i] = t.get();
    if (!job.quality[i]) {
      job.tables_met.push_back(std::make_unique<quality_tables>(st.offset));
      job.quality[i] = job.tables_met.back().get();
    }
  }
  ck::Tables::Config tc{s.k, job.units, ranges, limit > fixed ? limit - fixed : 0, s.tmp, 1 << 20};
  // The first tables sized as count-kmers sizes them for its --part of the
  // same inputs: a distinct k-mer in about 16 bytes of FASTQ, this rank's
  // share of them (the guess only sizes the first tables).
  for (const std::string& name : s.inputs) {
    struct stat st;
    if (stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)) tc.expect += uint64_t(st.st_size) / 16;
  }
  tc.expect /= uint64_t(ranks);
  ck::Tables tables(tc);
  Exchange exchange(ranks, per_message, depth, s.k, job.units, int64_t(plan.share.size()));
  auto add = [&](uint32_t table, const ck::Entry* e, size_t n) {
    std::string why;
    if (!tables.add(table, e, n, &why)) ck::die(why);
  };
  // The windows of this rank's own part skip the exchange: the worker (or
  // a long record's reader) adds them to the tables itself, as count-kmers'
  // workers do.
  std::atomic<uint64_t> own_windows{0};
  job.deliver = [&](ck::Outbox& box, uint32_t i) {
    const ck::Entry* e = &box.e[size_t(i) * box.batch];
    if (i >= ranges) {
      exchange.put(rank_of[i], e, box.n[i]);
      return;
    }
    own_windows += box.n[i];
    add(i, e, box.n[i]);
  };
  if (rank == 0) {
    fprintf(stderr, "Memory limit: %llu bytes, %u workers on each of %d ranks\n",
            static_cast<unsigned long long>(limit), threads, ranks);
    ck::say("Processing sequences...\n");
  }

  // Reading and scanning on their threads, the reader taking share after
  // share; the exchange and the counting of what comes in on this one and
  // the counters.
  ck::Queue queue(threads + 1, chunks);
  std::thread reader = ck::spawn([&] {
    for (int64_t i; (i = exchange.next_share()) >= 0;) read_pieces(s, job, queue, plan.share[size_t(i)], plan.starts);
  });
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t)
    workers.push_back(ck::spawn([&, t] {
      ck::Outbox box(job.ranges, job.batch);
      while (auto c = queue.pop()) {
        // Counting first: a rank behind with it reads fewer shares.
        while (exchange.help_count(t)) {
        }
        ck::count_chunk(job, box, *c);
        queue.give_back(std::move(c));
      }
      for (uint32_t r = 0; r < job.ranges; ++r)
        if (box.n[r]) ck::flush(job, box, r);
    }));
  std::thread closer = ck::spawn([&] {
    reader.join();
    queue.close();
    for (auto& w : workers) w.join();
    exchange.close();
  });
  exchange.run(threads, threads, {&table_of, job.shift, ranges, ck::Tables::Config::batch, add});
  closer.join();

  // The report on what was read, summed over the ranks, from rank 0.
  const size_t inputs = s.inputs.size();
  std::vector<long long> mine(7 * inputs), sum(7 * inputs);
  for (size_t i = 0; i < inputs; ++i) {
    const ck::InputTally& t = *job.tally[i];
    const long long v[7] = {t.reads, t.bases, t.bad, t.short_qual, t.low, t.partial, t.stray};
    std::copy(v, v + 7, &mine[7 * i]);
  }
  MPI_Reduce(mine.data(), sum.data(), int(mine.size()), MPI_LONG_LONG, MPI_SUM, 0, MPI_COMM_WORLD);
  int stop = 0;
  bool wrong = false;
  if (rank == 0) {
    for (size_t i = 0; i < inputs; ++i) {
      ck::InputTally& t = *job.tally[i];
      const long long* v = &sum[7 * i];
      t.reads = v[0], t.bases = v[1], t.bad = v[2], t.short_qual = v[3], t.low = v[4];
      t.partial = v[5] != 0;
      t.stray = v[6] != 0;
    }
    wrong = ck::report_inputs(s, job);
    // Wrong weights fail the run, as count-kmers fails it: no file under -o.
    stop = wrong && !ck::target.temp_path.empty();
  }
  MPI_Bcast(&stop, 1, MPI_INT, 0, MPI_COMM_WORLD);
  if (stop) {
    MPI_Finalize();
    if (rank == 0) ck::fail_exit(1);
    return 1;
  }

  const uint64_t kmers = write_parts(s, tables, job.units, ranges, threads, rank, ranks);

  // The totals, and the closing lines from rank 0.
  unsigned long long mine_n[5] = {tables.spilled(), exchange.windows_sent + own_windows.load(), exchange.bytes_to_others,
                                  tables.spilled_bytes(), exchange.messages},
                     all_n[5];
  MPI_Reduce(mine_n, all_n, 5, MPI_UNSIGNED_LONG_LONG, MPI_SUM, 0, MPI_COMM_WORLD);
  if (rank == 0) {
    if (!s.binary.empty()) ck::write_kmers_count(countfile::header_of(s.k, job.units, kmers));
    ck::commit_target();
    fprintf(stderr, "%llu k-mer windows sent in %llu messages, %llu bytes between ranks (%.2f a window)\n", all_n[1],
            all_n[4], all_n[2],
            all_n[1] ? double(all_n[2]) / double(all_n[1]) : 0.0);
    fprintf(stderr, "%llu k-mers written", static_cast<unsigned long long>(kmers));
    if (all_n[0])
      fprintf(stderr, " (%llu entries, %llu bytes, spilled on the way)", all_n[0], all_n[3]);
    fputc('\n', stderr);
  }
  return finish_mpi(wrong ? 1 : 0);
}

}  // namespace ckmpi
