// compactset: an exact set of trusted k-mers for any k up to 31, whose memory
// follows the number of k-mers it holds rather than 4^k.
//
// The 4^k-bit trustset is the right choice up to k = 16 (512 MiB); beyond,
// its size doubles twice per base while a genome's k-mers stay as many. This
// set keeps each pair of reverse-complement codes once, as the smaller
// (canonical) code, in one sorted array of 8-byte codes, with an index of
// 4-byte offsets by the codes' top bits (at most one slot per two codes): at
// most 10 bytes per canonical k-mer, and a query reads two nearby places.
// It answers exactly what a trustset filled with the same codes answers:
// a code added without its reverse complement (add(), or a loader's k-mer
// holding a letter other than ACGT) is kept apart and found only as itself.
//
// Codes are those of trustset (2 bits per base, first base in the most
// significant pair); the text helpers are trustset's.
//
// Lifecycle: codes added (add, the loaders, compact_file_input) wait in a
// pending list until seal() sorts them into the array; the loaders and the
// file reader seal before they return, add() does not. Querying a set with
// codes pending stops the process with a message (a caller's bug).
//
// Ownership: the set owns its arrays; the caller owns streams, file names and
// tally arrays (which the set only adds to). Unlike trustset, k is the set's
// own: sets of several k may live side by side. Single-threaded.
//
// Failures: a caller's bug (k outside 1..31, a code of 4^k or more, a
// non-ACGT code given to a query that must produce a code, a malformed count
// line, a cutoff list that is too short) writes one line to standard error
// and ends the process with status 1, as trustset does. The file operations
// return false after writing one line that names the path and the reason.
// Allocation failures throw std::bad_alloc.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

class compactset {
 public:
  // An empty set of len-mers; len must be 1..31.
  explicit compactset(int32_t len);

  int32_t kmer_len() const { return k_; }
  // K-mers the loaders left out for a letter other than A, C, G, T, as
  // trustset counts them.
  uint64_t non_acgt_kmers = 0;
  // As trustset counts its set bits: a k-mer and its reverse complement count
  // twice when both are in, a k-mer that is its own reverse complement once.
  uint64_t num_kmers() const;
  // Bytes held by the arrays (codes, index, pending codes).
  uint64_t memory_bytes() const;

  // Adds one code (below 4^k, else a message and exit status 1). Seen by
  // queries after seal().
  void add(uint64_t code);
  // Adds a code and its reverse complement: add() of both, kept as one
  // pair from the start (no search for the partner at seal()).
  void add_pair(uint64_t code);
  // Sorts the pending codes into the set and rebuilds the index.
  void seal();

  // Whether code is in the set; false for a code of 4^k or more.
  bool check(uint64_t code) const {
    if (!pending_.empty() || !pending_singles_.empty()) unsealed_stop();
    if (code > mask_) return false;
    const uint64_t rc = reverse_complement(code);
    const uint64_t canon = code < rc ? code : rc;
    const uint64_t b = canon >> shift_;
    const uint64_t* p = codes_.data() + index_[b];
    const uint64_t* end = codes_.data() + index_[b + 1];
    while (p < end && *p < canon) ++p;
    if (p < end && *p == canon) return true;
    return !singles_.empty() && in_singles(code);
  }
  // check(codes[i]) into trusted[i] (0 or 1) for i < n. The same answers,
  // faster: each run of queries fetches its index slots, then its codes,
  // ahead of the comparisons, so that their cache misses overlap.
  void check_many(const uint64_t* codes, size_t n, uint8_t* trusted) const;
  // Whether the k nucleotide codes at kmer (first base first) spell a k-mer
  // of the set; false at the first code above 3, without reading further.
  bool check(const uint32_t* kmer) const;
  // As above, and code receives the k-mer's code; a code above 3 stops the
  // process with "Non-ACGT given to trustset::check".
  bool check(const uint32_t* kmer, uint64_t& code) const;
  // Rolling query, as trustset's: shifts nucleotide code next into code and
  // tests the new window; next above 3 stops the process.
  bool check(uint64_t& code, uint32_t, uint32_t next) const {
    if (next > 3) non_acgt_stop();
    code = ((code << 2) & mask_) | next;
    return check(code);
  }

  // The loaders of trustset, with the same lines, cutoffs, tallies and
  // messages (see trustset.h); each seals the set before it returns.
  bool meryl_file_load(const char* path, double cutoff);
  void tab_file_load(std::istream& in, double cutoff, uint64_t* at_gc_tally);
  void tab_file_load(std::istream& in, std::vector<double> cutoffs, uint64_t* at_gc_tally);

  // The set's own file: one text line
  //   "trusted k-mer set, sorted codes, k=K, pairs=P, singles=S\n"
  // then P canonical codes and S codes kept apart, each as 8 bytes, least
  // significant first, both runs in increasing order. Returns false (with a
  // message) when the file cannot be written.
  bool compact_file_output(const char* path) const;
  // The same bytes written to the open descriptor fd, which stays open (the
  // caller syncs and closes it); messages name the file name.
  bool compact_file_output(int fd, const char* name) const;
  // Merges such a file into the set and adds, for every code the file
  // stands for, its A+T bases to at_gc_tally[0] and its C+G bases to
  // at_gc_tally[1] (as trustset's bitmap reader counts its 1 bits; no tally
  // when at_gc_tally is null). Returns
  // false (with a message) when the file cannot be read, is of another k, or
  // is not such a file; then nothing is added.
  bool compact_file_input(const char* path, uint64_t* at_gc_tally);
  // Whether path is a regular file that starts like a compact set file
  // (false when it cannot be read; a pipe is not looked at).
  static bool is_compact_file(const char* path);

  // Calls f(code) for every code a trustset of the same content would hold.
  template <class F>
  void each_code(F f) const;

  uint64_t reverse_complement(uint64_t code) const {
    uint64_t x = ~code;
    x = ((x >> 2) & 0x3333333333333333ULL) | ((x & 0x3333333333333333ULL) << 2);
    x = ((x >> 4) & 0x0F0F0F0F0F0F0F0FULL) | ((x & 0x0F0F0F0F0F0F0F0FULL) << 4);
    return __builtin_bswap64(x) >> (64 - 2 * k_);
  }

 private:
  friend class compact_marker;
  bool in_singles(uint64_t code) const;
  [[noreturn]] static void non_acgt_stop();
  [[noreturn]] static void unsealed_stop();

  int32_t k_;
  uint64_t mask_;                      // 4^k - 1
  int shift_ = 63;                     // a canonical code's index slot is code >> shift_
  uint64_t palindromes_ = 0;           // codes_ that are their own reverse complement
  std::vector<uint64_t> codes_;        // canonical codes of the pairs, increasing
  std::vector<uint32_t> index_;        // slot b's codes are codes_[index_[b] .. index_[b + 1])
  std::vector<uint64_t> singles_;      // codes without their reverse complement, increasing
  // Codes gathered in blocks of their own, so that growing the list never
  // holds two copies of it; seal() frees each block as it moves it.
  class code_blocks {
   public:
    void push_back(uint64_t code) {
      if (fill_ == block) {
        blocks_.emplace_back(new uint64_t[block]);
        fill_ = 0;
      }
      blocks_.back()[fill_++] = code;
    }
    bool empty() const { return blocks_.empty(); }
    uint64_t size() const { return blocks_.empty() ? 0 : (blocks_.size() - 1) * block + fill_; }
    uint64_t bytes() const { return 8 * block * blocks_.size(); }
    void drain_into(std::vector<uint64_t>& out);

   private:
    static constexpr size_t block = size_t(1) << 16;
    std::vector<std::unique_ptr<uint64_t[]>> blocks_;
    size_t fill_ = block;
  };
  void seal_with(std::vector<uint64_t>& fresh);

  code_blocks pending_;                // canonical codes not yet sealed
  std::vector<uint64_t> pending_singles_;
};

template <class F>
void compactset::each_code(F f) const {
  for (uint64_t c : codes_) {
    f(c);
    const uint64_t rc = reverse_complement(c);
    if (rc != c) f(rc);
  }
  for (uint64_t c : singles_) f(c);
}
