// The compact set answers what the bitmap set answers on the same input, and
// what a plain std::set of codes answers at large k; its file round-trips and
// refuses what is not its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../../examples/splitmix64.h"
#include "tool_run.h"
#include "compactset.h"
#include "trustset.h"

int32_t trustset::k = 0;

namespace {

const char* letters = "ACGT";

// Count lines of k-mers drawn from a random "genome" (counts 0..39), plus a
// few with other letters and lower case, which the loaders take as they come.
std::string count_lines(int k, int n, uint64_t seed) {
  Rng rng{seed};
  std::string genome(size_t(n) + size_t(k), 'A');
  for (auto& b : genome) b = letters[rng.below(4)];
  std::string out;
  for (int i = 0; i < n; ++i) {
    std::string kmer = genome.substr(size_t(i), size_t(k));
    if (rng.below(40) == 0) kmer[rng.below(uint64_t(k))] = 'N';
    if (rng.below(40) == 0) kmer[0] = char(kmer[0] | 0x20);
    out += kmer + "\t" + std::to_string(rng.below(40)) + "." + std::to_string(rng.below(1000)) + "\n";
  }
  return out;
}

void expect_same(const trustset& bitmap, const compactset& compact, int k) {
  EXPECT_EQ(compact.num_kmers(), bitmap.num_kmers());
  const uint64_t all = uint64_t(1) << (2 * k);
  for (uint64_t c = 0; c < all; ++c)
    if (compact.check(c) != bitmap.check(c)) {
      ADD_FAILURE() << "k = " << k << ", code " << c << ": bitmap says " << bitmap.check(c);
      return;
    }
}

TEST(CompactSet, AnswersAsTheBitmapSetOnTheSameCountFiles) {
  for (int k : {1, 2, 3, 4, 7, 10}) {
    SCOPED_TRACE("k = " + std::to_string(k));
    const std::string text = count_lines(k, 3000, uint64_t(k));
    std::vector<double> cutoffs(size_t(k) + 1);
    for (int i = 0; i <= k; ++i) cutoffs[size_t(i)] = 5.0 + 2 * i;
    for (bool by_at : {false, true}) {
      trustset bitmap(k);
      compactset compact(k);
      uint64_t tb[2] = {0, 0}, tc[2] = {0, 0};
      std::istringstream a(text), b(text);
      if (by_at) {
        bitmap.tab_file_load(a, cutoffs, tb);
        compact.tab_file_load(b, cutoffs, tc);
      } else {
        bitmap.tab_file_load(a, 20.0, tb);
        compact.tab_file_load(b, 20.0, tc);
      }
      EXPECT_EQ(tb[0], tc[0]);
      EXPECT_EQ(tb[1], tc[1]);
      expect_same(bitmap, compact, k);

      // Single codes by hand, among them one whose partner is in already and
      // one whose partner comes later: the union stays exact.
      for (uint64_t c : {uint64_t(0), uint64_t(1) << (2 * k - 1), (uint64_t(1) << (2 * k)) - 2}) {
        bitmap.add(c);
        compact.add(c);
      }
      compact.seal();
      expect_same(bitmap, compact, k);
    }
  }
}

TEST(CompactSet, DumpsAndTheBitmapSetAtK15) {
  const int k = 15;
  const std::string text = count_lines(k, 20000, 99);
  TempDir dir;
  std::string dump;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    dump += ">" + line.substr(size_t(k) + 1) + "\n" + line.substr(0, size_t(k)) + "\n";
  write_file(dir.file("d"), dump);
  trustset bitmap(k);
  compactset compact(k);
  ASSERT_TRUE(bitmap.meryl_file_load(dir.file("d").c_str(), 12));
  ASSERT_TRUE(compact.meryl_file_load(dir.file("d").c_str(), 12));
  EXPECT_EQ(compact.num_kmers(), bitmap.num_kmers());
  // Every set bit, and rolling queries along the dump's k-mers one after
  // another: each k-mer's last window is itself, trusted or not by its
  // count, and the windows across two k-mers are mostly untrusted.
  uint64_t seen = 0;
  for (size_t c = bitmap.bits.find_first(); c != bitmap.bits.npos; c = bitmap.bits.find_next(c), ++seen)
    ASSERT_TRUE(compact.check(uint64_t(c))) << c;
  EXPECT_EQ(seen, compact.num_kmers());
  uint64_t a = 0, b = 0, trusted = 0, windows = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::string kmer = line.substr(0, size_t(k));
    if (kmer.find('N') != std::string::npos) continue;  // a rolling query takes only nucleotides
    for (char ch : kmer) {
      const uint32_t nt = bitmap.binary_nt(ch);
      const bool in = bitmap.check(a, 0, nt);
      ASSERT_EQ(compact.check(b, 0, nt), in);
      trusted += in;
      ++windows;
    }
  }
  // Both answers occur, so that the comparison means something.
  EXPECT_GT(trusted, 1000u);
  EXPECT_LT(trusted, windows);
}

// A plain reference: the loaders' codes of every accepted line in a std::set.
TEST(CompactSet, AnswersAsAPlainReferenceAtK21And31) {
  for (int k : {21, 31}) {
    SCOPED_TRACE("k = " + std::to_string(k));
    const std::string text = count_lines(k, 50000, uint64_t(k) * 7);
    compactset compact(k);
    std::istringstream in(text);
    compact.tab_file_load(in, 20.0, nullptr);

    std::set<uint64_t> ref;
    trustset helpers_only(1);
    std::istringstream again(text);
    for (std::string line; std::getline(again, line);) {
      if (strtod(line.c_str() + k + 1, nullptr) < 20.0) continue;
      const std::string kmer = line.substr(0, size_t(k));
      if (kmer.find_first_not_of("ACGTacgt") != std::string::npos) continue;  // left out
      ref.insert(helpers_only.binary_kmer(kmer));
      ref.insert(helpers_only.binary_rckmer(kmer));
    }
    EXPECT_EQ(compact.num_kmers(), ref.size());
    for (uint64_t c : ref) ASSERT_TRUE(compact.check(c)) << c;
    const uint64_t mask = (uint64_t(1) << (2 * k)) - 1;
    Rng rng{11};
    for (int i = 0; i < 200000; ++i) {
      const uint64_t near = *ref.begin() + rng.below(1000);  // codes close to members too
      const uint64_t c = i % 2 ? near & mask : rng.next() & mask;
      ASSERT_EQ(compact.check(c), ref.count(c) == 1) << c;
    }
    EXPECT_FALSE(compact.check(mask + 1));
    // Many at once give the same answers.
    std::vector<uint64_t> batch(ref.begin(), ref.end());
    for (int i = 0; i < 5000; ++i) batch.push_back(rng.next() & mask);
    batch.push_back(mask + 1);
    std::vector<uint8_t> answers(batch.size(), 2);
    compact.check_many(batch.data(), batch.size(), answers.data());
    for (size_t i = 0; i < batch.size(); ++i) ASSERT_EQ(answers[i], compact.check(batch[i]) ? 1 : 0) << i;
    // The array queries read the same codes.
    const uint64_t member = *ref.rbegin();
    std::vector<uint32_t> nts(static_cast<size_t>(k));
    for (int i = 0; i < k; ++i) nts[size_t(i)] = uint32_t(member >> (2 * (k - 1 - i))) & 3;
    uint64_t code = 0;
    EXPECT_TRUE(compact.check(nts.data(), code));
    EXPECT_EQ(code, member);
    nts[3] = 4;
    EXPECT_FALSE(compact.check(nts.data()));
    // Ten bytes or less per canonical k-mer.
    EXPECT_LE(compact.memory_bytes(), 10 * (ref.size() / 2 + 8));
    // Filled by pairs (either code of each, palindromes too) it holds the same.
    compactset pairs(k);
    for (uint64_t c : ref)
      if (c % 2) pairs.add_pair(c);
    pairs.add_pair(*ref.begin());
    pairs.seal();
    std::set<uint64_t> paired;
    for (uint64_t c : ref)
      if (c % 2) paired.insert({c, pairs.reverse_complement(c)});
    paired.insert({*ref.begin(), pairs.reverse_complement(*ref.begin())});
    EXPECT_EQ(pairs.num_kmers(), paired.size());
    for (uint64_t c : batch) ASSERT_EQ(pairs.check(c), paired.count(c) == 1) << c;
  }
}

TEST(CompactSet, FileBytesAndRoundTrip) {
  TempDir dir;
  compactset set(3);
  set.add(1);   // AAC ...
  set.add(47);  // ... and GTT, its reverse complement: one pair, code 1
  set.add(5);   // ACC alone
  set.seal();
  ASSERT_TRUE(set.compact_file_output(dir.file("s").c_str()));
  std::string want = "trusted k-mer set, sorted codes, k=3, pairs=1, singles=1\n";
  want += std::string("\x01\0\0\0\0\0\0\0", 8) + std::string("\x05\0\0\0\0\0\0\0", 8);
  EXPECT_EQ(read_file(dir.file("s")), want);
  EXPECT_TRUE(compactset::is_compact_file(dir.file("s").c_str()));

  compactset back(3);
  back.add(63);  // TTT: the file merges into what is there
  back.seal();
  uint64_t tally[2] = {0, 0};
  ASSERT_TRUE(back.compact_file_input(dir.file("s").c_str(), tally));
  EXPECT_EQ(back.num_kmers(), 4u);
  for (uint64_t c = 0; c < 64; ++c) EXPECT_EQ(back.check(c), c == 1 || c == 47 || c == 5 || c == 63) << c;
  EXPECT_EQ(tally[0], 2u + 2u + 1u);  // AAC, GTT, ACC
  EXPECT_EQ(tally[1], 1u + 1u + 2u);

  // A 21-mer set of many codes round-trips whole.
  compactset big(21);
  std::istringstream in(count_lines(21, 20000, 3));
  big.tab_file_load(in, 10.0, nullptr);
  ASSERT_TRUE(big.compact_file_output(dir.file("b").c_str()));
  compactset big_back(21);
  ASSERT_TRUE(big_back.compact_file_input(dir.file("b").c_str(), tally));
  EXPECT_EQ(big_back.num_kmers(), big.num_kmers());
  std::vector<uint64_t> a, b;
  big.each_code([&](uint64_t c) { a.push_back(c); });
  big_back.each_code([&](uint64_t c) { b.push_back(c); });
  EXPECT_EQ(a, b);
}

// Without a tally (a null pointer) both kinds of set read their files, as
// the bitmap reader always has: the same codes, nothing counted.
TEST(CompactSet, ReadsItsFileWithoutATallyAsTheBitmapSetDoes) {
  TempDir dir;
  trustset bitmap(3);
  compactset compact(3);
  for (uint64_t c : {1u, 47u, 5u, 27u}) {
    bitmap.add(c);
    compact.add(c);
  }
  compact.seal();
  ASSERT_TRUE(bitmap.binary_file_output(dir.file("b").c_str()));
  ASSERT_TRUE(compact.compact_file_output(dir.file("c").c_str()));
  trustset bitmap_back(3);
  compactset compact_back(3);
  ASSERT_TRUE(bitmap_back.binary_file_input(dir.file("b").c_str(), nullptr));
  ASSERT_TRUE(compact_back.compact_file_input(dir.file("c").c_str(), nullptr));
  expect_same(bitmap_back, compact_back, 3);
  EXPECT_EQ(compact_back.num_kmers(), 4u);
}

TEST(CompactSet, RefusesFilesThatAreNotItsOwn) {
  TempDir dir;
  const std::string header = "trusted k-mer set, sorted codes, k=3, pairs=2, singles=0\n";
  const std::string one(std::string("\x01\0\0\0\0\0\0\0", 8)), two(std::string("\x02\0\0\0\0\0\0\0", 8));
  const struct {
    const char* name;
    std::string bytes, reason;
  } cases[] = {
      {"other k", "trusted k-mer set, sorted codes, k=4, pairs=0, singles=0\n",
       "it holds a set of k = 4, not k = 3"},
      {"a bitmap", std::string("\x80\x40", 2),
       "no header \"trusted k-mer set, sorted codes, k=K, pairs=P, singles=S\""},
      {"empty", "", "the file is empty"},
      {"short", header + one, "its size is not that of its header's 2 codes"},
      {"out of order", header + two + one, "code 2 of a run is out of order or range"},
      {"not canonical", "trusted k-mer set, sorted codes, k=3, pairs=1, singles=0\n" +
                            std::string("\x3f\0\0\0\0\0\0\0", 8),
       "code 1 of a run is out of order or range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.file("f"), c.bytes);
    compactset set(3);
    uint64_t tally[2] = {0, 0};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(set.compact_file_input(dir.file("f").c_str(), tally));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Cannot read compact set file " + dir.file("f") + ": " + c.reason + "\n");
    EXPECT_EQ(set.num_kmers(), 0u);
    EXPECT_EQ(tally[0] + tally[1], 0u);
  }
}

TEST(CompactSetDeath, CallerBugsStopWithAMessage) {
  EXPECT_EXIT(
      {
        compactset set(5);
        set.add(3);
        set.check(uint64_t(3));
      },
      testing::ExitedWithCode(1), "compactset queried with codes added after its last seal\\(\\)");
  EXPECT_EXIT(
      {
        compactset set(5);
        uint64_t code = 0;
        set.check(code, 0, 4);
      },
      testing::ExitedWithCode(1), "Non-ACGT given to trustset::check");
  EXPECT_EXIT(compactset(5).add(uint64_t(1) << 10), testing::ExitedWithCode(1),
              "Code 1024 given to compactset::add is not below 4\\^5");
  EXPECT_EXIT(compactset set(32), testing::ExitedWithCode(1),
              "K-mer length 32 given to compactset is outside 1..31");
}

}  // namespace
