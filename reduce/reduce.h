// reduce: the engine of sumweights and sumcounts.
//
// Collapses a stream of white-space separated key and value tokens, in which
// equal keys stand next to each other, into one "KEY\tSUM\n" line per run of
// equal adjacent keys. Keys compare by bytes; line structure is not
// significant. Weights are doubles summed in input order and written like
// `std::ostream << double` at its default precision (printf "%g"); counts are
// signed 64-bit integers written in plain decimal.
//
// Ownership: Input and Output own their buffers, each allocated once when
// built; the caller owns the file descriptors and the memory they read or
// fill. Single-threaded. Nothing here exits, and nothing throws but the
// allocation of the buffers (std::bad_alloc, which tool_main reports in one
// line): every other failure comes back as a Status holding one line of text. A run is written as soon as a
// different key follows it, so on failure every completed run is already in
// the Output and nothing made up is ever written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "status.h"

namespace reduce {

enum class Kind { weights, counts };

// Longest token (key or value) accepted; longer ones mean the input is not
// key-value text, and stop the reduction with an error.
constexpr size_t max_token = size_t(1) << 20;

// A failure's code is bad_input, read_failed, write_failed or pipe_closed;
// its message is one line without the program name.
using common::Status;

// Buffered token reader over a file descriptor (read(2)) or a block of
// memory. `chunk` caps the bytes taken per read; small values exist to test
// tokens that straddle reads.
class Input {
 public:
  explicit Input(int fd, size_t chunk = size_t(1) << 20);
  Input(const char* data, size_t size, size_t chunk = size_t(1) << 20);

  enum Result { token, end, error };
  // Next token as [*begin, *begin + *size), valid until the next call.
  // end: no token before the end of input; error: see status().
  Result next(const char** begin, size_t* size);
  uint64_t line() const { return lines_ + 1; }  // line of the last token
  size_t longest_token() const { return capacity_ < max_token ? capacity_ : max_token; }
  const Status& status() const { return status_; }

 private:
  bool refill(size_t keep_from);
  Result slow_next(const char** begin, size_t* size);

  size_t capacity_;               // bytes of data buf_ holds
  std::unique_ptr<char[]> buf_;  // data, then one white-space sentinel byte
  size_t pos_ = 0, end_ = 0, chunk_;
  int fd_ = -1;
  const char* mem_ = nullptr;
  size_t mem_left_ = 0;
  bool eof_ = false;
  uint64_t lines_ = 0;
  Status status_;
};

// Buffered writer to a file descriptor (write(2)), or appending straight to
// a string.
class Output {
 public:
  explicit Output(int fd);
  explicit Output(std::string* sink);

  // Appends KEY, a tab, TEXT and a newline. False once writing has failed.
  bool line(const char* key, size_t key_size, const char* text, size_t text_size);
  bool flush();  // writes out everything buffered; false on failure
  const Status& status() const { return status_; }

 private:
  std::unique_ptr<char[]> buf_;
  size_t used_ = 0;
  int fd_ = -1;
  std::string* sink_ = nullptr;
  Status status_;
};

// Formatting of sums: both return the end of the text written at OUT, which
// needs room for 32 bytes. format_weight gives the bytes of `os << v` for a
// default std::ostream (6 significant digits, exponent when needed: 2.5,
// 1000.75, 2e+06, 1e-05, -0, inf, -nan).
char* format_weight(double v, char* out);
char* format_count(int64_t v, char* out);

enum class Parse { ok, malformed, out_of_range };
// Whole-token parsers. A weight is [+-] digits [. digits] [(e|E) [+-] digits]
// with at least one digit before the exponent; values too small for a double
// become 0 of the token's sign, values too large are out_of_range; inf, nan
// and hexadecimal are malformed. A count is [+-] decimal digits within the
// signed 64-bit range.
Parse parse_weight(const char* b, const char* e, double* v);
Parse parse_count(const char* b, const char* e, int64_t* v);

// Runs the whole reduction from IN to OUT. OUT still has to be flushed.
Status run(Kind kind, Input& in, Output& out);

// The whole program: checks ARGV, reduces standard input to standard output,
// writes any failure as one line on standard error. Returns the exit status.
int tool_main(Kind kind, int argc, char** argv);

}  // namespace reduce
