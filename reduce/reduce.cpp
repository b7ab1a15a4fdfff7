#include "reduce.h"

#include "common.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

namespace reduce {

namespace {

// The white space of formatted stream extraction in the C locale.
struct SpaceTable {
  bool v[256];
};
constexpr SpaceTable space_of = [] {
  SpaceTable t{};
  for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) t.v[c] = true;
  return t;
}();

inline bool is_space(unsigned char c) { return space_of.v[c]; }

constexpr size_t pad = 8;  // bytes readable past the sentinel, for word loads

inline uint64_t load8(const void* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// The end of the token that starts at P: the first white-space byte, which
// the sentinel guarantees. White space is below 0x21, so eight bytes at a
// time are tested for a byte below 0x21 (exact for the lowest such byte on a
// little-endian machine) and only those are looked up.
inline const unsigned char* token_end(const unsigned char* p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  for (;;) {
    uint64_t w = load8(p);
    uint64_t low = (w - 0x2121212121212121ULL) & ~w & 0x8080808080808080ULL;
    if (low == 0) {
      p += 8;
      continue;
    }
    p += __builtin_ctzll(low) >> 3;
    if (is_space(*p)) return p;
    ++p;  // a control byte inside the token
  }
#else
  while (!is_space(*p)) ++p;
  return p;
#endif
}

// Equality and copy of keys, inline for the usual 8 to 16 bytes of a k-mer.
inline bool same_bytes(const char* a, const char* b, size_t n) {
  if (n >= 8 && n <= 16)
    return load8(a) == load8(b) && load8(a + n - 8) == load8(b + n - 8);
  return std::memcmp(a, b, n) == 0;
}

inline void copy_bytes(char* to, const char* from, size_t n) {
  if (n >= 8 && n <= 16) {
    uint64_t head = load8(from), tail = load8(from + n - 8);
    std::memcpy(to, &head, 8);
    std::memcpy(to + n - 8, &tail, 8);
  } else {
    std::memcpy(to, from, n);
  }
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr size_t input_capacity = 4 * max_token;          // a partial token leaves 3/4 free
constexpr size_t output_capacity = max_token + (size_t(1) << 20);  // always fits one line

// A token for a message: in double quotes, bytes outside printable ASCII as
// \xNN, cut after 64 bytes.
std::string quoted(const char* b, size_t n) {
  static const char hex[] = "0123456789abcdef";
  std::string s = "\"";
  for (size_t i = 0; i < n && i < 64; ++i) {
    unsigned char c = static_cast<unsigned char>(b[i]);
    if (c == '"' || c == '\\') {
      s += '\\';
      s += char(c);
    } else if (c < 0x20 || c >= 0x7f) {
      s += "\\x";
      s += hex[c >> 4];
      s += hex[c & 15];
    } else {
      s += char(c);
    }
  }
  if (n > 64) s += "...";
  return s + "\"";
}

using common::failure;

std::string line_prefix(uint64_t line) { return "line " + std::to_string(line) + ": "; }

}  // namespace

// ---- Input

Input::Input(int fd, size_t chunk)
    : capacity_(input_capacity),
      buf_(new char[capacity_ + 1 + pad]),
      chunk_(std::max<size_t>(chunk, 1)),
      fd_(fd) {
  std::memset(buf_.get(), ' ', 1 + pad);
}

// Memory input needs no more room than its own size.
Input::Input(const char* data, size_t size, size_t chunk)
    : capacity_(std::max<size_t>(1, std::min(size, input_capacity))),
      buf_(new char[capacity_ + 1 + pad]),
      chunk_(std::max<size_t>(chunk, 1)),
      mem_(data),
      mem_left_(size) {
  std::memset(buf_.get(), ' ', 1 + pad);
}

// Moves [keep_from, end) to the front and appends what one read gives.
bool Input::refill(size_t keep_from) {
  char* b = buf_.get();
  size_t keep = end_ - keep_from;
  if (keep_from > 0 && keep > 0) std::memmove(b, b + keep_from, keep);
  pos_ -= keep_from;
  end_ = keep;
  size_t room = std::min(capacity_ - end_, chunk_);
  size_t got = 0;
  if (fd_ < 0) {
    got = std::min(room, mem_left_);
    if (got > 0) std::memcpy(b + end_, mem_, got);
    mem_ += got;
    mem_left_ -= got;
  } else {
    for (;;) {
      ssize_t r = ::read(fd_, b + end_, room);
      if (r >= 0) {
        got = size_t(r);
        break;
      }
      if (errno == EINTR) continue;
      status_ = failure(Status::read_failed,
                        std::string("cannot read standard input: ") + std::strerror(errno));
      std::memset(b + end_, ' ', 1 + pad);
      return false;
    }
  }
  if (got == 0) eof_ = true;
  end_ += got;
  std::memset(b + end_, ' ', 1 + pad);
  return true;
}

// Handles everything the fast path in next() leaves: the end of the buffer,
// tokens straddling reads, the end of input and too long tokens.
Input::Result Input::slow_next(const char** begin, size_t* size) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(buf_.get());
  for (;;) {
    while (pos_ < end_ && is_space(b[pos_])) lines_ += b[pos_++] == '\n';
    if (pos_ == end_) {
      if (eof_) return end;
      if (!refill(pos_)) return error;
      continue;
    }
    size_t q = size_t(token_end(b + pos_) - b);  // stops at the sentinel at end_ at the latest
    if (q - pos_ > max_token) {
      status_ = failure(Status::bad_input,
                        line_prefix(line()) + "a token longer than " + std::to_string(max_token) +
                            " bytes; the input is not key and value text");
      return error;
    }
    if (q < end_ || eof_) {
      *begin = buf_.get() + pos_;
      *size = q - pos_;
      pos_ = q;
      return token;
    }
    if (!refill(pos_)) return error;
  }
}

Input::Result Input::next(const char** begin, size_t* size) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(buf_.get());
  const unsigned char* p = b + pos_;
  const unsigned char* e = b + end_;
  while (p < e && is_space(*p)) lines_ += *p++ == '\n';
  if (p < e) {
    const unsigned char* q = token_end(p);
    if ((q < e || eof_) && size_t(q - p) <= max_token) {
      *begin = reinterpret_cast<const char*>(p);
      *size = size_t(q - p);
      pos_ = size_t(q - b);
      return token;
    }
  }
  pos_ = size_t(p - b);
  return slow_next(begin, size);
}

// ---- Output

Output::Output(int fd) : buf_(new char[output_capacity]), fd_(fd) {}
Output::Output(std::string* sink) : sink_(sink) {}

bool Output::flush() {
  if (status_.code != Status::ok) return false;
  size_t done = 0;
  while (done < used_) {
    ssize_t w = ::write(fd_, buf_.get() + done, used_ - done);
    if (w >= 0) {
      done += size_t(w);
      continue;
    }
    if (errno == EINTR) continue;
    if (common::reader_gone(errno))
      status_ = failure(Status::pipe_closed, "standard output was closed");
    else
      status_ = failure(Status::write_failed,
                        std::string("cannot write standard output: ") + std::strerror(errno));
    used_ = 0;
    return false;
  }
  used_ = 0;
  return true;
}

bool Output::line(const char* key, size_t key_size, const char* text, size_t text_size) {
  if (sink_ != nullptr) {
    sink_->append(key, key_size).append(1, '\t').append(text, text_size).append(1, '\n');
    return true;
  }
  size_t need = key_size + text_size + 2;
  if (used_ + need > output_capacity && !flush()) return false;
  if (status_.code != Status::ok) return false;
  char* p = buf_.get() + used_;
  copy_bytes(p, key, key_size);
  p += key_size;
  *p++ = '\t';
  std::memcpy(p, text, text_size);
  p += text_size;
  *p++ = '\n';
  used_ += need;
  return true;
}

// ---- Numbers

namespace {

using common::exact_pow10;

// 1e-4 .. 1e5; each negative power as a double lies above its true value, so
// p10[x] <= a < p10[x + 1] means 10^x <= a < 10^(x + 1) exactly.
constexpr double fixed_bounds[10] = {1e-4, 1e-3, 1e-2, 1e-1, 1e0, 1e1, 1e2, 1e3, 1e4, 1e5};

constexpr struct TwoDigits {
  char v[200];
  constexpr TwoDigits() : v() {
    for (int i = 0; i < 100; ++i) {
      v[2 * i] = char('0' + i / 10);
      v[2 * i + 1] = char('0' + i % 10);
    }
  }
} two_digit_table;
constexpr const char* two_digits = two_digit_table.v;

// "%g" for magnitudes that print without an exponent, when the rounding to
// six digits is certain; nullptr sends the caller to the general routine.
char* format_fixed6(double v, char* out) {
  double a = std::fabs(v);
  if (!(a >= 1e-4 && a < 999999.5)) return nullptr;
  int x = 0;  // decimal exponent, -4..5; sums sit mostly near 1
  if (a >= 1) {
    while (x < 5 && a >= fixed_bounds[x + 5]) ++x;
  } else {
    while (a < fixed_bounds[x + 4]) --x;
  }
  double s = a * exact_pow10[5 - x];     // in [1e5, 1e6), off by at most 6e-11
  uint32_t whole = uint32_t(s);
  double frac = s - double(whole);
  if (std::fabs(frac - 0.5) < 1e-9) return nullptr;  // a tie or close to one
  uint32_t r = whole + (frac > 0.5);
  if (r == 1000000) {  // rounded up to the next power of ten
    if (++x > 5) return nullptr;
    r = 100000;
  }
  char digits[6];
  std::memcpy(digits, two_digits + 2 * (r / 10000), 2);
  std::memcpy(digits + 2, two_digits + 2 * (r / 100 % 100), 2);
  std::memcpy(digits + 4, two_digits + 2 * (r % 100), 2);
  int last = 5;  // last digit kept: trailing zeros of the fraction go
  while (last > x && last > 0 && digits[last] == '0') --last;
  char* p = out;
  if (v < 0) *p++ = '-';
  if (x >= 0) {
    for (int i = 0; i <= x; ++i) *p++ = digits[i];
    if (last > x) {
      *p++ = '.';
      for (int i = x + 1; i <= last; ++i) *p++ = digits[i];
    }
  } else {
    *p++ = '0';
    *p++ = '.';
    for (int i = 0; i < -x - 1; ++i) *p++ = '0';
    for (int i = 0; i <= last; ++i) *p++ = digits[i];
  }
  return p;
}

}  // namespace

char* format_weight(double v, char* out) {
  if (char* end = format_fixed6(v, out)) return end;
  return std::to_chars(out, out + 32, v, std::chars_format::general, 6).ptr;
}

char* format_count(int64_t v, char* out) { return common::put_int(out, v); }

Parse parse_weight(const char* b, const char* e, double* v) {
  // Plain decimals of at most 15 digits: the digits and the power of ten are
  // exact doubles, so one division gives the correctly rounded value, the
  // same as the general conversion below.
  {
    const char* q = b;
    bool negative = q < e && *q == '-';
    if (q < e && (*q == '-' || *q == '+')) ++q;
    common::Decimal d;
    if (common::scan_decimal(q, e, &d) == e && d.digits >= 1) {
      double x = d.value();
      *v = negative ? -x : x;
      return Parse::ok;
    }
  }
  const char* q = b;
  if (q < e && (*q == '+' || *q == '-')) ++q;
  // Only digits or a point may follow the sign: this keeps out inf, nan and
  // a second sign, which the conversion below would take.
  if (q == e || !(is_digit(*q) || *q == '.')) return Parse::malformed;
  const char* from = *b == '+' ? b + 1 : b;
  auto r = std::from_chars(from, e, *v, std::chars_format::general);
  if (r.ec == std::errc::invalid_argument || r.ptr != e) return Parse::malformed;
  if (r.ec == std::errc::result_out_of_range) {
    // Too small rounds to a signed zero or a subnormal, as strtod does; too
    // large has no value.
    std::string copy(b, e);
    double x = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(x)) return Parse::out_of_range;
    *v = x;
  }
  return Parse::ok;
}

Parse parse_count(const char* b, const char* e, int64_t* v) {
  const char* q = b;
  if (q < e && *q == '+') {
    ++q;
    if (q == e || !is_digit(*q)) return Parse::malformed;
  }
  auto r = std::from_chars(q, e, *v);
  if (r.ec == std::errc::invalid_argument || r.ptr != e) return Parse::malformed;
  if (r.ec == std::errc::result_out_of_range) return Parse::out_of_range;
  return Parse::ok;
}

// ---- The reduction

namespace {

template <Kind K>
struct Traits;

template <>
struct Traits<Kind::weights> {
  using Value = double;
  static constexpr const char* not_a_value = "not a number";
  static constexpr const char* too_large = "too large for a double";
  static constexpr const char* range = "the double range";
  static Parse parse(const char* b, const char* e, double* v) { return parse_weight(b, e, v); }
  static bool add(double* sum, double v) {
    *sum += v;
    return std::isfinite(*sum);
  }
  static char* format(double v, char* out) { return format_weight(v, out); }
};

template <>
struct Traits<Kind::counts> {
  using Value = int64_t;
  static constexpr const char* not_a_value = "not an integer";
  static constexpr const char* too_large = "outside the signed 64-bit range";
  static constexpr const char* range = "the signed 64-bit range";
  static Parse parse(const char* b, const char* e, int64_t* v) { return parse_count(b, e, v); }
  static bool add(int64_t* sum, int64_t v) { return !__builtin_add_overflow(*sum, v, sum); }
  static char* format(int64_t v, char* out) { return format_count(v, out); }
};

template <Kind K>
Status reduce_stream(Input& in, Output& out) {
  using T = Traits<K>;
  std::unique_ptr<char[]> prev(new char[in.longest_token()]);  // key of the current run
  size_t prev_size = 0;
  bool in_run = false;
  typename T::Value sum{};
  char text[32];
  const char* tok;
  size_t n;
  for (;;) {
    Input::Result r = in.next(&tok, &n);
    if (r == Input::end) break;
    if (r == Input::error) return in.status();
    bool same = in_run && n == prev_size && same_bytes(tok, prev.get(), n);
    if (!same) {
      if (in_run && !out.line(prev.get(), prev_size, text, size_t(T::format(sum, text) - text)))
        return out.status();
      copy_bytes(prev.get(), tok, n);
      prev_size = n;
      in_run = false;
    }
    uint64_t key_line = in.line();
    r = in.next(&tok, &n);
    if (r == Input::error) return in.status();
    if (r == Input::end)
      return failure(Status::bad_input, line_prefix(key_line) + "key " +
                                            quoted(prev.get(), prev_size) + " has no value");
    typename T::Value v;
    Parse p = T::parse(tok, tok + n, &v);
    if (p != Parse::ok)
      return failure(Status::bad_input,
                     line_prefix(in.line()) + "bad value " + quoted(tok, n) + " for key " +
                         quoted(prev.get(), prev_size) + ": " +
                         (p == Parse::malformed ? T::not_a_value : T::too_large));
    if (!same) {
      sum = v;
      in_run = true;
    } else if (!T::add(&sum, v)) {
      return failure(Status::bad_input, line_prefix(in.line()) + "sum for key " +
                                            quoted(prev.get(), prev_size) + " overflows " +
                                            T::range + " at value " + quoted(tok, n));
    }
  }
  if (in_run && !out.line(prev.get(), prev_size, text, size_t(T::format(sum, text) - text)))
    return out.status();
  return Status();
}

void usage(Kind kind, FILE* to) {
  if (kind == Kind::weights)
    std::fputs("usage: sumweights < sorted.tsv > summed.tsv\n"
               "Sums the real values of adjacent equal keys in a key-sorted stream of\n"
               "white-space separated key and value tokens and writes one line per run:\n"
               "the key, a tab and the sum (6 significant digits, as %g).\n"
               "  -h, --help  this text;  --version  the version\n",
               to);
  else
    std::fputs("usage: sumcounts < sorted.tsv > summed.tsv\n"
               "Sums the integer values of adjacent equal keys in a key-sorted stream of\n"
               "white-space separated key and value tokens and writes one line per run:\n"
               "the key, a tab and the sum (signed 64-bit decimal).\n"
               "  -h, --help  this text;  --version  the version\n",
               to);
}

}  // namespace

Status run(Kind kind, Input& in, Output& out) {
  return kind == Kind::weights ? reduce_stream<Kind::weights>(in, out)
                               : reduce_stream<Kind::counts>(in, out);
}

int tool_main(Kind kind, int argc, char** argv) {
  const char* name = kind == Kind::weights ? "sumweights" : "sumcounts";
  if (argc > 1) {
    if (argc == 2 && (!std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "--help"))) {
      usage(kind, stdout);
      return 0;
    }
    if (argc == 2 && !std::strcmp(argv[1], "--version")) {
      std::printf("%s %s\n", name, common::version());
      return 0;
    }
    std::fprintf(stderr, "%s: takes no arguments and reads standard input; got \"%s\"\n", name,
                 argv[1]);
    usage(kind, stderr);
    return 1;
  }
  // The buffers are allocated once, here and in run(); without memory for
  // them nothing can be done.
  std::unique_ptr<Input> in;
  std::unique_ptr<Output> out;
  Status s;
  try {
    in = std::make_unique<Input>(0);
    out = std::make_unique<Output>(1);
    s = run(kind, *in, *out);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "%s: cannot allocate its %zu MiB of buffers: %s\n", name,
                 (input_capacity + output_capacity + max_token) >> 20, std::strerror(ENOMEM));
    return 1;
  }
  bool written = out->flush();
  // A closed standard output that was never written to is no failure.
  if (written && ::close(1) != 0 && errno != EINTR && errno != EBADF) {
    std::fprintf(stderr, "%s: cannot write standard output: %s\n", name, std::strerror(errno));
    written = false;
  }
  if (s.code != Status::ok && s.code != Status::pipe_closed)
    std::fprintf(stderr, "%s: %s\n", name, s.message.c_str());
  if (!written && out->status().code == Status::write_failed && s.code != Status::write_failed)
    std::fprintf(stderr, "%s: %s\n", name, out->status().message.c_str());
  return s.code == Status::ok && written ? 0 : 1;
}

}  // namespace reduce
