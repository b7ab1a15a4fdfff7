// Fuzzes the reducers' input parsing and reduction from memory.
//
// The first byte picks the program and the read size; the rest is the input.
// Checked: the same result whatever the read size, output lines of the form
// KEY<TAB>SUM whose sums parse back, and a successful output reduces to
// itself (adjacent output keys always differ).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "reduce.h"

namespace {

reduce::Status reduce_bytes(reduce::Kind kind, const char* data, size_t size, size_t chunk,
                            std::string* out) {
  reduce::Input in(data, size, chunk);
  reduce::Output o(out);
  reduce::Status st = reduce::run(kind, in, o);
  if (!o.flush()) abort();
  return st;
}

void check_lines(reduce::Kind kind, const std::string& out) {
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    if (nl == std::string::npos) abort();
    size_t tab = out.rfind('\t', nl);
    if (tab == std::string::npos || tab < start || tab == start) abort();
    const char* b = out.data() + tab + 1;
    const char* e = out.data() + nl;
    double w;
    int64_t c;
    reduce::Parse p = kind == reduce::Kind::weights ? reduce::parse_weight(b, e, &w)
                                                    : reduce::parse_count(b, e, &c);
    if (p != reduce::Parse::ok) abort();
    start = nl + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  reduce::Kind kind = data[0] & 1 ? reduce::Kind::counts : reduce::Kind::weights;
  size_t chunk = 1 + (data[0] >> 1);
  const char* text = reinterpret_cast<const char*>(data + 1);
  size_t n = size - 1;

  std::string whole, pieces;
  reduce::Status a = reduce_bytes(kind, text, n, size_t(1) << 20, &whole);
  reduce::Status b = reduce_bytes(kind, text, n, chunk, &pieces);
  if (whole != pieces || a.code != b.code || a.message != b.message) abort();
  if ((a.code == reduce::Status::ok) != a.message.empty()) abort();
  if (a.message.find('\n') != std::string::npos) abort();
  check_lines(kind, whole);

  if (a.code == reduce::Status::ok) {
    std::string again;
    reduce::Status c = reduce_bytes(kind, whole.data(), whole.size(), chunk, &again);
    if (c.code != reduce::Status::ok || again != whole) abort();
  }
  return 0;
}
