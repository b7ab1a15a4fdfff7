// Fuzzes both tab-separated count loaders against the plain reference.
// Input: byte 0 picks k (1..8), byte 1 the loader and the cutoff(s), the
// rest is the count text. Every line is first given its separator at column
// k, so the load never takes the malformed-line exit (tested in the suite).
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "trustset.h"
#include "fuzz_trustset_reference.h"

int32_t trustset::k = 0;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int k = 1 + data[0] % 8;
  const bool by_at = data[1] & 1;
  const double cutoff = ref_cutoff(data[1] >> 1);
  std::vector<double> cutoffs;
  for (int i = 0; i <= k; ++i) cutoffs.push_back(ref_cutoff(uint8_t(data[1] + 3 * i)));

  std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    if (line.size() <= size_t(k)) line.resize(size_t(k) + 1, '\t');
    if (line[k] != '\t' && !(line[k] == ' ' && !by_at)) line[k] = '\t';
    lines.push_back(line);
    start = nl + 1;
  }
  std::string input;
  for (const std::string& l : lines) input += l + "\n";
  if (!input.empty() && text.back() != '\n') input.pop_back();  // keep a last line without newline

  trustset set(k);
  trustset want(k);
  uint64_t tally[2] = {7, 9}, want_tally[2] = {7, 9};
  for (const std::string& l : lines) {
    std::string kmer = l.substr(0, size_t(k));
    uint32_t at = ref_at(kmer);
    double count = strtod(l.c_str() + k + 1, nullptr);
    if (!(count >= (by_at ? cutoffs[at] : cutoff))) continue;
    if (!ref_acgt(kmer)) {
      ++want.non_acgt_kmers;
      continue;
    }
    want.bits.set(ref_forward(kmer));
    want.bits.set(ref_reverse(kmer));
    want_tally[0] += at;
    want_tally[1] += uint64_t(k) - at;
  }
  std::istringstream in(input);
  if (by_at)
    set.tab_file_load(in, cutoffs, tally);
  else
    set.tab_file_load(in, cutoff, tally);
  if (set.bits != want.bits || tally[0] != want_tally[0] || tally[1] != want_tally[1] ||
      set.non_acgt_kmers != want.non_acgt_kmers)
    abort();
  return 0;
}
