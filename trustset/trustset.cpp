// The trusted k-mer set: construction, queries, text helpers, the text count
// loaders and the packed bitmap file.
#include "trustset.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <boost/dynamic_bitset/serialization.hpp>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

namespace {

// kmer_letter[byte]: 0..3 for a, c, g, t in either case, 4 for anything else.
struct LetterTable {
  uint8_t v[256];
};
constexpr LetterTable kmer_letter = [] {
  LetterTable t{};
  for (unsigned c = 0; c < 256; ++c) t.v[c] = 4;
  const char* letters = "acgt";
  for (unsigned i = 0; i < 4; ++i) {
    t.v[static_cast<unsigned char>(letters[i])] = static_cast<uint8_t>(i);
    t.v[static_cast<unsigned char>(letters[i] - 'a' + 'A')] = static_cast<uint8_t>(i);
  }
  return t;
}();

// nt_value[byte]: what binary_nt returns, i.e. the nucleotide code of a, c,
// g, t in either case, or else the byte lower-cased in the POSIX locale, read
// as a signed character and widened to 32 bits.
struct NtTable {
  uint32_t v[256];
};
constexpr NtTable nt_value = [] {
  NtTable t{};
  for (unsigned c = 0; c < 256; ++c) {
    unsigned lower = (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
    int as_signed = lower < 128 ? int(lower) : int(lower) - 256;
    t.v[c] = static_cast<uint32_t>(as_signed);
  }
  for (unsigned c = 0; c < 256; ++c)
    if (kmer_letter.v[c] < 4) t.v[c] = kmer_letter.v[c];
  return t;
}();

// Forward code of n letters: any non-nucleotide repeats the last nucleotide
// (A before the first one).
inline uint64_t forward_code(const char* s, size_t n) {
  uint64_t code = 0, last = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned v = kmer_letter.v[static_cast<unsigned char>(s[i])];
    if (v < 4) last = v;
    code = (code << 2) | last;
  }
  return code;
}

// Reverse-complement code of n letters, scanned from the end: any
// non-nucleotide takes the complement of the nucleotide after it (T at the end).
inline uint64_t reverse_code(const char* s, size_t n) {
  uint64_t code = 0, last = 0;
  for (size_t i = n; i-- > 0;) {
    unsigned v = kmer_letter.v[static_cast<unsigned char>(s[i])];
    if (v < 4) last = v;
    code = (code << 2) | (3 - last);
  }
  return code;
}

inline uint32_t upper_at(const char* s, size_t n) {
  uint32_t at = 0;
  for (size_t i = 0; i < n; ++i) at += (s[i] == 'A') | (s[i] == 'T');
  return at;
}

// Set bits of x. Written out because the portable x86-64 baseline has no
// popcount instruction and the compiler's fallback is a library call.
inline uint64_t popcount64(uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555ULL;
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return (x * 0x0101010101010101ULL) >> 56;
}

// A and T bases among the low `pairs` 2-bit pairs of code: a pair is 00 or
// 11 exactly when its two bits agree.
inline uint32_t at_pairs(uint64_t code, int pairs) {
  if (pairs <= 0) return 0;
  uint64_t same = ~(code ^ (code >> 1)) & 0x5555555555555555ULL;
  if (pairs < 32) same &= (uint64_t(1) << (2 * pairs)) - 1;
  return static_cast<uint32_t>(popcount64(same));
}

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

// The k of a set, from its 4^k bits.
int set_k(const boost::dynamic_bitset<uint64_t>& bits) {
  return __builtin_ctzll(bits.size()) / 2;
}

// Bits reversed within each byte: turns a 64-bit block (lowest code in bit 0)
// into eight file bytes (lowest code in bit 7), and back.
inline uint64_t reverse_bits_in_bytes(uint64_t x) {
  x = ((x >> 1) & 0x5555555555555555ULL) | ((x & 0x5555555555555555ULL) << 1);
  x = ((x >> 2) & 0x3333333333333333ULL) | ((x & 0x3333333333333333ULL) << 2);
  x = ((x >> 4) & 0x0F0F0F0F0F0F0F0FULL) | ((x & 0x0F0F0F0F0F0F0F0FULL) << 4);
  return x;
}

// Block <-> bytes in file order (byte 0 holds the block's lowest codes).
inline uint64_t to_file_order(uint64_t x) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  x = __builtin_bswap64(x);
#endif
  return x;
}

// Output iterator for to_block_range: stores each block as the eight bytes
// of the file that it makes.
struct ImageWriter {
  using iterator_category = std::output_iterator_tag;
  using value_type = void;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = void;
  uint64_t* out;
  ImageWriter& operator*() { return *this; }
  ImageWriter& operator++() { return *this; }
  ImageWriter operator++(int) { return *this; }
  ImageWriter& operator=(uint64_t block) {
    *out++ = to_file_order(reverse_bits_in_bytes(block));
    return *this;
  }
};

// Anonymous memory for the writer's image, in huge pages where the system
// grants them (a 128 MiB image then costs 64 page faults, not 32768).
class ImageMemory {
 public:
  explicit ImageMemory(size_t bytes) : size_(bytes ? bytes : 1) {
    void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    madvise(p, size_, MADV_HUGEPAGE);
    data_ = static_cast<uint64_t*>(p);
  }
  ~ImageMemory() {
    if (data_) munmap(data_, size_);
  }
  ImageMemory(const ImageMemory&) = delete;
  ImageMemory& operator=(const ImageMemory&) = delete;
  uint64_t* data() const { return data_; }

 private:
  size_t size_;
  uint64_t* data_ = nullptr;
};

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

// Positions b of a 64-bit block whose 2-bit pair p (of the code's low six
// bits) is A or T: lowest pair, middle pair, top pair.
constexpr uint64_t low_pair_at_mask(int p) {
  uint64_t m = 0;
  for (int b = 0; b < 64; ++b) {
    unsigned pair = unsigned(b >> (2 * p)) & 3;
    if (pair == 0 || pair == 3) m |= uint64_t(1) << b;
  }
  return m;
}
constexpr uint64_t pair_at_mask[3] = {low_pair_at_mask(0), low_pair_at_mask(1),
                                      low_pair_at_mask(2)};

// The reader holds at most this much of the file at once.
constexpr size_t read_chunk = size_t(1) << 20;

// Reads up to n bytes, retrying short reads; returns the bytes read, or -1.
ssize_t read_full(int fd, unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, buf + got, n - got);
    if (r == 0) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    got += size_t(r);
  }
  return ssize_t(got);
}

// The bits of a block index that hold a k-mer's pairs above its lowest
// three, which a 64-bit block's codes share.
inline uint64_t high_pairs_mask(int k) {
  const int high_pairs = k - 3;
  return high_pairs <= 0 ? 0 : high_pairs >= 32 ? ~uint64_t(0) : (uint64_t(1) << (2 * high_pairs)) - 1;
}

// Turns n blocks of file bytes into set order, in place, and tallies their 1
// bits: `ones` gains their number, `at` their A+T bases. first is the
// index of the first block in the set. Pop is the popcount to use.
template <uint64_t (*Pop)(uint64_t)>
inline __attribute__((always_inline)) void convert_blocks_with(uint64_t* b, size_t n,
                                                               uint64_t first, int k,
                                                               uint64_t& at, uint64_t& ones) {
  const int low_pairs = k < 3 ? k : 3;
  const uint64_t high_mask = high_pairs_mask(k);
  for (size_t i = 0; i < n; ++i) {
    // No test for empty blocks: in a sparse set they come at random and
    // the mispredicted branch costs more than the arithmetic.
    uint64_t m = reverse_bits_in_bytes(to_file_order(b[i]));
    b[i] = m;
    // The pairs above the lowest three are the same for the block's 64
    // codes; the lowest three vary with the bit.
    uint64_t block = first + i;
    uint64_t pop = Pop(m);
    ones += pop;
    at += pop * Pop(~(block ^ (block >> 1)) & 0x5555555555555555ULL & high_mask);
    for (int p = 0; p < low_pairs; ++p) at += Pop(m & pair_at_mask[p]);
  }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
inline uint64_t popcount_hw(uint64_t x) { return uint64_t(__builtin_popcountll(x)); }

__attribute__((target("popcnt"))) void convert_blocks_popcnt(uint64_t* b, size_t n,
                                                             uint64_t first, int k,
                                                             uint64_t& at, uint64_t& ones) {
  convert_blocks_with<popcount_hw>(b, n, first, k, at, ones);
}

// The 1 bits of each byte of v, as bytes, from a table of nibble counts.
__attribute__((target("avx2"))) inline __m256i byte_popcounts(__m256i v) {
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i counts = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4,  //
                                          0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  return _mm256_add_epi8(_mm256_shuffle_epi8(counts, _mm256_and_si256(v, nibble)),
                         _mm256_shuffle_epi8(counts, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble)));
}

// convert_blocks_with() four blocks at a time in AVX2 lanes: each byte's
// bits reversed through two nibble tables, each popcount from nibble
// counts summed per block. The rest of the blocks take the scalar path.
__attribute__((target("avx2,popcnt"))) void convert_blocks_avx2(uint64_t* b, size_t n, uint64_t first,
                                                               int k, uint64_t& at, uint64_t& ones) {
  const int low_pairs = k < 3 ? k : 3;
  const uint64_t high_mask = high_pairs_mask(k);
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  // A nibble reversed, in the high half of the byte for the low nibble.
  const __m256i rev_low = _mm256_setr_epi8(
      0x00, char(0x80), 0x40, char(0xc0), 0x20, char(0xa0), 0x60, char(0xe0), 0x10, char(0x90), 0x50,
      char(0xd0), 0x30, char(0xb0), 0x70, char(0xf0), 0x00, char(0x80), 0x40, char(0xc0), 0x20, char(0xa0),
      0x60, char(0xe0), 0x10, char(0x90), 0x50, char(0xd0), 0x30, char(0xb0), 0x70, char(0xf0));
  const __m256i rev_high = _mm256_setr_epi8(0x0, 0x8, 0x4, 0xc, 0x2, 0xa, 0x6, 0xe, 0x1, 0x9, 0x5, 0xd, 0x3, 0xb,
                                            0x7, 0xf, 0x0, 0x8, 0x4, 0xc, 0x2, 0xa, 0x6, 0xe, 0x1, 0x9, 0x5,
                                            0xd, 0x3, 0xb, 0x7, 0xf);
  __m256i low_masks[3];
  for (int p = 0; p < 3; ++p)
    low_masks[p] = _mm256_set1_epi64x(p < low_pairs ? static_cast<long long>(pair_at_mask[p]) : 0);
  const __m256i high_at = _mm256_set1_epi64x(static_cast<long long>(0x5555555555555555ULL & high_mask));
  const __m256i zero = _mm256_setzero_si256(), four = _mm256_set1_epi64x(4);
  __m256i block = _mm256_setr_epi64x(static_cast<long long>(first), static_cast<long long>(first + 1),
                                     static_cast<long long>(first + 2), static_cast<long long>(first + 3));
  __m256i ones_sum = zero, at_sum = zero;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    const __m256i m =
        _mm256_or_si256(_mm256_shuffle_epi8(rev_low, _mm256_and_si256(x, nibble)),
                        _mm256_shuffle_epi8(rev_high, _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(b + i), m);
    const __m256i pop = _mm256_sad_epu8(byte_popcounts(m), zero);
    const __m256i low = _mm256_add_epi8(_mm256_add_epi8(byte_popcounts(_mm256_and_si256(m, low_masks[0])),
                                                        byte_popcounts(_mm256_and_si256(m, low_masks[1]))),
                                        byte_popcounts(_mm256_and_si256(m, low_masks[2])));
    const __m256i gray = _mm256_xor_si256(block, _mm256_srli_epi64(block, 1));
    const __m256i high = _mm256_sad_epu8(byte_popcounts(_mm256_andnot_si256(gray, high_at)), zero);
    ones_sum = _mm256_add_epi64(ones_sum, pop);
    at_sum = _mm256_add_epi64(at_sum, _mm256_add_epi64(_mm256_sad_epu8(low, zero), _mm256_mul_epu32(pop, high)));
    block = _mm256_add_epi64(block, four);
  }
  alignas(32) uint64_t lanes[2][4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes[0]), ones_sum);
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes[1]), at_sum);
  ones += lanes[0][0] + lanes[0][1] + lanes[0][2] + lanes[0][3];
  at += lanes[1][0] + lanes[1][1] + lanes[1][2] + lanes[1][3];
  convert_blocks_with<popcount_hw>(b + i, n - i, first + i, k, at, ones);
}

void convert_blocks(uint64_t* b, size_t n, uint64_t first, int k, uint64_t& at,
                    uint64_t& ones) {
  static const bool has_avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  static const bool has_popcnt = __builtin_cpu_supports("popcnt");
  if (has_avx2)
    convert_blocks_avx2(b, n, first, k, at, ones);
  else if (has_popcnt)
    convert_blocks_popcnt(b, n, first, k, at, ones);
  else
    convert_blocks_with<popcount64>(b, n, first, k, at, ones);
}
#else
void convert_blocks(uint64_t* b, size_t n, uint64_t first, int k, uint64_t& at,
                    uint64_t& ones) {
  convert_blocks_with<popcount64>(b, n, first, k, at, ones);
}
#endif

// The block vector of a set, through dynamic_bitset's hook for zero-copy
// serialization: an "archive" that keeps the address of the blocks it is
// shown. Blocks hold bits 64i..64i+63, bit j of the set as 1 << (j % 64).
class BlockArchive {
 public:
  template <class T>
  BlockArchive& operator&(const boost::nvp<T>& field) {
    keep(field.value());
    return *this;
  }
  std::vector<uint64_t>* blocks = nullptr;

 private:
  void keep(std::vector<uint64_t>& v) { blocks = &v; }
  template <class T>
  void keep(T&) {}
};

std::vector<uint64_t>& block_vector(boost::dynamic_bitset<uint64_t>& bits) {
  BlockArchive archive;
  boost::serialization::serialize(archive, bits, 0);
  return *archive.blocks;
}

// The blocks of a packed bitmap file, read chunk by chunk, in set order
// (lowest code in bit 0), with the A+T tally of their 1 bits. At most `want`
// bytes are taken.
class BitmapSource {
 public:
  BitmapSource(int fd, uint64_t want, uint64_t* buf, size_t chunk_blocks, int k)
      : fd_(fd), want_(want), buf_(buf), chunk_blocks_(chunk_blocks), k_(k) {}

  // The next chunk of the file as blocks, the first of them block number
  // *first of the set; 0 at the end.
  size_t next_chunk(const uint64_t** blocks, uint64_t* first) {
    if (!refill()) return 0;
    *blocks = buf_;
    *first = chunk_first_;
    return len_;
  }

  uint64_t at_sum = 0, ones = 0;  // tally of the 1 bits read
  uint64_t done = 0;              // bytes read
  int error = 0;                  // errno of a failed read

 private:
  // Reads the next chunk and turns its bytes into blocks, tallying them.
  bool refill() {
    if (eof_ || done >= want_) return false;
    const uint64_t left = want_ - done;
    const size_t ask = left < chunk_blocks_ * 8 ? size_t(left) : chunk_blocks_ * 8;
    unsigned char* bytes = reinterpret_cast<unsigned char*>(buf_);
    ssize_t got = read_full(fd_, bytes, ask);
    if (got < 0) error = errno;
    if (got <= 0) {
      eof_ = true;
      return false;
    }
    if (size_t(got) < ask) eof_ = true;
    const size_t blocks = (size_t(got) + 7) / 8;
    memset(bytes + got, 0, blocks * 8 - size_t(got));
    const uint64_t first = done / 8;  // chunks start on a block boundary
    chunk_first_ = first;
    done += uint64_t(got);
    len_ = blocks;

    uint64_t at = 0, pop_all = 0;
    convert_blocks(buf_, blocks, first, k_, at, pop_all);
    at_sum += at;
    ones += pop_all;
    return true;
  }

  int fd_;
  uint64_t want_;
  uint64_t* buf_;
  size_t chunk_blocks_;
  int k_;
  size_t len_ = 0;
  uint64_t chunk_first_ = 0;  // the block number of buf_[0]
  bool eof_ = false;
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

bool trustset::binary_file_output(char* path) {
  const size_t n = bits.size() / 8;
  ImageMemory image(bits.num_blocks() * 8);
  if (!image.data()) {
    fprintf(stderr, "Cannot write bitmap file %s: no memory for its %zu-byte image\n", path, n);
    return false;
  }
  boost::to_block_range(bits, ImageWriter{image.data()});
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(image.data());

  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) {
    fprintf(stderr, "Cannot write bitmap file %s: %s\n", path, strerror(errno));
    return false;
  }
  size_t done = 0;
  while (done < n) {
    ssize_t w = write(fd, bytes + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      fprintf(stderr, "Cannot write bitmap file %s: %s\n", path,
              w < 0 ? strerror(errno) : "nothing written");
      close(fd);
      return false;
    }
    done += size_t(w);
  }
  if (close(fd) != 0) {
    fprintf(stderr, "Cannot write bitmap file %s: %s\n", path, strerror(errno));
    return false;
  }
  return true;
}

bool trustset::binary_file_input(char* path, uint64_t* at_gc_tally) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) {
    fprintf(stderr, "Cannot open bitmap file %s: %s\n", path, strerror(errno));
    return false;
  }
  struct stat st;
  bool sized = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const uint64_t want = bits.size() / 8;
  const size_t chunk_blocks = bits.num_blocks() < read_chunk / 8 ? bits.num_blocks() : read_chunk / 8;
  std::unique_ptr<uint64_t[]> buf(new (std::nothrow) uint64_t[chunk_blocks]);
  if (!buf) {
    fprintf(stderr, "Cannot read bitmap file %s: no memory for a %zu-byte buffer\n", path,
            chunk_blocks * 8);
    close(fd);
    return false;
  }

  BitmapSource src(fd, want, buf.get(), chunk_blocks, k);
  // The file's blocks are ORed into the set's, a chunk at a time; into an
  // empty set that is a copy.
  std::vector<uint64_t>& blocks = block_vector(bits);
  const uint64_t* run;
  uint64_t first;
  while (size_t n = src.next_chunk(&run, &first)) {
    uint64_t* to = blocks.data() + first;
    for (size_t i = 0; i < n; ++i) to[i] |= run[i];
  }
  at_gc_tally[0] += src.at_sum;
  at_gc_tally[1] += src.ones * uint64_t(k) - src.at_sum;

  if (src.error) {
    fprintf(stderr, "Cannot read bitmap file %s: %s\n", path, strerror(src.error));
    close(fd);
    return false;
  }
  const int ks = set_k(bits);
  if (src.done < want) {
    fprintf(stderr,
            "Warning: bitmap file %s has %llu bytes, fewer than the %llu of a k = %d set; "
            "only the codes it covers were read\n",
            path, static_cast<unsigned long long>(src.done),
            static_cast<unsigned long long>(want), ks);
  } else if (sized && uint64_t(st.st_size) > want) {
    fprintf(stderr,
            "Warning: bitmap file %s has %llu bytes, more than the %llu of a k = %d set; "
            "the rest was ignored\n",
            path, static_cast<unsigned long long>(st.st_size),
            static_cast<unsigned long long>(want), ks);
  } else if (!sized) {
    unsigned char extra;
    if (read_full(fd, &extra, 1) > 0)
      fprintf(stderr,
              "Warning: bitmap file %s is longer than the %llu bytes of a k = %d set; "
              "the rest was ignored\n",
              path, static_cast<unsigned long long>(want), ks);
  }
  close(fd);
  return true;
}
