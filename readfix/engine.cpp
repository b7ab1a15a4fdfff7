// The best-first search of readfix.h.
#include <algorithm>
#include <cmath>
#include <functional>

#include "count.h"  // nt_code_of, Kmer_Mask
#include "readfix.h"

namespace readfix {

namespace {

constexpr char letter[4] = {'A', 'C', 'G', 'T'};

// A k-base window rolled over a read's codes: add() gives the code of the
// window that ends at the base added, or mask + 1, which no set holds, while
// fewer than k bases have come since the last letter that is no base.
struct Window {
  uint64_t mask;
  size_t k;
  uint64_t code = 0;
  size_t run = 0;
  uint64_t add(uint8_t b) {
    if (b > 3) {
      run = 0;
    } else {
      ++run;
      code = ((code << 2) | b) & mask;
    }
    return run >= k ? code : mask + 1;
  }
};

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return x;
}

}  // namespace

double change_cost(int q) {
  if (q < 0) q = 0;
  const double e = std::min(0.75, std::pow(10.0, -q / 10.0));
  return std::log((1.0 - e) / (e / 3.0));
}

Corrector::Corrector(int k, Lookup lookup, const void* set, Bounds bounds, LookupMany many)
    : k_(k), mask_(Kmer_Mask(k)), lookup_(lookup), many_(many), set_(set), bounds_(bounds) {
  for (int q = 0; q < 94; ++q) cost_of_q_[q] = change_cost(q);
}

void Corrector::push(double cost, uint64_t code, int32_t parent, uint32_t depth, uint32_t pos,
                     uint16_t changes, uint8_t base) {
  nodes_.push_back({code, parent, depth, pos, changes, base});
  heap_.emplace_back(cost, int32_t(nodes_.size() - 1));
  std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
}

Result Corrector::correct(std::string& seq, const std::string& qual, int offset) {
  Result r;
  const size_t n = seq.size(), k = size_t(k_);
  if (n < k) {
    r.outcome = Outcome::uncorrectable;
    return r;
  }
  bases_.resize(n);
  for (size_t i = 0; i < n; ++i) bases_[i] = nt_code_of.v[static_cast<unsigned char>(seq[i])];

  // The windows as given; window j ends at base j. A window over a letter
  // that is no base gets the code one past the last, which no set holds.
  window_ok_.assign(n, 0);
  std::vector<uint64_t>& wcode = window_code_;
  wcode.assign(n, 0);
  Window given{mask_, k};
  for (size_t i = 0; i < n; ++i) wcode[i] = given.add(bases_[i]);
  const size_t windows = n - k + 1;
  if (many_) {
    many_(set_, wcode.data() + k - 1, windows, window_ok_.data() + k - 1);
  } else {
    for (size_t i = k - 1; i < n; ++i) window_ok_[i] = wcode[i] <= mask_ && trusted(wcode[i]);
  }
  size_t untrusted = 0, best_run = 0, best_end = 0, ok_run = 0;
  for (size_t i = k - 1; i < n; ++i) {
    const bool ok = window_ok_[i];
    untrusted += !ok;
    ok_run = ok ? ok_run + 1 : 0;
    if (ok_run > best_run) best_run = ok_run, best_end = i + 1;
  }
  if (best_run > 0) r.trim_begin = uint32_t(best_end - best_run - (k - 1)), r.trim_end = uint32_t(best_end);
  if (untrusted == 0) return r;
  r.outcome = Outcome::uncorrectable;

  // A base may change when a window over it is untrusted; its cost from
  // its quality, none for a letter that is no base.
  candidate_.assign(n, 0);
  cost_.resize(n);
  // Each base is marked once: overlapping untrusted windows start past the
  // bases the one before already marked.
  for (size_t j = k - 1, marked = 0; j < n; ++j) {
    if (window_ok_[j]) continue;
    std::fill(candidate_.begin() + long(std::max(j + 1 - k, marked)), candidate_.begin() + long(j + 1), 1);
    marked = j + 1;
  }
  for (size_t i = 0; i < n; ++i) {
    int q = i < qual.size() ? static_cast<unsigned char>(qual[i]) - offset : 0;
    q = q < 0 ? 0 : q > 93 ? 93 : q;
    cost_[i] = bases_[i] > 3 ? 0.0 : cost_of_q_[q];
    candidate_[i] |= bases_[i] > 3;
  }

  // With a trusted window the read is searched from it outwards: to the
  // right as it is, to the left as its reverse complement (the set answers
  // for both strands), each search with a whole window from its first
  // step. The anchor is the middle window of the longest trusted run, whose
  // bases are the likeliest to be right; it is kept as it is.
  uint32_t budget = best_run > 0 ? bounds_.max_steps : bounds_.max_steps_unanchored;
  changes_.clear();
  double spent = 0;
  Found found;
  if (best_run > 0) {
    const size_t a = best_end - (k - 1) - best_run + (best_run - 1) / 2;  // the anchor's first base
    // Right of the anchor: bases a .. n - 1, the anchor's k placed.
    found = search(forward(a), k, wcode[a + k - 1], budget, spent, false, a);
    if (found == Found::one) {
      // Left of it: bases a + k - 1 down to 0, complemented.
      const Segment left = backward(a + k);
      found = search(left, k, left.wcode[k - 1], budget, spent, true, a + k);
    }
  } else {
    found = search(forward(0), 0, 0, budget, spent, false, 0);
  }
  if (found != Found::one) {
    r.ambiguous = found == Found::two;
    return r;
  }
  for (const auto& [i, b] : changes_) {
    seq[i] = letter[b];
    ++r.changed;
  }
  r.outcome = Outcome::corrected;
  return r;
}

Corrector::Segment Corrector::forward(size_t from) const {
  return {bases_.data() + from, candidate_.data() + from, window_ok_.data() + from,
          cost_.data() + from, window_code_.data() + from, bases_.size() - from};
}

Corrector::Segment Corrector::backward(size_t len) {
  Reversed& v = reversed_;
  const size_t k = size_t(k_);
  v.bases.resize(len), v.cost.resize(len), v.candidate.resize(len), v.window_ok.assign(len, 0), v.wcode.resize(len);
  Window w{mask_, k};
  for (size_t r = 0; r < len; ++r) {
    const size_t p = len - 1 - r;
    v.bases[r] = bases_[p] > 3 ? 4 : uint8_t(3 - bases_[p]);
    v.cost[r] = cost_[p];
    v.candidate[r] = candidate_[p];
    v.wcode[r] = w.add(v.bases[r]);
    // Window r here is the window of the read that starts at base p.
    if (r + 1 >= k) v.window_ok[r] = window_ok_[p + k - 1];
  }
  return {v.bases.data(), v.candidate.data(), v.window_ok.data(), v.cost.data(), v.wcode.data(), len};
}

Corrector::Found Corrector::search(const Segment& g, size_t start_depth, uint64_t start_code, uint32_t& budget,
                                   double& spent, bool reverse, size_t offset) {
  const double limit = bounds_.max_cost - spent;
  const size_t n = g.n, k = size_t(k_);
  // The searched table: room for every step at a load of one half at most.
  size_t slots = 1024;
  while (slots < 2 * size_t(bounds_.max_steps)) slots *= 2;
  if (seen_.size() != slots) {
    seen_.assign(slots, Seen{0, 0, 0});
    stamp_ = 0;
  }
  if (++stamp_ == 0) {
    std::fill(seen_.begin(), seen_.end(), Seen{0, 0, 0});
    stamp_ = 1;
  }
  const uint64_t ctx_mask = mask_ >> 2;  // the last k - 1 bases
  // Whether the window of code c that ends at base e is trusted: one of the
  // read's own windows is known already, any other is asked.
  const auto window_trusted = [&](uint64_t c, size_t e) {
    return (c == g.wcode[e] && g.window_ok[e]) || trusted(c);
  };

  nodes_.clear();
  heap_.clear();
  push(0.0, start_code, -1, uint32_t(start_depth), 0, 0, 4);
  int32_t best = -1, second = -1;
  double best_cost = 0;
  while (!heap_.empty()) {
    std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
    const auto [cost, id] = heap_.back();
    heap_.pop_back();
    if (best >= 0 && cost > best_cost + bounds_.ambiguity) break;
    const Node node = nodes_[size_t(id)];
    if (node.depth == n) {
      if (best < 0) {
        best = id;
        best_cost = cost;
        continue;
      }
      second = id;
      break;
    }
    // The first time a prefix's ending is taken, it is by its cheapest path.
    const uint64_t ctx = node.code & ctx_mask;
    size_t slot = mix(ctx ^ (uint64_t(node.depth) << 40) ^ node.depth) & (slots - 1);
    bool seen = false;
    while (seen_[slot].stamp == stamp_) {
      if (seen_[slot].ctx == ctx && seen_[slot].depth == node.depth) {
        seen = true;
        break;
      }
      slot = (slot + 1) & (slots - 1);
    }
    if (seen) continue;
    if (budget == 0) return Found::none;
    --budget;
    seen_[slot] = Seen{ctx, node.depth, stamp_};

    const size_t d = node.depth;
    const bool whole = d + 1 >= k;  // placing base d completes a window
    for (uint8_t b = 0; b < 4; ++b) {
      const bool same = b == g.bases[d];
      if (!same && !g.candidate[d]) continue;
      const uint16_t changes = uint16_t(node.changes + !same);
      // The bound holds for the read: the other side's changes count too.
      if (changes + changes_.size() > bounds_.max_changes) continue;
      const double c = same ? cost : cost + g.cost[d];
      if (c > limit || (best >= 0 && c > best_cost + bounds_.ambiguity)) continue;
      uint64_t next = ((node.code << 2) | b) & mask_;
      if (whole && !window_trusted(next, d)) continue;
      // The bases up to the next candidate are the read's: walked here, so
      // that the queue holds only the prefixes that end before a choice.
      size_t e = d + 1;
      bool dead = false;
      for (; e < n && !g.candidate[e]; ++e) {
        next = ((next << 2) | g.bases[e]) & mask_;
        if (e + 1 >= k && !window_trusted(next, e)) {
          dead = true;
          break;
        }
      }
      if (!dead) push(c, next, id, uint32_t(e), uint32_t(d), changes, b);
    }
  }
  if (best < 0) return Found::none;
  if (second >= 0) return Found::two;
  spent += best_cost;
  // The changes of the best path, as bases of the read.
  for (int32_t at = best; at >= 0 && nodes_[size_t(at)].parent >= 0; at = nodes_[size_t(at)].parent) {
    const Node& nd = nodes_[size_t(at)];
    if (nd.base == g.bases[nd.pos]) continue;
    if (reverse)
      changes_.emplace_back(uint32_t(offset - 1 - nd.pos), uint8_t(3 - nd.base));
    else
      changes_.emplace_back(uint32_t(offset + nd.pos), nd.base);
  }
  return Found::one;
}

}  // namespace readfix
