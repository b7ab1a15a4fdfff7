// seqin: the bytes of one input file, decompressed when it is gzip.
//
// A Reader opens a name ("-" is standard input; /dev/stdin and named pipes
// work like files) and tells its format from its first bytes, never from the
// name: gzip (one member or many, BGZF among them) is inflated, anything
// else is passed through as plain text, except the compressed formats it
// recognises and does not read (bzip2, xz, zstd, lz4, compress, zip), which
// fail with a message that names them. A gzip member is checked against its
// CRC and length; bytes of zero after the last member are ignored, as gzip
// does, and any other trailing bytes are an error.
//
// Content comes out in large blocks (next) for parsers that cut records
// themselves, by copy (read), or through a stdio stream (stdio_stream) for
// code built on fgetc. With Options::background the reader inflates on a
// thread of its own, a few blocks ahead of the caller, so that the caller's
// work and the inflating overlap and several inputs decompress side by side
// (one Reader each); with Options::threads > 1 as well, that many threads
// inflate the blocks of a BGZF input at once, in order.
//
// Ownership: the Reader owns its file descriptor (standard input excepted,
// which it leaves open), its buffers and its thread. A Reader is used by one
// thread at a time. Nothing here exits or throws but allocation and thread
// creation: every failure is a Status whose message is one line naming the
// input and what is wrong with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "status.h"

namespace seqin {

// A failure's code is cannot_open, read_failed, unsupported, truncated or
// corrupt; its message is "NAME: what is wrong".
using common::Status;

enum class Format { plain, gzip, bgzf };  // bgzf: gzip whose first member has a BC field

struct Options {
  size_t block = size_t(4) << 20;  // largest block next() hands out, in bytes
  bool background = false;         // inflate on a thread of the Reader's own
  int threads = 1;                 // threads inflating BGZF blocks (with background)
  int ahead = 4;                   // blocks the background thread may fill before the caller takes them
  // A file read from its byte `start` on, the start of member members_before + 1
  // of a gzip input (a share of a BGZF input); offsets and member numbers in
  // messages are still the file's own.
  uint64_t start = 0, members_before = 0;
};

class Reader {
 public:
  // Opens NAME and reads its first bytes to tell the format; a failure shows
  // in status() and every later call reports it.
  explicit Reader(const std::string& name, const Options& options = Options());
  // Reads DATA (not copied: it must outlive the Reader), taking at most CHUNK
  // bytes per read as if from a file; NAME is used in messages. For tests.
  Reader(const void* data, size_t size, const std::string& name,
         const Options& options = Options(), size_t chunk = size_t(1) << 20);
  ~Reader();  // stops and joins the thread; with a pipe this waits for its next bytes
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  enum Result { data, end, error };
  // data: *begin points at the next *size > 0 bytes of content, valid until
  // the next call of next or read. end: no content is left. error: see
  // status(). Content comes out as it is inflated, and a member's CRC is
  // checked at its end, so after an error the content handed out may hold
  // bytes of the bad member: a caller fails the whole run.
  Result next(const char** begin, size_t* size);
  // Copies up to SIZE bytes of content into BUF. Returns the bytes copied;
  // 0 means the end or an error (status().code tells which).
  size_t read(char* buf, size_t size);

  Format format() const;
  // Bytes taken from the file so far, compressed ones for gzip (read ahead
  // of the content handed out), for a share-read progress line. May be
  // read while a background thread reads on.
  uint64_t bytes_taken() const;
  const Status& status() const;
  const std::string& name() const;  // the name in messages ("standard input" for "-")

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Tells whether NAME can be opened for reading as Reader opens it (the same
// status and message when it cannot) without taking anything from it: a
// named pipe or device is only looked up, not opened, so that its writer
// keeps its bytes for the Reader opened after. "-" is always ok.
Status check_input(const std::string& name);

// A read-only stdio stream over READER's content (fopencookie). The stream
// borrows the reader, which must outlive it; fclose leaves the reader open.
// A failure of the reader shows as end of file with ferror set; the message
// is in reader.status(). Returns nullptr if the stream cannot be made.
FILE* stdio_stream(Reader& reader);

}  // namespace seqin
