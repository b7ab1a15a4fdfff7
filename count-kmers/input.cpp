// count-kmers' input: each input opened, its quality offset settled from
// its first bytes, and its records cut into chunks for the workers.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "count.h"
#include "run.h"
#include "seqin.h"

namespace ck {

namespace {

// Bytes of one input in order, decompressed.
struct Source {
  std::unique_ptr<seqin::Reader> in;
  std::string name;  // as given; "-" is standard input

  // Exits when the input cannot be opened.
  void open(const std::string& path) {
    name = path;
    seqin::Options o;
    o.background = true;
    o.block = chunk_bytes;
    o.ahead = 2;
    try {
      in = std::make_unique<seqin::Reader>(path, o);  // starts the reader's thread
    } catch (const std::system_error& e) {
      no_thread(e);
    }
    if (in->status().code != seqin::Status::ok) die(in->status().message);
  }
  const std::string& shown() const { return in->name(); }
  // Bytes read into buf, 0 at the end; exits on a read error.
  size_t read(char* buf, size_t n) {
    const size_t got = in->read(buf, n);
    if (got == 0 && in->status().code != seqin::Status::ok) die(in->status().message);
    return got;
  }
  void close() { in.reset(); }
};

// Where the last whole record of [b, b + n) ends: after the fourth newline
// that follows its '@'. Bytes with no '@' after them are skipped by the
// reader anyway, so they count as taken.
size_t whole_records(const char* b, size_t n) {
  size_t p = 0;
  for (;;) {
    const char* at = static_cast<const char*>(memchr(b + p, '@', n - p));
    if (!at) return n;
    size_t q = static_cast<size_t>(at - b) + 1;
    for (int lines = 0; lines < 4; ++lines) {
      const char* nl = static_cast<const char*>(q < n ? memchr(b + q, '\n', n - q) : nullptr);
      if (!nl) return static_cast<size_t>(at - b);
      q = static_cast<size_t>(nl - b) + 1;
    }
    p = q;
  }
}

// Chunks from the reader threads to the workers, and emptied ones back.
// There are at most `made` chunks in all, so that the input's memory stays
// bounded however far the readers are ahead.
// ahead_bytes (then *capped is set), into buf; returns the bytes held.
size_t read_ahead(Source& src, std::vector<char>& buf, bool* capped) {
  size_t n = 0, lines = 0;
  *capped = false;
  for (;;) {
    if (buf.size() - n < chunk_bytes / 4) {
      if (buf.size() >= ahead_bytes) {
        *capped = true;
        return n;
      }
      buf.resize(std::min(buf.size() * 2, ahead_bytes));
    }
    const size_t got = src.read(buf.data() + n, buf.size() - n);
    if (got == 0) return n;
    for (const char* p = buf.data() + n; (p = static_cast<const char*>(memchr(p, '\n', buf.data() + n + got - p)));
         ++p)
      ++lines;
    n += got;
    if (lines >= 4000) return n;
  }
}

// Opens input i, settles its offset as readtally would and checks what it
// starts with. Leaves its first bytes in buf and returns their number.
size_t open_input(const Settings& s, uint32_t i, Source& src, std::vector<char>& buf, int* offset) {
  src.open(s.inputs[i]);
  // The input's lines are written together, as inputs are opened side by side.
  char* said = nullptr;
  size_t said_size = 0;
  FILE* say = open_memstream(&said, &said_size);
  if (!say) die("cannot allocate memory for reading ahead");
  if (src.name != "-") fprintf(say, "%s\n", src.name.c_str());
  bool capped = false;
  const size_t n = read_ahead(src, buf, &capped);
  FILE* ahead = fmemopen(buf.data(), n ? n : 1, "r");
  if (!ahead) die("cannot allocate memory for reading ahead");
  if (const char* problem = n ? Fastq_Input_Problem(ahead) : nullptr) die("Couldn't read " + src.shown() + ": " + problem);
  *offset = s.offset;
  if (*offset == -1) {
    // A plain file is guessed from its lines, as readtally guesses a file;
    // anything else from the records read ahead, as readtally guesses a pipe.
    struct stat st;
    Quality_Guess guess;
    if (src.name != "-" && src.in->format() == seqin::Format::plain && stat(src.name.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode)) {
      guess = Guess_Quality_File(src.name.c_str());
    } else {
      std::vector<Fastq_Record> records;
      rewind(ahead);
      if (n) Fastq_Read_Ahead(ahead, records);
      guess = Guess_Quality(records);
      // Only a letter below '@' settles the guess before the 1000th record;
      // what lies past the bytes read ahead could still hold one.
      if (capped && guess.offset == 64)
        die("cannot guess the quality offset of " + src.shown() + ": its first records are longer than the " +
            std::to_string(ahead_bytes) + " bytes read ahead for the guess; give -q 33 or -q 64");
    }
    Write_Quality_Guess(say, guess);
    *offset = guess.offset;
  } else if (*offset == 33 && n) {
    // Letters of offset 64 given -q 33: none below '@' (all of offset 64's
    // letters are '@' or above) and some above 'S' (Q50 at offset 33, past
    // what short-read and nanopore scales reach; long reads that reach
    // higher have low letters too). Judged on the records the guess reads.
    std::vector<Fastq_Record> records;
    rewind(ahead);
    Fastq_Read_Ahead(ahead, records);
    int least = 127, most = -128;
    for (const Fastq_Record& r : records)
      for (const char c : r.qual) {
        least = std::min<int>(least, static_cast<signed char>(c));
        most = std::max<int>(most, static_cast<signed char>(c));
      }
    if (least >= '@' && most > 'S')
      fprintf(say,
              "WARNING: the quality letters of %s run from '%c' to '%c', as on offset 64 (none below '@', some "
              "above 'S'); at offset 33 its weights are too high (is it on offset 64? give -q 64)\n",
              src.name == "-" ? "standard input" : src.name.c_str(), least, most);
  }
  fclose(ahead);
  fclose(say);
  fputs(said, stderr);
  free(said);
  return n;
}

}  // namespace

int print_offset(const Settings& s) {
  int settled = -1;
  std::vector<char> buf(chunk_bytes);
  for (uint32_t i = 0; i < s.inputs.size(); ++i) {
    Source src;
    int offset = -1;
    open_input(s, i, src, buf, &offset);
    src.close();
    if (settled != -1 && offset != settled) {
      fprintf(stderr, "count-kmers: the inputs settle on different quality offsets (%d, then %d for %s); give -q\n",
              settled, offset, s.inputs[i].c_str());
      return 1;
    }
    settled = offset;
  }
  printf("%d\n", settled);
  return fflush(stdout) == 0 ? 0 : 1;
}

// Takes the inputs not yet taken, one at a time, and queues each one's
// records in chunks. Several of these run side by side, so that compressed
// inputs are inflated at once.
void read_inputs(const Settings& s, Job& job, Queue& queue) {
  auto quality_for = [&](int offset) -> const quality_tables* {
    std::lock_guard<std::mutex> g(job.input_lock);
    for (auto& t : job.tables_met)
      if (t->offset == offset) return t.get();
    job.tables_met.push_back(std::make_unique<quality_tables>(offset));
    return job.tables_met.back().get();
  };
  std::vector<char> ahead(chunk_bytes);
  LongRecord long_record;
  for (uint32_t i; (i = job.next_input++) < s.inputs.size();) {
    Source src;
    int offset = -1;
    const size_t held = open_input(s, i, src, ahead, &offset);
    job.quality[i] = quality_for(offset);
    job.tally[i]->offset = offset;
    std::call_once(job.started, [] { fputs("Processing sequences...\n", stderr); });
    // The input, from the bytes read ahead on, is read straight into the
    // chunks; the part of a record that a chunk cuts off goes to the start
    // of the next one.
    size_t taken = 0;
    auto feed = [&](char* to, size_t n) -> size_t {
      if (taken == held) return src.read(to, n);
      n = std::min(n, held - taken);
      memcpy(to, ahead.data() + taken, n);
      taken += n;
      return n;
    };
    auto c = queue.spare();
    bool more = true;
    while (more) {
      while (c->size < c->data.size() && more) {
        const size_t got = feed(c->data.data() + c->size, c->data.size() - c->size);
        c->size += got;
        more = got != 0;
      }
      const size_t cut = more ? whole_records(c->data.data(), c->size) : c->size;
      if (cut == 0 && more) {  // a record longer than the chunk
        count_long_record(job, i, *c, feed, more, long_record);
        continue;
      }
      std::unique_ptr<Chunk> next;
      if (more) {
        next = queue.spare();
        const size_t rest = c->size - cut;
        if (next->data.size() < rest) next->data.resize(rest);
        memcpy(next->data.data(), c->data.data() + cut, rest);
        next->size = rest;
      }
      c->size = cut;
      c->input = i;
      queue.push(std::move(c));
      c = std::move(next);
    }
    if (c) queue.give_back(std::move(c));  // all a long record left was its end
    src.close();
  }
  if (long_record.fd >= 0) close(long_record.fd);
}

// What the run holds beside its tables, cut to the memory limit: each
// worker's outbox and the blocks its finishing merge reads back, the chunks
// of reads between readers and workers, and each reader's blocks (the
// decoder's, the bytes read ahead, a long record's slices and outbox).

}  // namespace ck
