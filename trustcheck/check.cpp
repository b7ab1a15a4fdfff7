/*
 * Counts the k-mer windows of a read that a trusted set lacks: window_codes turns the read into
 * one code per window, the set fills in one answer per code, and tally sums the answers.
 */
#include "check.h"

#include "count.h"

namespace trustcheck_cli {

Read_Check::Read_Check(int kmer_len) : k_(size_t(kmer_len)), mask_(Kmer_Mask(kmer_len)) {}

void Read_Check::window_codes(std::string_view seq) {
  codes_.clear();
  uint64_t code = 0;
  size_t run = 0;  // nucleotides since the last other letter
  const uint64_t unusable = mask_ + 1;
  for (size_t j = 0; j < seq.size(); ++j) {
    const uint32_t nt = nt_code_of.v[static_cast<unsigned char>(seq[j])];
    if (nt > 3) {
      run = 0;
    } else {
      ++run;
      code = (code << 2) | nt;
    }
    // The first push comes at j = k - 1, so a window's index is also its start. With k = 3, ACNGT
    // has windows ending at 2, 3 and 4, where run is 0, 1 and 2: all three are unusable.
    if (j + 1 >= k_) codes_.push_back(run >= k_ ? code & mask_ : unusable);
  }
  answers_.resize(codes_.size());
}

Verdict Read_Check::tally(std::vector<uint64_t>* starts) const {
  Verdict v;
  v.windows = answers_.size();
  uint64_t trusted = 0;
  for (uint8_t a : answers_) trusted += a;
  v.untrusted = v.windows - trusted;
  if (starts) {
    starts->clear();
    for (size_t w = 0; w < answers_.size(); ++w)
      if (!answers_[w]) starts->push_back(w);
  }
  return v;
}

Verdict Read_Check::check(const trustset& set, std::string_view seq, std::vector<uint64_t>* starts) {
  window_codes(seq);
  // check(code) is false for the unusable code, which lies past the set.
  for (size_t w = 0; w < codes_.size(); ++w) answers_[w] = set.check(codes_[w]);
  return tally(starts);
}

Verdict Read_Check::check(const compactset& set, std::string_view seq, std::vector<uint64_t>* starts) {
  window_codes(seq);
  set.check_many(codes_.data(), codes_.size(), answers_.data());
  return tally(starts);
}

}  // namespace trustcheck_cli
