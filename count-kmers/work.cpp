// count-kmers' workers: the windows of each record, weighed and sent to the
// tables that own their codes.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "run.h"

namespace ck {

namespace {

inline bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The line [b, e) without white space: in place when it has none, else
// copied into keep.
std::pair<const unsigned char*, size_t> no_space(const char* b, const char* e, std::string& keep) {
  const unsigned char* u = reinterpret_cast<const unsigned char*>(b);
  const size_t n = static_cast<size_t>(e - b);
  unsigned char least = 0xff;
  for (size_t i = 0; i < n; ++i) least = u[i] < least ? u[i] : least;
  if (least > ' ') return {u, n};
  keep.clear();
  for (size_t i = 0; i < n; ++i)
    if (!is_space(u[i])) keep.push_back(static_cast<char>(u[i]));
  return {reinterpret_cast<const unsigned char*>(keep.data()), keep.size()};
}

}  // namespace

void flush(Job& job, Outbox& box, uint32_t r) {
  std::string err;
  if (!job.tables->add(r, &box.e[size_t(r) * box.batch], box.n[r], &err)) die(err);
  box.n[r] = 0;
}

// Counts the records of one chunk, as Fastq_Read would read them.
void count_chunk(Job& job, Outbox& box, const Chunk& c) {
  const char* b = c.data.data();
  const char* const e = b + c.size;
  const quality_tables& qt = *job.quality[c.input];
  const scan_settings set = scan_settings_for(job.s->k);
  InputTally& tally = *job.tally[c.input];
  int64_t reads = 0, bases = 0, bad = 0, short_qual = 0, low = 0;
  const int lowest = lowest_letter(tally.offset);
  std::string keep_seq, keep_qual;
  const weight_units u = job.units;
  const uint16_t* route = job.route.data();
  const int shift = job.shift;
  const size_t batch = box.batch;
  auto emit = [&](uint64_t code, float w) {
    const uint16_t r = route[code >> shift];
    if (r == no_range) return;
    Entry& slot = box.e[size_t(r) * batch + box.n[r]];
    slot = {code + 1, u.units(w)};
    if (++box.n[r] == batch) flush(job, box, r);
  };
  const char* p = b;
  // An empty chunk may have no buffer at all, and memchr must not see null.
  while (p < e) {
    const char* at = static_cast<const char*>(memchr(p, '@', static_cast<size_t>(e - p)));
    if (!at) {
      // Text after the last record (zero bytes, binary junk) tells an input
      // of no record from an empty one, as the stream reader tells them.
      while (p < e && is_space(static_cast<unsigned char>(*p))) ++p;
      if (p < e) tally.stray = true;
      break;
    }
    const char* line[4];  // ends of header, sequence, separator, quality
    int got = 0;
    for (const char* q = at + 1; got < 4; ++got) {
      const char* nl = static_cast<const char*>(memchr(q, '\n', static_cast<size_t>(e - q)));
      if (!nl) break;
      line[got] = nl;
      q = nl + 1;
    }
    std::pair<const unsigned char*, size_t> seq, qual;
    if (got == 4) {
      seq = no_space(line[0] + 1, line[1], keep_seq);
      qual = no_space(line[2] + 1, line[3], keep_qual);
      p = line[3] + 1;
    } else {
      // Only the end of an input ends inside a record; its last line needs
      // no newline when the quality is as long as the sequence.
      if (got == 3) {
        seq = no_space(line[0] + 1, line[1], keep_seq);
        qual = no_space(line[2] + 1, e, keep_qual);
      }
      if (got < 3 || qual.second != seq.second) {
        tally.partial = true;
        break;
      }
      p = e;
    }
    ++reads;
    bases += static_cast<int64_t>(seq.second);
    low += letters_below(reinterpret_cast<const char*>(qual.first), qual.second, lowest);
    if (qual.second < seq.second) {
      ++short_qual;
      continue;
    }
    bad += scan_windows(set, qt, reinterpret_cast<const char*>(seq.first), reinterpret_cast<const char*>(qual.first),
                        seq.second, emit);
  }
  tally.reads += reads;
  tally.bases += bases;
  tally.bad += bad;
  tally.short_qual += short_qual;
  tally.low += low;
}

namespace {

[[noreturn]] void temp_failed(const Job& job, const char* doing, int error) {
  die(std::string("cannot ") + doing + " the temporary folder " + job.s->tmp + " (see -T): " + strerror(error));
}

void put_back(const Job& job, int fd, const char* data, size_t bytes, uint64_t at) {
  for (size_t done = 0; done < bytes;) {
    const ssize_t w = pwrite(fd, data + done, bytes - done, static_cast<off_t>(at + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) temp_failed(job, "write to", w < 0 ? errno : ENOSPC);
    done += static_cast<size_t>(w);
  }
}

void get_back(const Job& job, int fd, char* data, size_t bytes, uint64_t at) {
  for (size_t done = 0; done < bytes;) {
    const ssize_t r = pread(fd, data + done, bytes - done, static_cast<off_t>(at + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) temp_failed(job, "read back a long read from", r < 0 ? errno : EIO);
    done += static_cast<size_t>(r);
  }
}

}  // namespace

// Counts the record that c starts with ('@' at 0) and that c cannot hold,
// taking the rest of it from feed. Leaves in c what follows the record;
// more turns false at the end of the input.
void count_long_record(Job& job, uint32_t input, Chunk& c, const Feed& feed, bool& more, LongRecord& lr) {
  if (lr.fd < 0) {
    std::string name = job.s->tmp + "/count-kmers-read.XXXXXX";
    std::vector<char> path(name.begin(), name.end());
    path.push_back('\0');
    lr.fd = mkstemp(path.data());
    if (lr.fd < 0) temp_failed(job, "make a file in", errno);
    unlink(path.data());
    lr.stage.resize(chunk_bytes);
    lr.seq.resize(chunk_bytes + 32);
    lr.qual.resize(chunk_bytes + 32);
    lr.box = std::make_unique<Outbox>(job.ranges, job.batch);
  }
  InputTally& tally = *job.tally[input];
  const int lowest = lowest_letter(tally.offset);
  size_t at = 1;  // past the '@'
  auto refill = [&] {
    c.size = feed(c.data.data(), c.data.size());
    at = 0;
    more = c.size != 0;
    return more;
  };
  auto skip_line = [&] {
    for (;;) {
      if (const void* nl = memchr(c.data.data() + at, '\n', c.size - at)) {
        at = static_cast<size_t>(static_cast<const char*>(nl) - c.data.data()) + 1;
        return true;
      }
      if (!refill()) return false;
    }
  };
  // A line without its white space into the file from offset from; *len
  // letters of it. False when the input ended before its newline.
  auto store_line = [&](uint64_t from, uint64_t* len, int64_t* low) {
    size_t staged = 0;
    auto put = [&] {
      if (low) *low += letters_below(lr.stage.data(), staged, lowest);
      put_back(job, lr.fd, lr.stage.data(), staged, from + *len);
      *len += staged;
      staged = 0;
    };
    for (;;) {
      const char* b = c.data.data() + at;
      const char* nl = static_cast<const char*>(memchr(b, '\n', c.size - at));
      const char* e = nl ? nl : c.data.data() + c.size;
      for (const char* p = b; p < e; ++p) {
        lr.stage[staged] = *p;
        staged += !is_space(static_cast<unsigned char>(*p));
        if (staged == lr.stage.size()) put();
      }
      if (nl) {
        at = static_cast<size_t>(nl - c.data.data()) + 1;
        put();
        return true;
      }
      if (!refill()) {
        put();
        return false;
      }
    }
  };
  uint64_t n = 0, m = 0;
  int64_t low = 0;
  bool ended = false;
  const bool whole = skip_line() && store_line(0, &n, nullptr) && skip_line() &&
                     ((ended = store_line(n, &m, &low)) || m == n);
  if (ended) {
    memmove(c.data.data(), c.data.data() + at, c.size - at);
    c.size -= at;
  } else {
    c.size = 0;
  }
  if (!whole) {
    tally.partial = true;
  } else {
    ++tally.reads;
    tally.bases += static_cast<int64_t>(n);
    tally.low += low;
    const size_t k = static_cast<size_t>(job.s->k);
    if (m < n) {
      ++tally.short_qual;
    } else if (n >= k) {
      const quality_tables& qt = *job.quality[input];
      const scan_settings set = scan_settings_for(job.s->k);
      const weight_units u = job.units;
      const uint16_t* route = job.route.data();
      const int shift = job.shift;
      Outbox& box = *lr.box;
      const size_t batch = box.batch;
      auto emit = [&](uint64_t code, float w) {
        const uint16_t r = route[code >> shift];
        if (r == no_range) return;
        box.e[size_t(r) * batch + box.n[r]] = {code + 1, u.units(w)};
        if (++box.n[r] == batch) flush(job, box, r);
      };
      // Each slice is read with the k letters before it, whose qualities
      // leave the window as it enters the slice.
      scan_state state;
      int64_t bad = 0;
      for (uint64_t a = 0; a < n;) {
        const uint64_t b = std::min<uint64_t>(n, a + chunk_bytes);
        const uint64_t base = a >= k ? a - k : 0;
        get_back(job, lr.fd, lr.seq.data(), b - base, base);
        get_back(job, lr.fd, lr.qual.data(), b - base, n + base);
        bad += scan_slice(set, qt, lr.seq.data(), lr.qual.data(), a - base, b - base, state, emit);
        a = b;
      }
      tally.bad += bad;
      for (uint32_t r = 0; r < job.ranges; ++r)
        if (box.n[r]) flush(job, box, r);
    }
  }
  if (ftruncate(lr.fd, 0) != 0) temp_failed(job, "empty a file in", errno);
}


}  // namespace ck
