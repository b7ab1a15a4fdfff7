#include "weightmap.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

weightmap::weightmap(uint64_t size, uint32_t k, uint32_t max_count_)
    : entries(nullptr), capacity(0), added(0), max_count(max_count_), mer_len(k), scale(0),
      count_mask(0), key_mask(0), alphabet("ACGT"), mask(0), key_shift(0), scale_f(0) {
  if (size == 0 || (size & (size - 1)) != 0) {
    fputs("Please use a hash table size that is a power of 2 for double hashing purposes\n", stderr);
    exit(1);
  }
  uint32_t bits = 2 * k < 64 ? 64 - 2 * k : 0;
  key_shift = bits;
  if (bits >= 64) {
    count_mask = ~0ULL;
    key_mask = 0;
  } else if (bits > 0) {
    count_mask = (1ULL << bits) - 1;
    key_mask = ~count_mask;
  } else {
    count_mask = 0;
    key_mask = ~0ULL;
  }
  // A maximum of 0, or one above count_mask, would leave no fixed-point
  // unit; such tables count in units of 1 and saturate at count_mask.
  scale = max_count ? count_mask / max_count : 0;
  if (scale == 0) scale = 1;
  scale_f = static_cast<float>(scale);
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
}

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

char* put_uint(char* out, uint64_t v) {
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) *out++ = tmp[--n];
  return out;
}

// Four letters for each byte of a code, first base first.
struct QuadTable {
  char q[256][4];
};
constexpr QuadTable quads = [] {
  QuadTable t{};
  for (unsigned b = 0; b < 256; ++b)
    for (unsigned i = 0; i < 4; ++i) t.q[b][i] = "ACGT"[(b >> (6 - 2 * i)) & 3];
  return t;
}();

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

char* format_weight(char* out, float w) {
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
    out = put_uint(out, whole);
  }
  memcpy(out, small_numbers.fraction[r % 1000], 4);
  return out + 4;
}

bool weightmap::print(FILE* out) const {
  if (!entries) return true;
  // Lines are built in a buffer and written in large blocks.
  const size_t buf_size = 1 << 18;
  char* buf = static_cast<char*>(malloc(buf_size));
  if (!buf) {
    errno = ENOMEM;
    return false;
  }
  const size_t line_max = mer_len + 1 + 48 + 1;
  size_t used = 0;
  bool ok = true;
  const float fscale = static_cast<float>(scale);
  for (uint64_t i = 0; i < capacity && ok; ++i) {
    uint64_t slot = entries[i];
    if (slot == 0) continue;
    char* p = buf + used;
    uint64_t key = key_of(slot);
    // Whole bytes of the key first, from its top, then the odd bases.
    uint32_t lead = mer_len & 3;
    uint32_t shift = 2 * mer_len;
    for (uint32_t j = 0; j < lead; ++j) {
      shift -= 2;
      *p++ = alphabet[(key >> shift) & 3];
    }
    while (shift) {
      shift -= 8;
      memcpy(p, quads.q[(key >> shift) & 0xff], 4);
      p += 4;
    }
    *p++ = '\t';
    p = format_weight(p, static_cast<float>(slot & count_mask) / fscale);
    *p++ = '\n';
    used = static_cast<size_t>(p - buf);
    if (used > buf_size - line_max) {
      ok = fwrite(buf, 1, used, out) == used;
      used = 0;
    }
  }
  if (ok && used) ok = fwrite(buf, 1, used, out) == used;
  int saved = errno;
  free(buf);
  errno = saved;
  return ok;
}
