// Fuzzes the count dump loader against the plain reference. Input: byte 0
// picks k (1..8), byte 1 the cutoff, the rest is the dump. K-mer lines are
// cut to k letters first, so the load never takes the exit for a longer
// line (tested in the suite). The dump lives in a memory file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "trustset.h"
#include "fuzz_trustset_reference.h"

int32_t trustset::k = 0;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int fd = memfd_create("dump", 0);
  static std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (size < 2 || fd < 0) return 0;
  const int k = 1 + data[0] % 8;
  const double cutoff = ref_cutoff(data[1]);

  std::string text(reinterpret_cast<const char*>(data) + 2, size - 2), input;
  trustset want(k);
  bool accepted = false;
  for (size_t start = 0; start < text.size();) {
    size_t nl = text.find('\n', start);
    bool last = nl == std::string::npos;
    if (last) nl = text.size();
    std::string line = text.substr(start, nl - start);
    if (!line.empty() && line[0] == '>') {
      accepted = strtod(line.c_str() + 1, nullptr) >= cutoff;
    } else {
      if (line.size() > size_t(k)) line.resize(size_t(k));
      if (accepted && !ref_acgt(line)) {
        ++want.non_acgt_kmers;
      } else if (accepted) {
        want.bits.set(ref_forward(line));
        want.bits.set(ref_reverse(line));
      }
    }
    input += line;
    if (!last) input += '\n';
    start = nl + 1;
  }
  if (ftruncate(fd, 0) != 0 || pwrite(fd, input.data(), input.size(), 0) != ssize_t(input.size()))
    abort();
  trustset set(k);
  if (!set.meryl_file_load(path.c_str(), cutoff)) abort();
  if (set.bits != want.bits || set.non_acgt_kmers != want.non_acgt_kmers) abort();
  return 0;
}
