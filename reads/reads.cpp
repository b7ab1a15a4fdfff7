#include "reads.h"

#include <algorithm>
#include <cstring>

namespace reads {

namespace {

// isspace in the C locale, without the locale lookup per byte.
inline bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

const char* find(const char* p, const char* e, char c) {
  return p < e ? static_cast<const char*>(memchr(p, c, size_t(e - p))) : nullptr;
}

bool any_text(const char* p, const char* e) {
  for (; p < e; ++p)
    if (!is_space(static_cast<unsigned char>(*p))) return true;
  return false;
}

// The end of the FASTQ record whose '@' is at AT: after the fourth newline
// behind it, or nullptr when [at, e) does not hold them all.
const char* fastq_end(const char* at, const char* e) {
  const char* q = at + 1;
  for (int lines = 0; lines < 4; ++lines) {
    const char* nl = find(q, e, '\n');
    if (!nl) return nullptr;
    q = nl + 1;
  }
  return q;
}

// The first '>' at the start of a line at or after P (P itself begins a line).
const char* fasta_start(const char* p, const char* e) {
  while (p < e && *p != '>') {
    const char* nl = find(p, e, '\n');
    if (!nl) return nullptr;
    p = nl + 1;
  }
  return p < e ? p : nullptr;
}

// The '>' of the record after the one whose '>' is at P, or nullptr.
const char* fasta_next(const char* p, const char* e) {
  const char* nl = find(p, e, '\n');
  return nl ? fasta_start(nl + 1, e) : nullptr;
}

}  // namespace

Format format_of(const char* data, size_t size) {
  const char* p = data;
  const char* e = data + size;
  if (size >= 3 && memcmp(p, "\xef\xbb\xbf", 3) == 0) p += 3;
  while (p < e && is_space(static_cast<unsigned char>(*p))) ++p;
  return p < e && *p == '>' ? Format::fasta : Format::fastq;
}

// ---- Parser

void Parser::reset(const char* data, size_t size, Format format, bool last) {
  p_ = data;
  e_ = data + size;
  format_ = format;
  last_ = last;
  skipped_text_ = false;
}

std::string_view Parser::clean(const char* b, const char* e, std::string& keep) {
  const unsigned char* u = reinterpret_cast<const unsigned char*>(b);
  const size_t n = size_t(e - b);
  // Lines seldom hold white space, and every white-space byte is at most
  // ' ': the line's smallest byte rules it out, many bytes at a time.
  unsigned char least = 0xff;
  for (size_t i = 0; i < n; ++i) least = u[i] < least ? u[i] : least;
  if (least > ' ') return {b, n};
  keep.resize(n);
  char* out = keep.data();
  for (size_t i = 0; i < n; ++i) {
    *out = char(u[i]);
    out += !is_space(u[i]);
  }
  return {keep.data(), size_t(out - keep.data())};
}

Step Parser::next(Record* r) {
  *r = Record();
  return format_ == Format::fasta ? next_fasta(r) : next_fastq(r);
}

Step Parser::next_fastq(Record* r) {
  const char* at = find(p_, e_, '@');
  if (!at) {
    skipped_text_ = skipped_text_ || any_text(p_, e_);
    p_ = e_;
    return Step::end;
  }
  skipped_text_ = skipped_text_ || any_text(p_, at);
  const char* h = at + 1;
  while (h < e_ && *h == ' ') ++h;
  p_ = e_;  // from here on the record completes or the input ends in it
  const char* he = find(h, e_, '\n');
  if (!he) return Step::truncated;
  const char* se = find(he + 1, e_, '\n');
  if (!se) return Step::truncated;
  const char* pe = find(se + 1, e_, '\n');
  if (!pe) return Step::truncated;
  const char* q = pe + 1;
  const char* qe = find(q, e_, '\n');
  r->header = std::string_view(h, size_t(he - h));
  r->seq = clean(he + 1, se, keep_seq_);
  if (qe) {
    r->qual = clean(q, qe, keep_qual_);
    p_ = qe + 1;
    r->raw = std::string_view(at, size_t(p_ - at));
    return Step::record;
  }
  // A last line without its newline still ends a whole record when its
  // quality is as long as its sequence.
  r->qual = clean(q, e_, keep_qual_);
  r->raw = std::string_view(at, size_t(e_ - at));
  if (last_ && r->qual.size() == r->seq.size()) return Step::record;
  *r = Record();
  return Step::truncated;
}

Step Parser::next_fasta(Record* r) {
  const char* at = fasta_start(p_, e_);
  // Text before the first '>' of a line is skipped as FASTQ skips it.
  if (!at) {
    skipped_text_ = skipped_text_ || any_text(p_, e_);
    p_ = e_;
    return Step::end;
  }
  skipped_text_ = skipped_text_ || any_text(p_, at);
  const char* he = find(at + 1, e_, '\n');
  if (!he) {
    p_ = e_;
    return Step::truncated;
  }
  const char* s = he + 1;
  const char* end = fasta_start(s, e_);
  if (!end) end = e_;
  r->header = std::string_view(at + 1, size_t(he - at - 1));
  r->seq = clean(s, end, keep_seq_);
  r->raw = std::string_view(at, size_t(end - at));
  p_ = end;
  return Step::record;
}

// ---- Cutting into blocks

size_t whole_records(const char* data, size_t size, Format format) {
  const char* b = data;
  const char* e = data + size;
  if (format == Format::fasta) {
    // The last record may go on: the whole ones end where it starts.
    const char* last = nullptr;
    for (const char* p = fasta_start(b, e); p; p = fasta_next(p, e)) last = p;
    return last ? size_t(last - b) : size;
  }
  const char* p = b;
  for (;;) {
    const char* at = find(p, e, '@');
    if (!at) return size;
    const char* end = fastq_end(at, e);
    if (!end) return size_t(at - b);
    p = end;
  }
}

Cutter::Cutter(seqin::Reader& in, size_t block) : in_(in), block_(std::max<size_t>(block, 64)) {}

bool Cutter::fill(size_t at_least) {
  while (!ended_ && held_size_ < at_least) {
    const char* b;
    size_t n;
    const seqin::Reader::Result got = in_.next(&b, &n);
    if (got != seqin::Reader::data) {
      ended_ = true;
      if (got == seqin::Reader::error) return false;
      break;
    }
    if (held_.size() < held_size_ + n) held_.resize(std::max(held_size_ + n, 2 * held_.size()));
    memcpy(held_.data() + held_size_, b, n);
    held_size_ += n;
  }
  // The format is told by the first byte other than white space.
  if (!started_ && (ended_ || any_text(held_.data(), held_.data() + held_size_))) {
    started_ = true;
    format_ = format_of(held_.data(), held_size_);
    // A FASTA record begins a line: a byte-order mark before it goes.
    if (format_ == Format::fasta && held_size_ >= 3 && memcmp(held_.data(), "\xef\xbb\xbf", 3) == 0) {
      memmove(held_.data(), held_.data() + 3, held_size_ - 3);
      held_size_ -= 3;
    }
  }
  return !failed();
}

bool Cutter::peek(size_t lines, size_t records) {
  size_t want = block_;
  for (;;) {
    if (!fill(want)) return false;
    const char* b = held_.data();
    const char* e = b + held_size_;
    size_t nl = 0;
    for (const char* p = b; nl < lines && (p = find(p, e, '\n')); ++p) ++nl;
    size_t whole = 0;
    if (format_ == Format::fasta) {
      for (const char* p = fasta_start(b, e); p && whole < records; p = fasta_next(p, e)) ++whole;
    } else {
      for (const char* p = b; whole < records;) {
        const char* at = find(p, e, '@');
        const char* end = at ? fastq_end(at, e) : nullptr;
        if (!end) break;
        ++whole;
        p = end;
      }
    }
    if (ended_ || (nl >= lines && whole >= records)) return true;
    want = 2 * std::max(want, held_size_);
  }
}

bool Cutter::next(Block* block) {
  if (done_) return false;
  size_t want = block_;
  for (;;) {
    if (!fill(want)) return false;
    if (ended_) {
      std::swap(block->data, held_);
      block->size = held_size_;
      block->last = true;
      held_size_ = 0;
      done_ = true;
      return true;
    }
    const size_t cut = whole_records(held_.data(), held_size_, format_);
    if (cut == 0) {  // one record longer than the block: read on
      want = 2 * std::max(want, held_size_);
      continue;
    }
    // The block takes the buffer; the start of the next record moves to the
    // block's old buffer.
    const size_t tail = held_size_ - cut;
    std::swap(block->data, held_);
    block->size = cut;
    block->last = false;
    if (held_.size() < std::max(block_, tail)) held_.resize(std::max(block_, tail));
    if (tail) memcpy(held_.data(), block->data.data() + cut, tail);
    held_size_ = tail;
    return true;
  }
}

// ---- One record at a time

Step Reader::next(Record* r) {
  for (;;) {
    if (have_) {
      const Step st = parser_.next(r);
      skipped_text_ = skipped_text_ || parser_.skipped_text();
      if (st != Step::end) return st;
      have_ = false;
      if (block_.last) return Step::end;
    }
    if (!cut_.next(&block_)) return Step::end;
    parser_.reset(block_.data.data(), block_.size, cut_.format(), block_.last);
    have_ = true;
  }
}

// ---- The quality offset

namespace {

struct Letters {
  Offset_Guess g;
  bool seen = false, above_j = false;
  void note(std::string_view qual) {
    for (unsigned char c : qual) {
      if (static_cast<signed char>(c) < '@') g.offset = 33;
      above_j = above_j || static_cast<signed char>(c) > 'J';
    }
    seen = seen || !qual.empty();
  }
  Offset_Guess settled() {
    g.fits_both = g.offset == 64 && seen && !above_j;
    return g;
  }
};

}  // namespace

Offset_Guess guess_offset_by_lines(std::string_view content) {
  Letters l;
  size_t p = 0;
  const size_t n = content.size();
  // The next line from P, its newline included; false at the end.
  auto line = [&](std::string_view* out) {
    if (p >= n) return false;
    size_t nl = content.find('\n', p);
    size_t end = nl == std::string_view::npos ? n : nl + 1;
    *out = content.substr(p, end - p);
    p = end;
    return true;
  };
  for (int rec = 0; rec < 1000 && l.g.offset == 64; ++rec) {
    std::string_view text;
    if (!line(&text)) break;
    bool got = false;
    for (int i = 0; i < 3; ++i) got = line(&text);
    if (!got) continue;
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);  // a CRLF line end is no letter
    if (!text.empty()) l.note(text);
  }
  return l.settled();
}

Offset_Guess guess_offset_by_records(std::string_view content, bool last) {
  Letters l;
  Parser p;
  p.reset(content.data(), content.size(), Format::fastq, last);
  Record r;
  for (int i = 0; i < 1000 && l.g.offset == 64 && p.next(&r) == Step::record; ++i) l.note(r.qual);
  return l.settled();
}

}  // namespace reads
