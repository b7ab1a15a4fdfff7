/*
 * Formats integers, parses whole-string numbers and manages output files so that a final name
 * never holds a partly written regular file. AtomicFile is driven as open, writes through its
 * descriptor, then commit; discard is the shared way out, run by the destructor and at the start
 * of each open. The file name, descriptor and last errno live in the object, and message turns a
 * result plus that errno into text. The remaining functions compare an output with the inputs by
 * inode and spool a read-once input into a nameless file.
 */
#include "common.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace common {

// ---- Decimal numbers

bool parse_number(const char* text, double& out) {
  char* end;
  out = strtod(text, &end);
  // Infinities and leading blanks pass, as strtod takes them. OUT is assigned even when the result
  // is false, so use it only after true.
  return end != text && *end == '\0' && !std::isnan(out);
}

// ---- Integer text

char* put_uint(char* out, uint64_t v) { return std::to_chars(out, out + 20, v).ptr; }

char* put_int(char* out, int64_t v) { return std::to_chars(out, out + 21, v).ptr; }

char* put_uint128(char* out, unsigned __int128 v) {
  // 2^128 - 1 has 39 digits. They come out lowest first, so 120 is stored as 0, 2, 1 and copied
  // out backwards; the do-while makes zero print as "0".
  char tmp[39];
  int n = 0;
  do {
    tmp[n++] = char('0' + int(v % 10));
    v /= 10;
  } while (v);
  while (n) *out++ = tmp[--n];
  return out;
}

void append_uint(std::string& to, uint64_t v) {
  char buf[20];
  to.append(buf, put_uint(buf, v));
}

// ---- Write failures

std::string write_failure(const char* what, int err) {
  if (reader_gone(err)) return std::string();
  return std::string(what) + ": " + std::strerror(err);
}

// ---- Atomic output files

namespace {

#ifndef NAME_MAX
#define NAME_MAX 255
#endif

// ".NAME.XXXXXXXX.tmp" in the folder of PATH, with NAME cut (at a UTF-8
// character boundary) so that the whole stays within NAME_MAX bytes.
std::string temp_name(const std::string& path, uint32_t salt) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t extra = 1 + 1 + 8 + 4;  // '.', '.', eight hex digits, ".tmp"
  if (base.size() + extra > NAME_MAX) {
    // With NAME_MAX at 255 the cut starts at 241. If base[cut], the first byte dropped, continues
    // a character, the cut moves back to that character's lead byte, which is dropped too.
    size_t cut = NAME_MAX - extra;
    while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xc0) == 0x80) --cut;
    base.resize(cut);
  }
  static const char hex[] = "0123456789abcdef";
  char salt_text[8];
  for (int i = 7; i >= 0; --i, salt >>= 4) salt_text[i] = hex[salt & 15];
  return dir + "." + base + "." + std::string(salt_text, 8) + ".tmp";
}

uint32_t next_salt() {
  static uint32_t counter = 0;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The counter separates calls that see the same clock reading, the pid separates processes. A
  // clash is still possible; O_EXCL in open() catches it.
  uint64_t x = uint64_t(ts.tv_nsec) ^ (uint64_t(ts.tv_sec) << 20) ^ (uint64_t(getpid()) << 40) ^
               (uint64_t(++counter) * 0x9e3779b97f4a7c15ULL);
  x ^= x >> 31;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 29;
  return uint32_t(x);
}

}  // namespace

AtomicFile::~AtomicFile() { discard(); }

AtomicFile::Result AtomicFile::open(const std::string& path) {
  discard();
  error_ = 0;
  path_ = path;
  if (path.empty() || path.back() == '/') return bad_name;
  struct stat st;
  has_mode_ = false;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return bad_name;
    if (!S_ISREG(st.st_mode)) {
      // A device or a pipe (/dev/null, /dev/stdout) is written as it is:
      // renaming over it would replace the device node.
      int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) {
        error_ = errno;
        return create_failed;
      }
      fd_ = fd;
      temp_ = path;
      direct_ = true;
      return ok;
    }
    has_mode_ = true;
    // Keeps the setuid, setgid and sticky bits besides the permissions. They are applied with
    // fchmod because the mode given to open is reduced by the umask.
    mode_ = unsigned(st.st_mode) & 07777;
  }
  // A name taken by another file (or another writer) is tried again with
  // another salt; any other failure is final.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = temp_name(path, next_salt());
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      if (has_mode_ && ::fchmod(fd, mode_) != 0) {
        error_ = errno;
        ::close(fd);
        ::unlink(name.c_str());
        return create_failed;
      }
      fd_ = fd;
      temp_ = std::move(name);
      return ok;
    }
    if (errno != EEXIST) {
      error_ = errno;
      return create_failed;
    }
  }
  error_ = EEXIST;
  return create_failed;
}

AtomicFile::Result AtomicFile::commit() {
  if (fd_ < 0) return not_open;
  int fd = fd_;
  // Given up before closing, so a later discard() cannot close a descriptor number that may have
  // been reused; a second commit() gets not_open.
  fd_ = -1;
  Result s = ok;
  if (direct_) {
    direct_ = false;
    // Here temp_ is the device's own name, so it must not outlive direct_, or discard() would
    // unlink the device.
    temp_.clear();
    if (::close(fd) != 0) {
      error_ = errno;
      return write_failed;
    }
    return ok;
  }
  // Must come before the rename, or a crash could leave the final name on data that never reached
  // the disk. EINVAL and EROFS mean the descriptor does not support syncing, so they do not count
  // as failures.
  if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
    error_ = errno;
    s = write_failed;
  }
  // The descriptor is closed even after a failed fsync, but the first error is the one kept.
  if (::close(fd) != 0 && s == ok) {
    error_ = errno;
    s = write_failed;
  }
  if (s == ok && ::rename(temp_.c_str(), path_.c_str()) != 0) {
    error_ = errno;
    s = rename_failed;
  }
  if (s != ok) ::unlink(temp_.c_str());
  temp_.clear();
  return s;
}

void AtomicFile::discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temp_.empty() && !direct_) ::unlink(temp_.c_str());
  temp_.clear();
  direct_ = false;
}

std::string AtomicFile::message(Result status) const {
  std::string reason = error_ != 0 ? std::string(": ") + std::strerror(error_) : std::string();
  switch (status) {
    case ok: return std::string();
    case bad_name:
      return path_.empty() ? "no output file name given"
                           : path_ + " names a folder; give a file name";
    case create_failed: return "cannot create a temporary file in the folder of " + path_ + reason;
    case write_failed: return "cannot write " + path_ + reason;
    case rename_failed: return "cannot rename the complete temporary file to " + path_ + reason;
    case not_open: return "no output file was opened for " + path_;
  }
  return std::string();
}

// ---- Outputs that are inputs

const std::string* output_is_input(const std::string& output, const std::vector<std::string>& inputs) {
  struct stat out;
  if (output.empty() || output == "-" || stat(output.c_str(), &out) != 0) return nullptr;
  if (!S_ISREG(out.st_mode)) return nullptr;
  for (const std::string& in : inputs) {
    struct stat st;
    if (in == "-" || stat(in.c_str(), &st) != 0) continue;
    // The pointer refers into the caller's vector and lasts only as long as that element. Hard
    // links match as well, since they share the inode.
    if (st.st_dev == out.st_dev && st.st_ino == out.st_ino) return &in;
  }
  return nullptr;
}

// ---- Files that go away with the process

int unlinked_file(const std::string& folder, const char* stem) {
#ifdef O_TMPFILE
  const int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // Folders on file systems without it say so; other errors (no such
  // folder, no right to write) are the same for the named file below.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
#endif
  std::string name = folder + "/" + stem + ".XXXXXX";
  const int out = mkstemp(&name[0]);
  // The open descriptor keeps the data alive after the name is gone.
  if (out >= 0) unlink(name.c_str());
  return out;
}

// ---- A copy of an input that can be read only once

int copy_to_unlinked(int in, const char* stem, std::string* folder, int* error, bool* reading) {
  const char* tmp = getenv("TMPDIR");
  *folder = tmp && *tmp ? tmp : "/tmp";
  *reading = false;
  const int out = unlinked_file(*folder, stem);
  if (out < 0) {
    *error = errno;
    return -1;
  }
  std::vector<char> buf(size_t(1) << 20);
  for (;;) {
    const ssize_t n = read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = errno;
      *reading = true;
      break;
    }
    if (n == 0) {
      // Writing left the offset at the end of the copy, so without the rewind the caller would
      // read nothing.
      if (lseek(out, 0, SEEK_SET) == 0) return out;
      *error = errno;
      break;
    }
    // write_all leaves errno at 0 when a write accepts no bytes; that is reported as a full disk.
    if (!write_all(out, buf.data(), size_t(n))) {
      *error = errno ? errno : ENOSPC;
      break;
    }
  }
  close(out);
  return -1;
}

}  // namespace common
