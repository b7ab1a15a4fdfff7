// The program's output files: plain or gzip bytes written in order through
// an AtomicFile (or to standard output), so that a failed run leaves no file
// under the output's name.
//
// gzip output is made block by block on the worker threads (deflate_member),
// each block one gzip member: a file of several members is one gzip file to
// every reader, and the bytes do not depend on the number of threads.
#pragma once

#include <string>

#include "common.h"

namespace readfix {

// Appends data as one complete gzip member to out (ISA-L's deflate, level 1).
// False when the compressor fails, which only a lack of memory can cause.
bool deflate_member(const std::string& data, std::string& out);

// Whether the name asks for gzip: it ends in ".gz".
bool wants_gzip(const std::string& name);

class Output {
 public:
  // "-" or empty: standard output. Else an AtomicFile at name. The message
  // is set when the file cannot be made.
  bool open(const std::string& name, std::string& message);
  bool write(const std::string& bytes, std::string& message);
  // Makes the file appear under its name.
  bool commit(std::string& message);
  const std::string& shown() const { return shown_; }
  // The temporary's name while one is open, for a signal handler.
  const char* temp_path() const { return file_.temp_path().c_str(); }
  bool to_file() const { return to_file_; }

 private:
  common::AtomicFile file_;
  bool to_file_ = false;
  int fd_ = 1;
  std::string shown_ = "standard output";
};

}  // namespace readfix
