#include "count.h"

int Kmer_Len = 15;
uint64_t Forward_Mask = 0;
int64_t BAD_CHAR = 0;
const char* bintoascii = "ACGT";

namespace {

// isspace in the C locale, without the locale lookup per character.
inline bool is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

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

  while ((c = getc_unlocked(in)) != EOF && c != '\n') header.push_back(static_cast<char>(c));
  if (c == EOF) return false;
  while ((c = getc_unlocked(in)) != EOF && c != '\n')
    if (!is_space(c)) seq.push_back(static_cast<char>(c));
  if (c == EOF) return false;
  while ((c = getc_unlocked(in)) != EOF && c != '\n') {}
  if (c == EOF) return false;
  while ((c = getc_unlocked(in)) != EOF) {
    if (c == '\n') return true;
    if (!is_space(c)) qual.push_back(static_cast<char>(c));
  }
  // The last line of the input lacks its newline: the record is whole when
  // its quality is as long as its sequence.
  return !ferror(in) && qual.size() == seq.size();
}
