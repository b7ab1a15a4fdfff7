// The pieces of count-kmers' run, shared by its files: what the reader
// threads hand to the workers, the job they count into, the output and the
// ways a run ends. Internal to the program.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common.h"
#include "count_kmers.h"
#include "reads.h"
#include "scan.h"
#include "status.h"

namespace ck {

// Checks before the run hand their failure to main, which prints it after
// "count-kmers: " and exits 1.
using common::failure;
using common::Status;

// Reads go to the workers in chunks of this size, a few per worker, which
// are the input's whole share of the memory beside the tables.
constexpr size_t chunk_bytes = size_t(1) << 20;
// The most of an input read ahead to guess its quality offset.
constexpr size_t ahead_bytes = 4 * chunk_bytes;

// ---------------------------------------------------------------- ending a run (stop.cpp)

// stopped run: the temporary file is removed before the process ends.
struct Target {
  std::mutex lock;
  int fd = 1;
  std::string shown;      // "standard output" or the name given
  std::string final_path;  // empty: written in place
  std::string temp_path;   // empty once renamed
  common::AtomicFile file;
  std::string hist_temp;  // --hist's temporary, removed with the output's
};
extern Target target;

// Removes a temporary output, says what became of the output and exits.
[[noreturn]] void fail_exit(int status);
// One line "count-kmers: MESSAGE" and exit status 1; the first failing
// thread speaks, any other waits for the end.
[[noreturn]] void die(const std::string& message);
// The new-handler: an allocation that fails ends the run with one line.
void out_of_memory();
[[noreturn]] void no_thread(const std::system_error& e);
// TERM, INT and HUP end the run at once from a thread of their own.
void start_signal_thread();
// A write past the file size limit fails with a message instead of ending
// the process; an allocation that fails ends it with one line.
void guard_process();

template <class F>
std::thread spawn(F&& f) {
  try {
    return std::thread(std::forward<F>(f));
  } catch (const std::system_error& e) {
    no_thread(e);
  }
}

// ---------------------------------------------------------------- options (options.cpp)

// Returns -1 when the run may go on, else the exit status.
int parse_options(int argc, char** argv, Settings& s);
unsigned default_threads();
uint64_t default_limit();
// The temporary folder ($TMPDIR, else /tmp), the workers and the memory
// limit where the command line left them to the defaults.
void settle_defaults(Settings& s);
// That the temporary folder can take files.
Status check_temp_folder(const Settings& s);

// ---------------------------------------------------------------- input (input.cpp)

// A block of whole records of one input (the last block of an input may end
// inside a record).
struct Chunk {
  std::vector<char> data;
  size_t size = 0;
  uint32_t input = 0;
  bool last = false;  // holds the end of its input
};

class Queue {
 public:
  Queue(size_t bound, size_t made) : bound_(bound), most_(made) {}
  void push(std::unique_ptr<Chunk> c) {
    std::unique_lock<std::mutex> g(m_);
    room_.wait(g, [&] { return q_.size() < bound_; });
    q_.push_back(std::move(c));
    ready_.notify_one();
  }
  std::unique_ptr<Chunk> pop() {
    std::unique_lock<std::mutex> g(m_);
    ready_.wait(g, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return nullptr;
    auto c = std::move(q_.front());
    q_.pop_front();
    room_.notify_one();
    return c;
  }
  void close() {
    std::lock_guard<std::mutex> g(m_);
    closed_ = true;
    ready_.notify_all();
  }
  // Emptied chunks are reused, so that their buffers are not mapped and
  // unmapped again for every chunk.
  void give_back(std::unique_ptr<Chunk> c) {
    std::lock_guard<std::mutex> g(m_);
    spare_.push_back(std::move(c));
    returned_.notify_one();
  }
  // An empty chunk of at least chunk_bytes; waits while all are in use.
  std::unique_ptr<Chunk> spare() {
    std::unique_lock<std::mutex> g(m_);
    returned_.wait(g, [&] { return !spare_.empty() || made_ < most_; });
    std::unique_ptr<Chunk> c;
    if (spare_.empty()) {
      ++made_;
      c = std::make_unique<Chunk>();
      g.unlock();
      c->data.resize(chunk_bytes);
    } else {
      c = std::move(spare_.back());
      spare_.pop_back();
    }
    c->size = 0;
    return c;
  }

 private:
  std::mutex m_;
  std::condition_variable ready_, room_, returned_;
  std::deque<std::unique_ptr<Chunk>> q_;
  std::vector<std::unique_ptr<Chunk>> spare_;
  size_t bound_, most_, made_ = 0;
  bool closed_ = false;
};

// Per input, what the workers found.
struct InputTally {
  std::atomic<int64_t> reads{0}, bases{0}, bad{0}, short_qual{0};
  std::atomic<int64_t> low{0};  // quality letters below the lowest any scale allows at the offset
  std::atomic<bool> partial{false};
  std::atomic<bool> stray{false};  // bytes other than white space where no record began
  int offset = 0;                  // settled before the input's first chunk
  reads::Format format = reads::Format::fastq;  // likewise
};


// One worker's windows waiting for their tables, up to batch (a few hundred,
// fewer when memory is short) per range.
struct Outbox {
  size_t batch;
  std::vector<Entry> e;
  std::vector<uint16_t> n;
  Outbox(uint32_t ranges, size_t batch) : batch(batch), e(size_t(ranges) * batch), n(ranges) {}
};

struct Job {
  const Settings* s;
  weight_units units;
  Tables* tables;
  std::vector<uint16_t> route;  // bucket -> range, or none
  size_t batch;                 // windows an outbox holds per range
  int shift;                    // code >> shift is its bucket
  uint32_t ranges;
  std::vector<const quality_tables*> quality;  // per input, set before its first chunk
  std::vector<std::unique_ptr<quality_tables>> tables_met;  // under input_lock
  std::unique_ptr<quality_tables> certain;  // for FASTA: every letter is right, every window weighs 1
  std::mutex input_lock;
  std::atomic<uint32_t> next_input{0};
  std::once_flag started;
  std::vector<std::unique_ptr<InputTally>> tally;
  std::atomic<uint64_t> bytes_read{0};  // of the inputs' content, for the progress line
  std::atomic<bool> unsized{false};     // an input whose content has no known size
  // When set, a full outbox range goes here in place of the tables (a
  // program that sends the windows elsewhere to be counted).
  std::function<void(Outbox& box, uint32_t range)> deliver;
};
constexpr uint16_t no_range = 0xffff;


// That every named input can be opened, so that a missing one is found
// before any is counted; reads nothing, so a named pipe keeps its bytes.
Status check_inputs(const Settings& s);

// What the start of an input settles: its format, its quality offset (-1
// for FASTA) and the bytes before its records (a FASTA byte-order mark).
struct InputStart {
  reads::Format format = reads::Format::fastq;
  int offset = -1;
  size_t skip = 0;
  bool plain = false;  // neither compressed nor read through a pipe: it may be read from any byte
};
// Opens every input in turn, as a run opens it, writing its lines (its
// name, the offset guess, warnings); exits with one line when one cannot be
// read.
std::vector<InputStart> settle_inputs(const Settings& s);
// Prints the offset the inputs settle on (--print-offset); the exit status.
int print_offset(const Settings& s);
// Takes the inputs not yet taken, one at a time, and queues each one's
// records in chunks; several run side by side.
void read_inputs(const Settings& s, Job& job, Queue& queue);

// ---------------------------------------------------------------- the job (job.cpp)

// The memory beside the tables: what the limit leaves room for.
struct Buffers {
  size_t readers, queued, chunks, batch;
  uint64_t merge;
  uint64_t bytes;       // all of it, with what the process takes besides
  bool shrunk = false;  // made smaller than the defaults to fit the limit
};

struct Plan {
  unsigned threads = 1;
  uint64_t limit = 0;         // bytes for the whole run
  Buffers buffers;
  uint64_t table_budget = 0;  // what the buffers leave of the limit
};

// A range that spills keeps one file open: room for a descriptor each.
void raise_file_limit();
// Fills JOB for the settings (its ranges, routes, tallies) and plans the
// memory of the run; job.tables is left to the caller.
Plan plan_job(const Settings& s, Job& job);
Tables::Config tables_config(const Settings& s, const Job& job, const Plan& plan);
// Reads every input and counts it into job.tables, with the progress line.
void count_inputs(const Settings& s, Job& job, const Plan& plan);

// ---------------------------------------------------------------- counting (work.cpp)

// Tables under which every letter is certainly right, so that a window
// weighs exactly 1: those of records without qualities.
std::unique_ptr<quality_tables> certain_tables();
void flush(Job& job, Outbox& box, uint32_t r);
// Counts the records of one chunk.
void count_chunk(Job& job, Outbox& box, const Chunk& c);
// A record longer than a chunk is counted by the reader that meets it, in
// slices, so that its memory stays that of a few chunks however long it is:
// its sequence and quality go to a file in the temporary folder as they
// come, and once the record is known to be whole (a short or cut quality
// counts no window) the file is read back and scanned slice by slice, the
// scan going on across slice edges as over one read.
struct LongRecord {
  int fd = -1;  // unlinked; emptied after each record
  std::vector<char> stage, seq, qual;
  std::unique_ptr<Outbox> box;
};

// Bytes of the input after a chunk: 0 at its end.
using Feed = std::function<size_t(char*, size_t)>;
// Counts the record that c starts with ('@' or '>' at 0) and that c cannot hold,
// taking the rest of it from feed. Leaves in c what follows the record;
// more turns false at the end of the input.
void count_long_record(Job& job, uint32_t input, Chunk& c, const Feed& feed, bool& more, LongRecord& lr);
// Cuts what feed gives of input i into chunks of whole records and queues
// them (input.cpp); a record longer than a chunk is counted on the spot.
void queue_records(Job& job, Queue& queue, uint32_t i, reads::Format format, const Feed& feed,
                   LongRecord& long_record);

// ---------------------------------------------------------------- output (output.cpp)

// Opens the output: standard output, a device or pipe written in place, or
// a temporary file beside a regular file, renamed over it at the end.
void open_target(const std::string& out);
void write_out(const char* data, size_t n);
void commit_target();
// Writes the number of k-mers of a binary count file into its header (the
// output is a regular file: -b refuses the others).
void write_kmers_count(const std::string& header);
// The least sum in units whose weight is min_weight or more (0 for none).
uint64_t least_sum(const weight_units& u, double min_weight);
// That the output is none of the inputs under any name, which would
// replace the reads with their counts; checked before anything is opened
// for writing.
Status check_output(const Settings& s);
// Finishes the tables range by range and writes them in order to the
// output; the number of k-mers written.
uint64_t write_counts(const Settings& s, const Job& job, const Plan& plan);
// Finishes the ranges of tables on threads workers, each a copy of form
// (its kind and least sum) with the bins of its worker, as many ahead of
// the writing as their text fits in the room the tables leave, and hands
// them to put in order; the number of k-mers finished.
uint64_t finish_in_order(Tables& tables, uint32_t ranges, unsigned threads, const RangeOut& form,
                         const std::function<WeightBins*(unsigned)>& bins,
                         const std::function<void(RangeOut&)>& put);

// The file a name for the output leads to, its links followed; empty when a
// link points into a missing folder.
std::string followed(const std::string& out);

// ---------------------------------------------------------------- histogram (hist.cpp)

// Opens --hist's file (nothing without --hist), with a WeightBins for each
// of the workers that finish the ranges.
void hist_start(const Settings& s, const weight_units& u, unsigned workers);
// The bins of a finishing worker; null without --hist.
WeightBins* hist_bins(unsigned worker);
// Writes the histogram of all workers' bins (commit_target calls it).
void hist_write();
// Under target.lock: flushes the histogram and gives it its name; empty,
// or the reason it failed (its temporary then removed).
std::string hist_commit();
// Removes a histogram that took its name, for an output that then failed.
void hist_unmake();

// ---------------------------------------------------------------- progress (progress.cpp)

// Writes TEXT (whole lines) to standard error, erasing the progress line first.
void say(const std::string& text);
// The progress line, shown only when standard error is a terminal, from
// the start of the count to progress_stop().
void progress_start(Job& job);
void progress_stop();
// Erases the progress line, for a run that ends at once, and silences
// say() from then on.
void progress_clear();

// ---------------------------------------------------------------- report (report.cpp)

// The memory line and the warnings of a limit that leaves little room.
void report_plan(const Settings& s, const Job& job, const Plan& plan);
// The lines on what was read; true when some input's weights are wrong
// (its quality letters lie below its offset's scale). Exits when an input
// held no record at all.
bool report_inputs(const Settings& s, const Job& job);
// The closing line.
void report_written(uint64_t kmers, const Tables& tables, const std::string& tmp);

}  // namespace ck
