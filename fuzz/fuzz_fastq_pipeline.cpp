// Fuzz target: the FASTQ record reader and the window pipeline every read
// takes, fed from memory. The first byte picks k (1..26), the quality
// offset and the table size; the rest is the FASTQ text. Tables are small
// (and the quality tables built once) so that runs are quick and tables
// fill up inside reads and between them. Also checks that the start-of-input
// check takes only bytes the reader would skip (the records read after it are
// the same), that the reader's last status follows from the bytes after
// the last whole record, and that readtally's own road (seqin content cut
// into blocks by the shared record reader, at block and read sizes the
// second byte picks) counts the same reads, bases and letters.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "count.h"
#include "pipeline.h"
#include "reads.h"
#include "readtally.h"
#include "seqin.h"

namespace {

FILE* sink() {
  static FILE* f = fopen("/dev/null", "w");
  return f;
}

const quality_tables& tables_for(bool solexa) {
  static const quality_tables t33(33), t64(64);
  return solexa ? t64 : t33;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int k = 1 + data[0] % 26;
  Set_Kmer_Len(k);
  weightmap table((data[0] & 0x40) ? 512 : 1, static_cast<uint32_t>(k), 500);
  if (!table.allocated()) abort();
  window_pipeline pipeline(table, scan_settings_for(k), tables_for(data[0] & 0x80),
                           [](weightmap& t) { return t.print(sink()); });

  FILE* in = fmemopen(const_cast<uint8_t*>(data + 1), size - 1, "r");
  if (!in) return 0;
  std::string seq, header, qual;
  std::vector<std::string> records;
  long after_last = 0;  // offset just past the last whole record
  int64_t short_quality = 0;
  Fastq_Step st;
  while ((st = Fastq_Next(in, seq, header, qual)) == Fastq_Step::record) {
    records.push_back(header + '\n' + seq + '\n' + qual);
    after_last = ftell(in);
    short_quality += qual.size() < seq.size();
    if (!pipeline.push(seq, qual)) abort();
  }
  if (!pipeline.finish()) abort();
  if (pipeline.counts().reads != static_cast<int64_t>(records.size()) || pipeline.counts().short_quality != short_quality)
    abort();
  const char* text = reinterpret_cast<const char*>(data + 1);
  const size_t text_size = size - 1;
  // What follows the last whole record decides the status: an '@' began a
  // record the input cut short; else text is stray, and white space is
  // the plain end.
  if (after_last < 0) abort();
  const char* tail = text + after_last;
  const size_t tail_size = text_size - size_t(after_last);
  bool text_after = false;
  for (size_t i = 0; i < tail_size; ++i) text_after = text_after || !(tail[i] == ' ' || (tail[i] >= '\t' && tail[i] <= '\r'));
  const Fastq_Step want = memchr(tail, '@', tail_size) ? Fastq_Step::truncated
                            : text_after                 ? Fastq_Step::stray_end
                                                         : Fastq_Step::end;
  if (st != want) abort();
  fclose(in);

  // Again with each record's bytes kept: the same records, each one's bytes
  // the input from the next '@' to where the reader stopped.
  if (FILE* again = fmemopen(const_cast<uint8_t*>(data + 1), size - 1, "r")) {
    if (!Fastq_Input_Problem(again)) {
      size_t i = 0, after = 0;
      std::string raw;
      while (Fastq_Next(again, seq, header, qual, raw) == Fastq_Step::record) {
        if (i >= records.size() || records[i++] != header + '\n' + seq + '\n' + qual) abort();
        const long end = ftell(again);
        const char* at = static_cast<const char*>(memchr(text + after, '@', text_size - after));
        if (end < 0 || !at || at > text + end || std::string(at, text + end) != raw) abort();
        after = size_t(end);
      }
      if (i != records.size()) abort();
    }
    fclose(again);
  }
  // The same bytes as readtally reads them, when seqin takes them as plain
  // text and they are not FASTA (the program refuses both of the others).
  seqin::Reader in2(text, text_size, "fuzz", seqin::Options(), 1 + data[1] % 97);
  if (in2.status().code == seqin::Status::ok && in2.format() == seqin::Format::plain &&
      reads::format_of(text, text_size) == reads::Format::fastq) {
    weightmap other((data[0] & 0x40) ? 512 : 1, static_cast<uint32_t>(k), 500);
    if (!other.allocated()) abort();
    window_pipeline second(other, scan_settings_for(k), tables_for(data[0] & 0x80),
                           [](weightmap& t) { return t.print(sink()); });
    reads::Cutter cut(in2, 64 + data[1] % 200);
    const fastq_end end = push_fastq(cut, second);
    if (end.write_failed || cut.failed() || !second.finish()) abort();
    const pipeline_counts &a = pipeline.counts(), &b = second.counts();
    if (a.reads != b.reads || a.bases != b.bases || a.short_quality != b.short_quality ||
        a.bad_letters != b.bad_letters || a.low_letters != b.low_letters)
      abort();
    if ((st == Fastq_Step::truncated) != (end.step == reads::Step::truncated)) abort();
    // With no record, stray text is what makes an input "no FASTQ"; a
    // byte-order mark is text to Fastq_Next but not to the program.
    const bool bom = text_size >= 3 && memcmp(text, "\xef\xbb\xbf", 3) == 0;
    if (records.empty() && !bom && st != Fastq_Step::truncated &&
        (st == Fastq_Step::stray_end) != end.skipped_text)
      abort();
  }
  // Every key must fit k bases.
  for (uint64_t i = 0; i < table.capacity; ++i)
    if (table.entries[i] && (table.entries[i] >> (64 - 2 * k)) > Forward_Mask) abort();
  table.print(sink());
  return 0;
}
