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
bool Fastq_Partial = false;

namespace {

// isspace in the C locale, without the locale lookup per character.
inline bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The line buffer that Fastq_Read reuses for every line it reads.
struct LineBuffer {
  char* data = nullptr;
  size_t capacity = 0;
  ~LineBuffer() { free(data); }
};
LineBuffer line;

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

bool read_record(FILE* in, std::string& seq, std::string& header, std::string& qual) {
  int c;
  do {
    c = getc_unlocked(in);
    if (c == EOF) return false;
  } while (c != '@');
  Fastq_Partial = true;
  do {
    c = getc_unlocked(in);
    if (c == EOF) return false;
  } while (c == ' ');
  ungetc(c, in);

  size_t len;
  if (next_line(in, &len) < 0) return false;
  header.assign(line.data, len);
  if (next_line(in, &len) < 0) return false;
  append_no_space(seq, len);
  if (next_line(in, &len) < 0) return false;
  bool ended = next_line(in, &len) >= 0;
  append_no_space(qual, len);
  // A last line without its newline still ends a whole record when its
  // quality is as long as its sequence.
  if (ended || (!ferror(in) && qual.size() == seq.size())) {
    Fastq_Partial = false;
    return true;
  }
  return false;
}

}  // namespace

bool Fastq_Read(FILE* in, std::string& seq, std::string& header, std::string& qual) {
  seq.clear();
  header.clear();
  qual.clear();
  Fastq_Partial = false;
  try {
    return read_record(in, seq, header, qual);
  } catch (const std::bad_alloc&) {
    // Neither flag tells of a line too long for the memory left, though a
    // last line may have set the end-of-file flag on its way.
    if (!ferror(in)) clearerr(in);
    errno = ENOMEM;
    return false;
  }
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

const char* Fastq_Input_Problem(FILE* in) {
  unsigned char start[6];
  size_t n = 0;
  while (n < sizeof start) {
    int c = getc_unlocked(in);
    if (c == EOF) break;
    if (c == '@') {
      ungetc(c, in);
      break;
    }
    start[n++] = static_cast<unsigned char>(c);
  }
  for (const auto& kind : start_kinds)
    if (n >= kind.size && memcmp(start, kind.magic, kind.size) == 0) return kind.problem;
  return nullptr;
}
