// The binary count file: what is written comes back, the header's bytes,
// the text lines, damaged files refused with a reason, and counts-text.
#include "countfile.h"

#include "tool_run.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using Entries = std::vector<std::pair<uint64_t, uint64_t>>;

// Stores the pairs as one committed count file. An ASSERT failure returns from this helper only,
// not from the test that called it: the failure is recorded and the caller goes on, perhaps
// without a file.
void write(const std::string& path, int k, const weight_units& u, const Entries& e) {
  countfile::Writer w;
  std::string err;
  ASSERT_TRUE(w.open(path, k, u, &err)) << err;
  for (const auto& x : e) ASSERT_TRUE(w.add(x.first, x.second, &err)) << err;
  ASSERT_TRUE(w.commit(&err)) << err;
}

// The loop stops in the same way at the end of the file and at damage, so the entries alone don't
// tell which it was. Callers must look at err, which the tests here expect to stay empty after a
// whole file.
Entries read_all(const std::string& path, std::string* err) {
  countfile::Reader r;
  Entries e;
  if (!r.open(path, err)) return e;
  uint64_t code, sum;
  while (r.next(&code, &sum, err)) e.push_back({code, sum});
  return e;
}

TEST(CountFile, WhatIsWrittenComesBack) {
  TempDir dir;
  std::mt19937_64 rng(3);
  for (int k : {1, 3, 15, 26, 31}) {
    // Only the units are taken from another k above 26; the file itself is still written with the
    // real k.
    const weight_units u = weight_units::for_table(k <= 26 ? k : 15, 500);
    const uint64_t space = uint64_t(1) << (2 * k);
    Entries e;
    // The gaps grow with the code space. At k = 3 there are 64 codes, 64 / 4000 is 0 and every
    // step is 1; at k = 15 a step averages about 134000, so 5000 entries reach well over half of
    // the 2^30 codes.
    for (uint64_t code = rng() % 4; code < space && e.size() < 5000; code += 1 + rng() % (space / 4000 + 1))
      e.push_back({code, rng() % 3 == 0 ? u.count_mask : rng() % (u.scale * 40)});
    // With only four codes, the entries are fixed to the first and last, one with a sum of 1 and
    // one at the cap.
    if (k == 1) e = {{0, 1}, {3, u.count_mask}};
    const std::string path = dir.file("k" + std::to_string(k) + ".qtc");
    write(path, k, u, e);
    std::string err;
    EXPECT_EQ(read_all(path, &err), e) << "k " << k;
    EXPECT_EQ(err, "") << "k " << k;
    EXPECT_TRUE(countfile::file_is_countfile(path));
  }
}

// The header is text a user can read with head; the body follows it.
TEST(CountFile, HeaderBytes) {
  TempDir dir;
  const weight_units u = weight_units::for_table(3, 500);
  write(dir.file("a.qtc"), 3, u, {{6, 5}, {27, 200}});
  const std::string bytes = read_file(dir.file("a.qtc"));
  const std::string head = "qtally-counts 1\nk 3\nunits " + std::to_string(u.scale) + " " +
                           std::to_string(u.count_mask) + "\nkmers 00000000000000000002\n\n";
  // ACG (6) is the first code, + 1; CGT (27) is 21 after it; 200 takes two bytes.
  EXPECT_EQ(bytes, head + std::string("\x07\x05\x15\xc8\x01", 5));
}

// The line of a k-mer is count-kmers' line: three decimals without their
// trailing zeros below 1000, six significant digits above.
TEST(CountFile, LinesAreCountKmersLines) {
  const weight_units u = weight_units::for_table(3, 5000);
  struct Case {
    uint64_t code;
    float weight;
    const char* line;
  } cases[] = {
      {6, 2 * 0.9999f * 0.9999f * 0.9999f, "ACG\t1.999\n"},
      {0, 1.0f, "AAA\t1\n"},
      {63, 0.5f, "TTT\t0.5\n"},
      {27, 1234.5f, "CGT\t1234.5\n"},
  };
  for (const Case& c : cases) {
    char buf[80];
    // ACG is converted once and then doubled, as two adds of one k-mer sum in units. 0.9999 cubed
    // is about 0.9997, twice that 1.9994, which must print as 1.999.
    const uint64_t sum = c.code == 6 ? 2 * u.units(0.9999f * 0.9999f * 0.9999f) : u.units(c.weight);
    EXPECT_EQ(std::string(buf, countfile::line_of(buf, 3, u, c.code, sum)), c.line);
  }
}

TEST(CountFile, DamagedFilesAreRefusedWithAReason) {
  TempDir dir;
  const weight_units u = weight_units::for_table(3, 500);
  write(dir.file("good.qtc"), 3, u, {{6, 5}, {27, 200}});
  const std::string good = read_file(dir.file("good.qtc"));
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  // Each case breaks one thing. The body of the good file is its last five bytes: cutting one
  // leaves 0xc8 waiting for its second byte, and the replaced body steps 127 on from code 6 to
  // 133, past 63, the last code at k = 3.
  const std::vector<Case> cases = {
      {"not a count file", "ACG\t1.5\n", "not a count file"},
      {"cut short", good.substr(0, good.size() - 1), "it is cut short"},
      {"bytes after the last", good + "x", "bytes after its last k-mer"},
      {"code beyond 4^k", good.substr(0, good.size() - 5) + std::string("\x07\x05\x7f\x01", 4), "out of order or range"},
      {"header without its end", "qtally-counts 1\nk 3\n", "its header does not end"},
      {"k out of range", "qtally-counts 1\nk 40\nunits 1 2\nkmers 0\n\n", "bad header"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file("bad.qtc");
    write_file(path, c.bytes);
    std::string err;
    read_all(path, &err);
    EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
    // Searching backwards from position 0 can match only there, so this checks that the message
    // begins with the path.
    EXPECT_EQ(err.rfind(path, 0), 0u) << c.name << ": " << err;
  }
}

// A writer that never commits leaves no file under the name.
TEST(CountFile, UncommittedWritesLeaveNothing) {
  std::string err;
  TempDir dir;
  {
    // The inner block destroys the writer before the name is looked at, so its destructor has
    // already run.
    countfile::Writer unfinished;
    ASSERT_TRUE(unfinished.open(dir.file("x.qtc"), 3, weight_units::for_table(3, 500), &err)) << err;
    ASSERT_TRUE(unfinished.add(1, 1, &err));
  }
  EXPECT_FALSE(countfile::file_is_countfile(dir.file("x.qtc")));
}

TEST(CountsText, WritesTheLinesAndFailsOnDamage) {
  TempDir dir;
  const weight_units u = weight_units::for_table(3, 500);
  write(dir.file("a.qtc"), 3, u, {{6, u.units(1.5f)}, {27, u.units(0.25f)}});
  ToolResult r = run_tool("counts-text", {dir.file("a.qtc")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ACG\t1.5\nCGT\t0.25\n");
  // Text under a .qtc name: the refusal has to come from the bytes, not the name.
  write_file(dir.file("b.qtc"), "ACG\t1.5\n");
  r = run_tool("counts-text", {dir.file("b.qtc")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "counts-text: " + dir.file("b.qtc") + ": not a count file (no \"qtally-counts\" line)\n");
}

}  // namespace

// weighthist and trustcheck -t read a count file as they read its text:
// the same histogram, the same chosen cutoff, the same set.
TEST(CountFileReaders, SameAsTheText) {
  TempDir dir;
  const int k = 12;
  const weight_units u = weight_units::for_table(k, 500);
  std::mt19937_64 rng(5);
  std::normal_distribution<double> genome(30, 6);
  Entries e;
  std::string text;
  for (uint64_t code = rng() % 50; code < (uint64_t(1) << (2 * k)) && e.size() < 60000; code += 1 + rng() % 500) {
    // Two thirds of the k-mers weigh between 0.05 and 2.05, the rest about 30, giving the
    // histogram two separate heaps for the cutoff to fall between.
    const double w = rng() % 3 ? 0.05 + double(rng() % 2000) / 1000 : std::max(0.5, genome(rng));
    e.push_back({code, u.units(float(w))});
    char line[80];
    // The line is made from the stored sum, not from w, so both files start from the same
    // rounding.
    text.append(line, countfile::line_of(line, k, u, code, e.back().second));
  }
  write(dir.file("c.qtc"), k, u, e);
  write_file(dir.file("c.tsv"), text);
  // Runs one tool on the binary file and on the text, with COUNTS and OUT replaced by each run's
  // paths, and expects equal status, output and messages. It returns the status of the binary run,
  // so callers can also require success.
  auto same = [&](std::vector<std::string> args, const std::string& out_bin, const std::string& out_text) {
    const std::string tool = args[0];
    args.erase(args.begin());
    std::vector<std::string> a = args, b = args;
    for (std::string& x : a)
      if (x == "COUNTS") x = dir.file("c.qtc");
      else if (x == "OUT") x = out_bin;
    for (std::string& x : b)
      if (x == "COUNTS") x = dir.file("c.tsv");
      else if (x == "OUT") x = out_text;
    ToolResult rb = run_tool(tool, a), rt = run_tool(tool, b);
    // The messages may name different paths, so each path becomes F before they are compared. An
    // empty name is skipped because it is found at every position and the loop would never end.
    for (ToolResult* r : {&rb, &rt})
      for (const std::string& name : {dir.file("c.qtc"), dir.file("c.tsv"), out_bin, out_text})
        for (size_t at; !name.empty() && (at = r->err.find(name)) != std::string::npos;) r->err.replace(at, name.size(), "F");
    EXPECT_EQ(rb.status, rt.status) << rb.err << rt.err;
    EXPECT_EQ(rb.out, rt.out);
    EXPECT_EQ(rb.err, rt.err);
    return rb.status;
  };
  EXPECT_EQ(same({"weighthist", "COUNTS"}, "", ""), 0);
  for (const char* cut : {"3", "auto"}) {
    SCOPED_TRACE(cut);
    const std::string bin = dir.file(std::string("b") + cut), txt = dir.file(std::string("t") + cut);
    // Output files are compared only after a successful run; a failure must still be the same
    // failure for both inputs, which the helper has checked.
    if (same({"trustcheck", "-k", "12", "-c", cut, "-t", "COUNTS", "-o", "OUT"}, bin, txt) == 0) {
      EXPECT_EQ(read_file(bin), read_file(txt));
    }
  }
  // Thirteen values for k = 12, one more than k.
  EXPECT_EQ(same({"trustcheck", "-k", "12", "-a", "1,1,1,1,2,2,2,2,3,3,3,3,4", "-t", "COUNTS", "-o", "OUT"},
                 dir.file("ba"), dir.file("ta")),
            0);
  EXPECT_EQ(read_file(dir.file("ba")), read_file(dir.file("ta")));
  // From k = 17 the set is the compact one: the same from either file too.
  const weight_units u17 = weight_units::for_table(17, 500);
  Entries e17;
  std::string text17;
  // No check against the code space is needed: 5000 steps of at most 100000 stay below 5 * 10^8,
  // while 4^17 is about 1.7 * 10^10.
  for (uint64_t code = 7; e17.size() < 5000; code += 1 + rng() % 100000) {
    // Weights of 1 and 9 lie on either side of the cutoff 3 used below, so the set should hold
    // some of the k-mers and not others.
    e17.push_back({code, u17.units(float(rng() % 2 ? 1 : 9))});
    char line[80];
    text17.append(line, countfile::line_of(line, 17, u17, code, e17.back().second));
  }
  write(dir.file("c17.qtc"), 17, u17, e17);
  write_file(dir.file("c17.tsv"), text17);
  for (const char* f : {"c17.qtc", "c17.tsv"}) {
    const ToolResult r17 = run_tool("trustcheck", {"-k", "17", "-c", "3", "-t", dir.file(f), "-o", dir.file(f) + ".set"});
    EXPECT_EQ(r17.status, 0) << r17.err;
    EXPECT_NE(r17.err.find("Trusted kmers: "), std::string::npos);
    // Two empty sets would also compare equal below, so each run must report a count other than 0.
    EXPECT_EQ(r17.err.find("Trusted kmers: 0\n"), std::string::npos) << f;
  }
  EXPECT_EQ(read_file(dir.file("c17.qtc.set")), read_file(dir.file("c17.tsv.set")));
  // A count file of another k is named with the k it holds.
  const ToolResult r = run_tool("trustcheck", {"-k", "13", "-c", "3", "-t", dir.file("c.qtc"), "-o", dir.file("x")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(dir.file("c.qtc") + " holds kmers of 12 letters, not k = 13"), std::string::npos) << r.err;
}
