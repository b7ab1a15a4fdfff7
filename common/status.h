// status: how a step ended, the one value every module and program hands
// back for a failure.
//
// A Status is a code, one line of text and whether the program's usage text
// follows it. Libraries fill the code and the line (the input's name and
// what is wrong with it) and never print; a program's main alone prints the
// line and ends the run. An empty message on a failure means nothing is to
// be printed: it was said already (a loader that prints its own line), or
// standard output's reader went away and the run ends as quietly as
// SIGPIPE would end it.
//
// Header-only, so that a library that takes only common's headers (trustset)
// may use it. No state; plain values.
#pragma once

#include <string>
#include <utility>

namespace common {

struct Status {
  enum Code {
    ok,
    error,         // a failure of no kind below (most of a program's own checks)
    cannot_open,   // the input is not there, not readable, or a folder
    read_failed,   // a read from an opened input failed
    unsupported,   // a format that is recognised and not read (bzip2, xz, ...)
    truncated,     // the input ended inside a compressed member
    corrupt,       // compressed data that does not decode or check
    bad_input,     // text that is not what was expected (a count file's line, a reducer's token)
    write_failed,  // a write to an output failed
    pipe_closed,   // standard output's reader went away
  };
  Code code = ok;
  std::string message;  // one line, no newline; empty when ok
  bool usage = false;   // the usage text follows the message

  bool failed() const { return code != ok; }
};

inline Status failure(Status::Code code, std::string message) { return {code, std::move(message), false}; }
inline Status failure(std::string message) { return failure(Status::error, std::move(message)); }
// An error in the command line: the line, then the usage text.
inline Status usage_failure(std::string message) { return {Status::error, std::move(message), true}; }

}  // namespace common
