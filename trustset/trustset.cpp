// The trusted k-mer set: construction, queries, text helpers and the text
// count loaders. The packed bitmap file is in bitmap.cpp.
#include "trustset.h"

#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codes.h"

namespace {

using trustset_codes::at_pairs;
using trustset_codes::forward_code;
using trustset_codes::nt_value;
using trustset_codes::popcount64;
using trustset_codes::reverse_code;
using trustset_codes::upper_at;

// Count text of a k-mer count line, as strtod reads it. The common forms
// ("12", "1.999") are read directly: a mantissa below 2^53 divided by an
// exact power of ten is the correctly rounded value, the same one strtod
// gives. Everything else goes to strtod.
inline double read_count(const char* s) {
  static constexpr double pow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7,
                                     1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const char* p = s;
  uint64_t mant = 0;
  int digits = 0, frac = 0;
  while (*p >= '0' && *p <= '9' && digits < 15) mant = mant * 10 + unsigned(*p++ - '0'), ++digits;
  if (digits > 0 && *p == '.') {
    ++p;
    while (*p >= '0' && *p <= '9' && digits < 15) {
      mant = mant * 10 + unsigned(*p++ - '0');
      ++digits;
      ++frac;
    }
  }
  // Anything that could continue the number (more digits, an exponent, a
  // hex or special form) or a missing number: let strtod decide.
  if (digits == 0 || (*p >= '0' && *p <= '9') || *p == '.' || *p == 'e' || *p == 'E' ||
      *p == 'x' || *p == 'X' || *p == 'p' || *p == 'P')
    return strtod(s, nullptr);
  return double(mant) / pow10[frac];
}

[[noreturn]] void bad_length() {
  fprintf(stderr, "Kmers are not of expected length %d\n", int(trustset::k));
  exit(1);
}

uint64_t set_bits_for(int32_t len) {
  if (len < 1 || len > 31) {
    fprintf(stderr, "K-mer length %d given to trustset is outside 1..31\n", int(len));
    exit(1);
  }
  return uint64_t(1) << (2 * len);
}

// Output iterator for to_block_range that sums the blocks' set bits.
struct BitCounter {
  using iterator_category = std::output_iterator_tag;
  using value_type = void;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = void;
  uint64_t* sum;
  BitCounter& operator*() { return *this; }
  BitCounter& operator++() { return *this; }
  BitCounter operator++(int) { return *this; }
  BitCounter& operator=(uint64_t block) {
    *sum += popcount64(block);
    return *this;
  }
};

// Codes to mark, gathered so that their bit updates run back to back: the
// reverse codes of a sorted count file land at random in the set, and a
// tight run of independent updates lets their cache misses overlap.
class MarkBatch {
 public:
  explicit MarkBatch(trustset& set) : set_(set) {}
  ~MarkBatch() { flush(); }
  MarkBatch(const MarkBatch&) = delete;
  MarkBatch& operator=(const MarkBatch&) = delete;
  void mark(uint64_t code) {
    codes_[n_++] = code;
    if (n_ == size) flush();
  }
  void flush() {
    for (size_t i = 0; i < n_; ++i) set_.add(codes_[i]);
    n_ = 0;
  }

 private:
  static constexpr size_t size = 512;
  trustset& set_;
  uint64_t codes_[size];
  size_t n_ = 0;
};

}  // namespace

void trustset::non_acgt_stop() {
  fputs("Non-ACGT given to trustset::check\n", stderr);
  exit(1);
}

trustset::trustset(int32_t len) : bits(set_bits_for(len)), kmer_mask(bits.size() - 1) {
  k = len;
}

uint64_t trustset::num_kmers() const {
  uint64_t sum = 0;
  boost::to_block_range(bits, BitCounter{&sum});
  return sum;
}

void trustset::add(uint64_t code) {
  if (code >= bits.size()) {
    fprintf(stderr, "Code %llu given to trustset::add is outside the set's %llu codes\n",
            static_cast<unsigned long long>(code), static_cast<unsigned long long>(bits.size()));
    exit(1);
  }
  bits.set(code);
}

bool trustset::check(uint64_t code) const {
  return code < bits.size() && bits.test(code);
}

bool trustset::check(const uint32_t* kmer) const {
  uint64_t code = 0;
  for (int32_t i = 0; i < k; ++i) {
    if (kmer[i] > 3) return false;
    code = (code << 2) | kmer[i];
  }
  return check(code);
}

bool trustset::check(const uint32_t* kmer, uint64_t& code) const {
  uint64_t c = 0;
  for (int32_t i = 0; i < k; ++i) {
    if (kmer[i] > 3) non_acgt_stop();
    c = (c << 2) | kmer[i];
  }
  code = c;
  return check(c);
}

uint64_t trustset::binary_kmer(const std::string& text) const {
  return forward_code(text.data(), text.size());
}

uint64_t trustset::binary_rckmer(const std::string& text) const {
  return reverse_code(text.data(), text.size());
}

uint32_t trustset::binary_nt(char ch) const {
  return nt_value.v[static_cast<unsigned char>(ch)];
}

uint32_t trustset::count_at(std::string text) const {
  return upper_at(text.data(), text.size());
}

uint32_t trustset::count_at(uint64_t code) const {
  return at_pairs(code, k);
}

bool trustset::meryl_file_load(const char* path, double cutoff) {
  FILE* in = fopen(path, "r");
  if (!in) {
    fprintf(stderr, "Cannot open count dump %s: %s\n", path, strerror(errno));
    return false;
  }
  char* line = nullptr;
  size_t cap = 0;
  bool accepted = false;
  MarkBatch batch(*this);
  ssize_t len;
  while ((len = getline(&line, &cap, in)) >= 0) {
    size_t n = size_t(len);
    if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
    if (n > 0 && line[0] == '>') {
      accepted = read_count(line + 1) >= cutoff;
      continue;
    }
    if (!accepted) continue;
    if (n > size_t(k)) {
      free(line);
      batch.flush();
      bad_length();
    }
    batch.mark(forward_code(line, n));
    batch.mark(reverse_code(line, n));
  }
  free(line);
  // getline ends without setting either flag when a line does not fit in memory.
  bool ok = !ferror(in) && feof(in);
  int read_errno = ferror(in) ? errno : ENOMEM;
  if (fclose(in) != 0 && ok) {
    read_errno = errno;
    ok = false;
  }
  if (!ok) fprintf(stderr, "Cannot read count dump %s: %s\n", path, strerror(read_errno));
  return ok;
}

void trustset::tab_file_load(std::istream& in, double cutoff, uint64_t* at_gc_tally) {
  const size_t kk = size_t(k);
  MarkBatch batch(*this);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() <= kk || (line[kk] != '\t' && line[kk] != ' ')) {
      batch.flush();
      bad_length();
    }
    if (!(read_count(line.c_str() + kk + 1) >= cutoff)) continue;
    batch.mark(forward_code(line.data(), kk));
    batch.mark(reverse_code(line.data(), kk));
    if (at_gc_tally) {
      uint32_t at = upper_at(line.data(), kk);
      at_gc_tally[0] += at;
      at_gc_tally[1] += kk - at;
    }
  }
}

void trustset::tab_file_load(std::istream& in, std::vector<double> cutoffs,
                             uint64_t* at_gc_tally) {
  const size_t kk = size_t(k);
  if (cutoffs.size() < kk + 1) {
    fprintf(stderr, "Cutoffs by A+T count need k + 1 = %zu values, got %zu\n", kk + 1,
            cutoffs.size());
    exit(1);
  }
  MarkBatch batch(*this);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() <= kk || line[kk] != '\t') {
      batch.flush();
      bad_length();
    }
    uint32_t at = upper_at(line.data(), kk);
    if (!(read_count(line.c_str() + kk + 1) >= cutoffs[at])) continue;
    batch.mark(forward_code(line.data(), kk));
    batch.mark(reverse_code(line.data(), kk));
    if (at_gc_tally) {
      at_gc_tally[0] += at;
      at_gc_tally[1] += kk - at;
    }
  }
}
