/*
 * Stores k-mer codes and their sums as a text header and a body of variable-length gaps, reads
 * them back, and turns sums into weight text. Writer::open puts a header with a count of zero into
 * the buffer, add and add_coded append k-mers, and commit flushes, fills in the count and gives
 * the file its name. Reader::open_fd checks the header, after which next decodes k-mers through
 * get, which calls refill when the buffer runs out. In both classes next_ is the last code plus
 * one, the base of the next gap: codes 5, 6, 9 are stored as gaps 6, 1, 3.
 */
#include "countfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "reduce.h"

namespace countfile {

bool is_countfile(const char* data, size_t n) {
  const size_t m = sizeof magic - 1;
  return n >= m && memcmp(data, magic, m) == 0;
}

bool file_is_countfile(const std::string& path) {
  struct stat st;
  // The type is tested before opening, since opening a pipe could block and reading it would take
  // bytes from its real reader.
  if (path == "-" || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char start[sizeof magic - 1];
  const ssize_t n = ::read(fd, start, sizeof start);
  ::close(fd);
  return n > 0 && is_countfile(start, size_t(n));
}

char* line_of(char* o, int k, const weight_units& u, uint64_t code, uint64_t sum) {
  // The lowest pair is the last base, so letters are filled from the end: k = 3 and code 6 (00 01
  // 10) give "ACG".
  for (int i = k - 1; i >= 0; --i, code >>= 2) o[i] = "ACGT"[code & 3];
  o += k;
  *o++ = '\t';
  o = weight_text(o, u, sum);
  *o++ = '\n';
  return o;
}

// Goes through the text so that the number carries the text's rounding; weight_text adds no NUL,
// which strtod needs.
double weight_of(const weight_units& u, uint64_t sum) {
  char text[40];
  char* e = weight_text(text, u, sum);
  *e = '\0';
  return strtod(text, nullptr);
}

char* weight_text(char* o, const weight_units& u, uint64_t sum) {
  // readtally prints the float weight with three decimals and sumweights
  // reads that text back as a double and writes it with six digits.
  // Below 1000 the six digits hold the three decimals whole, so the text is
  // the three-decimal form without its trailing zeros.
  char three[64];
  char* e = format_three_decimals(three, u.weight(sum));
  // Seven characters reach "999.250". Trimming turns "2.500" into "2.5" and "3.000" into "3".
  if (e - three <= 7 && e[-4] == '.') {
    while (e[-1] == '0') --e;
    if (e[-1] == '.') --e;
    // Only a text that starts with its point, such as ".000", is trimmed to nothing.
    if (e == three) *e++ = '0';
    // A fixed eight bytes are copied, so the output needs that room even for "3"; bytes past the
    // returned end are leftovers.
    memcpy(o, three, 8);
    o += e - three;
  } else {
    double w = 0;
    reduce::parse_weight(three, e, &w);
    o = reduce::format_weight(w, o);
  }
  return o;
}

// ---- Writer

std::string header_of(int k, const weight_units& u, uint64_t kmers) {
  char digits[21];
  // Zero padding fixes the width at 20 digits, enough for any 64-bit count, so commit can
  // overwrite the number without moving the body.
  snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(kmers));
  return std::string(magic) + "k " + std::to_string(k) + "\nunits " + std::to_string(u.scale) + " " +
         std::to_string(u.count_mask) + "\nkmers " + digits + "\n\n";
}

namespace {

std::string reason(const std::string& path, const char* what, int err) {
  return path + ": " + what + ": " + strerror(err);
}

}  // namespace

bool Writer::open(const std::string& path, int k, const weight_units& u, std::string* err) {
  const common::AtomicFile::Result st = file_.open(path);
  if (st != common::AtomicFile::ok) {
    *err = file_.message(st);
    return false;
  }
  // The number of k-mers is written last, over the header: a pipe cannot
  // take that.
  if (lseek(file_.fd(), 0, SEEK_CUR) < 0) {
    *err = path + ": a count file must be a file (its header is written last), not a pipe or a device";
    file_.discard();
    return false;
  }
  const std::string head = header_of(k, u, 0);
  count_at_ = head.size() - 22;
  memcpy(&buf_[0], head.data(), head.size());
  at_ = &buf_[0] + head.size();
  end_ = &buf_[0] + buf_.size();
  next_ = 0;
  kmers_ = 0;
  bytes_ = 0;
  return true;
}

bool Writer::flush(std::string* err) {
  const size_t n = size_t(at_ - buf_.data());
  if (!common::write_all(file_.fd(), buf_.data(), n)) {
    *err = reason(file_.path(), "cannot write", errno ? errno : EIO);
    file_.discard();
    return false;
  }
  bytes_ += n;
  at_ = &buf_[0];
  return true;
}

bool Writer::add_coded(uint64_t first, uint64_t first_sum, const std::string& rest, uint64_t n, uint64_t last,
                       std::string* err) {
  if (n == 0) return true;
  // add codes the first gap against next_, which the thread that made rest could not know.
  if (!add(first, first_sum, err)) return false;
  // rest bypasses the buffer, so everything buffered must reach the file before it.
  if (!flush(err)) return false;
  if (!common::write_all(file_.fd(), rest.data(), rest.size())) {
    *err = reason(file_.path(), "cannot write", errno ? errno : EIO);
    file_.discard();
    return false;
  }
  bytes_ += rest.size();
  next_ = last + 1;
  // add has already counted the first k-mer.
  kmers_ += n - 1;
  return true;
}

bool Writer::commit(std::string* err) {
  if (file_.fd() < 0) {
    *err = "count file: commit without open";
    return false;
  }
  // Must precede the pwrite: in a small file the header itself is still in the buffer, and
  // flushing it later would put the zero count back.
  if (!flush(err)) return false;
  char digits[21];
  snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(kmers_));
  if (pwrite(file_.fd(), digits, 20, off_t(count_at_)) != 20) {
    *err = reason(file_.path(), "cannot write", errno ? errno : EIO);
    file_.discard();
    return false;
  }
  const common::AtomicFile::Result st = file_.commit();
  if (st != common::AtomicFile::ok) {
    *err = file_.message(st);
    return false;
  }
  return true;
}

// ---- Reader

Reader::~Reader() {
  if (fd_ >= 0 && own_fd_) ::close(fd_);
}

bool Reader::fail(const std::string& what, std::string* err) {
  *err = path_ + ": " + what;
  return false;
}

bool Reader::refill(std::string* err) {
  if (at_ > 0) {
    memmove(&buf_[0], buf_.data() + at_, end_ - at_);
    end_ -= at_;
    at_ = 0;
  }
  while (!eof_ && end_ < buf_.size()) {
    const ssize_t n = ::read(fd_, &buf_[end_], buf_.size() - end_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string("cannot read: ") + strerror(errno), err);
    if (n == 0) eof_ = true;
    end_ += size_t(n);
  }
  return true;
}

bool Reader::open(const std::string& path, std::string* err) {
  path_ = path;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::string("cannot open: ") + strerror(errno), err);
  // Set before the header is read, so the destructor closes the descriptor even when open_fd
  // refuses the file.
  own_fd_ = true;
  return open_fd(fd, path, nullptr, 0, err);
}

bool Reader::open_fd(int fd, const std::string& name, const char* head, size_t n, std::string* err) {
  path_ = name;
  fd_ = fd;
  buf_.assign(std::max(size_t(1) << 16, n), '\0');
  if (n) memcpy(&buf_[0], head, n);
  end_ = n;
  if (!refill(err)) return false;
  const std::string start(buf_.data(), std::min<size_t>(end_, 4096));
  if (!is_countfile(start.data(), start.size())) return fail("not a count file (no \"qtally-counts\" line)", err);
  const size_t stop = start.find("\n\n");
  if (stop == std::string::npos) return fail("damaged count file: its header does not end", err);
  unsigned long long scale = 0, mask = 0, kmers = 0;
  int k = 0;
  char tail = 0;
  // Keeps the first newline of the blank line, which %c must then read right after the count. The
  // magic ends in a newline, so stop is at least 15 and the length cannot go below zero.
  const std::string lines = start.substr(sizeof magic - 1, stop + 1 - (sizeof magic - 1));
  if (sscanf(lines.c_str(), "k %d\nunits %llu %llu\nkmers %llu%c", &k, &scale, &mask, &kmers, &tail) != 5 ||
      tail != '\n' || k < 1 || k > 31 || scale == 0 || mask == 0)
    return fail("damaged count file: bad header", err);
  k_ = k;
  units_.scale = scale;
  units_.count_mask = mask;
  units_.scale_f = static_cast<float>(scale);
  kmers_ = kmers;
  at_ = stop + 2;
  return true;
}

bool Reader::get(uint64_t* v, std::string* err) {
  uint64_t x = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    // x and shift outlive the refill, so a number may straddle two buffer loads. Low groups come
    // first: bytes 0xAC 0x02 give 44 + 256 = 300.
    if (at_ == end_) {
      if (!refill(err)) return false;
      if (at_ == end_) return fail("damaged count file: it is cut short", err);
    }
    const unsigned char b = static_cast<unsigned char>(buf_[at_++]);
    x |= uint64_t(b & 0x7f) << shift;
    if (!(b & 0x80)) {
      *v = x;
      return true;
    }
  }
  return fail("damaged count file: a number too long", err);
}

bool Reader::next(uint64_t* code, uint64_t* sum, std::string* err) {
  // An empty message is how the caller tells the end from a failure.
  err->clear();
  if (read_ == kmers_) {
    // Bytes may remain unread in the file when the buffer is empty, so one more refill decides
    // whether the body really ends here.
    if (at_ == end_ && !refill(err)) return false;
    if (at_ != end_) return fail("damaged count file: bytes after its last k-mer", err);
    return false;
  }
  uint64_t gap;
  if (!get(&gap, err) || !get(sum, err)) return false;
  const uint64_t limit = k_ == 32 ? ~0ULL : (uint64_t(1) << (2 * k_));
  // A zero gap would repeat a code. Comparing with limit - next_ avoids overflow in next_ + gap:
  // at k = 1 the limit is 4, and after code 3 no gap is accepted.
  if (gap == 0 || gap > limit - next_ || *sum > units_.count_mask)
    return fail("damaged count file: k-mer " + std::to_string(read_ + 1) + " is out of order or range", err);
  next_ += gap;
  *code = next_ - 1;
  ++read_;
  return true;
}

}  // namespace countfile
