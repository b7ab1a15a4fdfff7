// count-kmers' input: each input opened, its quality offset settled from
// its first bytes, and its records cut into chunks for the workers.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common.h"
#include "count.h"  // Compression_Of, Write_Quality_Guess
#include "run.h"
#include "seqin.h"

namespace ck {

namespace {

// Bytes of one input in order, decompressed.
struct InputBytes {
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
  // Bytes read into buf, 0 at the end; exits on a read error. Bytes put
  // aside by spill() come first.
  size_t read(char* buf, size_t n) {
    if (spill_fd >= 0) {
      if (spill_at < spill_size) {
        const ssize_t got = pread(spill_fd, buf, std::min<uint64_t>(n, spill_size - spill_at),
                                  static_cast<off_t>(spill_at));
        if (got <= 0)
          die("cannot read back the start of " + shown() + " from the temporary folder " + spill_dir +
              " (see -T): " + strerror(got < 0 ? errno : EIO));
        spill_at += static_cast<uint64_t>(got);
        return static_cast<size_t>(got);
      }
      ::close(spill_fd);
      spill_fd = -1;
    }
    return read_in(buf, n);
  }
  size_t read_in(char* buf, size_t n) {
    const size_t got = in->read(buf, n);
    if (got == 0 && in->status().code != seqin::Status::ok) die(in->status().message);
    return got;
  }
  // Reads on from the input into an unlinked file in folder, which read()
  // gives back before the rest, handing each block to seen(data, size)
  // until it returns false or the input ends.
  template <class F>
  void spill(const std::string& folder, F&& seen) {
    spill_dir = folder;
    spill_fd = common::unlinked_file(folder, "count-kmers-start");
    if (spill_fd < 0) die("cannot make a file in the temporary folder " + folder + " (see -T): " + strerror(errno));
    std::vector<char> block(chunk_bytes);
    for (bool more = true; more;) {
      const size_t got = read_in(block.data(), block.size());
      if (got == 0) break;
      for (size_t done = 0; done < got;) {
        const ssize_t w = pwrite(spill_fd, block.data() + done, got - done, static_cast<off_t>(spill_size + done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0)
          die("cannot write to the temporary folder " + folder + " (see -T): " + strerror(w < 0 ? errno : ENOSPC));
        done += static_cast<size_t>(w);
      }
      spill_size += got;
      more = seen(block.data(), got);
    }
  }
  void close() {
    in.reset();
    if (spill_fd >= 0) ::close(spill_fd);
    spill_fd = -1;
  }
  ~InputBytes() { close(); }

  int spill_fd = -1;
  uint64_t spill_size = 0, spill_at = 0;
  std::string spill_dir;
};

// The guess by lines as the bytes go by, for a plain file whose first 4000
// lines are more than the bytes read ahead: the letters of the 4th line of
// each of the first 1000 groups of four lines, a '\r' before a newline no
// letter (as reads::guess_offset_by_lines reads them).
struct LineGuess {
  uint64_t line = 0;
  int offset = 64;
  bool cr = false, seen = false, above_j = false;
  bool done() const { return offset == 33 || line >= 4000; }
  void note(char c) {
    if (static_cast<signed char>(c) < '@') offset = 33;
    above_j = above_j || static_cast<signed char>(c) > 'J';
    seen = true;
  }
  bool take(const char* p, size_t n) {
    for (size_t i = 0; i < n && !done(); ++i) {
      if (p[i] == '\n') {
        cr = false;
        ++line;
      } else if (line % 4 == 3) {
        if (cr) note('\r');
        cr = p[i] == '\r';
        if (!cr) note(p[i]);
      }
    }
    return !done();
  }
};

// Reads the start of an input, its first 4000 lines, all of it or
// ahead_bytes (then *capped is set), into buf; returns the bytes held.
size_t read_ahead(InputBytes& src, std::vector<char>& buf, bool* capped) {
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

// What the start of an input is when it is no FASTQ or FASTA text: a
// compressed file that seqin does not inflate (or one compressed twice).
// Leading white space and a UTF-8 byte-order mark are passed over; at most
// six bytes before the first '@' are looked at.
const char* input_problem(const char* data, size_t size) {
  static const char* const problems[][2] = {
      {"gzip", "gzip-compressed data, not FASTQ text; decompress it first"},
      {"bzip2", "bzip2-compressed data, not FASTQ text; decompress it first"},
      {"xz", "xz-compressed data, not FASTQ text; decompress it first"},
      {"zstd", "zstd-compressed data, not FASTQ text; decompress it first"},
  };
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  const unsigned char* e = p + size;
  unsigned char start[6];
  size_t n = 0;
  if (size >= 3 && memcmp(p, "\xef\xbb\xbf", 3) == 0) p += 3;
  else if (p < e && *p == 0xef) {
    // A partial mark is text.
    start[n++] = *p++;
    if (p < e && *p == 0xbb) start[n++] = *p++;
  }
  if (n == 0)
    while (p < e && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) ++p;
  while (p < e && n < sizeof start && *p != '@') start[n++] = *p++;
  const char* kind = Compression_Of(start, n);
  if (!kind) return nullptr;
  for (const auto& k : problems)
    if (strcmp(k[0], kind) == 0) return k[1];
  return nullptr;
}

// The lines a run gives for a guess, as readtally gives them.
std::string guess_lines(const Quality_Guess& guess) {
  char* text = nullptr;
  size_t size = 0;
  FILE* say = open_memstream(&text, &size);
  if (!say) die("cannot allocate memory for reading ahead");
  Write_Quality_Guess(say, guess);
  fclose(say);
  std::string lines(text, size);
  free(text);
  return lines;
}

// The first records of [data, data + size), at most 1000, as the quality
// checks read them.
template <class F>
void first_records(const char* data, size_t size, F&& f) {
  reads::Parser parser;
  parser.reset(data, size, reads::Format::fastq, true);
  reads::Record r;
  for (int i = 0; i < 1000 && parser.next(&r) == reads::Step::record; ++i) f(r);
}

// Opens input i, tells FASTQ from FASTA, settles a FASTQ input's offset as
// readtally would, from the bytes read ahead, and checks what it starts
// with. Leaves its first bytes in buf and returns their number; *skip of
// them are not part of the records (a FASTA input's byte-order mark).
size_t open_input(const Settings& s, uint32_t i, InputBytes& src, std::vector<char>& buf, int* offset,
                  reads::Format* format, size_t* skip) {
  src.open(s.inputs[i]);
  // The input's lines are written together, as inputs are opened side by side.
  std::string said;
  if (src.name != "-") said += src.name + "\n";
  bool capped = false;
  const size_t n = read_ahead(src, buf, &capped);
  *format = reads::format_of(buf.data(), n);
  *skip = 0;
  *offset = s.offset;
  if (*format == reads::Format::fasta) {
    // A record begins a line: a byte-order mark before the first goes.
    if (n >= 3 && memcmp(buf.data(), "\xef\xbb\xbf", 3) == 0) *skip = 3;
    say(said);
    return n;
  }
  if (const char* problem = input_problem(buf.data(), n)) die("Couldn't read " + src.shown() + ": " + problem);
  const std::string_view ahead(buf.data(), n);
  if (*offset == -1) {
    // A plain file is guessed from its lines, as readtally guesses a file;
    // anything else from the records read ahead, as readtally guesses a pipe.
    struct stat st;
    const bool by_lines = src.name != "-" && src.in->format() == seqin::Format::plain &&
                          stat(src.name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    reads::Offset_Guess g =
        by_lines ? reads::guess_offset_by_lines(ahead) : reads::guess_offset_by_records(ahead, true);
    if (by_lines && capped && g.offset == 64) {
      // The lines go on past what is held: the rest of the first 4000 is
      // read on into the temporary folder, to be counted from there.
      LineGuess lines;
      if (lines.take(buf.data(), n)) src.spill(s.tmp, [&](const char* b, size_t size) { return lines.take(b, size); });
      g.offset = lines.offset;
      g.fits_both = lines.offset == 64 && lines.seen && !lines.above_j;
      capped = false;
    }
    // Only a letter below '@' settles the guess early; what lies past the
    // bytes read ahead could still hold one.
    if (capped && g.offset == 64)
      die("cannot guess the quality offset of " + src.shown() + ": its first records are longer than the " +
          std::to_string(ahead_bytes) + " bytes read ahead for the guess; give -q 33 or -q 64");
    Quality_Guess guess;
    guess.offset = g.offset;
    guess.fits_both = g.fits_both;
    said += guess_lines(guess);
    *offset = g.offset;
  } else if (*offset == 33 && n) {
    // Letters of offset 64 given -q 33: none below '@' (all of offset 64's
    // letters are '@' or above) and some above 'S' (Q50 at offset 33, past
    // what short-read and nanopore scales reach; long reads that reach
    // higher have low letters too). Judged on the records the guess reads.
    int least = 127, most = -128;
    first_records(buf.data(), n, [&](const reads::Record& r) {
      for (const char c : r.qual) {
        least = std::min<int>(least, static_cast<signed char>(c));
        most = std::max<int>(most, static_cast<signed char>(c));
      }
    });
    if (least >= '@' && most > 'S') {
      char line[400];
      snprintf(line, sizeof line,
               "WARNING: the quality letters of %s run from '%c' to '%c', as on offset 64 (none below '@', some "
               "above 'S'); at offset 33 its weights are too high (is it on offset 64? give -q 64)\n",
               src.name == "-" ? "standard input" : src.name.c_str(), least, most);
      said += line;
    }
  }
  say(said);
  return n;
}

}  // namespace

Status check_inputs(const Settings& s) {
  for (const std::string& name : s.inputs) {
    const seqin::Status st = seqin::check_input(name);
    if (st.failed()) return st;
  }
  return {};
}

std::vector<InputStart> settle_inputs(const Settings& s) {
  std::vector<InputStart> starts(s.inputs.size());
  std::vector<char> buf(chunk_bytes);
  for (uint32_t i = 0; i < s.inputs.size(); ++i) {
    InputBytes src;
    InputStart& st = starts[i];
    open_input(s, i, src, buf, &st.offset, &st.format, &st.skip);
    struct stat info;
    st.plain = src.name != "-" && src.in->format() == seqin::Format::plain && stat(src.name.c_str(), &info) == 0 &&
               S_ISREG(info.st_mode);
    if (st.format == reads::Format::fasta) st.offset = -1;
    src.close();
  }
  return starts;
}

int print_offset(const Settings& s) {
  int settled = -1;
  std::vector<char> buf(chunk_bytes);
  for (uint32_t i = 0; i < s.inputs.size(); ++i) {
    InputBytes src;
    int offset = -1;
    reads::Format format;
    size_t skip;
    open_input(s, i, src, buf, &offset, &format, &skip);
    src.close();
    if (format == reads::Format::fasta) continue;  // no qualities to settle
    if (settled != -1 && offset != settled) {
      fprintf(stderr, "count-kmers: the inputs settle on different quality offsets (%d, then %d for %s); give -q\n",
              settled, offset, s.inputs[i].c_str());
      return 1;
    }
    settled = offset;
  }
  if (settled == -1) {
    fputs("count-kmers: no input has quality letters (all are FASTA): no offset to print\n", stderr);
    return 1;
  }
  printf("%d\n", settled);
  return fflush(stdout) == 0 ? 0 : 1;
}

// Cuts what feed gives of input i into chunks of whole records and queues
// them; the part of a record that a chunk cuts off goes to the start of the
// next one, and a record longer than a chunk is counted on the spot.
void queue_records(Job& job, Queue& queue, uint32_t i, reads::Format format, const Feed& feed,
                   LongRecord& long_record) {
  auto c = queue.spare();
  bool more = true;
  while (more) {
    while (c->size < c->data.size() && more) {
      const size_t got = feed(c->data.data() + c->size, c->data.size() - c->size);
      c->size += got;
      more = got != 0;
    }
    const size_t cut = more ? reads::whole_records(c->data.data(), c->size, format) : c->size;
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
    c->last = !more;
    queue.push(std::move(c));
    c = std::move(next);
  }
  if (c) queue.give_back(std::move(c));  // all a long record left was its end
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
    InputBytes src;
    int offset = -1;
    reads::Format format;
    size_t taken = 0;
    const size_t held = open_input(s, i, src, ahead, &offset, &format, &taken);
    job.quality[i] = format == reads::Format::fasta ? job.certain.get() : quality_for(offset);
    job.tally[i]->offset = offset;
    job.tally[i]->format = format;
    std::call_once(job.started, [] { say("Processing sequences...\n"); });
    if (src.in->format() != seqin::Format::plain) job.unsized = true;
    job.bytes_read += held;
    // The input, from the bytes read ahead on, is read straight into the
    // chunks.
    const Feed feed = [&](char* to, size_t n) -> size_t {
      if (taken == held) {
        const size_t got = src.read(to, n);
        job.bytes_read += got;
        return got;
      }
      n = std::min(n, held - taken);
      memcpy(to, ahead.data() + taken, n);
      taken += n;
      return n;
    };
    queue_records(job, queue, i, format, feed, long_record);
    src.close();
  }
  if (long_record.fd >= 0) close(long_record.fd);
}

}  // namespace ck
