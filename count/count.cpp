#include "count.h"

#include <cstdlib>
#include <sys/types.h>

int Kmer_Len = 15;
uint64_t Forward_Mask = 0;
int64_t BAD_CHAR = 0;
const char* bintoascii = "ACGT";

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
  size_t old = dst.size();
  dst.resize(old + len);
  char* out = &dst[old];
  const unsigned char* in = reinterpret_cast<const unsigned char*>(line.data);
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

bool Fastq_Read(FILE* in, std::string& seq, std::string& header, std::string& qual) {
  seq.clear();
  header.clear();
  qual.clear();
  int c;
  do {
    c = getc_unlocked(in);
    if (c == EOF) return false;
  } while (c != '@');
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
  return ended || (!ferror(in) && qual.size() == seq.size());
}
