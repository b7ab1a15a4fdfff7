// trustcheck's outputs and messages: the files it writes (-o, -F, -U), each
// written under a temporary name beside its own and renamed at the end of a
// whole run, so that a failed or stopped run leaves every one of them as it
// was; the stop on INT, TERM and HUP; and standard error, where every line
// but the report begins with "trustcheck: ".
//
// Process-wide: one set of outputs and one stop handler per process, used by
// its one thread. The signal handler reads only fixed buffers.
#pragma once

#include <cstdio>
#include <string>

#include "common.h"
#include "options.h"

namespace trustcheck_cli {

// Standard error as it was at start: the report lines and the usage go
// there unprefixed. Set by prefix_messages().
extern FILE* report;

// From here on the stream stderr (the set library's messages among them)
// puts "trustcheck: " before each line; report keeps the plain one.
void prefix_messages();

// INT, TERM and HUP remove every temporary output, say "trustcheck:
// interrupted: nothing written" and end the process by the same signal (exit
// status 128 + its number); one ignored from the start stays ignored. An
// exit on the way (exit(1) in a library) removes the temporaries too. Writes past a file size limit fail (EFBIG) rather than
// kill the process.
void stop_cleanly();

// A progress line is on the terminal: a stop or a message clears it first.
void progress_shown(bool shown);

// One output file. WHAT begins its messages ("Cannot write bitmap file").
class Output {
 public:
  explicit Output(std::string what) : what_(std::move(what)) {}
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Makes the temporary beside PATH (a device or pipe is written directly).
  Status open(const std::string& path);
  bool is_open() const { return file_.fd() >= 0; }
  int fd() const { return file_.fd(); }
  const std::string& path() const { return file_.path(); }
  // Buffered writes of bytes; flushed by commit or when full.
  Status put(const char* data, size_t n);
  // Writes what is buffered and renames the temporary to PATH.
  Status commit();

 private:
  Status flush();
  void forget();
  std::string what_;
  common::AtomicFile file_;
  std::string buf_;
  int slot_ = -1;  // in the stop handler's list
};

}  // namespace trustcheck_cli
