#include "weightmap.h"

#include "common.h"
#include "letters.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

weightmap::weightmap(uint64_t size, uint32_t k, uint32_t max_count_)
    : entries(nullptr), capacity(0), added(0), max_count(max_count_), mer_len(k), scale(0),
      count_mask(0), key_mask(0), alphabet("ACGT"), mask(0), key_shift(0), scale_f(0), lanes(false) {
  if (size == 0 || (size & (size - 1)) != 0) {
    fputs("Please use a hash table size that is a power of 2 for double hashing purposes\n", stderr);
    exit(1);
  }
  const uint32_t bits = 2 * k < 64 ? 64 - 2 * k : 0;
  key_shift = bits;
  const weight_units u = weight_units::for_table(k, max_count);
  count_mask = u.count_mask;
  key_mask = ~count_mask;
  scale = u.scale;
  scale_f = u.scale_f;
  // Anonymous pages come zeroed; large pages spare the TLB a miss on most
  // of the random probes into a table far bigger than the cache.
  if (size <= SIZE_MAX / sizeof(uint64_t)) {
    void* p = mmap(nullptr, static_cast<size_t>(size) * sizeof(uint64_t), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) {
      entries = static_cast<uint64_t*>(p);
#ifdef MADV_HUGEPAGE
      madvise(p, static_cast<size_t>(size) * sizeof(uint64_t), MADV_HUGEPAGE);
#endif
    }
  }
  if (entries) {
    capacity = size;
    mask = size - 1;
  }
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  lanes = mask <= 0xffffffffu && __builtin_cpu_supports("avx2");
#endif
}

#if defined(__x86_64__) || defined(__i386__)
namespace {

// Both hashes of 8 V codes in V vectors of eight 32-bit lanes, one symbol
// per round as the hashes define them. Only the low 32 bits of a hash can
// reach a mask of at most 32 bits, and those bits depend on nothing above
// them, so the lanes' wrap-around at 2^32 gives the same probes. The
// multipliers are taken modulo 2^32 too: 67, and 435 for FNV's prime.
template <int V>
__attribute__((target("avx2"))) void hash_lanes(const uint64_t* codes, uint32_t k, uint32_t mask,
                                                weightmap::probe* out) {
  const __m256i three = _mm256_set1_epi32(3), dbj = _mm256_set1_epi32(67), fnv = _mm256_set1_epi32(435);
  const __m256i vmask = _mm256_set1_epi32(static_cast<int>(mask)), one = _mm256_set1_epi32(1);
  const __m256i halves = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  __m256i lo[V], hi[V], d[V], f[V];
  for (int v = 0; v < V; ++v) {
    // Four codes' low words, then their high words, in each 128-bit half.
    const __m256i a = _mm256_permutevar8x32_epi32(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + 8 * v)), halves);
    const __m256i b = _mm256_permutevar8x32_epi32(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + 8 * v + 4)), halves);
    lo[v] = _mm256_permute2x128_si256(a, b, 0x20);
    hi[v] = _mm256_permute2x128_si256(a, b, 0x31);
    d[v] = _mm256_setzero_si256();
    f[v] = _mm256_set1_epi32(static_cast<int>(0x84222325u));  // the offset basis, low word
  }
  for (uint32_t i = 0; i < k; ++i) {
    if (i == 16)
      for (int v = 0; v < V; ++v) lo[v] = hi[v];
    for (int v = 0; v < V; ++v) {
      const __m256i s = _mm256_and_si256(lo[v], three);
      lo[v] = _mm256_srli_epi32(lo[v], 2);
      d[v] = _mm256_xor_si256(_mm256_mullo_epi32(d[v], dbj), s);
      f[v] = _mm256_xor_si256(_mm256_mullo_epi32(f[v], fnv), s);
    }
  }
  const __m256i zero = _mm256_setzero_si256();
  for (int v = 0; v < V; ++v) {
    const __m256i start = _mm256_and_si256(d[v], vmask);
    const __m256i step = _mm256_and_si256(_mm256_or_si256(_mm256_and_si256(f[v], vmask), one), vmask);
    // Lanes 0..7 as {start, step} pairs of 64-bit fields, in code order.
    const __m256i p = _mm256_unpacklo_epi32(start, step), q = _mm256_unpackhi_epi32(start, step);
    const __m256i w0 = _mm256_unpacklo_epi32(p, zero), w1 = _mm256_unpackhi_epi32(p, zero);  // 0|4, 1|5
    const __m256i w2 = _mm256_unpacklo_epi32(q, zero), w3 = _mm256_unpackhi_epi32(q, zero);  // 2|6, 3|7
    __m256i* o = reinterpret_cast<__m256i*>(out + 8 * v);
    _mm256_storeu_si256(o + 0, _mm256_permute2x128_si256(w0, w1, 0x20));
    _mm256_storeu_si256(o + 1, _mm256_permute2x128_si256(w2, w3, 0x20));
    _mm256_storeu_si256(o + 2, _mm256_permute2x128_si256(w0, w1, 0x31));
    _mm256_storeu_si256(o + 3, _mm256_permute2x128_si256(w2, w3, 0x31));
  }
}

}  // namespace

void weightmap::probe_lanes(const uint64_t* codes, size_t n, probe* out) const {
  const uint32_t m = static_cast<uint32_t>(mask);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) hash_lanes<2>(codes + i, mer_len, m, out + i);
  if (i < n) {
    // The rest padded to one or two vectors.
    uint64_t pad[16] = {};
    probe res[16];
    memcpy(pad, codes + i, (n - i) * sizeof *codes);
    if (n - i <= 8)
      hash_lanes<1>(pad, mer_len, m, res);
    else
      hash_lanes<2>(pad, mer_len, m, res);
    memcpy(out + i, res, (n - i) * sizeof *out);
  }
}
#else
void weightmap::probe_lanes(const uint64_t*, size_t, probe*) const {}
#endif

weightmap::~weightmap() {
  if (entries) munmap(entries, static_cast<size_t>(capacity) * sizeof(uint64_t));
}

void weightmap::add(uint64_t code, float value) {
  if (capacity != 0 && add_hinted(code, value, probe_of(code))) return;
  fputs("weightmap is full! element not added!\n", stderr);
  fflush(stderr);
}

void weightmap::clear() {
  if (entries) memset(entries, 0, static_cast<size_t>(capacity) * sizeof(uint64_t));
  added = 0;
}

void weightmap::ull_to_char(char* buffer, uint64_t code) const {
  for (uint32_t j = 0; j < mer_len; ++j, code >>= 2) buffer[mer_len - 1 - j] = alphabet[code & 3];
}

std::string weightmap::ull_to_binstr(uint64_t word) const {
  std::string s;
  for (int b = 63; b >= 0; --b) {
    s.push_back((word >> b) & 1 ? '1' : '0');
    if (s.size() == 2 * mer_len && mer_len < 32) s.push_back(',');
  }
  return s;
}

uint64_t weightmap::oat_hash(uint64_t code) const {
  uint64_t h = 0;
  for (uint32_t i = 0; i < mer_len; ++i, code >>= 2) {
    h += code & 3;
    h += h << 10;
    h ^= h >> 6;
  }
  if (mer_len == 0) return 0;
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  return h & mask;
}

uint64_t weightmap::sax_hash(uint64_t code) const {
  uint64_t h = 0;
  for (uint32_t i = 0; i < mer_len; ++i, code >>= 2) h ^= (h << 5) + (h >> 2) + (code & 3);
  return h & mask;
}

namespace {

constexpr const common::Quads& quads = common::quad_letters;

// "0" to "999" in the first len bytes of text, and ".000" to ".999": the
// integer part of most weights and every fraction by one copy each.
struct SmallNumbers {
  struct {
    char text[4];
    uint32_t len;
  } whole[1000];
  char fraction[1000][4];
};
constexpr SmallNumbers small_numbers = [] {
  SmallNumbers t{};
  for (unsigned v = 0; v < 1000; ++v) {
    unsigned len = v >= 100 ? 3 : v >= 10 ? 2 : 1;
    for (unsigned i = 0, x = v; i < len; ++i, x /= 10) t.whole[v].text[len - 1 - i] = char('0' + x % 10);
    t.whole[v].len = len;
    t.fraction[v][0] = '.';
    t.fraction[v][1] = char('0' + v / 100);
    t.fraction[v][2] = char('0' + v / 10 % 10);
    t.fraction[v][3] = char('0' + v % 10);
  }
  return t;
}();

}  // namespace

namespace {

// format_three_decimals(), inlined into the printer's loop.
inline char* put_weight(char* out, float w) {
  uint32_t bits;
  memcpy(&bits, &w, sizeof bits);
  uint32_t exp = (bits >> 23) & 0xff;
  // Negative, huge, infinite and NaN values take the library's path.
  if ((bits >> 31) || exp >= 127 + 32) {
    int n = snprintf(out, 48, "%.3f", static_cast<double>(w));
    return out + (n > 0 ? n : 0);
  }
  // w = m * 2^e exactly; 1000 * w rounded half to even on that value.
  uint64_t m = exp ? (bits & 0x7fffff) | 0x800000 : bits & 0x7fffff;
  int e = exp ? static_cast<int>(exp) - 150 : -149;
  uint64_t r;
  if (e >= 0) {
    r = (m << e) * 1000;
  } else {
    uint32_t s = static_cast<uint32_t>(-e);
    uint64_t n = m * 1000;  // below 2^34
    if (s >= 40) {
      r = 0;
    } else {
      r = n >> s;
      uint64_t rest = n & ((1ULL << s) - 1), half = 1ULL << (s - 1);
      if (rest > half || (rest == half && (r & 1))) ++r;
    }
  }
  const uint64_t whole = r / 1000;
  if (whole < 1000) {
    memcpy(out, small_numbers.whole[whole].text, 4);
    out += small_numbers.whole[whole].len;
  } else {
    out = common::put_uint(out, whole);
  }
  memcpy(out, small_numbers.fraction[r % 1000], 4);
  return out + 4;
}

}  // namespace

char* format_three_decimals(char* out, float w) { return put_weight(out, w); }

bool weightmap::print(FILE* out) const {
  if (!entries) return true;
  // Lines are built in a buffer and written in large blocks.
  // A line's key is written as 16 or 32 letters; those past the key's end
  // are overwritten by the line's tab and weight, or lie beyond the bytes
  // in use.
  const size_t line_max = 32 + 1 + 48 + 1;
  // 256 KiB, or room for every slot of a small table (which may be printed
  // often) and one line more.
  const size_t buf_size = capacity < (1 << 18) / line_max ? (capacity + 1) * line_max : 1 << 18;
  char* buf = static_cast<char*>(malloc(buf_size));
  if (!buf) {
    errno = ENOMEM;
    return false;
  }
  size_t used = 0;
  bool ok = true;
  const float fscale = static_cast<float>(scale);
  auto put = [&](uint64_t slot) {
    if (!ok) return;  // a failed write ends the lines
    char* p = buf + used;
    // The key is the slot's top bits, its first base highest: four letters
    // for each byte from the top.
    const uint64_t bits = slot & key_mask;
    memcpy(p, quads.v[bits >> 56], 4);
    memcpy(p + 4, quads.v[(bits >> 48) & 0xff], 4);
    memcpy(p + 8, quads.v[(bits >> 40) & 0xff], 4);
    memcpy(p + 12, quads.v[(bits >> 32) & 0xff], 4);
    if (mer_len > 16) {
      memcpy(p + 16, quads.v[(bits >> 24) & 0xff], 4);
      memcpy(p + 20, quads.v[(bits >> 16) & 0xff], 4);
      memcpy(p + 24, quads.v[(bits >> 8) & 0xff], 4);
      memcpy(p + 28, quads.v[bits & 0xff], 4);
    }
    p += mer_len;
    *p++ = '\t';
    p = put_weight(p, static_cast<float>(slot & count_mask) / fscale);
    *p++ = '\n';
    used = static_cast<size_t>(p - buf);
    if (used > buf_size - line_max) {
      ok = fwrite(buf, 1, used, out) == used;
      used = 0;
    }
  };
  // Slots in blocks: a block's keys are first gathered with no branch per
  // slot (most slots of a large table are empty, in no pattern a branch
  // predictor could follow), then printed.
  constexpr uint64_t block = 512;
  uint64_t found[block];
  const uint64_t* e = entries;
  for (uint64_t b = 0; b < capacity && ok; b += block) {
    const uint64_t end = capacity - b < block ? capacity : b + block;
    size_t n = 0;
    for (uint64_t i = b; i < end; ++i) {
      const uint64_t slot = e[i];
      found[n] = slot;
      n += slot != 0;
    }
    for (size_t j = 0; j < n; ++j) put(found[j]);
  }
  if (ok && used) ok = fwrite(buf, 1, used, out) == used;
  int saved = errno;
  free(buf);
  errno = saved;
  return ok;
}
