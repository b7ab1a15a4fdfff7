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
  const size_t n_ranks = static_cast<size_t>(ranks);
  std::vector<std::vector<Piece>> share(n_ranks);
  auto cuttable = [](const InputShape& s) { return s.plain || s.bgzf; };
  // Where an input ends in the bytes that cut() speaks of.
  auto extent = [](const InputShape& s) { return s.bgzf ? s.inflated : s.size; };
  uint64_t total = 0;
  for (const InputShape& s : inputs) total += s.size;
  const bool all_cuttable = std::all_of(inputs.begin(), inputs.end(), cuttable);

  // Whole inputs first, largest first, each to the least loaded rank.
  std::vector<uint32_t> whole, cut_ones;
  for (uint32_t i = 0; i < inputs.size(); ++i) {
    const bool large = static_cast<unsigned __int128>(inputs[i].size) * n_ranks > total;
    (all_cuttable || (cuttable(inputs[i]) && large) ? cut_ones : whole).push_back(i);
  }
  std::stable_sort(whole.begin(), whole.end(), [&](uint32_t a, uint32_t b) { return inputs[a].size > inputs[b].size; });
  std::vector<uint64_t> load(n_ranks, 0);
  for (uint32_t i : whole) {
    const size_t r = size_t(std::min_element(load.begin(), load.end()) - load.begin());
    load[r] += inputs[i].size + 1;  // empty inputs spread too
    Piece p;
    p.input = i;
    p.whole = true;
    share[r].push_back(p);
  }

  // The inputs to cut, one after the other, over the ranks: equal shares
  // when no rank has a whole input, else each rank's room up to the level
  // that evens the loads out.
  uint64_t to_cut = 0;
  for (uint32_t i : cut_ones) to_cut += inputs[i].size;
  std::vector<uint64_t> bound(n_ranks + 1, 0);
  if (whole.empty()) {
    for (size_t r = 0; r <= n_ranks; ++r)
      bound[r] = static_cast<uint64_t>((static_cast<unsigned __int128>(to_cut) * r) / n_ranks);
  } else {
    std::vector<uint64_t> sorted = load;
    std::sort(sorted.begin(), sorted.end());
    long double level = 0, below = 0;
    for (size_t k = 1; k <= n_ranks; ++k) {
      below += static_cast<long double>(sorted[k - 1]);
      level = (static_cast<long double>(to_cut) + below) / static_cast<long double>(k);
      if (k == n_ranks || level <= static_cast<long double>(sorted[k])) break;
    }
    long double at = 0;
    for (size_t r = 0; r < n_ranks; ++r) {
      at += std::max<long double>(0, level - static_cast<long double>(load[r]));
      bound[r + 1] = std::min<uint64_t>(to_cut, static_cast<uint64_t>(at));
    }
    bound[n_ranks] = to_cut;
  }
  // Cut points as (position in cut_ones, byte as cut() gives it).
  struct Point {
    size_t input;
    uint64_t at;
    bool operator<(const Point& o) const { return input != o.input ? input < o.input : at < o.at; }
  };
  const size_t n = cut_ones.size();
  std::vector<Point> cuts;
  cuts.push_back({0, 0});
  for (size_t r = 1; r < n_ranks; ++r) {
    uint64_t g = bound[r];
    size_t i = 0;
    while (i < n && g >= inputs[cut_ones[i]].size) g -= inputs[cut_ones[i++]].size;
    Point p = i < n ? Point{i, cut(cut_ones[i], g)} : Point{n, 0};
    if (p.input < n && p.at >= extent(inputs[cut_ones[p.input]])) p = {p.input + 1, 0};
    cuts.push_back(std::max(p, cuts.back()));
  }
  cuts.push_back({n, 0});
  for (size_t r = 0; r < n_ranks; ++r) {
    const Point a = cuts[r], b = cuts[r + 1];
    for (size_t i = a.input; i < n && (i < b.input || (i == b.input && b.at > 0)); ++i) {
      const InputShape& s = inputs[cut_ones[i]];
      Piece p;
      p.input = cut_ones[i];
      p.begin = i == a.input ? a.at : 0;
      p.end = i == b.input ? b.at : extent(s);
      p.bgzf = s.bgzf;
      p.to_end = p.end == extent(s);
      if (p.begin < p.end) share[r].push_back(p);
    }
  }
  for (auto& s : share)
    std::sort(s.begin(), s.end(),
              [](const Piece& a, const Piece& b) { return a.input != b.input ? a.input < b.input : a.begin < b.begin; });
  return share;
}

}  // namespace ckmpi
