#include "seqin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace seqin {
namespace {

constexpr size_t input_buffer = size_t(1) << 20;  // compressed bytes read per refill

Status failure(Status::Code code, const std::string& name, const std::string& what) {
  return common::failure(code, name + ": " + what);
}

// Where the raw bytes come from: a file descriptor or a block of memory.
class RawInput {
 public:
  RawInput(int fd, bool owned) : fd_(fd), owned_(owned) {}
  RawInput(const uint8_t* data, size_t size, size_t chunk) : mem_(data), left_(size), chunk_(chunk) {}
  ~RawInput() {
    if (owned_) close(fd_);
  }
  // Bytes read into BUF (at most SIZE), 0 at the end, -1 on failure (errno set).
  ptrdiff_t read(uint8_t* buf, size_t size) {
    if (fd_ < 0) {
      size_t n = std::min({size, left_, chunk_ ? chunk_ : size});
      if (n) std::memcpy(buf, mem_, n);
      mem_ += n;
      left_ -= n;
      taken_.fetch_add(n, std::memory_order_relaxed);
      return static_cast<ptrdiff_t>(n);
    }
    for (;;) {
      ssize_t n = ::read(fd_, buf, size);
      if (n > 0) taken_.fetch_add(uint64_t(n), std::memory_order_relaxed);
      if (n >= 0 || errno != EINTR) return n;
    }
  }
  // Bytes read from the file so far (compressed bytes for gzip).
  uint64_t taken() const { return taken_.load(std::memory_order_relaxed); }

 private:
  int fd_ = -1;
  bool owned_ = false;
  std::atomic<uint64_t> taken_{0};
  const uint8_t* mem_ = nullptr;
  size_t left_ = 0, chunk_ = 0;
};

struct Magic {
  const char* bytes;
  size_t size;
  const char* what;  // format, then how to decompress it
};
const Magic unread_formats[] = {
    {"BZh", 3, "bzip2-compressed (decompress it first, e.g. bzip2 -dc)"},
    {"\xFD" "7zXZ\0", 6, "xz-compressed (decompress it first, e.g. xz -dc)"},
    {"\x28\xB5\x2F\xFD", 4, "zstd-compressed (decompress it first, e.g. zstd -dc)"},
    {"\x04\x22\x4D\x18", 4, "lz4-compressed (decompress it first, e.g. lz4 -dc)"},
    {"\x1F\x9D", 2, "compress(.Z)-compressed (decompress it first, e.g. gzip -dc)"},
    {"PK\x03\x04", 4, "a zip archive (extract it first, e.g. unzip -p)"},
};

// "BZh" begins text too: bzip2 has a block size digit, then a block's or
// the end's magic number.
bool bzip2_block(const uint8_t* p, size_t n) {
  return n >= 10 && p[3] >= '1' && p[3] <= '9' &&
         (std::memcmp(p + 4, "1AY&SY", 6) == 0 || std::memcmp(p + 4, "\x17\x72\x45\x38\x50\x90", 6) == 0);
}

const char* inflate_error(int ret) {
  switch (ret) {
    case ISAL_INCORRECT_CHECKSUM: return "CRC or length check failed";
    default: return "invalid deflate data";
  }
}

// The synchronous decoder: turns the source's bytes into content, one
// caller-sized piece at a time.
class Decoder {
 public:
  // BUFFER: bytes of input held at once, at least 64 KiB.
  Decoder(std::unique_ptr<RawInput> src, std::string name, size_t buffer = input_buffer)
      : src_(std::move(src)), name_(std::move(name)), in_(std::max(buffer, size_t(1) << 16)) {}

  // Reads the first bytes and tells the format. False on failure (status).
  bool start() {
    if (!want(18)) return false;
    const uint8_t* p = in_.data() + pos_;
    size_t n = end_ - pos_;
    if (n >= 2 && p[0] == 0x1F && p[1] == 0x8B) {
      format_ = Format::gzip;
      if (n >= 18 && (p[3] & 4) && p[12] == 'B' && p[13] == 'C' && p[14] == 2 && p[15] == 0)
        format_ = Format::bgzf;
      state_.reset(new inflate_state());
      isal_inflate_init(state_.get());
      return true;
    }
    for (const Magic& m : unread_formats) {
      if (n >= m.size && std::memcmp(p, m.bytes, m.size) == 0 && (m.bytes[0] != 'B' || bzip2_block(p, n))) {
        status_ = failure(Status::unsupported, name_, std::string("input is ") + m.what);
        return false;
      }
    }
    return true;
  }

  // Writes up to CAP bytes of content at OUT; returns the bytes written.
  // 0 means the end or a failure (status). The bytes inflated before a
  // failure is found are returned first, so the content does not depend on
  // the sizes of reads and blocks.
  size_t produce(char* out, size_t cap) {
    if (status_.code != Status::ok || finished_) return 0;
    return format_ == Format::plain ? produce_plain(out, cap) : produce_gzip(out, cap);
  }

  // The file's offset and members before the first byte read, for messages.
  void start_at(uint64_t offset, uint64_t members) {
    offset_ = offset;
    members_ = members;
  }

  Format format() const { return format_; }
  const Status& status() const { return status_; }
  uint64_t taken() const { return src_->taken(); }

  // One whole BGZF member in the input buffer, ready to inflate on its own.
  struct Member {
    const uint8_t* deflate;  // its deflate data, then its 8-byte trailer
    size_t size;             // bytes from deflate to the member's end
    size_t out;              // its content's size, from the trailer
    uint64_t start;          // its compressed offset
  };

  // At a member boundary, the run of whole BGZF-shaped members (BC field,
  // no other header field, content of at most 64 KiB) that follow in the
  // buffer, within OUT_CAP bytes of content; they stay valid until
  // consume. An empty run means the rest is to be read by produce: the end,
  // a member of another shape, or a fault that produce reports.
  void gather(std::vector<Member>& run, size_t out_cap) {
    run.clear();
    if (in_member_ || status_.code != Status::ok || finished_) return;
    if (!want(in_.size())) return;
    size_t at = pos_, out = 0;
    uint64_t offset = offset_;
    while (end_ - at >= 18) {
      const uint8_t* p = in_.data() + at;
      size_t xlen = p[10] | size_t(p[11]) << 8;
      if (p[0] != 0x1F || p[1] != 0x8B || p[2] != 8 || p[3] != 4 || xlen < 6 || end_ - at < 12 + xlen) break;
      size_t bsize = 0;
      for (size_t f = 12; f + 4 <= 12 + xlen;) {
        size_t len = p[f + 2] | size_t(p[f + 3]) << 8;
        if (p[f] == 'B' && p[f + 1] == 'C' && len == 2 && f + 6 <= 12 + xlen) bsize = (p[f + 4] | size_t(p[f + 5]) << 8) + 1;
        f += 4 + len;
      }
      if (bsize < 12 + xlen + 8 || end_ - at < bsize) break;
      const uint8_t* t = p + bsize - 4;
      size_t isize = t[0] | t[1] << 8 | t[2] << 16 | size_t(t[3]) << 24;
      if (isize > 65536 || out + isize > out_cap) break;
      run.push_back(Member{p + 12 + xlen, bsize - 12 - xlen, isize, offset});
      out += isize;
      at += bsize;
      offset += bsize;
    }
  }

  // Moves past the first N members of the last gather, all inflated.
  void consume(const std::vector<Member>& run, size_t n) {
    if (n == 0) return;
    const Member& last = run[n - 1];
    size_t used = static_cast<size_t>(last.deflate + last.size - (in_.data() + pos_));
    pos_ += used;
    offset_ += used;
    members_ += n;
  }

 private:
  size_t produce_plain(char* out, size_t cap) {
    if (pos_ < end_) {
      size_t n = std::min(cap, end_ - pos_);
      std::memcpy(out, in_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    ptrdiff_t n = src_->read(reinterpret_cast<uint8_t*>(out), cap);
    if (n < 0) {
      status_ = failure(Status::read_failed, name_, std::string("read failed: ") + std::strerror(errno));
      return 0;
    }
    if (n == 0) finished_ = true;
    return static_cast<size_t>(n);
  }

  size_t produce_gzip(char* out, size_t cap) {
    inflate_state& st = *state_;
    size_t done = 0;
    while (done < cap) {
      if (!in_member_ && !begin_member()) break;
      if (pos_ == end_) {
        if (!refill()) return 0;
        if (pos_ == end_) {
          status_ = failure(Status::truncated, name_,
                            "truncated gzip data: the input ends inside member " + std::to_string(members_ + 1) +
                                ", after " + std::to_string(offset_) + " compressed bytes");
          return 0;
        }
      }
      st.next_in = in_.data() + pos_;
      st.avail_in = static_cast<uint32_t>(end_ - pos_);
      st.next_out = reinterpret_cast<uint8_t*>(out + done);
      st.avail_out = static_cast<uint32_t>(std::min<size_t>(cap - done, UINT32_MAX));
      int ret = isal_inflate(&st);
      size_t used = static_cast<size_t>(st.next_in - (in_.data() + pos_));
      pos_ += used;
      offset_ += used;
      done = static_cast<size_t>(reinterpret_cast<char*>(st.next_out) - out);
      if (ret < 0 || ret == ISAL_NEED_DICT) {
        status_ = failure(Status::corrupt, name_,
                          std::string("corrupt gzip data: ") + inflate_error(ret) + " in member " +
                              std::to_string(members_ + 1) + ", which starts at compressed byte " +
                              std::to_string(member_start_));
        return done;
      }
      if (st.block_state == ISAL_BLOCK_FINISH) {
        in_member_ = false;
        ++members_;
      }
    }
    return done;
  }

  // At a member boundary: reads the next member's header, or finishes the
  // input at its end or at trailing zeros. False when no member follows.
  bool begin_member() {
    for (size_t need = 10;;) {
      if (!want(need)) return false;
      size_t n = end_ - pos_;
      const uint8_t* p = in_.data() + pos_;
      if (n == 0) {
        finished_ = true;
        return false;
      }
      if (p[0] != 0x1F || (n >= 2 && p[1] != 0x8B)) return after_last_member();
      ptrdiff_t h = header_length(p, n);
      if (h > 0) {
        pos_ += static_cast<size_t>(h);
        member_start_ = offset_;
        offset_ += static_cast<uint64_t>(h);
        isal_inflate_reset(state_.get());
        state_->crc_flag = ISAL_GZIP_NO_HDR_VER;
        in_member_ = true;
        return true;
      }
      std::string member = "member " + std::to_string(members_ + 1);
      if (h < 0) {
        status_ = failure(Status::corrupt, name_,
                          "corrupt gzip data: " + std::string(h == -2 ? "header CRC check failed"
                                                              : n >= 3 && p[2] != 8
                                                                  ? "not compressed with deflate"
                                                                  : "invalid gzip header") +
                              " in " + member + ", at compressed byte " + std::to_string(offset_));
        return false;
      }
      if (eof_) {
        status_ = failure(Status::truncated, name_,
                          "truncated gzip data: the input ends inside the header of " + member);
        return false;
      }
      if (n == in_.size()) {
        status_ = failure(Status::corrupt, name_, "corrupt gzip data: the header of " + member +
                                                      " is longer than " + std::to_string(n) + " bytes");
        return false;
      }
      need = n + 1;
    }
  }

  // The bytes after the last member: zeros up to the end are padding and
  // accepted, as gzip does; anything else is an error.
  bool after_last_member() {
    for (;;) {
      const uint8_t* q = in_.data() + pos_;
      size_t len = end_ - pos_;
      size_t z = 0;
      while (z < len && q[z] == 0) ++z;
      pos_ += z;
      offset_ += z;
      if (z < len) break;
      if (!refill()) return false;
      if (pos_ == end_) {
        finished_ = true;
        return false;
      }
    }
    status_ = failure(Status::corrupt, name_,
                      "corrupt gzip data: the bytes after member " + std::to_string(members_) +
                          ", at compressed byte " + std::to_string(offset_) + ", are not gzip data");
    return false;
  }

  // Length of the gzip header at P, of which N bytes are at hand: > 0 its
  // length, 0 when more bytes are needed, -1 when it is not a valid deflate
  // member's header, -2 when its own CRC fails.
  static ptrdiff_t header_length(const uint8_t* p, size_t n) {
    if (n >= 3 && p[2] != 8) return -1;
    if (n >= 4 && (p[3] & 0xE0)) return -1;
    if (n < 10) return 0;
    uint8_t flags = p[3];
    size_t at = 10;
    if (flags & 4) {
      if (n < at + 2) return 0;
      at += 2 + (p[at] | size_t(p[at + 1]) << 8);
    }
    for (uint8_t text : {uint8_t(8), uint8_t(16)}) {  // name, comment: zero-terminated
      if (!(flags & text)) continue;
      while (at < n && p[at]) ++at;
      if (at >= n) return 0;
      ++at;
    }
    if (flags & 2) {
      if (n < at + 2) return 0;
      uint32_t crc = crc32_gzip_refl(0, p, at);
      if ((crc & 0xFFFF) != (p[at] | uint32_t(p[at + 1]) << 8)) return -2;
      at += 2;
    }
    return at <= n ? static_cast<ptrdiff_t>(at) : 0;
  }

  // Makes at least N bytes available unless the input ends first. False on
  // a read failure (status).
  bool want(size_t n) {
    while (end_ - pos_ < n && !eof_) {
      if (pos_ > 0) {
        std::memmove(in_.data(), in_.data() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
      }
      if (!read_more()) return false;
    }
    return true;
  }

  // Reads more bytes once the buffer is used up. False on a read failure.
  bool refill() {
    if (pos_ < end_ || eof_) return true;
    pos_ = end_ = 0;
    return read_more();
  }

  bool read_more() {
    ptrdiff_t n = src_->read(in_.data() + end_, in_.size() - end_);
    if (n < 0) {
      status_ = failure(Status::read_failed, name_, std::string("read failed: ") + std::strerror(errno));
      return false;
    }
    if (n == 0) eof_ = true;
    end_ += static_cast<size_t>(n);
    return true;
  }

  std::unique_ptr<RawInput> src_;
  std::string name_;
  std::vector<uint8_t> in_;
  size_t pos_ = 0, end_ = 0;  // unread bytes of in_
  bool eof_ = false;
  uint64_t offset_ = 0;  // compressed bytes consumed
  Format format_ = Format::plain;
  std::unique_ptr<inflate_state> state_;
  bool in_member_ = false;
  uint64_t members_ = 0;       // members finished
  uint64_t member_start_ = 0;  // compressed offset of the member being read
  bool finished_ = false;
  Status status_;
};

// Opens NAME for reading with FLAGS added; -1 with ST set when it cannot be
// opened or is a folder.
int open_input(const std::string& name, int flags, Status* st) {
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) {
    *st = failure(Status::cannot_open, name, std::string("cannot open: ") + std::strerror(errno));
    return -1;
  }
  struct stat sb;
  if (fstat(fd, &sb) == 0 && S_ISDIR(sb.st_mode)) {
    close(fd);
    *st = failure(Status::cannot_open, name, "is a directory, not a file");
    return -1;
  }
  return fd;
}

// Threads that inflate the members of one BGZF run at once, each into its
// own place in the block; the thread that asks works too.
class Inflaters {
 public:
  using Member = Decoder::Member;

  explicit Inflaters(int n) {
    for (int i = 0; i < n; ++i) {
      states_.emplace_back(new inflate_state());
      isal_inflate_init(states_.back().get());
    }
    for (int i = 1; i < n; ++i) helpers_.emplace_back([this, i] { help(*states_[i]); });
  }
  ~Inflaters() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : helpers_) t.join();
  }

  // Inflates RUN into OUT, the members' contents back to back. Returns how
  // many members from the first on came out whole and checked.
  size_t inflate(const std::vector<Member>& run, char* out) {
    places_.resize(run.size());
    size_t at = 0;
    for (size_t i = 0; i < run.size(); ++i) {
      places_[i] = out + at;
      at += run[i].out;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      run_ = &run;
      next_ = 0;
      first_bad_ = run.size();
      busy_ = static_cast<int>(helpers_.size());
      ++generation_;
    }
    cv_.notify_all();
    work(*states_[0]);
    std::unique_lock<std::mutex> lock(mu_);
    done_.wait(lock, [&] { return busy_ == 0; });
    return first_bad_;
  }

 private:
  void help(inflate_state& st) {
    uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return stop_ || generation_ != seen; });
        if (stop_) return;
        seen = generation_;
      }
      work(st);
      std::lock_guard<std::mutex> lock(mu_);
      if (--busy_ == 0) done_.notify_all();
    }
  }

  void work(inflate_state& st) {
    const std::vector<Member>& run = *run_;
    for (size_t i; (i = next_.fetch_add(1)) < run.size();) {
      if (one(st, run[i], places_[i])) continue;
      size_t bad = first_bad_.load();
      while (i < bad && !first_bad_.compare_exchange_weak(bad, i)) {
      }
    }
  }

  // True when M inflates to exactly its stated size and passes its CRC and
  // length check, using all of its bytes.
  static bool one(inflate_state& st, const Member& m, char* out) {
    isal_inflate_reset(&st);
    st.crc_flag = ISAL_GZIP_NO_HDR_VER;
    st.next_in = const_cast<uint8_t*>(m.deflate);
    st.avail_in = static_cast<uint32_t>(m.size);
    uint8_t spare[1];
    st.next_out = reinterpret_cast<uint8_t*>(out);
    st.avail_out = static_cast<uint32_t>(m.out);
    for (;;) {
      if (st.avail_out == 0) {  // room for one byte more shows content beyond the size
        st.next_out = spare;
        st.avail_out = 1;
      }
      int ret = isal_inflate(&st);
      if (ret != ISAL_DECOMP_OK || st.total_out > m.out) return false;
      if (st.block_state == ISAL_BLOCK_FINISH) return st.avail_in == 0 && st.total_out == m.out;
      if (st.avail_out != 0) return false;  // stopped with room left: the bytes ran out
    }
  }

  std::vector<std::unique_ptr<inflate_state>> states_;
  std::vector<std::thread> helpers_;
  std::mutex mu_;
  std::condition_variable cv_, done_;
  uint64_t generation_ = 0;
  int busy_ = 0;
  bool stop_ = false;
  const std::vector<Member>* run_ = nullptr;
  std::vector<char*> places_;
  std::atomic<size_t> next_{0}, first_bad_{0};
};

}  // namespace

struct Reader::Impl {
  std::string name;
  Options options;
  std::unique_ptr<Decoder> dec;
  Status status;  // the caller's view: set once the content up to a failure is handed out
  Format format = Format::plain;

  // The block handed out last, and the unread part of it for read().
  const char* cur = nullptr;
  size_t cur_size = 0, cur_pos = 0;
  bool done = false;

  // Synchronous: one block buffer.
  std::unique_ptr<char[]> block;

  // Background: a ring of blocks filled by the thread.
  struct Slot {
    std::unique_ptr<char[]> data;
    size_t size = 0;
  };
  std::vector<Slot> slots;
  std::mutex mu;
  std::condition_variable cv;
  size_t head = 0, tail = 0;  // slots filled: [head, tail) mod size
  bool held = false;          // the caller holds slots[head]
  bool producer_done = false, stop = false;
  Status producer_status;
  std::thread thread;

  void open_fd(const std::string& n) {
    name = n == "-" ? "standard input" : n;
    int fd = n == "-" ? 0 : open_input(n, 0, &status);
    if (fd < 0) return;
    if (options.start > 0 && lseek(fd, off_t(options.start), SEEK_SET) < 0) {
      status = failure(Status::read_failed, name, std::string("read failed: ") + std::strerror(errno));
      if (n != "-") close(fd);
      return;
    }
    dec.reset(new Decoder(std::unique_ptr<RawInput>(new RawInput(fd, n != "-")), name));
    dec->start_at(options.start, options.members_before);
  }

  void begin() {
    if (!dec) return;
    if (options.block == 0) options.block = 1;
    if (!dec->start()) {
      status = dec->status();
      dec.reset();
      return;
    }
    format = dec->format();
    if (!options.background) {
      block.reset(new char[options.block]);
      return;
    }
    // The block the caller holds is not filled, so one more than ahead.
    slots.resize(static_cast<size_t>(std::max(options.ahead, 1)) + 1);
    for (Slot& s : slots) s.data.reset(new char[options.block]);
    thread = std::thread([this] { run(); });
  }

  void run() {
    // BGZF members go to the inflating threads a run at a time; anything
    // else, and a BGZF input from its first member of another shape or
    // with a fault on, streams through the decoder as without threads.
    std::unique_ptr<Inflaters> pool;
    if (format == Format::bgzf && options.threads > 1) pool.reset(new Inflaters(options.threads));
    std::vector<Decoder::Member> members;
    for (;;) {
      size_t idx;
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return stop || tail - head < slots.size(); });
        if (stop) return;
        idx = tail % slots.size();
      }
      Slot& s = slots[idx];
      s.size = 0;
      if (pool) {
        dec->gather(members, options.block);
        size_t whole = members.empty() ? 0 : pool->inflate(members, s.data.get());
        dec->consume(members, whole);
        for (size_t i = 0; i < whole; ++i) s.size += members[i].out;
        if (whole < members.size() || members.empty()) pool.reset();
        if (pool && s.size == 0) continue;  // only empty members
      }
      if (!pool) s.size += fill(s.data.get() + s.size, options.block - s.size);
      std::lock_guard<std::mutex> lock(mu);
      if (s.size == 0) {
        producer_done = true;
        producer_status = dec->status();
        cv.notify_all();
        return;
      }
      ++tail;
      cv.notify_all();
    }
  }

  // Fills CAP bytes at OUT, or up to the end of the content.
  size_t fill(char* out, size_t cap) {
    size_t n = 0;
    while (n < cap) {
      size_t got = dec->produce(out + n, cap - n);
      if (got == 0) break;
      n += got;
    }
    return n;
  }

  Result next(const char** begin, size_t* size) {
    cur_size = cur_pos = 0;
    if (done || !dec) return status.code == Status::ok ? end : error;
    if (!options.background) {
      size_t n = fill(block.get(), options.block);
      if (n > 0) return hand_out(block.get(), n, begin, size);
      return finish(dec->status());
    }
    std::unique_lock<std::mutex> lock(mu);
    if (held) {
      held = false;
      ++head;
      cv.notify_all();
    }
    cv.wait(lock, [&] { return head < tail || producer_done; });
    if (head < tail) {
      held = true;
      Slot& s = slots[head % slots.size()];
      return hand_out(s.data.get(), s.size, begin, size);
    }
    return finish(producer_status);
  }

  Result hand_out(const char* p, size_t n, const char** begin, size_t* size) {
    cur = p;
    cur_size = n;
    *begin = p;
    *size = n;
    return data;
  }

  Result finish(const Status& s) {
    done = true;
    status = s;
    return s.code == Status::ok ? end : error;
  }

  ~Impl() {
    if (thread.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mu);
        stop = true;
      }
      cv.notify_all();
      thread.join();
    }
  }
};

Reader::Reader(const std::string& name, const Options& options) : impl_(new Impl) {
  impl_->options = options;
  impl_->open_fd(name);
  impl_->begin();
}

Reader::Reader(const void* data, size_t size, const std::string& name, const Options& options, size_t chunk)
    : impl_(new Impl) {
  impl_->options = options;
  impl_->name = name;
  // A small input needs no more buffer than its size (64 KiB at least).
  impl_->dec.reset(new Decoder(std::unique_ptr<RawInput>(new RawInput(static_cast<const uint8_t*>(data), size, chunk)),
                               name, std::min(input_buffer, size + 1)));
  impl_->begin();
}

Reader::~Reader() = default;

Reader::Result Reader::next(const char** begin, size_t* size) { return impl_->next(begin, size); }

size_t Reader::read(char* buf, size_t size) {
  Impl& m = *impl_;
  size_t copied = 0;
  while (copied < size) {
    if (m.cur_pos == m.cur_size) {
      const char* b;
      size_t n;
      if (m.next(&b, &n) != data) break;
    }
    size_t n = std::min(size - copied, m.cur_size - m.cur_pos);
    std::memcpy(buf + copied, m.cur + m.cur_pos, n);
    m.cur_pos += n;
    copied += n;
  }
  return copied;
}

Format Reader::format() const { return impl_->format; }
uint64_t Reader::bytes_taken() const { return impl_->dec ? impl_->dec->taken() : 0; }
const Status& Reader::status() const { return impl_->status; }
const std::string& Reader::name() const { return impl_->name; }

namespace {
ssize_t cookie_read(void* cookie, char* buf, size_t size) {
  Reader& r = *static_cast<Reader*>(cookie);
  size_t n = r.read(buf, size);
  if (n == 0 && r.status().code != Status::ok) return -1;
  return static_cast<ssize_t>(n);
}
int cookie_close(void*) { return 0; }
}  // namespace

Status check_input(const std::string& name) {
  Status st;
  if (name == "-") return st;
  // A pipe is not opened: a writer would take that open as its reader and
  // lose what it wrote when the check closes it.
  struct stat sb;
  if (stat(name.c_str(), &sb) == 0 && !S_ISREG(sb.st_mode) && !S_ISDIR(sb.st_mode)) {
    if (access(name.c_str(), R_OK) != 0)
      st = failure(Status::cannot_open, name, std::string("cannot open: ") + std::strerror(errno));
    return st;
  }
  int fd = open_input(name, O_NONBLOCK, &st);
  if (fd >= 0) close(fd);
  return st;
}

FILE* stdio_stream(Reader& reader) {
  cookie_io_functions_t io{};
  io.read = cookie_read;
  io.close = cookie_close;
  FILE* f = fopencookie(&reader, "r", io);
  if (f) setvbuf(f, nullptr, _IOFBF, size_t(1) << 16);
  return f;
}

}  // namespace seqin
