// Fuzz target: the FASTQ record reader and the weighted extraction, fed
// from memory. The first byte picks k (1..26), the quality offset and the
// table size; the rest is the FASTQ text. Tables are small so that they
// fill up inside reads and between them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "count.h"
#include "readtally.h"

namespace {

FILE* sink() {
  static FILE* f = fopen("/dev/null", "w");
  return f;
}

bool print_and_go_on(weightmap& table) { return table.print(sink()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int k = 1 + data[0] % 26;
  Kmer_Len = k;
  Forward_Mask = (1ULL << (2 * k)) - 1;
  static int offset = 0;
  if (offset != ((data[0] & 0x80) ? 64 : 33)) build_quality_table(offset = (data[0] & 0x80) ? 64 : 33);
  weightmap table((data[0] & 0x40) ? 512 : 1, static_cast<uint32_t>(k), 500);
  if (!table.allocated()) abort();

  FILE* in = fmemopen(const_cast<uint8_t*>(data + 1), size - 1, "r");
  if (!in) return 0;
  std::string seq, header, qual;
  while (Fastq_Read(in, seq, header, qual)) {
    extract_result r = weighted_extract(table, seq, qual, print_and_go_on);
    if (r == extract_result::write_failed) abort();
    if (r == extract_result::short_quality && qual.size() >= seq.size()) abort();
    if (static_cast<double>(table.load()) > 0.9) {
      table.print(sink());
      table.clear();
    }
  }
  fclose(in);
  // Every key must fit k bases.
  for (uint64_t i = 0; i < table.capacity; ++i)
    if (table.entries[i] && (table.entries[i] >> (64 - 2 * k)) > Forward_Mask) abort();
  table.print(sink());
  return 0;
}
