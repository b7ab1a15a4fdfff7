// count: the sequence toolbox of the counting program.
//
// 2-bit nucleotide codes (A = 0, C = 1, G = 2, T = 3), k-mer codes with the
// first base in the most significant pair of the low 2k bits, the rolling
// forward and reverse-complement codes of the last k letters of a read, and a
// FASTQ record reader over a buffered stdio stream.
//
// Process-wide state: Kmer_Len and Forward_Mask are set by the program once,
// before any code is built; BAD_CHAR tallies rejected letters. Single-threaded.
// Nothing here fails: a letter outside ACGT is encoded as described and
// tallied. The caller owns every stream and text buffer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

extern int Kmer_Len;             // k; 15 until the program sets it
extern uint64_t Forward_Mask;    // (1 << 2k) - 1; must be set before Forward_Add_Ch
extern int64_t BAD_CHAR;         // letters met that are not a, c, g or t in either case
extern const char* bintoascii;   // "ACGT": the letter of each code 0..3

// nt_code_of.v[byte]: 0..3 for a, c, g, t in either case; 4 for every other byte.
struct NtCodeTable {
  uint8_t v[256];
};
inline constexpr NtCodeTable nt_code_of = [] {
  NtCodeTable t{};
  for (unsigned c = 0; c < 256; ++c) t.v[c] = 4;
  const char* letters = "ACGT";
  for (unsigned i = 0; i < 4; ++i) {
    t.v[static_cast<unsigned char>(letters[i])] = static_cast<uint8_t>(i);
    t.v[static_cast<unsigned char>(letters[i] | 0x20)] = static_cast<uint8_t>(i);
  }
  return t;
}();

inline void InitMer(uint64_t& code) { code = 0; }

// Shifts one base in at the low end. A letter outside ACGT enters as A and
// adds one to BAD_CHAR.
inline void Forward_Add_Ch(uint64_t& code, char letter) {
  uint64_t v = nt_code_of.v[static_cast<unsigned char>(letter)];
  if (v > 3) {
    v = 0;
    ++BAD_CHAR;
  }
  code = ((code << 2) & Forward_Mask) | v;
}

// Shifts one complemented base in at the high end (needs Kmer_Len >= 1). A
// letter outside ACGT enters as T; BAD_CHAR is not touched.
inline void Reverse_Add_Ch(uint64_t& code, char letter) {
  uint64_t v = nt_code_of.v[static_cast<unsigned char>(letter)];
  uint64_t w = v > 3 ? 3 : 3 - v;
  code = (code >> 2) | (w << (2 * Kmer_Len - 2));
}

// True when a sorts before b over their k bases; false when equal or k <= 0.
inline bool compare_mers(uint64_t a, uint64_t b) {
  return Kmer_Len > 0 && (a & Forward_Mask) < (b & Forward_Mask);
}

// Replaces text with the k letters of code, first base first.
void MerToAscii(uint64_t code, std::string& text);

// 0..3 for a, c, g, t in either case; any other letter gives 0 and adds one
// to BAD_CHAR.
uint64_t Char_To_Binary(char letter);

// Upper-case complement of A, C, G, T (either case); 'T' for anything else.
char RC(char letter);

// C, G, T (either case) in upper case; 'A' for anything else.
char NORM(char letter);

// Reads one FASTQ record: header (after '@' and any spaces right behind it),
// one sequence line and the quality line, dropping white space from the last
// two. Skips anything before the next '@'. The three buffers are emptied
// first and reused by the caller. Returns true for a complete record: its
// quality line ended with a newline, or it is the last line of the input and
// holds as many letters as the sequence. Returns false at end of input (the
// buffers may hold a partial record to ignore); a read error looks the same,
// so a caller that cares tests ferror(stream) afterwards. Never throws: when
// a line does not fit in memory it returns false with errno ENOMEM and
// neither feof(stream) nor ferror(stream) set. Fastq_Partial tells whether
// the false came after the '@' of a record, i.e. the input ended (or failed)
// inside that record.
bool Fastq_Read(FILE* stream, std::string& seq, std::string& header, std::string& qual);
extern bool Fastq_Partial;

// Looks at the start of a FASTQ input for the common mistakes of giving a
// compressed file or a FASTA file. Returns a short description of what the
// input is instead ("gzip-compressed data, not FASTQ text; decompress it
// first"), or nullptr when nothing is wrong. Reads at most six bytes, all of
// them before the first '@' (bytes Fastq_Read would skip anyway); an '@' it
// meets is pushed back, so the next record is read as before.
const char* Fastq_Input_Problem(FILE* stream);

// The compression format whose magic number begins the n bytes at start
// ("gzip", "bzip2", "xz" or "zstd"), or nullptr for none of them.
const char* Compression_Of(const unsigned char* start, size_t n);
