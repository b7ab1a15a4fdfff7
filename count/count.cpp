#include "count.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/types.h>

int Kmer_Len = 15;
uint64_t Forward_Mask = 0;
int64_t BAD_CHAR = 0;
const char* bintoascii = "ACGT";

namespace {

// isspace in the C locale, without the locale lookup per character.
inline bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The line buffer that the reader reuses for every line it reads, one per
// thread so that threads may read streams of their own.
struct LineBuffer {
  char* data = nullptr;
  size_t capacity = 0;
  ~LineBuffer() { free(data); }
};
thread_local LineBuffer line;

// Reads the rest of the current line into the line buffer. Returns its
// length without the newline, or -1 when the input ended (or failed) before
// a newline; *len then holds what was read.
ssize_t next_line(FILE* in, size_t* len) {
  ssize_t n = getline(&line.data, &line.capacity, in);
  if (n <= 0) {
    *len = 0;
    return -1;
  }
  if (line.data[n - 1] != '\n') {
    *len = size_t(n);
    return -1;
  }
  *len = size_t(n - 1);
  return n - 1;
}

// Appends the first len bytes of the line buffer to dst, white space dropped.
void append_no_space(std::string& dst, size_t len) {
  const unsigned char* in = reinterpret_cast<const unsigned char*>(line.data);
  // Lines seldom hold white space, and every white-space byte is at most
  // ' ': the line's smallest byte, found many bytes at a time, rules it out.
  unsigned char least = 0xff;
  for (size_t i = 0; i < len; ++i) least = in[i] < least ? in[i] : least;
  if (least > ' ') {
    dst.append(line.data, len);
    return;
  }
  size_t old = dst.size();
  dst.resize(old + len);
  char* out = &dst[old];
  for (size_t i = 0; i < len; ++i) {
    *out = char(in[i]);
    out += !is_space(in[i]);
  }
  dst.resize(size_t(out - dst.data()));
}

}  // namespace

void MerToAscii(uint64_t code, std::string& text) {
  int k = Kmer_Len > 0 ? Kmer_Len : 0;
  text.assign(static_cast<size_t>(k), 'A');
  for (int i = k - 1; i >= 0; --i, code >>= 2) text[static_cast<size_t>(i)] = bintoascii[code & 3];
}

uint64_t Char_To_Binary(char letter) {
  uint64_t v = nt_code_of.v[static_cast<unsigned char>(letter)];
  if (v > 3) {
    ++BAD_CHAR;
    return 0;
  }
  return v;
}

char RC(char letter) {
  switch (nt_code_of.v[static_cast<unsigned char>(letter)]) {
    case 0: return 'T';
    case 1: return 'G';
    case 2: return 'C';
    case 3: return 'A';
    default: return 'T';
  }
}

char NORM(char letter) {
  switch (nt_code_of.v[static_cast<unsigned char>(letter)]) {
    case 1: return 'C';
    case 2: return 'G';
    case 3: return 'T';
    default: return 'A';
  }
}

namespace {

// Where read_record keeps the bytes it consumed for a record: nowhere (the
// counting programs), or a text (a caller that copies records as they were).
struct Drop_Bytes {
  void add(const char*, size_t) {}
};
struct Keep_Bytes {
  std::string& bytes;
  void add(const char* p, size_t n) { bytes.append(p, n); }
};

// One record into the three buffers, and into bytes the four lines as they
// came (the spaces after the '@', carriage returns, a name after the '+',
// white space inside the lines); what is skipped to reach the '@' is not
// part of it.
template <class Bytes>
Fastq_Step read_record(FILE* in, std::string& seq, std::string& header, std::string& qual, Bytes bytes) {
  int c;
  bool text = false;  // a byte other than white space skipped before the '@'
  do {
    c = getc_unlocked(in);
    if (c == EOF) {
      if (ferror(in)) return Fastq_Step::read_error;
      return text ? Fastq_Step::stray_end : Fastq_Step::end;
    }
    text = text || !is_space(static_cast<unsigned char>(c));
  } while (c != '@');
  // From here on the input ends inside a record unless the record completes.
  // A line that did not fit in the memory left sets neither flag.
  auto cut = [in] {
    if (ferror(in)) return Fastq_Step::read_error;
    if (!feof(in)) {
      errno = ENOMEM;
      return Fastq_Step::out_of_memory;
    }
    return Fastq_Step::truncated;
  };
  bytes.add("@", 1);
  while ((c = getc_unlocked(in)) == ' ') bytes.add(" ", 1);
  if (c == EOF) return cut();
  ungetc(c, in);

  size_t len;
  if (next_line(in, &len) < 0) return cut();
  header.assign(line.data, len);
  bytes.add(line.data, len + 1);
  if (next_line(in, &len) < 0) return cut();
  append_no_space(seq, len);
  bytes.add(line.data, len + 1);
  if (next_line(in, &len) < 0) return cut();
  bytes.add(line.data, len + 1);
  bool ended = next_line(in, &len) >= 0;
  append_no_space(qual, len);
  bytes.add(line.data, len + ended);
  // A last line without its newline still ends a whole record when its
  // quality is as long as its sequence.
  if (ended || (feof(in) && !ferror(in) && qual.size() == seq.size())) return Fastq_Step::record;
  return cut();
}

template <class Bytes>
Fastq_Step next_record(FILE* in, std::string& seq, std::string& header, std::string& qual, Bytes bytes) {
  seq.clear();
  header.clear();
  qual.clear();
  try {
    return read_record(in, seq, header, qual, bytes);
  } catch (const std::bad_alloc&) {
    // Neither flag tells of a line too long for the memory left, though a
    // last line may have set the end-of-file flag on its way.
    if (!ferror(in)) clearerr(in);
    errno = ENOMEM;
    return Fastq_Step::out_of_memory;
  }
}

}  // namespace

Fastq_Step Fastq_Next(FILE* in, std::string& seq, std::string& header, std::string& qual) {
  return next_record(in, seq, header, qual, Drop_Bytes{});
}

Fastq_Step Fastq_Next(FILE* in, std::string& seq, std::string& header, std::string& qual, std::string& raw) {
  raw.clear();
  return next_record(in, seq, header, qual, Keep_Bytes{raw});
}

bool Fastq_Read(FILE* in, std::string& seq, std::string& header, std::string& qual) {
  return Fastq_Next(in, seq, header, qual) == Fastq_Step::record;
}

namespace {

void note_letter(unsigned char c, Quality_Guess& g, bool& seen, bool& above_j) {
  if (static_cast<signed char>(c) < '@') g.offset = 33;
  above_j = above_j || (static_cast<signed char>(c) > 'J');
  seen = true;
}

void note_letters(const std::string& qual, Quality_Guess& g, bool& seen, bool& above_j) {
  for (unsigned char c : qual) note_letter(c, g, seen, above_j);
}

Quality_Guess settled(Quality_Guess g, bool seen, bool above_j) {
  g.fits_both = g.offset == 64 && seen && !above_j;
  return g;
}

}  // namespace

// The lines are read a letter at a time, not held, so that a read of any
// length takes no memory here.
Quality_Guess Guess_Quality_File(const char* path) {
  Quality_Guess g;
  bool seen = false, above_j = false;
  if (FILE* f = fopen(path, "r")) {
    // Passes over one line; false when the input had ended before it.
    auto skip_line = [f] {
      int c = getc_unlocked(f);
      if (c == EOF) return false;
      while (c != '\n' && c != EOF) c = getc_unlocked(f);
      return true;
    };
    for (int rec = 0; rec < 1000 && g.offset == 64; ++rec) {
      if (!skip_line()) break;
      if (!skip_line() || !skip_line()) continue;
      // A carriage return is a letter unless it ends the line (CRLF).
      bool cr = false;
      for (int c; (c = getc_unlocked(f)) != '\n' && c != EOF;) {
        if (cr) note_letter('\r', g, seen, above_j);
        cr = c == '\r';
        if (!cr) note_letter(static_cast<unsigned char>(c), g, seen, above_j);
      }
    }
    fclose(f);
  }
  return settled(g, seen, above_j);
}

Quality_Guess Guess_Quality(const std::vector<Fastq_Record>& records) {
  Quality_Guess g;
  bool seen = false, above_j = false;
  for (size_t i = 0; i < records.size() && i < 1000 && g.offset == 64; ++i)
    note_letters(records[i].qual, g, seen, above_j);
  return settled(g, seen, above_j);
}

Fastq_Step Fastq_Read_Ahead(FILE* in, std::vector<Fastq_Record>& records, size_t max) {
  records.clear();
  Fastq_Record r;
  while (records.size() < max) {
    const Fastq_Step st = Fastq_Next(in, r.seq, r.header, r.qual);
    if (st != Fastq_Step::record) return st;
    try {
      records.push_back(r);
    } catch (const std::bad_alloc&) {
      errno = ENOMEM;
      return Fastq_Step::out_of_memory;
    }
  }
  return Fastq_Step::record;
}

void Write_Quality_Guess(FILE* out, const Quality_Guess& g) {
  fprintf(out, "Guessing quality values are on ascii %d scale\n", g.offset);
  if (g.fits_both)
    fputs("WARNING: every quality letter seen fits both scales (none above 'J'); 64 was assumed. "
          "Give -q 33 for data from current sequencers\n",
          out);
}

namespace {

const struct {
  const char* magic;
  size_t size;
  const char* name;
  const char* problem;  // of a FASTQ input that starts so
} start_kinds[] = {
    {"\x1f\x8b", 2, "gzip", "gzip-compressed data, not FASTQ text; decompress it first"},
    {"BZh", 3, "bzip2", "bzip2-compressed data, not FASTQ text; decompress it first"},
    {"\xfd" "7zXZ\0", 6, "xz", "xz-compressed data, not FASTQ text; decompress it first"},
    {"\x28\xb5\x2f\xfd", 4, "zstd", "zstd-compressed data, not FASTQ text; decompress it first"},
    {">", 1, nullptr, "FASTA ('>' headers), not FASTQ; the reads need quality lines"},
};

}  // namespace

const char* Compression_Of(const unsigned char* start, size_t n) {
  for (const auto& kind : start_kinds)
    if (kind.name && n >= kind.size && memcmp(start, kind.magic, kind.size) == 0) return kind.name;
  return nullptr;
}

const char* Fastq_Content_Problem(const char* data, size_t size) {
  size_t i = 0;
  if (Has_Byte_Order_Mark(data, size))
    i = 3;
  else if (size > 0 && static_cast<unsigned char>(data[0]) == 0xef)
    return nullptr;  // a partial byte-order mark is text
  while (i < size && is_space(static_cast<unsigned char>(data[i]))) ++i;
  unsigned char start[6];
  size_t n = 0;
  for (; i < size && n < sizeof start && data[i] != '@'; ++i) start[n++] = static_cast<unsigned char>(data[i]);
  for (const auto& kind : start_kinds)
    if (n >= kind.size && memcmp(start, kind.magic, kind.size) == 0) return kind.problem;
  return nullptr;
}

const char* Fastq_Input_Problem(FILE* in) {
  unsigned char start[6];
  size_t n = 0;
  int c = getc_unlocked(in);
  // A UTF-8 byte-order mark is passed over; a partial one is text.
  if (c == 0xef) {
    start[n++] = 0xef;
    if ((c = getc_unlocked(in)) == 0xbb) {
      start[n++] = 0xbb;
      if ((c = getc_unlocked(in)) == 0xbf) {
        n = 0;
        c = getc_unlocked(in);
      }
    }
  }
  if (n == 0)
    while (c != EOF && is_space(static_cast<unsigned char>(c))) c = getc_unlocked(in);
  while (c != EOF && n < sizeof start) {
    if (c == '@') {
      ungetc(c, in);
      break;
    }
    start[n++] = static_cast<unsigned char>(c);
    if (n < sizeof start) c = getc_unlocked(in);
  }
  for (const auto& kind : start_kinds)
    if (n >= kind.size && memcmp(start, kind.magic, kind.size) == 0) return kind.problem;
  return nullptr;
}
