// The compact trusted set: sealing, queries, loaders and its file.
#include "compactset.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codes.h"
#include "common.h"
#include "loaders.h"

namespace {

// The same format writes the header and parses it back, so changing it makes compact_file_input()
// refuse files written before.
constexpr const char* header_format =
    "trusted k-mer set, sorted codes, k=%d, pairs=%" PRIu64 ", singles=%" PRIu64 "\n";
// Has to stay the literal beginning of header_format, because is_compact_file() compares a file's
// first bytes with it.
constexpr const char header_start[] = "trusted k-mer set, sorted codes, ";
constexpr size_t header_max = 160;
constexpr size_t io_codes = size_t(1) << 16;  // codes per read or write

void sort_unique(std::vector<uint64_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Lowest byte first whatever the host's byte order, so 0x0102 becomes 02 01 and six zero bytes;
// get_le() is the inverse.
void put_le(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint64_t get_le(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

}  // namespace

// Takes a loader's codes two by two (forward, then reverse): a pair that are
// each other's reverse complement goes in once as its canonical code.
class compact_marker {
 public:
  explicit compact_marker(compactset& set) : set_(set) {}
  // For k = 2, AC (1) followed by GT (11) is stored once as 1. Codes have to come in even number:
  // a lone last one stays in first_ and never reaches the set.
  void mark(uint64_t code) {
    if (!have_first_) {
      first_ = code;
      have_first_ = true;
      return;
    }
    have_first_ = false;
    if (set_.reverse_complement(first_) == code) {
      set_.pending_.push_back(first_ < code ? first_ : code);
    } else {
      set_.pending_singles_.push_back(first_);
      set_.pending_singles_.push_back(code);
    }
  }
  void flush() {}

 private:
  compactset& set_;
  uint64_t first_ = 0;
  bool have_first_ = false;
};

compactset::compactset(int32_t len) : k_(len) {
  if (len < 1 || len > 31) {
    fprintf(stderr, "K-mer length %d given to compactset is outside 1..31\n", int(len));
    exit(1);
  }
  // With len at most 31 the shift is at most 62, so it is well defined; for k = 2 the mask is 15.
  mask_ = (uint64_t(1) << (2 * len)) - 1;
  // Two equal entries describe one empty index slot, since a slot's range runs from its entry to
  // the next.
  index_.assign(2, 0);
}

void compactset::non_acgt_stop() { trustset_codes::non_acgt_stop(); }

void compactset::unsealed_stop() {
  fputs("compactset queried with codes added after its last seal()\n", stderr);
  exit(1);
}

// Each code in codes_ stands for two k-mers, except a palindrome, which is its own partner. For k
// = 2, the codes AC and AT give 2 * 2 - 1 = 3. Codes not yet sealed are not counted.
uint64_t compactset::num_kmers() const {
  return 2 * uint64_t(codes_.size()) - palindromes_ + singles_.size();
}

uint64_t compactset::memory_bytes() const {
  return 8 * (codes_.capacity() + singles_.capacity() + pending_singles_.capacity()) + pending_.bytes() +
         4 * index_.capacity();
}

void compactset::add(uint64_t code) {
  if (code > mask_) {
    fprintf(stderr, "Code %" PRIu64 " given to compactset::add is not below 4^%d\n", code, int(k_));
    exit(1);
  }
  // Only this strand is recorded; seal_with() later finds out whether its reverse complement is
  // present too. Duplicates are dropped there.
  pending_singles_.push_back(code);
}

void compactset::add_pair(uint64_t code) {
  if (code > mask_) {
    fprintf(stderr, "Code %" PRIu64 " given to compactset::add is not below 4^%d\n", code, int(k_));
    exit(1);
  }
  const uint64_t rc = reverse_complement(code);
  pending_.push_back(code < rc ? code : rc);
}

bool compactset::in_singles(uint64_t code) const {
  return std::binary_search(singles_.begin(), singles_.end(), code);
}

// Every block but the last is full, so only the last one uses fill_. Each block is freed once
// copied, to keep the overlap of the two copies small. Afterwards fill_ reads as if the last block
// were full, though none is left.
void compactset::code_blocks::drain_into(std::vector<uint64_t>& out) {
  out.reserve(out.size() + size());
  for (size_t b = 0; b < blocks_.size(); ++b) {
    const size_t n = b + 1 < blocks_.size() ? block : fill_;
    out.insert(out.end(), blocks_[b].get(), blocks_[b].get() + n);
    blocks_[b].reset();
  }
  blocks_.clear();
  fill_ = block;
}

void compactset::seal() {
  std::vector<uint64_t> none;
  seal_with(none);
}

// Seals the pending codes together with fresh, canonical codes of pairs.
void compactset::seal_with(std::vector<uint64_t>& fresh) {
  // Sealing with nothing new returns here and leaves the codes and their index as they are.
  if (pending_.empty() && pending_singles_.empty() && fresh.empty()) return;
  pending_.drain_into(fresh);
  // Codes kept apart so far and new ones: those whose reverse complement is
  // among them, or whose pair is in already, join the pairs.
  if (!pending_singles_.empty()) {
    // Codes kept apart earlier go through the sorting out again, because a new code may be the
    // partner of one. With k = 2, a stored 1 (AC) and a new 11 (GT) both yield canonical 1, and
    // sort_unique(fresh) leaves one of them.
    pending_singles_.insert(pending_singles_.end(), singles_.begin(), singles_.end());
    sort_unique(pending_singles_);
    singles_.clear();
    for (uint64_t c : pending_singles_) {
      const uint64_t rc = reverse_complement(c);
      const uint64_t canon = c < rc ? c : rc;
      if (rc == c || std::binary_search(pending_singles_.begin(), pending_singles_.end(), rc))
        fresh.push_back(canon);
      else if (!std::binary_search(codes_.begin(), codes_.end(), canon))
        singles_.push_back(c);
    }
    // Swapping with a temporary gives the memory back, which clear() would not do.
    std::vector<uint64_t>().swap(pending_singles_);
    singles_.shrink_to_fit();
  }
  sort_unique(fresh);
  if (codes_.empty()) {
    codes_.swap(fresh);
  } else {
    // Kept as a count, not an iterator, because the insert may reallocate. Both halves are sorted,
    // as inplace_merge needs, and unique() then drops codes that were in both.
    const size_t old = codes_.size();
    codes_.insert(codes_.end(), fresh.begin(), fresh.end());
    std::inplace_merge(codes_.begin(), codes_.begin() + long(old), codes_.end());
    codes_.erase(std::unique(codes_.begin(), codes_.end()), codes_.end());
  }
  std::vector<uint64_t>().swap(fresh);
  codes_.shrink_to_fit();
  // A code of a pair whose partner was kept apart before is no longer apart.
  if (!singles_.empty()) {
    std::vector<uint64_t> still;
    for (uint64_t c : singles_) {
      const uint64_t rc = reverse_complement(c);
      if (!std::binary_search(codes_.begin(), codes_.end(), c < rc ? c : rc)) still.push_back(c);
    }
    singles_.swap(still);
  }
  // Index entries are 32-bit positions in codes_, so a larger set would not fit them.
  if (codes_.size() >= UINT32_MAX) {
    fprintf(stderr, "compactset: %zu k-mers are more than it can index\n", codes_.size());
    exit(1);
  }
  palindromes_ = 0;
  for (uint64_t c : codes_) palindromes_ += reverse_complement(c) == c;

  // Index slots: about one per two to four codes, by the codes' top bits.
  int bits = 0;
  while (bits < 2 * k_ && (uint64_t(4) << bits) <= codes_.size()) ++bits;
  // For k = 10 and 1000 codes the loop stops at bits = 8, as 4 << 8 = 1024 exceeds 1000. That
  // makes 256 slots, picked by a code's top 8 bits after a shift of 12.
  shift_ = 2 * k_ - bits;
  const size_t slots = size_t(1) << bits;
  index_.assign(slots + 1, 0);
  size_t i = 0;
  for (size_t b = 0; b < slots; ++b) {
    // An empty slot gets the same start as the next one. The extra entry after the last slot holds
    // codes_.size(), so index_[b + 1] is a valid end for every slot.
    index_[b] = uint32_t(i);
    while (i < codes_.size() && (codes_[i] >> shift_) == b) ++i;
  }
  index_[slots] = uint32_t(i);
}

// Works in batches of 32 and three passes, so that the cache misses of a batch overlap: the first
// prefetches index entries, the second reads them and prefetches the codes, the third scans each
// slot.
void compactset::check_many(const uint64_t* codes, size_t n, uint8_t* trusted) const {
  if (!pending_.empty() || !pending_singles_.empty()) unsealed_stop();
  constexpr size_t run = 32;  // queries in flight
  uint64_t canon[run];
  uint32_t lo[run], hi[run];
  for (size_t start = 0; start < n; start += run) {
    const size_t m = std::min(run, n - start);
    for (size_t i = 0; i < m; ++i) {
      // Masking keeps the index lookup in bounds for a code that is too large; the test against
      // mask_ in the last pass then rejects it. For k = 2, 17 is looked up as 1 but reported as
      // not trusted.
      const uint64_t c = codes[start + i] & mask_;
      const uint64_t rc = reverse_complement(c);
      canon[i] = c < rc ? c : rc;
      __builtin_prefetch(&index_[canon[i] >> shift_]);
    }
    for (size_t i = 0; i < m; ++i) {
      const uint64_t b = canon[i] >> shift_;
      lo[i] = index_[b];
      hi[i] = index_[b + 1];
      __builtin_prefetch(codes_.data() + lo[i]);
    }
    for (size_t i = 0; i < m; ++i) {
      const uint64_t* p = codes_.data() + lo[i];
      const uint64_t* end = codes_.data() + hi[i];
      while (p < end && *p < canon[i]) ++p;
      const uint64_t code = codes[start + i];
      // The pairs are searched by canonical code, but the singles by the code as given, since only
      // that strand is trusted.
      trusted[start + i] = code <= mask_ && ((p < end && *p == canon[i]) || (!singles_.empty() && in_singles(code)));
    }
  }
}

bool compactset::check(const uint32_t* kmer) const {
  uint64_t code;
  return trustset_codes::pack_letters(kmer, k_, &code) && check(code);
}

// Unlike the overload without a code, which returns false, this one ends the program at a letter
// other than ACGT, because the caller is promised a code.
bool compactset::check(const uint32_t* kmer, uint64_t& code) const {
  if (!trustset_codes::pack_letters(kmer, k_, &code)) non_acgt_stop();
  return check(code);
}

bool compactset::meryl_file_load(const char* path, double cutoff) {
  compact_marker marker(*this);
  const bool ok = trustset_loaders::load_dump(marker, path, cutoff, k_, &non_acgt_kmers);
  // Sealing also after a failed load keeps the set open to queries, with whatever codes were
  // marked before the failure.
  seal();
  return ok;
}

void compactset::tab_file_load(std::istream& in, double cutoff, uint64_t* at_gc_tally) {
  compact_marker marker(*this);
  trustset_loaders::load_tab(marker, in, k_, cutoff, nullptr, at_gc_tally, &non_acgt_kmers);
  seal();
}

void compactset::tab_file_load(std::istream& in, std::vector<double> cutoffs,
                               uint64_t* at_gc_tally) {
  trustset_loaders::check_cutoffs(cutoffs, k_);
  compact_marker marker(*this);
  trustset_loaders::load_tab(marker, in, k_, 0, &cutoffs, at_gc_tally, &non_acgt_kmers);
  seal();
}

// Writes the header, then the pairs and the singles, each in ascending order as the reader
// demands. Pending codes are not written, so seal() has to come first.
bool compactset::compact_file_output(int fd, const char* name) const {
  char header[header_max];
  const int len = snprintf(header, sizeof header, header_format, int(k_), uint64_t(codes_.size()),
                           uint64_t(singles_.size()));
  bool ok = common::write_all(fd, header, size_t(len));
  std::vector<unsigned char> buf(8 * io_codes);
  for (const std::vector<uint64_t>* run : {&codes_, &singles_}) {
    for (size_t i = 0; ok && i < run->size(); i += io_codes) {
      const size_t n = std::min(io_codes, run->size() - i);
      for (size_t j = 0; j < n; ++j) put_le(&buf[8 * j], (*run)[i + j]);
      ok = common::write_all(fd, buf.data(), 8 * n);
    }
  }
  // A failed write may leave errno at 0, which would print as success, so EIO stands in.
  if (!ok) fprintf(stderr, "Cannot write compact set file %s: %s\n", name, strerror(errno ? errno : EIO));
  return ok;
}

bool compactset::compact_file_output(const char* path) const {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) {
    fprintf(stderr, "Cannot write compact set file %s: %s\n", path, strerror(errno));
    return false;
  }
  bool ok = compact_file_output(fd, path);
  // close() comes first in the test so that it runs even after a failed write; it can itself
  // report a delayed write error.
  if (close(fd) != 0 && ok) {
    fprintf(stderr, "Cannot write compact set file %s: %s\n", path, strerror(errno));
    ok = false;
  }
  if (!ok) remove(path);
  return ok;
}

bool compactset::is_compact_file(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;  // a pipe cannot be read twice
  FILE* in = fopen(path, "rb");
  if (!in) return false;
  char start[sizeof header_start - 1];
  const bool match = fread(start, 1, sizeof start, in) == sizeof start &&
                     memcmp(start, header_start, sizeof start) == 0;
  fclose(in);
  return match;
}

// The whole file is read and checked in separate vectors first, so a failure leaves the set and
// the tally unchanged. The codes are added to those already in the set.
bool compactset::compact_file_input(const char* path, uint64_t* at_gc_tally) {
  FILE* in = fopen(path, "rb");
  auto fail = [&](const std::string& why) {
    fprintf(stderr, "Cannot read compact set file %s: %s\n", path, why.c_str());
    if (in) fclose(in);
    return false;
  };
  if (!in) return fail(strerror(errno));
  char line[header_max + 1];
  if (!fgets(line, sizeof line, in)) return fail(ferror(in) ? strerror(errno) : "the file is empty");
  int k = 0;
  uint64_t pairs = 0, singles = 0;
  char again[header_max + 1];
  // sscanf() is lenient about spaces, signs and leading zeros, so the values are printed again and
  // must equal the line: "k=021" parses as 21 but prints as "k=21". A line cut off by fgets()
  // fails here too.
  if (sscanf(line, header_format, &k, &pairs, &singles) != 3 ||
      snprintf(again, sizeof again, header_format, k, pairs, singles) <= 0 || strcmp(again, line) != 0)
    return fail("no header \"trusted k-mer set, sorted codes, k=K, pairs=P, singles=S\"");
  if (k != k_)
    return fail("it holds a set of k = " + std::to_string(k) + ", not k = " + std::to_string(k_));
  struct stat st;
  const uint64_t body = uint64_t(fstat(fileno(in), &st) == 0 ? st.st_size : 0) - strlen(line);
  // Ten pairs and three singles need exactly 104 bytes after the header. Bounding each count first
  // keeps the sum times 8 from wrapping for a regular file's size.
  if (pairs > body / 8 || singles > body / 8 || 8 * (pairs + singles) != body)
    return fail("its size is not that of its header's " + std::to_string(pairs + singles) + " codes");

  std::vector<uint64_t> fresh, fresh_singles;
  fresh.reserve(pairs);
  fresh_singles.reserve(singles);
  std::vector<unsigned char> buf(8 * io_codes);
  for (std::vector<uint64_t>* run : {&fresh, &fresh_singles}) {
    const uint64_t total = run == &fresh ? pairs : singles;
    uint64_t prev = 0;
    for (uint64_t i = 0; i < total;) {
      const size_t n = size_t(std::min<uint64_t>(io_codes, total - i));
      if (fread(buf.data(), 8, n, in) != n)
        return fail(ferror(in) ? strerror(errno) : "it ends before its last code");
      for (size_t j = 0; j < n; ++j, ++i) {
        const uint64_t c = get_le(&buf[8 * j]);
        // Strictly ascending order also rules out duplicates, and a pair has to be given by its
        // smaller code. The i > 0 test lets a run begin with code 0, which is all A.
        if (c > mask_ || (i > 0 && c <= prev) ||
            (run == &fresh && reverse_complement(c) < c))
          return fail("code " + std::to_string(i + 1) + " of a run is out of order or range");
        prev = c;
        run->push_back(c);
      }
    }
  }
  fclose(in);
  if (at_gc_tally) {
    for (uint64_t c : fresh) {
      const uint32_t at = trustset_codes::at_pairs(c, k_);
      // A reverse complement has as many A+T bases as its k-mer, so a pair counts double and a
      // palindrome once. For k = 3, AAC adds 4 to the A+T tally and 2 to the other.
      const uint64_t times = reverse_complement(c) == c ? 1 : 2;
      at_gc_tally[0] += times * at;
      at_gc_tally[1] += times * (uint64_t(k_) - at);
    }
    for (uint64_t c : fresh_singles) {
      const uint32_t at = trustset_codes::at_pairs(c, k_);
      at_gc_tally[0] += at;
      at_gc_tally[1] += uint64_t(k_) - at;
    }
  }
  // Singles go in as pending because their partners may already be in the set. The pairs, known to
  // be canonical, go straight to seal_with(), which empties fresh.
  pending_singles_.insert(pending_singles_.end(), fresh_singles.begin(), fresh_singles.end());
  seal_with(fresh);
  return true;
}
