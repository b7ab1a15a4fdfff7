// countfile: the binary count file, a count-kmers result in about a fifth of
// the bytes of its text, read back without parsing numbers.
//
// A text header, then the body:
//   "qtally-counts 1\n"                 magic and version
//   "k K\n"                             the k-mer length, 1 to 31
//   "units S M\n"                       S units make a weight of 1.0, a sum holds at most M
//   "kmers NNNNNNNNNNNNNNNNNNNN\n"      the number of k-mers, 20 digits
//   "\n"
// The body holds the k-mers in increasing code order, each as two LEB128
// numbers: the gap to the code before it (the first k-mer: its code + 1) and
// its sum in units. At k = 31 on a genome's worth of reads the gaps take
// 4 to 5 bytes and the sums 1 to 2.
//
// A line of text for a k-mer (line_of) is byte for byte the line that
// count-kmers writes for it, so that text_of a file is count-kmers' text.
//
// Ownership: a Writer owns its temporary file until commit() or its end; a
// Reader owns its descriptor and buffer. Single-threaded. Nothing here
// exits or throws but allocation: failures are false with a one-line
// message naming the file and the reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common.h"
#include "weightmap.h"

namespace countfile {

inline constexpr char magic[] = "qtally-counts 1\n";

// The header of a file of KMERS k-mers; its last 22 bytes are the number's
// 20 digits and the blank line, for writers that learn it at the end.
std::string header_of(int k, const weight_units& u, uint64_t kmers);

// Whether the N bytes at DATA begin a count file (the magic line).
bool is_countfile(const char* data, size_t n);
// Whether the file PATH begins with the magic line; false for "-", pipes and
// files that cannot be read (their readers say why).
bool file_is_countfile(const std::string& path);

// The text line of a k-mer: its K letters, a tab, its weight (the units as
// count-kmers prints them) and a newline. OUT needs room for 80 bytes.
char* line_of(char* out, int k, const weight_units& u, uint64_t code, uint64_t sum);
// The weight of that line as text (room for 32 bytes), and the number that
// text reads as, so that programs reading the file see the numbers they
// would read in its text.
char* weight_text(char* out, const weight_units& u, uint64_t sum);
double weight_of(const weight_units& u, uint64_t sum);

// weight_of, remembered for the small sums, which most k-mers have: for
// loaders that turn every k-mer of a file into its weight.
class Weight_Cache {
 public:
  explicit Weight_Cache(const weight_units& u) : u_(u), known_(size_t(1) << 16, -1.0) {}
  double of(uint64_t sum) {
    if (sum >= known_.size()) return weight_of(u_, sum);
    double& w = known_[sum];
    if (w < 0) w = weight_of(u_, sum);
    return w;
  }

 private:
  weight_units u_;
  std::vector<double> known_;  // -1: not yet asked
};

// One LEB128 number at O (at most 10 bytes); returns the end.
inline char* put_number(char* o, uint64_t v) {
  while (v >= 0x80) {
    *o++ = char(v | 0x80);
    v >>= 7;
  }
  *o++ = char(v);
  return o;
}

class Writer {
 public:
  // Starts PATH (written under a temporary name, renamed by commit()).
  bool open(const std::string& path, int k, const weight_units& u, std::string* err);
  // Adds a k-mer; codes must come in increasing order.
  bool add(uint64_t code, uint64_t sum, std::string* err) {
    if (end_ - at_ < 20 && !flush(err)) return false;
    at_ = put_number(at_, code + 1 - next_);
    at_ = put_number(at_, sum);
    next_ = code + 1;
    ++kmers_;
    return true;
  }
  // Adds N k-mers coded elsewhere: the first as FIRST and FIRST_SUM, the
  // N - 1 after it as REST (gaps and sums, as the body holds them), the last
  // of them LAST. For writers that code runs of k-mers on several threads.
  bool add_coded(uint64_t first, uint64_t first_sum, const std::string& rest, uint64_t n, uint64_t last,
                 std::string* err);
  // Writes the number of k-mers into the header and gives the file its name.
  bool commit(std::string* err);
  uint64_t kmers() const { return kmers_; }
  uint64_t bytes() const { return bytes_; }

 private:
  bool flush(std::string* err);

  common::AtomicFile file_;
  std::string buf_ = std::string(size_t(1) << 16, '\0');
  char* at_ = nullptr;
  char* end_ = nullptr;
  uint64_t next_ = 0, kmers_ = 0, bytes_ = 0;
  size_t count_at_ = 0;  // where the header's number of k-mers starts
};

class Reader {
 public:
  Reader() = default;
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Opens PATH and reads its header.
  bool open(const std::string& path, std::string* err);
  // Reads the file open at FD (not closed here), of which the N bytes at
  // HEAD were read already; NAME is used in messages.
  bool open_fd(int fd, const std::string& name, const char* head, size_t n, std::string* err);
  int k() const { return k_; }
  const weight_units& units() const { return units_; }
  uint64_t kmers() const { return kmers_; }
  // The next k-mer: true with its code and sum; false at the end (*err
  // empty) or on a damaged or short file (*err says which).
  bool next(uint64_t* code, uint64_t* sum, std::string* err);

 private:
  bool refill(std::string* err);
  bool get(uint64_t* v, std::string* err);
  bool fail(const std::string& what, std::string* err);

  int fd_ = -1;
  bool own_fd_ = false;
  std::string path_;
  std::string buf_;
  size_t at_ = 0, end_ = 0;
  bool eof_ = false;
  int k_ = 0;
  weight_units units_{};
  uint64_t kmers_ = 0, read_ = 0, next_ = 0;
};

}  // namespace countfile
