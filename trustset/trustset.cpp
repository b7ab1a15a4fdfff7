// The trusted k-mer set: construction, queries, text helpers and the text
// count loaders. The packed bitmap file is in bitmap.cpp.
#include "trustset.h"

#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "blocks.h"
#include "codes.h"
#include "loaders.h"

// Programs written for the set define trustset::k themselves; this weak
// definition lets a program that does not still link, and yields to theirs.
__attribute__((weak)) int32_t trustset::k = 0;

namespace {

using trustset_codes::at_pairs;
using trustset_codes::forward_code;
using trustset_codes::nt_value;
using trustset_codes::pack_letters;
using trustset_codes::popcount64;
using trustset_codes::reverse_code;
using trustset_codes::upper_at;

uint64_t set_bits_for(int32_t len) {
  if (len < 1 || len > 31) {
    fprintf(stderr, "K-mer length %d given to trustset is outside 1..31\n", int(len));
    exit(1);
  }
  return uint64_t(1) << (2 * len);
}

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

void trustset::non_acgt_stop() { trustset_codes::non_acgt_stop(); }

trustset::trustset(int32_t len) : bits(set_bits_for(len)), kmer_mask(bits.size() - 1) {
  k = len;
}

uint64_t trustset::num_kmers() const {
  uint64_t sum = 0;
  boost::to_block_range(bits, trustset_blocks::block_sink([&sum](uint64_t block) { sum += popcount64(block); }));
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
  uint64_t code;
  return pack_letters(kmer, k, &code) && check(code);
}

bool trustset::check(const uint32_t* kmer, uint64_t& code) const {
  if (!pack_letters(kmer, k, &code)) non_acgt_stop();
  return check(code);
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
  MarkBatch batch(*this);
  return trustset_loaders::load_dump(batch, path, cutoff, k, &non_acgt_kmers);
}

void trustset::tab_file_load(std::istream& in, double cutoff, uint64_t* at_gc_tally) {
  MarkBatch batch(*this);
  trustset_loaders::load_tab(batch, in, k, cutoff, nullptr, at_gc_tally, &non_acgt_kmers);
}

void trustset::tab_file_load(std::istream& in, std::vector<double> cutoffs,
                             uint64_t* at_gc_tally) {
  trustset_loaders::check_cutoffs(cutoffs, k);
  MarkBatch batch(*this);
  trustset_loaders::load_tab(batch, in, k, 0, &cutoffs, at_gc_tally, &non_acgt_kmers);
}
