// The packed bitmap file: its bytes, round trips, merging, and files of the
// wrong size.
#include <gtest/gtest.h>

#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "set_helpers.h"
#include "tool_run.h"

namespace {

using Codes = std::vector<uint64_t>;

// Sum of count_at over the set's codes: what reading the set's file adds.
void expected_tally(const trustset& set, uint64_t tally[2]) {
  for (size_t c = set.bits.find_first(); c != set.bits.npos; c = set.bits.find_next(c)) {
    tally[0] += set.count_at(uint64_t(c));
    tally[1] += uint64_t(trustset::k) - set.count_at(uint64_t(c));
  }
}

TEST(Bitmap, GoldenBytesAtKTwo) {
  const struct {
    Codes codes;
    std::string bytes;
    uint64_t at, gc;
  } cases[] = {
      {{0, 9}, std::string("\x80\x40", 2), 2, 2},   // AA, GC
      {{6, 15}, std::string("\x02\x01", 2), 2, 2},  // CG, TT
      {{}, std::string("\0\0", 2), 0, 0},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, "\xff\xff", 16, 16},
  };
  TempDir dir;
  std::string path = dir.file("set.bits");
  for (const auto& c : cases) {
    trustset set(2);
    for (uint64_t code : c.codes) set.add(code);
    ASSERT_TRUE(set.binary_file_output(&path[0]));
    EXPECT_EQ(read_file(path), c.bytes);

    trustset back(2);
    uint64_t tally[2] = {0, 0};
    ASSERT_TRUE(back.binary_file_input(&path[0], tally));
    EXPECT_EQ(set_codes(back), c.codes);
    EXPECT_EQ(tally[0], c.at);
    EXPECT_EQ(tally[1], c.gc);
  }
}

// File names given as string literals (const char*) compile without a
// warning and name the same files as a char* does.
TEST(Bitmap, FileNamesAsStringLiterals) {
  TempDir dir;
  char was[4096];
  ASSERT_NE(getcwd(was, sizeof was), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  trustset set(2);
  set.add(0);
  set.add(9);
  const bool wrote = set.binary_file_output("set.bits");
  trustset back(2);
  uint64_t tally[2] = {0, 0};
  const bool read = back.binary_file_input("set.bits", tally);
  ASSERT_EQ(chdir(was), 0);
  ASSERT_TRUE(wrote);
  ASSERT_TRUE(read);
  EXPECT_EQ(read_file(dir.file("set.bits")), std::string("\x80\x40", 2));
  EXPECT_EQ(set_codes(back), (Codes{0, 9}));
  EXPECT_EQ(tally[0], 2u);
  EXPECT_EQ(tally[1], 2u);
}

TEST(Bitmap, KOneWritesAnEmptyFileAndReadsNothing) {
  TempDir dir;
  std::string path = dir.file("k1.bits");
  trustset set(1);
  set.add(2);
  ASSERT_TRUE(set.binary_file_output(&path[0]));
  EXPECT_EQ(read_file(path), "");
  trustset back(1);
  uint64_t tally[2] = {0, 0};
  testing::internal::CaptureStderr();
  EXPECT_TRUE(back.binary_file_input(&path[0], tally));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(back.num_kmers(), 0u);
}

// Random sets of several k and densities (dense ones have long runs of 1
// bits) come back bit for bit, with the tally of their codes.
TEST(Bitmap, RoundTripsAtSeveralK) {
  TempDir dir;
  std::string path = dir.file("set.bits");
  std::mt19937_64 rng(3);
  for (int k : {2, 3, 4, 6, 8, 11, 12}) {
    // A block is the AND (sparse) or the OR (dense) of a few random words.
    for (int mix : {-6, -2, 0, 1, 5, 64}) {
      trustset set(k);
      std::vector<uint64_t> blocks(set.bits.num_blocks());
      for (uint64_t& b : blocks) {
        b = rng();
        for (int i = 0; i < std::abs(mix) && mix != 64; ++i) b = mix < 0 ? b & rng() : b | rng();
        if (mix == 64) b = ~uint64_t(0);
      }
      if (k < 3) blocks[0] &= (uint64_t(1) << set.bits.size()) - 1;
      set.bits = boost::dynamic_bitset<uint64_t>(blocks.begin(), blocks.end());
      set.bits.resize(size_t(1) << (2 * k));
      ASSERT_TRUE(set.binary_file_output(&path[0]));
      ASSERT_EQ(read_file(path).size(), set.bits.size() / 8);
      trustset back(k);
      uint64_t tally[2] = {0, 0}, want[2] = {0, 0};
      ASSERT_TRUE(back.binary_file_input(&path[0], tally));
      ASSERT_TRUE(back.bits == set.bits) << "k " << k << " mix " << mix;
      expected_tally(set, want);
      EXPECT_EQ(tally[0], want[0]) << k;
      EXPECT_EQ(tally[1], want[1]) << k;
    }
  }
}

// Each file byte: code 8i + j is bit 7 - j of byte i, at every offset of a
// larger file.
TEST(Bitmap, BitOrderWithinAndAcrossBytes) {
  TempDir dir;
  std::string path = dir.file("set.bits");
  trustset set(4);
  Codes codes = {0, 7, 8, 63, 64, 65, 127, 128, 200, 255};
  for (uint64_t c : codes) set.add(c);
  ASSERT_TRUE(set.binary_file_output(&path[0]));
  std::string bytes = read_file(path);
  ASSERT_EQ(bytes.size(), 32u);
  std::string want(32, '\0');
  for (uint64_t c : codes) want[c / 8] = char(uint8_t(want[c / 8]) | (0x80 >> (c % 8)));
  EXPECT_EQ(bytes, want);
}

TEST(Bitmap, ReadingMergesIntoTheSetAndTalliesEveryOneBit) {
  TempDir dir;
  std::string path = dir.file("set.bits");
  write_file(path, std::string("\x80\x40", 2));  // AA, GC
  trustset set(2);
  set.add(9);
  set.add(15);
  uint64_t tally[2] = {0, 0};
  ASSERT_TRUE(set.binary_file_input(&path[0], tally));
  EXPECT_EQ(set_codes(set), (Codes{0, 9, 15}));
  EXPECT_EQ(tally[0], 2u);
  EXPECT_EQ(tally[1], 2u);
  ASSERT_TRUE(set.binary_file_input(&path[0], tally));
  EXPECT_EQ(set_codes(set), (Codes{0, 9, 15}));
  EXPECT_EQ(tally[0], 4u);
  EXPECT_EQ(tally[1], 4u);
  // Without a tally the bits are merged all the same.
  trustset plain(2);
  ASSERT_TRUE(plain.binary_file_input(&path[0], nullptr));
  EXPECT_EQ(set_codes(plain), (Codes{0, 9}));
}

// A file shorter than the set fills the codes it covers, every byte of it
// (also past any whole number of read chunks); a longer one is cut at the
// set's size. Both say so in one line.
TEST(Bitmap, FilesOfTheWrongSize) {
  TempDir dir;
  std::string path = dir.file("odd.bits");
  std::mt19937_64 rng(9);
  const size_t set_bytes = size_t(1) << 21;  // k = 12
  for (size_t size : {size_t(0), size_t(3), size_t(13), (size_t(1) << 20) + 5, set_bytes - 1,
                      set_bytes, set_bytes + 1, set_bytes + 4096 + 3}) {
    std::string bytes(size, '\0');
    for (char& b : bytes) b = char(rng());
    write_file(path, bytes);
    trustset set(12);
    uint64_t tally[2] = {0, 0};
    testing::internal::CaptureStderr();
    ASSERT_TRUE(set.binary_file_input(&path[0], tally)) << size;
    std::string err = testing::internal::GetCapturedStderr();

    trustset want(12);
    for (size_t i = 0; i < size && i < set_bytes; ++i)
      for (int j = 0; j < 8; ++j)
        if (uint8_t(bytes[i]) & (0x80 >> j)) want.add(8 * i + size_t(j));
    ASSERT_TRUE(set.bits == want.bits) << size;
    uint64_t want_tally[2] = {0, 0};
    expected_tally(want, want_tally);
    EXPECT_EQ(tally[0], want_tally[0]) << size;
    EXPECT_EQ(tally[1], want_tally[1]) << size;

    std::string n = std::to_string(size);
    if (size < set_bytes)
      EXPECT_EQ(err, "Warning: bitmap file " + path + " has " + n +
                         " bytes, fewer than the 2097152 of a k = 12 set; only the codes it "
                         "covers were read\n");
    else if (size > set_bytes)
      EXPECT_EQ(err, "Warning: bitmap file " + path + " has " + n +
                         " bytes, more than the 2097152 of a k = 12 set; the rest was ignored\n");
    else
      EXPECT_EQ(err, "");
  }
}

// A file whose size is that of a set for another k, shorter or longer, is
// refused by that k: from a regular file before a bit is read, from a pipe
// once its size is known.
TEST(Bitmap, TheSizeOfASetForAnotherKIsRefused) {
  TempDir dir;
  std::string path = dir.file("other.bits");
  for (int file_k : {2, 3, 5, 6}) {
    const size_t bytes = size_t(1) << (2 * file_k - 3);
    const std::string message = "Cannot read bitmap file " + path + ": its " + std::to_string(bytes) +
                                " bytes are the size of a set for k = " + std::to_string(file_k) +
                                ", not for k = 4\n";
    write_file(path, std::string(bytes, '\xff'));
    trustset set(4);
    uint64_t tally[2] = {0, 0};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(set.binary_file_input(&path[0], tally)) << file_k;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), message);
    EXPECT_EQ(set.num_kmers(), 0u) << file_k;
    EXPECT_EQ(tally[0] + tally[1], 0u) << file_k;

    ToolResult piped = run_shell("rm -f '" + path + "' && mkfifo '" + path + "' && (head -c " +
                                 std::to_string(bytes) + " /dev/zero > '" + path +
                                 "' &) && trustcheck -k 4 -b '" + path + "'");
    EXPECT_EQ(piped.status, 1) << file_k;
    EXPECT_EQ(piped.err.substr(piped.err.rfind('\n', piped.err.size() - 2) + 1), "trustcheck: " + message)
        << piped.err;
    ASSERT_EQ(run_shell("rm -f '" + path + "'").status, 0);
  }
}

TEST(Bitmap, FailuresReturnFalseNamingThePath) {
  TempDir dir;
  trustset set(3);
  set.add(5);
  uint64_t tally[2] = {0, 0};
  const struct {
    bool write;
    std::string path;
    std::string message;
  } cases[] = {
      {false, dir.file("missing.bits"), "Cannot open bitmap file " + dir.file("missing.bits") +
                                            ": No such file or directory\n"},
      {false, dir.path(), "Cannot read bitmap file " + dir.path() + ": Is a directory\n"},
      {true, dir.file("no/such/dir.bits"), "Cannot write bitmap file " +
                                               dir.file("no/such/dir.bits") +
                                               ": No such file or directory\n"},
      {true, dir.path(), "Cannot write bitmap file " + dir.path() + ": Is a directory\n"},
      {true, "/dev/full", "Cannot write bitmap file /dev/full: No space left on device\n"},
  };
  for (auto c : cases) {
    testing::internal::CaptureStderr();
    bool ok = c.write ? set.binary_file_output(&c.path[0])
                      : set.binary_file_input(&c.path[0], tally);
    EXPECT_FALSE(ok) << c.path;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
  }
  EXPECT_EQ(set_codes(set), Codes{5});
  EXPECT_EQ(tally[0] + tally[1], 0u);
}

// The full-size file at k = 15: 2^27 bytes, and five stray bytes after it
// are not taken.
TEST(Bitmap, KFifteenFileAndATailBeyondTheSet) {
  TempDir dir;
  std::string path = dir.file("k15.bits");
  Codes codes = {0, 1, 12345, (uint64_t(1) << 29) + 77, (uint64_t(1) << 30) - 1};
  {
    trustset set(15);
    for (uint64_t c : codes) set.add(c);
    ASSERT_TRUE(set.binary_file_output(&path[0]));
  }
  FILE* f = fopen(path.c_str(), "ab");
  ASSERT_NE(f, nullptr);
  fseek(f, 0, SEEK_END);
  EXPECT_EQ(ftell(f), 1L << 27);
  fwrite("\xff\xff\xff\xff\xff", 1, 5, f);
  fclose(f);

  trustset back(15);
  uint64_t tally[2] = {0, 0};
  testing::internal::CaptureStderr();
  ASSERT_TRUE(back.binary_file_input(&path[0], tally));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: bitmap file " + path +
                " has 134217733 bytes, more than the 134217728 of a k = 15 set; the rest was "
                "ignored\n");
  EXPECT_EQ(back.num_kmers(), codes.size());
  for (uint64_t c : codes) EXPECT_TRUE(back.check(c)) << c;
  // AAAAAAAAAAAAAAA 15, AAAAAAAAAAAAAAC 14, 12345, ..., TTTTTTTTTTTTTTT 15
  uint64_t want[2] = {0, 0};
  for (uint64_t c : codes) {
    want[0] += back.count_at(c);
    want[1] += 15 - back.count_at(c);
  }
  EXPECT_EQ(tally[0], want[0]);
  EXPECT_EQ(tally[1], want[1]);
}

}  // namespace
