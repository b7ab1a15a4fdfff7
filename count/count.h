// count: the sequence toolbox of the counting program.
//
// 2-bit nucleotide codes (A = 0, C = 1, G = 2, T = 3), k-mer codes with the
// first base in the most significant pair of the low 2k bits, the rolling
// forward and reverse-complement codes of the last k letters of a read, and a
// FASTQ record reader over a buffered stdio stream.
//
// Process-wide state: Kmer_Len and Forward_Mask are set together by
// Set_Kmer_Len(), once, before any code is built; BAD_CHAR tallies rejected
// letters. Single-threaded, but for the FASTQ reader, which keeps its line
// buffer per thread: threads may each read a stream of their own.
// Nothing here fails: a letter outside ACGT is encoded as described and
// tallied. The caller owns every stream and text buffer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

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

// The low 2k bits that hold a code of k bases (1 to 32).
inline constexpr uint64_t Kmer_Mask(int k) { return k >= 32 ? ~0ULL : (1ULL << (2 * k)) - 1; }

// Sets Kmer_Len to k (1 to 32) and Forward_Mask to match: the one way to
// change k.
inline void Set_Kmer_Len(int k) {
  Kmer_Len = k;
  Forward_Mask = Kmer_Mask(k);
}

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

// What one attempt to read a FASTQ record found.
enum class Fastq_Step {
  record,         // a complete record is in the three buffers
  end,            // the input ended before the next record's '@'
  stray_end,      // the same, after bytes that began no record (text without '@')
  truncated,      // the input ended inside a record, after its '@'
  read_error,     // the stream failed (ferror; errno tells why)
  out_of_memory,  // a line did not fit in the memory left (errno ENOMEM)
};

// Reads one FASTQ record: header (after '@' and any spaces right behind it),
// one sequence line and the quality line, dropping white space from the last
// two. Skips anything before the next '@'. The three buffers are emptied
// first and reused by the caller; after any step but record they may hold
// a partial record to ignore. A record is complete when its quality line
// ended with a newline, or is the last line of the input and holds as many
// letters as the sequence. Never throws.
Fastq_Step Fastq_Next(FILE* stream, std::string& seq, std::string& header, std::string& qual);

// Fastq_Next() that also fills raw (emptied first) with the bytes it
// consumed for the record, unchanged: from its '@' through the newline that
// ends its quality line, or through the last byte of an input whose last
// line has none. The bytes skipped to reach the '@' (blank lines, stray
// text, a byte-order mark, what is left of a broken record) belong to no
// record. For callers that copy records as they came; the counting
// programs use the form above, which keeps nothing.
Fastq_Step Fastq_Next(FILE* stream, std::string& seq, std::string& header, std::string& qual,
                      std::string& raw);

// Fastq_Next() as a yes/no: true for a record. A read error and the end of
// input both give false; a caller that cares tests ferror(stream), and a
// line too long for the memory left gives false with errno ENOMEM and
// neither feof(stream) nor ferror(stream) set. Fastq_Next() tells them all
// apart.
bool Fastq_Read(FILE* stream, std::string& seq, std::string& header, std::string& qual);

// One FASTQ record held in memory.
struct Fastq_Record {
  std::string seq, header, qual;
};

// How a run's first records settle the quality offset when none is given.
struct Quality_Guess {
  int offset = 64;         // 33 when a quality letter lies below '@' (signed), else 64
  bool fits_both = false;  // 64, but letters were seen and none above 'J': they fit
                           // both scales, and 33 is as likely
};

// The guess from the quality letters of up to the first 1000 records of a
// named file, opened a second time and read as strict groups of four lines.
// A file that cannot be opened guesses 64.
Quality_Guess Guess_Quality_File(const char* path);

// The guess from records already read (the same rule on their qualities).
Quality_Guess Guess_Quality(const std::vector<Fastq_Record>& records);

// Reads up to max records of stream ahead into records (emptied first), so
// that an input that cannot be read twice (standard input, a pipe) can be
// guessed from and then counted with nothing lost: count the records, then
// go on with Fastq_Next on the same stream. Returns the status that ended
// the read-ahead: record when max records were read (more may follow),
// else the status to treat as the one after the last record held.
Fastq_Step Fastq_Read_Ahead(FILE* stream, std::vector<Fastq_Record>& records, size_t max = 1000);

// Writes the lines a run gives for a guess: "Guessing quality values are
// on ascii 33 scale" (or 64), and when the letters fit both scales one
// WARNING line saying that 64 was assumed and -q 33 is for current data.
void Write_Quality_Guess(FILE* out, const Quality_Guess& guess);

// Looks at the start of a FASTQ input for the common mistakes of giving a
// compressed file or a FASTA file. Returns a short description of what the
// input is instead ("gzip-compressed data, not FASTQ text; decompress it
// first"), or nullptr when nothing is wrong. Leading white space and a UTF-8
// byte-order mark are passed over before the test. Reads only bytes before
// the first '@' (bytes Fastq_Next would skip anyway), at most six past the
// white space; an '@' it meets is pushed back, so the next record is read
// as before.
const char* Fastq_Input_Problem(FILE* stream);

// Fastq_Input_Problem() on bytes already read: the start of an input's
// content (past a UTF-8 byte-order mark and white space, up to the first
// '@', at most six bytes), for readers that hold it in memory.
const char* Fastq_Content_Problem(const char* data, size_t n);

// Whether the n bytes at p begin with a UTF-8 byte-order mark.
inline bool Has_Byte_Order_Mark(const char* p, size_t n) {
  return n >= 3 && p[0] == '\xef' && p[1] == '\xbb' && p[2] == '\xbf';
}

// The compression format whose magic number begins the n bytes at start
// ("gzip", "bzip2", "xz" or "zstd"), or nullptr for none of them.
const char* Compression_Of(const unsigned char* start, size_t n);
