/*
 * Compresses blocks into gzip members and carries bytes to standard output or to a temporary file
 * that takes its final name at the end. deflate_member works on its arguments and a buffer of its
 * own thread, so threads can run it at once on different out strings. An Output holds one
 * descriptor, 1 until open replaces it with the temporary file's; write sends bytes there as they
 * are, and commit has to follow the last write.
 */
#include "output.h"

#include <isa-l/igzip_lib.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace readfix {

bool deflate_member(const std::string& data, std::string& out) {
  thread_local std::vector<uint8_t> level_buf(ISAL_DEF_LVL1_DEFAULT);
  isal_zstream s;
  isal_deflate_init(&s);
  s.gzip_flag = IGZIP_GZIP;
  s.level = 1;
  s.level_buf = level_buf.data();
  s.level_buf_size = uint32_t(level_buf.size());
  s.end_of_stream = 1;
  s.flush = NO_FLUSH;
  s.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(data.data()));
  s.avail_in = uint32_t(data.size());
  const size_t start = out.size();
  // A first guess with room for data that hardly shrinks: 8000 bytes get 8000 + 1000 + 1024 =
  // 10024. If it fills up, the loop doubles it and continues after the bytes already done.
  size_t room = data.size() + data.size() / 8 + 1024;
  out.resize(start + room);
  size_t done = 0;
  for (;;) {
    // Taken afresh on each turn, since resize may have moved the string's memory.
    s.next_out = reinterpret_cast<uint8_t*>(&out[start + done]);
    s.avail_out = uint32_t(room - done);
    if (isal_deflate(&s) != COMP_OK) return false;
    done = room - s.avail_out;
    if (s.internal_state.state == ZSTATE_END) break;
    room *= 2;
    out.resize(start + room);
  }
  out.resize(start + done);
  return true;
}

bool wants_gzip(const std::string& name) {
  return name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0;
}

bool Output::open(const std::string& name, std::string& message) {
  if (name.empty() || name == "-") return true;
  shown_ = name;
  const common::AtomicFile::Result st = file_.open(name);
  if (st == common::AtomicFile::bad_name) {
    message = "readfix: cannot write " + name + ": " + strerror(EISDIR);
    return false;
  }
  if (st != common::AtomicFile::ok) {
    message = "readfix: cannot write " + name + ": cannot create a temporary file in its folder: " +
              strerror(file_.error());
    return false;
  }
  to_file_ = true;
  fd_ = file_.fd();
  return true;
}

bool Output::write(const std::string& bytes, std::string& message) {
  if (common::write_all(fd_, bytes.data(), bytes.size())) return true;
  // Saved before the message is built, as that could change errno; EIO stands in when no cause was
  // left.
  const int e = errno ? errno : EIO;
  if (!to_file_) {
    message = common::write_failure("readfix: cannot write to standard output", e);
  } else {
    message = "readfix: cannot write " + shown_ + ": " + strerror(e);
  }
  return false;
}

bool Output::commit(std::string& message) {
  if (!to_file_) return true;
  const common::AtomicFile::Result st = file_.commit();
  if (st == common::AtomicFile::ok) return true;
  message = "readfix: cannot write " + shown_ + ": " +
            (st == common::AtomicFile::rename_failed ? "cannot rename the complete temporary file to it: " : "") +
            strerror(file_.error());
  return false;
}

}  // namespace readfix
