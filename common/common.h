// common: small helpers that several modules and programs share.
//
// - Decimal numbers: the fast form of a plain decimal and the exact powers
//   of ten that turn it into a correctly rounded double.
// - Integer text: unsigned and signed integers in plain decimal.
// - Writes: all of a buffer to a descriptor; the message for a failed write
//   to standard output, and the quiet end when its reader went away.
// - Atomic output files: a file that appears under its final name only when
//   it is complete.
// - Outputs that would overwrite an input: the same file under another name.
// - The project's version.
//
// Ownership: callers own every buffer and stream they pass in. Nothing here
// exits or throws (but std::string's allocation); failures come back as
// values. Single-threaded, except that an AtomicFile's temporary name may be
// read from a signal handler.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace common {

// The version of the programs and libraries: the project() version of the
// top CMakeLists.txt, the one place it is written.
const char* version();

// ---- Decimal numbers

// 1e0 .. 1e15: every one is an exact double.
inline constexpr double exact_pow10[16] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                           1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// A plain decimal of at most 15 digits: mantissa / exact_pow10[fraction] is
// its correctly rounded double (a mantissa below 2^53 and an exact power of
// ten, one division), the same value strtod gives.
struct Decimal {
  uint64_t mantissa = 0;
  int digits = 0;    // digits read in all, 0..15
  int fraction = 0;  // of them after the point
  double value() const { return double(mantissa) / exact_pow10[fraction]; }
};

// Reads digits, then a '.' and more digits, from P up to at most E, and stops
// at the first other byte or before a 16th digit. Returns where it stopped;
// the caller decides whether the number ends there (a 16th digit, an
// exponent or another '.' mean it needs the general conversion). No sign.
inline const char* scan_decimal(const char* p, const char* e, Decimal* d) {
  uint64_t m = 0;
  int n = 0;
  while (p < e && *p >= '0' && *p <= '9' && n < 15) m = m * 10 + unsigned(*p++ - '0'), ++n;
  int whole = n;
  if (p < e && *p == '.') {
    ++p;
    while (p < e && *p >= '0' && *p <= '9' && n < 15) m = m * 10 + unsigned(*p++ - '0'), ++n;
  }
  d->mantissa = m;
  d->digits = n;
  d->fraction = n - whole;
  return p;
}

// An option value that must be a number as a whole: strtod's reading of all
// of TEXT, not NaN. False for an empty text or any byte after the number, so
// that "1GB" or "0,5" is an error and not a prefix read as 1 or 0.
bool parse_number(const char* text, double& out);

// ---- Integer text

// Writes V in decimal at OUT (room for 20 bytes; 21 for put_int, 39 for
// put_uint128) and returns the end. No terminating NUL.
char* put_uint(char* out, uint64_t v);
char* put_int(char* out, int64_t v);
char* put_uint128(char* out, unsigned __int128 v);
// Appends V in decimal.
void append_uint(std::string& to, uint64_t v);

// ---- Write failures

// A reader that went away makes a write fail with EPIPE when SIGPIPE is
// ignored (as some job runners leave it). Such a run ends as quietly as
// SIGPIPE itself would have ended it, with its exit status alone saying the
// output is incomplete.
inline bool reader_gone(int err) { return err == EPIPE; }

// The one-line message for a write that failed with ERR: WHAT, ": " and the
// system's text; empty when reader_gone(ERR), so that nothing is printed.
std::string write_failure(const char* what, int err);

// Writes all n bytes of data to fd, retrying short and interrupted writes.
// False when a write fails, with errno set, or writes nothing, with errno 0.
// Inline, like the number scan, for the libraries that use only this header.
inline bool write_all(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = 0;
      return false;
    }
    p += w;
    n -= size_t(w);
  }
  return true;
}

// ---- Atomic output files

// A file written under a temporary name in the folder of its final name and
// renamed over it when complete, so that a failed or stopped save never
// leaves a partial file under the final name and keeps any file it would
// have replaced. The new file takes the permission bits of the file it
// replaces (a symbolic link is replaced by the file, taking the mode of the
// file it pointed to); a new name gets 0666 less the umask. A final name
// that is a device or a pipe (/dev/null, /dev/stdout) is written directly,
// since renaming over it would replace the device. Final names may
// be as long as the system allows (NAME_MAX bytes for the last part): the
// temporary's name is cut to fit.
//
// Use: open(path), write through fd() or by the name temp_path(), then
// commit(). Destroying an AtomicFile that was not committed removes its
// temporary and leaves the final name alone.
class AtomicFile {
 public:
  enum Result {
    ok,
    bad_name,        // empty, or naming a folder ("dir/"), or the final name is a folder
    create_failed,   // no temporary could be made in the folder (error())
    write_failed,    // fsync or close failed: data may not have reached the disk (error())
    rename_failed,   // the complete temporary could not take the final name (error())
    not_open,        // commit() without a successful open()
  };

  AtomicFile() = default;
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Creates the temporary beside PATH. Any earlier temporary is removed.
  Result open(const std::string& path);
  // Descriptor of the open temporary (-1 when none); closed by commit() and
  // discard(), never by the caller.
  int fd() const { return fd_; }
  // Name of the temporary, for writers that open files by name; stays valid
  // and unchanged until commit() or discard(), and may be read (c_str())
  // from a signal handler to unlink it.
  const std::string& temp_path() const { return temp_; }
  const std::string& path() const { return path_; }

  // Flushes the temporary to the disk, closes it and renames it to the final
  // name. On any failure the temporary is removed and the final name keeps
  // what it held.
  Result commit();
  // Closes and removes the temporary; the final name keeps what it held.
  void discard();

  // errno of the last failure (0 if none).
  int error() const { return error_; }
  // One line for STATUS, naming the file and the system's reason:
  // "cannot create a temporary file in the folder of out.bin: Permission denied".
  std::string message(Result status) const;

 private:
  std::string path_, temp_;
  int fd_ = -1;
  int error_ = 0;
  bool has_mode_ = false;
  bool direct_ = false;  // writing straight to a device or pipe
  unsigned mode_ = 0;
};

// ---- Outputs that are inputs

// The first of INPUTS that is the same file as OUTPUT (same device and inode,
// after following links), or nullptr. Names that do not exist, "-" and
// devices (/dev/null, /dev/stdout) never match, so a new output name is
// always free. Checked before anything is opened for writing, so that
// "-o in.fq in.fq" is refused instead of emptying the reads.
const std::string* output_is_input(const std::string& output, const std::vector<std::string>& inputs);

// ---- Files that go away with the process

// A new file in folder that has no name (O_TMPFILE; where the file system
// cannot, one named from stem and unlinked at once), open for reading and
// writing: it goes away with its descriptor, however the process ends, even
// when killed as it is made. -1 with errno set when none can be made.
int unlinked_file(const std::string& folder, const char* stem);

// ---- A copy of an input that can be read only once

// Copies everything that can be read from in to a new unlinked file in
// $TMPDIR (else /tmp), named from stem while it has a name, and rewinds it:
// its descriptor, or -1 with *error (errno) and *reading (whether reading in
// failed, else making or writing the copy) set. *folder is the folder used.
// The copy goes away with its descriptor, however the process ends.
int copy_to_unlinked(int in, const char* stem, std::string* folder, int* error, bool* reading);

}  // namespace common
