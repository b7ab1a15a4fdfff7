// Fuzzes the record reader over input blocks at its block edges.
//
// The first byte picks the read size and the block size; the rest is the
// input. Checked: FASTQ input gives the records and the end that the stream
// reader of count/ gives; any input gives the same records whatever the
// read and block sizes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "count.h"
#include "reads.h"

namespace {

struct Got {
  std::vector<std::string> records;
  int end = 0;  // 0 end, 1 truncated, 2 stray text and no record, 3 not plain text
  bool operator!=(const Got& o) const { return records != o.records || end != o.end; }
};

Got by_blocks(const uint8_t* data, size_t size, size_t chunk, size_t block) {
  seqin::Reader in(data, size, "fuzz.fq", seqin::Options(), chunk);
  reads::Reader r(in, block);
  Got g;
  reads::Record rec;
  reads::Step st;
  while ((st = r.next(&rec)) == reads::Step::record) {
    std::string s(rec.header);
    s += '|';
    s += rec.seq;
    s += '|';
    s += rec.qual;
    g.records.push_back(s);
  }
  if (r.failed()) {  // compressed, or a compressed format seqin does not read
    g.end = 3;
    return g;
  }
  g.end = st == reads::Step::truncated ? 1 : r.skipped_text() && g.records.empty() ? 2 : 0;
  return g;
}

Got by_stream(const uint8_t* data, size_t size) {
  Got g;
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (!f) abort();
  std::string seq, header, qual;
  Fastq_Step st;
  while ((st = Fastq_Next(f, seq, header, qual)) == Fastq_Step::record) g.records.push_back(header + "|" + seq + "|" + qual);
  fclose(f);
  g.end = st == Fastq_Step::truncated ? 1 : st == Fastq_Step::stray_end && g.records.empty() ? 2 : 0;
  return g;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t chunk = 1 + data[0] % 17;
  const size_t block = 1 + (data[0] >> 4) * 13;
  ++data;
  --size;
  const Got whole = by_blocks(data, size, size + 1, size_t(1) << 20);
  // Content that seqin inflates or refuses is its own fuzz target's.
  seqin::Reader probe(data, size, "fuzz.fq");
  if (whole.end == 3 || probe.format() != seqin::Format::plain) return 0;
  if (by_blocks(data, size, chunk, block) != whole) abort();
  if (reads::format_of(reinterpret_cast<const char*>(data), size) == reads::Format::fastq &&
      by_stream(data, size) != whole)
    abort();
  return 0;
}
