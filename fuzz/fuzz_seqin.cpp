// Fuzzes the input reader's format detection and gzip inflating from memory.
//
// The first byte picks the read size, the block size, the background
// thread and the BGZF threads; the rest is the input. Checked: the same
// outcome whatever the read size, the block size or the threads, the same
// content when it succeeds, and failure messages of one line that name the
// input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "seqin.h"

namespace {

struct Result {
  std::string content;
  seqin::Status status;
};

Result drain(const uint8_t* data, size_t size, size_t chunk, size_t block, bool background, int threads) {
  seqin::Options o;
  o.block = block;
  o.background = background;
  o.threads = threads;
  seqin::Reader r(data, size, "fuzz.gz", o, chunk);
  Result res;
  const char* b;
  size_t n;
  while (r.next(&b, &n) == seqin::Reader::data) {
    if (n == 0 || n > block) abort();
    res.content.append(b, n);
  }
  res.status = r.status();
  return res;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t chunk = 1 + data[0] % 37;
  size_t block = 1 + (data[0] >> 3) * 97;
  bool background = (data[0] & 0x80) != 0;
  int threads = background && (data[0] & 0x40) ? 3 : 1;
  ++data;
  --size;
  Result whole = drain(data, size, size + 1, size_t(1) << 16, false, 1);
  Result small = drain(data, size, chunk, block, background, threads);
  // In a bad member the inflater may stop at a different byte, name a
  // different fault and hand out different bytes, depending on how much
  // input it had at hand; only the outcome has to agree. A member that
  // passes its CRC check is the same in both.
  if (whole.status.code != small.status.code) abort();
  if (whole.status.code == seqin::Status::ok && whole.content != small.content) abort();
  for (const Result* r : {&whole, &small}) {
    const std::string& m = r->status.message;
    if ((r->status.code == seqin::Status::ok) != m.empty()) abort();
    if (!m.empty() && (m.rfind("fuzz.gz: ", 0) != 0 || m.find('\n') != std::string::npos)) abort();
  }
  return 0;
}
