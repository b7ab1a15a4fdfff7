// readfix: corrects FASTQ reads against a saved set of trusted k-mers,
// weighing each base by its quality (readfix.h). Reads come out in their
// order with their names and quality lines; only sequence letters change,
// unless --trim or --drop says what to do with a read that cannot be
// corrected.
//
// The main thread reads blocks of records and writes the finished blocks in
// order; -j worker threads correct the blocks (and compress them for a .gz
// output) in between. A block never spans two inputs, so block edges, and
// with them the output bytes, are the same for every -j.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common.h"
#include "count.h"
#include "counting.h"
#include "output.h"
#include "program.h"
#include "readfix.h"
#include "reads.h"
#include "report.h"
#include "seqin.h"
#include "set.h"
#include "trustset.h"

int32_t trustset::k = 0;

namespace {

using namespace readfix;

// ---------------------------------------------------------------- reads

struct Record {
  std::string seq, header, qual, raw;
};

inline bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Settles an input's quality offset, when -q did not, from the guess made
// when it was opened; said once its first records are in, unless count-kmers
// said it already (guessing the same way from the same start).
void settle_offset(int& offset, const reads::Offset_Guess& g, int given, bool said) {
  if (given) {
    offset = given;
    return;
  }
  Quality_Guess guess;
  guess.offset = g.offset;
  guess.fits_both = g.fits_both;
  if (!said) Write_Quality_Guess(stderr, guess);
  offset = guess.offset;
}

struct Tally {
  uint64_t reads = 0, trusted = 0, corrected = 0, changed = 0, left = 0, trimmed = 0, dropped = 0;
  void add(const Tally& t) {
    reads += t.reads, trusted += t.trusted, corrected += t.corrected, changed += t.changed;
    left += t.left, trimmed += t.trimmed, dropped += t.dropped;
  }
};

bool is_regular(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// One input file, read record by record: blocks of whole records from the
// reader, each record copied out of its block, since the block is reused
// while the records are still being corrected.
struct Input {
  std::string name;  // as given
  std::string path;  // as read: name, or a copy of it
  std::unique_ptr<seqin::Reader> reader;
  std::unique_ptr<reads::Cutter> cut;
  reads::Block block;
  reads::Parser parser;
  bool have = false, first_block = true, skipped_text = false, ended = false;
  reads::Offset_Guess guess;  // from its first records, when -q gave no offset
  int offset = 0;
  uint64_t records = 0;
  std::string shown() const { return name == "-" ? "standard input" : name; }

  Status open(const std::string& given, const std::string& read_from, bool guess_offset) {
    name = given;
    path = read_from;
    seqin::Options so;
    so.background = true;
    reader = std::make_unique<seqin::Reader>(path, so);
    if (reader->status().code != seqin::Status::ok) return failure("readfix: " + reader->status().message);
    cut = std::make_unique<reads::Cutter>(*reader);
    // The start is held until the blocks are taken, so that the checks and
    // the guess below read nothing twice.
    if (!cut->peek(0, 0)) return failure("readfix: " + cut->status().message);
    if (const char* problem = Fastq_Content_Problem(cut->peeked().data(), cut->peeked().size()))
      return failure("readfix: cannot read " + shown() + ": " + problem);
    if (guess_offset) {
      // A plain file is guessed by lines from its start, as the counting
      // program guesses it; standard input, a pipe and gzip content from
      // their first records.
      const bool by_lines = path != "-" && reader->format() == seqin::Format::plain && is_regular(path);
      if (!cut->peek(by_lines ? 4 * guess_reads : 0, by_lines ? 0 : guess_reads))
        return failure("readfix: " + cut->status().message);
      guess = by_lines ? reads::guess_offset_by_lines(cut->peeked())
                       : reads::guess_offset_by_records(cut->peeked(), true);
    }
    return {};
  }

  // Reads the next record into r: true for a record, false at the end of
  // the input (then st tells whether the end was sound).
  bool next(Record& r, Status& st) {
    if (ended) return false;
    reads::Record rec;
    reads::Step s = reads::Step::end;
    try {
      for (;;) {
        if (have) {
          s = parser.next(&rec);
          skipped_text = skipped_text || parser.skipped_text();
          if (s != reads::Step::end || block.last) break;
          have = false;
        }
        if (!cut->next(&block)) {
          s = reads::Step::end;
          break;
        }
        const char* data = block.data.data();
        size_t size = block.size;
        // A byte-order mark is no stray text.
        if (first_block && Has_Byte_Order_Mark(data, size)) data += 3, size -= 3;
        first_block = false;
        parser.reset(data, size, reads::Format::fastq, block.last);
        have = true;
      }
      if (s == reads::Step::record) {
        r.seq.assign(rec.seq);
        r.header.assign(rec.header);
        r.qual.assign(rec.qual);
        r.raw.assign(rec.raw);
        ++records;
        return true;
      }
    } catch (const std::bad_alloc&) {
      st = failure("readfix: cannot read " + shown() + ": a line too long for the memory left");
      return false;
    }
    ended = true;
    if (cut->failed())
      st = failure("readfix: " + cut->status().message);
    else if (s == reads::Step::truncated)
      st = failure("readfix: cannot read " + shown() + ": " + report::cut_short(records));
    else if (records == 0 && skipped_text)
      st = failure("readfix: cannot read " + shown() + ": " + report::no_record);
    return false;
  }
};

struct Block {
  std::vector<Record> one, two;  // two: the mates, empty unless paired
  size_t n = 0;                  // records (pairs) in use
  int offset1 = 33, offset2 = 33;
  std::string out1, out2, text;  // the bytes to write; text: a scratch for gzip
  Tally tally;
  bool done = false, failed = false;
};

// The record as read, the letters of its sequence line replaced by seq's.
void put_substituted(const Record& r, std::string& out) {
  const size_t at = out.size();
  out += r.raw;
  size_t p = r.raw.find('\n');
  p = p == std::string::npos ? r.raw.size() : p + 1;
  for (size_t i = 0; p < r.raw.size() && r.raw[p] != '\n' && i < r.seq.size(); ++p)
    if (!is_space(static_cast<unsigned char>(r.raw[p]))) out[at + p] = r.seq[i++];
  if (out.back() != '\n') out.push_back('\n');
}

// The record cut to bases [b, e): its name and '+' lines as read.
void put_trimmed(const Record& r, uint32_t b, uint32_t e, std::string& out) {
  const size_t l1 = r.raw.find('\n');
  const size_t l2 = l1 == std::string::npos ? l1 : r.raw.find('\n', l1 + 1);
  const size_t l3 = l2 == std::string::npos ? l2 : r.raw.find('\n', l2 + 1);
  if (l3 == std::string::npos) {  // not four lines: write what is left of it as lines of its own
    out += "@" + r.header + "\n" + r.seq.substr(b, e - b) + "\n+\n";
  } else {
    out.append(r.raw, 0, l1 + 1);
    out.append(r.seq, b, e - b);
    out.push_back('\n');
    out.append(r.raw, l2 + 1, l3 - l2);
  }
  if (b < r.qual.size()) out.append(r.qual, b, std::min<size_t>(e, r.qual.size()) - b);
  out.push_back('\n');
}

struct Settings {
  Uncorrectable uncorrectable;
  bool gzip1, gzip2;
};

// Corrects every read of the block and makes its output bytes.
void work_on(Block& b, readfix::Corrector& corr, const Settings& s) {
  b.tally = Tally();
  b.out1.clear();
  b.out2.clear();
  const bool paired = !b.two.empty();
  std::string& text1 = s.gzip1 ? b.text : b.out1;
  text1.clear();
  std::string text2;
  for (size_t i = 0; i < b.n; ++i) {
    Record* recs[2] = {&b.one[i], paired ? &b.two[i] : nullptr};
    readfix::Result res[2];
    const int offsets[2] = {b.offset1, b.offset2};
    bool any_bad = false;
    for (int m = 0; m < 2; ++m) {
      if (!recs[m]) continue;
      res[m] = corr.correct(recs[m]->seq, recs[m]->qual, offsets[m]);
      any_bad |= res[m].outcome == readfix::Outcome::uncorrectable;
    }
    for (int m = 0; m < 2; ++m) {
      if (!recs[m]) continue;
      std::string& out = m == 0 ? text1 : text2;
      ++b.tally.reads;
      switch (res[m].outcome) {
        case readfix::Outcome::trusted:
          ++b.tally.trusted;
          break;
        case readfix::Outcome::corrected:
          ++b.tally.corrected;
          b.tally.changed += res[m].changed;
          break;
        case readfix::Outcome::uncorrectable:
          break;
      }
      if (any_bad && s.uncorrectable == Uncorrectable::drop) {
        ++b.tally.dropped;
        continue;
      }
      if (res[m].outcome == readfix::Outcome::uncorrectable) {
        if (s.uncorrectable == Uncorrectable::trim) {
          ++b.tally.trimmed;
          put_trimmed(*recs[m], res[m].trim_begin, res[m].trim_end, out);
          continue;
        }
        ++b.tally.left;
      }
      put_substituted(*recs[m], out);
    }
  }
  if (s.gzip1 && !b.text.empty() && !readfix::deflate_member(b.text, b.out1)) b.failed = true;
  if (paired) {
    if (!s.gzip2)
      b.out2.swap(text2);
    else if (!text2.empty() && !readfix::deflate_member(text2, b.out2))
      b.failed = true;
  }
}

// The workers and the blocks in flight between the reading and the writing.
class Crew {
 public:
  Crew(unsigned threads, const Set& set, const Settings& s) : settings_(s) {
    for (unsigned t = 0; t < threads; ++t)
      threads_.emplace_back([this, &set] {
        readfix::Corrector corr(set.k, set.lookup, set.data, readfix::Bounds(), set.many);
        for (;;) {
          Block* b;
          {
            std::unique_lock<std::mutex> l(lock_);
            wake_.wait(l, [this] { return stop_ || !queue_.empty(); });
            if (queue_.empty()) return;
            b = queue_.front();
            queue_.pop_front();
          }
          work_on(*b, corr, settings_);
          std::lock_guard<std::mutex> l(lock_);
          b->done = true;
          finished_.notify_all();
        }
      });
  }
  ~Crew() {
    {
      std::lock_guard<std::mutex> l(lock_);
      stop_ = true;
      queue_.clear();
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  void submit(Block* b) {
    {
      std::lock_guard<std::mutex> l(lock_);
      b->done = false;
      queue_.push_back(b);
    }
    wake_.notify_one();
  }
  void wait(Block* b) {
    std::unique_lock<std::mutex> l(lock_);
    finished_.wait(l, [b] { return b->done; });
  }

 private:
  Settings settings_;
  std::mutex lock_;
  std::condition_variable wake_, finished_;
  std::deque<Block*> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// ---------------------------------------------------------------- the run

// The temporaries of the outputs, for the signal handler.
char temp1[4096], temp2[4096];
bool to_stdout = false;  // reads already written there stay written

void stop_on_signal(int sig) {
  if (temp1[0]) unlink(temp1);
  if (temp2[0]) unlink(temp2);
  readfix::stop_counting(sig);
  readfix::remove_counts();
  const char said[] = "readfix: interrupted: nothing written\n", partly[] = "readfix: interrupted\n";
  const ssize_t w = to_stdout ? write(2, partly, sizeof partly - 1) : write(2, said, sizeof said - 1);
  (void)w;
  signal(sig, SIG_DFL);
  raise(sig);
}

void keep_temp(char* to, const readfix::Output& out) {
  if (!out.to_file()) return;
  const char* t = out.temp_path();
  if (strlen(t) < 4096) strcpy(to, t);
}

std::string seconds(double s) {
  char buf[32];
  snprintf(buf, sizeof buf, "%.1f", s);
  return buf;
}

Status run(const Options& o) {
  const auto start = std::chrono::steady_clock::now();
  const bool paired = !o.mates1.empty();
  std::vector<std::string> all_inputs = paired ? o.mates1 : o.inputs;
  if (paired) all_inputs.insert(all_inputs.end(), o.mates2.begin(), o.mates2.end());
  // Everything that can be refused is, before the set is loaded.
  for (const std::string& name : all_inputs) {
    const seqin::Status st = seqin::check_input(name);
    if (st.code != seqin::Status::ok) return failure("readfix: " + st.message);
  }
  for (const std::string* out : {&o.out1, &o.out2}) {
    if (out->empty()) continue;
    std::vector<std::string> named = all_inputs;
    named.push_back(o.set_path);
    named.insert(named.end(), o.count_files.begin(), o.count_files.end());
    if (const std::string* in = common::output_is_input(*out, named))
      return failure("readfix: the output " + *out + " is the input " + *in + ": give another name");
  }
  readfix::Output out1, out2;
  std::string message;
  if (!out1.open(o.out1, message) || (paired && !out2.open(o.out2, message))) return failure(message);

  // From here a stop removes the temporaries (the set may take a while to load).
  struct sigaction stop = {};
  stop.sa_handler = stop_on_signal;
  sigemptyset(&stop.sa_mask);
  keep_temp(temp1, out1);
  to_stdout = !out1.to_file();
  keep_temp(temp2, out2);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const unsigned threads = o.threads ? o.threads : default_threads();
  // What each input is read from: itself, or in a run that counts the reads
  // first, the copy of one that cannot be read twice.
  std::vector<std::string> from1 = paired ? o.mates1 : o.inputs, from2 = o.mates2;
  Set set;
  Status st;
  bool counted = false;
  if (!o.set_path.empty()) {
    st = load_saved_set(o, set);
  } else {
    std::vector<Count_Source> sources;
    int k = 0;
    if (!o.count_files.empty()) {
      for (const std::string& f : o.count_files) {
        const std::string shown = f == "-" ? "standard input" : f;
        std::string copy;
        st = readable_twice(f, shown, copy);
        if (st.failed()) return st;
        sources.push_back({shown, copy});
      }
      st = count_files_k(o, sources, k);
    } else {
      k = o.kmer_len ? o.kmer_len : default_kmer_len;
      std::vector<Count_Input> all;
      for (auto* list : {&from1, &from2})
        for (std::string& f : *list) {
          const std::string given = f;
          if (!st.failed()) st = readable_twice(given, given == "-" ? "standard input" : given, f);
          all.push_back({given, f});
        }
      std::string counts;
      if (!st.failed()) st = count_reads(o, k, threads, all, counts);
      sources.push_back({"the counts of the reads", counts});
      counted = true;
    }
    if (!st.failed()) st = load_counted_set(o, sources, k, set);
    remove_counts();
  }
  if (st.failed()) return st;

  const Settings settings{o.uncorrectable, readfix::wants_gzip(o.out1), paired && readfix::wants_gzip(o.out2)};
  std::vector<std::unique_ptr<Block>> pool;
  for (unsigned i = 0; i < 2 * threads + 2; ++i) pool.push_back(std::make_unique<Block>());
  std::deque<Block*> free_blocks, in_flight;
  for (auto& b : pool) free_blocks.push_back(b.get());
  Tally total;
  const bool progress = isatty(2);
  auto last_progress = start;

  Crew crew(threads, set, settings);
  // Writes the oldest block in flight once it is done.
  auto write_oldest = [&]() -> Status {
    Block* b = in_flight.front();
    in_flight.pop_front();
    crew.wait(b);
    if (b->failed) return failure("readfix: cannot compress the output: " + std::string(strerror(ENOMEM)));
    std::string msg;
    if (!out1.write(b->out1, msg) || (paired && !out2.write(b->out2, msg))) return failure(msg);
    total.add(b->tally);
    free_blocks.push_back(b);
    if (progress) {
      const auto now = std::chrono::steady_clock::now();
      if (now - last_progress >= std::chrono::seconds(1)) {
        last_progress = now;
        const double secs = std::chrono::duration<double>(now - start).count();
        fprintf(stderr, "\rreadfix: %llu reads, %.0f reads/s", static_cast<unsigned long long>(total.reads),
                secs > 0 ? double(total.reads) / secs : 0.0);
      }
    }
    return {};
  };

  const size_t files = paired ? o.mates1.size() : o.inputs.size();
  for (size_t f = 0; f < files && !st.failed(); ++f) {
    Input a, b;
    st = a.open(paired ? o.mates1[f] : o.inputs[f], from1[f], o.offset == 0);
    if (!st.failed() && paired) st = b.open(o.mates2[f], from2[f], o.offset == 0);
    bool first = true, more = !st.failed();
    while (more && !st.failed()) {
      if (free_blocks.empty()) {
        st = write_oldest();
        if (st.failed()) break;
      }
      Block* blk = free_blocks.front();
      blk->one.resize(block_reads);
      blk->two.resize(paired ? block_reads : 0);
      blk->n = 0;
      while (blk->n < block_reads) {
        Status sa, sb;
        const bool got_a = a.next(blk->one[blk->n], sa);
        const bool got_b = paired && b.next(blk->two[blk->n], sb);
        if (sa.failed() || sb.failed()) {
          st = sa.failed() ? sa : sb;
          break;
        }
        if (paired && got_a != got_b) {
          st = failure("readfix: " + (got_a ? b : a).shown() + " ends after " +
                       std::to_string((got_a ? b : a).records) + " reads, before " + (got_a ? a : b).shown() +
                       ": the files of a pair need as many reads");
          break;
        }
        if (!got_a) {
          more = false;
          break;
        }
        ++blk->n;
      }
      if (st.failed()) break;
      if (first && blk->n > 0) {
        settle_offset(a.offset, a.guess, o.offset, counted);
        if (paired) settle_offset(b.offset, b.guess, o.offset, counted);
      }
      first = false;
      if (blk->n == 0) break;
      blk->offset1 = a.offset;
      blk->offset2 = b.offset;
      free_blocks.pop_front();
      crew.submit(blk);
      in_flight.push_back(blk);
    }
  }
  while (!st.failed() && !in_flight.empty()) st = write_oldest();
  if (progress && total.reads > 0) fputs("\r\033[K", stderr);
  if (st.failed()) return st;
  if (!out1.commit(message) || (paired && !out2.commit(message))) return failure(message);
  temp1[0] = temp2[0] = '\0';
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fprintf(stderr,
          "readfix: %llu reads read, %llu already trusted, %llu corrected (%llu bases changed), "
          "%llu left as they were, %llu trimmed, %llu dropped; %s s\n",
          static_cast<unsigned long long>(total.reads), static_cast<unsigned long long>(total.trusted),
          static_cast<unsigned long long>(total.corrected), static_cast<unsigned long long>(total.changed),
          static_cast<unsigned long long>(total.left), static_cast<unsigned long long>(total.trimmed),
          static_cast<unsigned long long>(total.dropped), seconds(secs).c_str());
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  Status st = parse_options(argc, argv, o);
  if (!st.failed() && o.help) {
    usage(stdout);
    return fflush(stdout) == 0 ? 0 : 1;
  }
  if (!st.failed() && o.version) {
    printf("readfix %s\n", common::version());
    return fflush(stdout) == 0 ? 0 : 1;
  }
  if (!st.failed()) {
    try {
      st = run(o);
    } catch (const std::bad_alloc&) {
      st = failure("readfix: out of memory: a read is too long for the memory left");
    }
  }
  if (!st.failed()) return 0;
  if (!st.message.empty()) fprintf(stderr, "%s\n", st.message.c_str());
  if (st.usage) usage(stderr);
  return 1;
}
