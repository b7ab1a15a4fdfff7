// readfix: the correction of one read against a set of trusted k-mers,
// weighed by the read's base qualities.
//
// A read is correct when every one of its k-mer windows is trusted. For a
// read that is not, correct() looks for the substitutions whose result has
// every window trusted and that are the likeliest given the qualities: a base
// of Phred quality q is wrong with chance e = 10^(-q/10) (at most 3/4), and
// then each of the three other bases with chance e/3. Changing a base costs
// ln((1 - e) / (e / 3)), the loss of log-likelihood; a correction costs the
// sum over its changes, and the cheapest one is the likeliest. The search is
// a best-first walk over the read's prefixes (Dijkstra's order by cost), so
// the first complete read it reaches is the cheapest; it then goes on up to
// Bounds::ambiguity further, and a second, different complete read found
// there makes the read ambiguous, which is left uncorrected.
//
// The walk starts from an anchor, the middle window of the read's longest
// run of trusted windows, kept as it is: rightwards from it over the read,
// leftwards over the reverse complement, so that every step past the anchor
// completes a window and is checked at once. A read without a trusted window
// is walked from its first base. A correction dearer than Bounds::max_cost is
// not taken: a right read whose true k-mers the set misses is then likelier.
//
// Only bases under an untrusted window of the read as given are candidates
// for a change: a base all of whose windows are trusted stays. A letter other
// than A, C, G, T (N) is a candidate under any quality and costs nothing to
// replace, since it tells nothing of the base; it still counts as a change.
//
// A read whose windows are all trusted is never changed, nor is a read
// shorter than k (it has no window).
//
// Ownership: the caller owns the read, the set and the Corrector; a Corrector
// keeps its work arrays between reads (a few hundred KB at most, by the
// bounds) and is used by one thread at a time; several Correctors may share
// one set. Nothing here fails: a search past its bounds gives
// Outcome::uncorrectable and leaves the read as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace readfix {

// Whether the k-mer of code is trusted: code holds 2 bits per base (A = 0,
// C = 1, G = 2, T = 3), the first base in the most significant pair, as
// trustset and compactset take it. The set answers for both strands.
using Lookup = bool (*)(const void* set, uint64_t code);
// Optional: the answers for n codes at once into trusted[i] (0 or 1), for a
// set that overlaps its memory reads when asked many (compactset::check_many).
// A code of 4^k or more must answer 0.
using LookupMany = void (*)(const void* set, const uint64_t* codes, size_t n, uint8_t* trusted);

struct Bounds {
  // Search steps (prefixes taken from the queue) for one read; past them the
  // read is uncorrectable.
  uint32_t max_steps = 20000;
  // The same for a read without a trusted window, searched from its first
  // base with nothing to hold on to: seldom a read of the genome at all.
  uint32_t max_steps_unanchored = 2000;
  // Changes in one correction; a path with more is not followed.
  uint32_t max_changes = 12;
  // Cost of one correction (in nats, see change_cost): past it, a read that
  // is right and a set that misses some of its k-mers is the likelier story.
  double max_cost = 30.0;
  // A second correction within this cost of the best (in nats: e^-ambiguity
  // is its likelihood against the best one's) makes the read ambiguous.
  double ambiguity = 4.0;
};

enum class Outcome {
  trusted,        // every window trusted as given: unchanged
  corrected,      // changed so that every window is trusted
  uncorrectable,  // no correction within the bounds, an ambiguous one, or no window at all
};

struct Result {
  Outcome outcome = Outcome::trusted;
  uint32_t changed = 0;      // bases changed (corrected only)
  bool ambiguous = false;    // uncorrectable because two corrections were about as likely
  // The longest run of trusted windows of the read as given, as bases:
  // [trim_begin, trim_end); empty (0, 0) when no window is trusted.
  uint32_t trim_begin = 0, trim_end = 0;
};

class Corrector {
 public:
  Corrector(int k, Lookup lookup, const void* set, Bounds bounds = Bounds(), LookupMany many = nullptr);

  // Corrects seq in place (upper-case A, C, G, T written over the bases
  // changed; nothing else of it is touched). qual holds the quality letters
  // (as many as seq; missing ones count as quality 0) and offset is their
  // scale's zero (33 or 64); a letter below it counts as quality 0.
  Result correct(std::string& seq, const std::string& qual, int offset);

  int k() const { return k_; }

 private:
  struct Node {
    uint64_t code;     // the last min(depth, k) bases
    int32_t parent;    // index in nodes_, -1 for the root
    uint32_t depth;    // bases placed
    uint32_t pos;      // the base chosen when the node was made (those after it are the read's)
    uint16_t changes;  // substitutions on the path
    uint8_t base;      // the base chosen at pos
  };
  // The part of the read one search walks: the read itself or the bases
  // right of the anchor, seen in place in the work arrays, or the reverse
  // complement of those left of it, made in reversed_.
  struct Segment {
    const uint8_t* bases;
    const uint8_t* candidate;
    const uint8_t* window_ok;
    const double* cost;
    const uint64_t* wcode;
    size_t n;
  };
  struct Reversed {
    std::vector<uint8_t> bases, candidate, window_ok;
    std::vector<double> cost;
    std::vector<uint64_t> wcode;
  };
  // Bases from .. n - 1 of the read.
  Segment forward(size_t from) const;
  // Bases len - 1 down to 0, complemented, with their windows.
  Segment backward(size_t len);
  enum class Found { one, two, none };
  // The cheapest completion of g from a prefix of start_depth bases
  // ending in start_code; its changes go to changes_ as bases of the read
  // (offset + i, or offset - 1 - i when reverse). Spends budget's steps;
  // adds its cost to spent, whose total stays within Bounds::max_cost, as
  // the changes_ of both sides stay within Bounds::max_changes.
  Found search(const Segment& g, size_t start_depth, uint64_t start_code, uint32_t& budget, double& spent,
               bool reverse, size_t offset);
  bool trusted(uint64_t code) const { return lookup_(set_, code); }
  void push(double cost, uint64_t code, int32_t parent, uint32_t depth, uint32_t pos, uint16_t changes,
            uint8_t base);

  int k_;
  uint64_t mask_;
  Lookup lookup_;
  LookupMany many_;
  double cost_of_q_[94];           // change_cost of each quality
  const void* set_;
  Bounds bounds_;
  // Work arrays, kept between reads.
  std::vector<uint8_t> bases_;     // 0..3, 4 for any other letter
  std::vector<double> cost_;       // of changing each base
  std::vector<uint8_t> candidate_; // under an untrusted window
  std::vector<uint8_t> window_ok_;
  Reversed reversed_;
  std::vector<std::pair<uint32_t, uint8_t>> changes_;
  std::vector<Node> nodes_;
  std::vector<std::pair<double, int32_t>> heap_;
  std::vector<uint64_t> window_code_;  // the windows as given, by their last base
  struct Seen {                       // a prefix taken from the queue
    uint64_t ctx;                     // its last k - 1 bases
    uint32_t depth;
    uint32_t stamp;                   // the read it belongs to
  };
  std::vector<Seen> seen_;            // open-addressed, stamped per read
  uint32_t stamp_ = 0;
};

// The cost of changing a base of quality q (see above), in nats.
double change_cost(int q);

}  // namespace readfix
