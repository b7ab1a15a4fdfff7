// count-kmers' workers: the windows of each record, weighed and sent to the
// tables that own their codes.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common.h"
#include "run.h"

namespace ck {

namespace {

inline bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::unique_ptr<quality_tables> certain_tables() {
  auto t = std::make_unique<quality_tables>(33);
  std::fill(&t->prob[0], &t->prob[0] + 256, 1.0);
  std::fill(&t->ratio[0][0], &t->ratio[0][0] + 256 * 256, 1.0);
  return t;
}

void flush(Job& job, Outbox& box, uint32_t r) {
  if (job.deliver) {
    job.deliver(box, r);
    box.n[r] = 0;
    return;
  }
  std::string err;
  if (!job.tables->add(r, &box.e[size_t(r) * box.batch], box.n[r], &err)) die(err);
  box.n[r] = 0;
}

// Counts the records of one chunk. A FASTA record has no qualities: its
// windows are scanned over tables of certain letters, so each weighs 1.
void count_chunk(Job& job, Outbox& box, const Chunk& c) {
  const quality_tables& qt = *job.quality[c.input];
  const scan_settings set = scan_settings_for(job.s->k);
  InputTally& tally = *job.tally[c.input];
  int64_t reads = 0, bases = 0, bad = 0, short_qual = 0, low = 0;
  const int lowest = lowest_letter(tally.offset);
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
  const bool fasta = tally.format == reads::Format::fasta;
  reads::Parser parser;
  parser.reset(c.data.data(), c.size, tally.format, c.last);
  reads::Record r;
  for (reads::Step st; (st = parser.next(&r)) != reads::Step::end;) {
    if (st == reads::Step::truncated) {
      tally.partial = true;
      break;
    }
    ++reads;
    bases += static_cast<int64_t>(r.seq.size());
    if (fasta) {
      bad += scan_windows(set, qt, r.seq.data(), r.seq.data(), r.seq.size(), emit);
      continue;
    }
    low += letters_below(r.qual.data(), r.qual.size(), lowest);
    if (r.qual.size() < r.seq.size()) {
      ++short_qual;
      continue;
    }
    bad += scan_windows(set, qt, r.seq.data(), r.qual.data(), r.seq.size(), emit);
  }
  // Text where no record began (zero bytes, binary junk) tells an input of
  // no record from an empty one.
  if (parser.skipped_text()) tally.stray = true;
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
    lr.fd = common::unlinked_file(job.s->tmp, "count-kmers-read");
    if (lr.fd < 0) temp_failed(job, "make a file in", errno);
    lr.stage.resize(chunk_bytes);
    lr.seq.resize(chunk_bytes + 32);
    lr.qual.resize(chunk_bytes + 32);
    lr.box = std::make_unique<Outbox>(job.ranges, job.batch);
  }
  InputTally& tally = *job.tally[input];
  const int lowest = lowest_letter(tally.offset);
  size_t at = 1;  // past the '@' or '>'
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
  const bool fasta = tally.format == reads::Format::fasta;
  bool whole;
  if (fasta) {
    // The header, then every line up to the next that begins with '>' or
    // the end of the input: a header the end cuts is a cut record.
    whole = skip_line();
    while (whole) {
      if (at == c.size && !refill()) break;
      if (c.data[at] == '>') {
        ended = true;
        break;
      }
      if (!store_line(0, &n, nullptr)) break;
    }
    m = n;
  } else {
    whole = skip_line() && store_line(0, &n, nullptr) && skip_line() && ((ended = store_line(n, &m, &low)) || m == n);
  }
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
        if (!fasta) get_back(job, lr.fd, lr.qual.data(), b - base, n + base);
        bad += scan_slice(set, qt, lr.seq.data(), fasta ? lr.seq.data() : lr.qual.data(), a - base, b - base, state,
                          emit);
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
