// reads: FASTQ and FASTA records out of the content of a seqin::Reader, the
// one record reader of every program that reads reads.
//
// - Parser: the records of a buffer that holds whole records, as views into
//   that buffer (a line with white space in it is copied, without it, into
//   the parser's own buffer; nothing else is copied).
// - Cutter: the content of one input as blocks of whole records, a record
//   never split between two blocks, so that blocks can be parsed on any
//   thread. It holds the start of the input until asked for a block, so that
//   the quality offset can be settled from bytes already read.
// - Reader: the two together, one record at a time.
//
// FASTQ records are read as Fastq_Next in count/ reads them, byte for byte:
// anything before a record's '@' is skipped; spaces right after the '@' are
// dropped; the header is the rest of that line; the sequence is the next
// line and the quality the line after the separator line, both without
// white space; a record is complete when its quality line ends with a
// newline or, as the last line of the input, holds as many letters as the
// sequence. FASTA records: a '>' line, its header after the '>', and every
// line up to the next line that begins with '>', joined without white space;
// they have no quality. An input is FASTA when its first byte other than
// white space (after a UTF-8 byte-order mark) is '>'.
//
// Ownership: a Parser reads a buffer its caller owns; a Cutter borrows its
// seqin::Reader, which must outlive it, and owns its blocks. Each object is
// used by one thread at a time; blocks may move between threads. Nothing
// here exits or throws but allocation.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "seqin.h"

namespace reads {

enum class Format { fastq, fasta };

// The format of an input from its first bytes (FASTQ when they hold
// nothing but white space).
Format format_of(const char* data, size_t size);

struct Record {
  std::string_view header, seq, qual;  // qual is empty for FASTA
  // The record's bytes as they came: from its '@' (or '>') through the
  // newline that ends it (or the input's last byte), for callers that copy
  // records unchanged. What was skipped to reach it is not part of it.
  std::string_view raw;
};

// What one attempt to read a record found.
enum class Step {
  record,     // a complete record
  end,        // no record is left
  truncated,  // the input ended inside a record
};

class Parser {
 public:
  // [data, data + size) holds whole records and, when LAST, the end of the
  // input, whose last record may be cut short. The buffer must stay as it
  // is while records are read from it.
  void reset(const char* data, size_t size, Format format, bool last);
  // The next record, its views valid until the next call of next or reset.
  Step next(Record* r);
  // Whether bytes other than white space were skipped outside records since
  // the last reset (an input of such bytes alone holds no record).
  bool skipped_text() const { return skipped_text_; }

 private:
  Step next_fastq(Record* r);
  Step next_fasta(Record* r);
  std::string_view clean(const char* b, const char* e, std::string& keep);

  const char* p_ = nullptr;
  const char* e_ = nullptr;
  Format format_ = Format::fastq;
  bool last_ = true;
  bool skipped_text_ = false;
  std::string keep_seq_, keep_qual_;
};

// Where the last whole record of [data, data + size) ends, for an input of
// FORMAT that goes on after it: bytes after it may begin a record that more
// content completes. Bytes that cannot begin one (text without an '@' after
// it) are taken as skipped.
size_t whole_records(const char* data, size_t size, Format format);

// A block of whole records of one input.
struct Block {
  std::vector<char> data;
  size_t size = 0;
  bool last = false;  // holds the end of the input
};

class Cutter {
 public:
  // BLOCK is the size a block aims at; a record longer than that makes a
  // block as long as the record.
  explicit Cutter(seqin::Reader& in, size_t block = size_t(1) << 20);

  // Makes the first bytes of the input available without taking them: at
  // least LINES lines and RECORDS whole records, or the whole input. False
  // on a read error (status()).
  bool peek(size_t lines, size_t records);
  std::string_view peeked() const { return {held_.data(), held_size_}; }
  Format format() const { return format_; }

  // Fills BLOCK (its buffer reused) with the next whole records. False at
  // the end of the input or on a read error (status()); a last block may
  // hold only the end of the input.
  bool next(Block* block);
  bool failed() const { return in_.status().code != seqin::Status::ok; }
  const seqin::Status& status() const { return in_.status(); }

 private:
  bool fill(size_t at_least);

  seqin::Reader& in_;
  size_t block_;
  std::vector<char> held_;  // bytes read and not yet handed out
  size_t held_size_ = 0;
  bool ended_ = false, started_ = false, done_ = false;
  Format format_ = Format::fastq;
};

// One record at a time from one input.
class Reader {
 public:
  explicit Reader(seqin::Reader& in, size_t block = size_t(1) << 20) : cut_(in, block) {}
  Cutter& cutter() { return cut_; }
  // A record, the end, a record cut short by the end, or a read error
  // (false from failed(), the message in status()).
  Step next(Record* r);
  bool skipped_text() const { return skipped_text_; }
  bool failed() const { return cut_.failed(); }
  const seqin::Status& status() const { return cut_.status(); }

 private:
  Cutter cut_;
  Block block_;
  Parser parser_;
  bool have_ = false, skipped_text_ = false;
};

// The quality offset that the first records of an input suggest: 33 when a
// quality letter lies below '@' (as a signed byte), else 64; FITS_BOTH when
// 64 was found from letters none of which lies above 'J'. Two rules, those
// of count/'s Guess_Quality_File and Guess_Quality: by lines, the 4th line
// of each of the first 1000 groups of four lines of the content (for plain
// files); by records, the qualities of the first 1000 records (for the rest).
struct Offset_Guess {
  int offset = 64;
  bool fits_both = false;
};
Offset_Guess guess_offset_by_lines(std::string_view content);
Offset_Guess guess_offset_by_records(std::string_view content, bool last);

}  // namespace reads
