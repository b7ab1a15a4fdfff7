#include "read_check.h"

#include "codes.h"

namespace {

// The set's answers for n codes: one by one for the bitmap (false for a
// code past it), all at once for the compact set.
void answer(const trustset& set, const uint64_t* codes, size_t n, uint8_t* answers) {
  for (size_t w = 0; w < n; ++w) answers[w] = set.check(codes[w]);
}

void answer(const compactset& set, const uint64_t* codes, size_t n, uint8_t* answers) {
  set.check_many(codes, n, answers);
}

}  // namespace

read_check::read_check(int kmer_len)
    : k_(size_t(kmer_len)), mask_(kmer_len >= 32 ? ~0ULL : (1ULL << (2 * kmer_len)) - 1) {}

template <class Set>
read_verdict read_check::run(const Set& set, std::string_view seq, std::vector<uint64_t>* starts) {
  // The walk: every window's code, or the unusable one past the set's.
  codes_.clear();
  uint64_t code = 0;
  size_t run = 0;  // nucleotides since the last other letter
  const uint64_t unusable = mask_ + 1;
  for (size_t j = 0; j < seq.size(); ++j) {
    const uint32_t nt = trustset_codes::kmer_letter.v[static_cast<unsigned char>(seq[j])];
    if (nt > 3) {
      run = 0;
    } else {
      ++run;
      code = (code << 2) | nt;
    }
    if (j + 1 >= k_) codes_.push_back(run >= k_ ? code & mask_ : unusable);
  }
  answers_.resize(codes_.size());
  answer(set, codes_.data(), codes_.size(), answers_.data());

  read_verdict v;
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

read_verdict read_check::check(const trustset& set, std::string_view seq, std::vector<uint64_t>* starts) {
  return run(set, seq, starts);
}

read_verdict read_check::check(const compactset& set, std::string_view seq, std::vector<uint64_t>* starts) {
  return run(set, seq, starts);
}
