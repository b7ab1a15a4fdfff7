// Cutting the input into the ranks' shares.
#include <algorithm>
#include <cstring>

#include "count_kmers_mpi.h"

namespace ckmpi {

namespace {

// The start of the line after the one that begins at p, or e.
const char* next_line(const char* p, const char* e) {
  const char* nl = static_cast<const char*>(memchr(p, '\n', size_t(e - p)));
  return nl ? nl + 1 : e;
}

// Whether a FASTQ record begins at line p: held is whether [p, e) reaches the
// end of the input, so that lines missing past e are no reason to refuse.
// -1: e comes too soon to tell.
int fastq_at(const char* p, const char* e, bool to_end) {
  if (*p != '@') return 0;
  const char* l = p;
  for (int line = 1; line <= 4; ++line) {
    l = next_line(l, e);
    if (l == e) return to_end ? (line >= 3 ? 1 : 0) : -1;
    if (line == 2 && *l != '+') return 0;
  }
  return *l == '@' || *l == '\n' || *l == '\r';
}

}  // namespace

uint64_t record_start(const ReadAt& read, uint64_t size, uint64_t at, reads::Format format) {
  if (at == 0 || at >= size) return std::min(at, size);
  // From the byte before at, which tells whether at begins a line.
  const uint64_t from = at - 1;
  std::vector<char> buf;
  for (uint64_t want = 1 << 16;; want = std::min(want * 16, cut_search_bytes)) {
    const uint64_t n = std::min(want, size - from);
    buf.resize(n);
    size_t held = 0;
    while (held < n) {
      const size_t got = read(from + held, buf.data() + held, n - held);
      if (got == 0) break;
      held += got;
    }
    const bool to_end = from + held >= size;
    const char* b = buf.data();
    const char* e = b + held;
    for (const char* p = next_line(b, e); p < e; p = next_line(p, e)) {
      const int found = format == reads::Format::fasta ? *p == '>' : fastq_at(p, e, to_end);
      if (found == 1) return from + uint64_t(p - b);
      if (found < 0) break;  // more bytes are needed
    }
    if (to_end || want >= cut_search_bytes) return size;
  }
}

std::vector<std::vector<Piece>> plan_shares(const std::vector<InputShape>& inputs, int ranks,
                                            const std::function<uint64_t(uint32_t input, uint64_t at)>& cut) {
  std::vector<std::vector<Piece>> share(static_cast<size_t>(ranks));
  const bool all_plain =
      std::all_of(inputs.begin(), inputs.end(), [](const InputShape& s) { return s.plain; });
  if (!all_plain) {
    std::vector<uint32_t> order(inputs.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return inputs[a].size > inputs[b].size; });
    std::vector<uint64_t> load(size_t(ranks), 0);
    for (uint32_t i : order) {
      const size_t r = size_t(std::min_element(load.begin(), load.end()) - load.begin());
      load[r] += inputs[i].size + 1;  // empty inputs spread too
      Piece p;
      p.input = i;
      p.whole = true;
      share[r].push_back(p);
    }
    for (auto& s : share)
      std::sort(s.begin(), s.end(), [](const Piece& a, const Piece& b) { return a.input < b.input; });
    return share;
  }
  // Cut points as (input, byte) over the inputs one after the other.
  uint64_t total = 0;
  for (const InputShape& s : inputs) total += s.size;
  struct Point {
    uint32_t input;
    uint64_t at;
    bool operator<(const Point& o) const { return input != o.input ? input < o.input : at < o.at; }
  };
  std::vector<Point> cuts;
  cuts.push_back({0, 0});
  for (int r = 1; r < ranks; ++r) {
    uint64_t g = static_cast<uint64_t>((static_cast<unsigned __int128>(total) * unsigned(r)) / unsigned(ranks));
    uint32_t i = 0;
    while (i < inputs.size() && g >= inputs[i].size) g -= inputs[i++].size;
    Point p = i < inputs.size() ? Point{i, cut(i, g)} : Point{uint32_t(inputs.size()), 0};
    if (p.input < inputs.size() && p.at >= inputs[p.input].size) p = {p.input + 1, 0};
    cuts.push_back(std::max(p, cuts.back()));
  }
  cuts.push_back({uint32_t(inputs.size()), 0});
  for (int r = 0; r < ranks; ++r) {
    const Point a = cuts[size_t(r)], b = cuts[size_t(r) + 1];
    for (uint32_t i = a.input; i < inputs.size() && (i < b.input || (i == b.input && b.at > 0)); ++i) {
      Piece p;
      p.input = i;
      p.begin = i == a.input ? a.at : 0;
      p.end = i == b.input ? b.at : inputs[i].size;
      if (p.begin < p.end) share[size_t(r)].push_back(p);
    }
  }
  return share;
}

}  // namespace ckmpi
