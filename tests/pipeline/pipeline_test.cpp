// The counting chain readtally | LC_ALL=C sort | sumweights (scripts/count-kmers)
// against a plain reference: the summed window weights per canonical k-mer
// computed straight from the reads. A tiny table that dumps hundreds of
// times must reduce to the same result.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "tool_run.h"

namespace {

constexpr int k = 15;
constexpr int offset = 33;

const std::string count_kmers = std::string(QT_SOURCE_DIR) + "/scripts/count-kmers";

int code_of(char c) {
  switch (c) {
    case 'A': return 0;
    case 'C': return 1;
    case 'G': return 2;
    case 'T': return 3;
    default: return -1;  // lower case and N block their windows
  }
}

// k-mer text -> summed weight of its windows and their number.
struct Sum {
  double weight = 0;
  int windows = 0;
};

std::map<std::string, Sum> reference(const std::string& fastq) {
  std::map<std::string, Sum> sums;
  std::istringstream in(fastq);
  std::string header, seq, plus, qual;
  while (std::getline(in, header) && std::getline(in, seq) && std::getline(in, plus) &&
         std::getline(in, qual)) {
    for (size_t start = 0; start + k <= seq.size(); ++start) {
      double p = 1;
      uint64_t fwd = 0, rev = 0;
      bool ok = true;
      for (size_t i = start; i < start + k; ++i) {
        int c = code_of(seq[i]);
        if (c < 0) {
          ok = false;
          break;
        }
        double correct = 1 - std::pow(10.0, (offset - int(qual[i])) / 10.0);
        p *= correct > 0.25 ? correct : 0.25;
        fwd = fwd << 2 | uint64_t(c);
        rev |= uint64_t(3 - c) << (2 * (i - start));
      }
      if (!ok || !(p > 0.005)) continue;
      uint64_t canonical = fwd < rev ? fwd : rev;
      std::string text(k, 'A');
      for (int i = k - 1; i >= 0; --i, canonical >>= 2) text[size_t(i)] = "ACGT"[canonical & 3];
      sums[text].weight += p;
      sums[text].windows += 1;
    }
  }
  return sums;
}

// Lines "KEY\tVALUE" -> value per key, and the number of lines per key.
std::map<std::string, double> parse_lines(const std::string& text, std::map<std::string, int>* lines,
                                          std::string* order) {
  std::map<std::string, double> values;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t tab = line.find('\t');
    EXPECT_NE(tab, std::string::npos) << line;
    if (tab == std::string::npos) continue;
    std::string key = line.substr(0, tab);
    values[key] += std::strtod(line.c_str() + tab + 1, nullptr);
    if (lines) (*lines)[key] += 1;
    if (order) *order += key + "\n";
  }
  return values;
}

// Every reference k-mer appears once with its sum, within what printing
// loses: 0.0005 per printed three-decimal line (LINES of them), six
// significant digits in the sum, single precision and fixed point per window.
void expect_matches(const std::map<std::string, Sum>& want, const std::string& reduced,
                    const std::map<std::string, int>& lines, const char* what) {
  std::string order;
  std::map<std::string, int> per_key;
  std::map<std::string, double> got = parse_lines(reduced, &per_key, &order);
  EXPECT_EQ(got.size(), want.size()) << what;
  std::string want_order;
  for (const auto& [key, sum] : want) want_order += key + "\n";
  EXPECT_TRUE(order == want_order) << what << ": keys differ or are not in byte order";
  int bad = 0;
  for (const auto& [key, sum] : want) {
    auto it = got.find(key);
    if (it == got.end()) continue;
    EXPECT_EQ(per_key[key], 1) << what << ": " << key;
    auto l = lines.find(key);
    int printed = l == lines.end() ? 1 : l->second;
    double tolerance = 0.0005 * printed + 1e-5 * sum.weight + 2e-7 * sum.windows + 1e-9;
    if (std::fabs(it->second - sum.weight) > tolerance && ++bad <= 10)
      ADD_FAILURE() << what << ": " << key << " " << it->second << " vs " << sum.weight;
  }
  EXPECT_EQ(bad, 0) << what;
}

// Reads with qualities spread from Q0 to Q41, so that window weights fall on
// both sides of the 0.005 cut and at the 0.25 floor, with scattered N and
// lower-case letters; sampled from a short genome so that k-mers repeat.
std::string rough_reads(int n) {
  std::mt19937_64 rng(5);
  std::string genome;
  for (int i = 0; i < 3000; ++i) genome += "ACGT"[rng() % 4];
  std::string fq;
  for (int r = 0; r < n; ++r) {
    size_t len = 30 + rng() % 60;
    size_t at = rng() % (genome.size() - len);
    std::string seq = genome.substr(at, len), qual;
    for (char& c : seq) {
      if (rng() % 100 == 0) c = 'N';
      else if (rng() % 50 == 0) c = char(c | 0x20);
      int q = rng() % 4 == 0 ? int(rng() % 42) : 25 + int(rng() % 17);
      qual += char(offset + q);
    }
    fq += "@rough" + std::to_string(r) + "\n" + seq + "\n+\n" + qual + "\n";
  }
  return fq;
}

class Pipeline : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    reads_ = dir_->file("reads.fq");
    // Qualities falling along the reads, N bases, short reads, lower-case reads.
    ToolResult r = run_tool("simreads", {"-n", "3000", "-l", "100", "-g", "20000", "-s", "11",
                                         "-q", "33", "-N", "5", "-S", "10", "-c"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string fastq = r.out + rough_reads(2000);
    write_file(reads_, fastq);
    want_ = new std::map<std::string, Sum>(reference(fastq));
  }
  static void TearDownTestSuite() {
    delete want_;
    delete dir_;
  }
  static TempDir* dir_;
  static std::string reads_;
  static std::map<std::string, Sum>* want_;
};
TempDir* Pipeline::dir_ = nullptr;
std::string Pipeline::reads_;
std::map<std::string, Sum>* Pipeline::want_ = nullptr;

// A table big enough for one final print: every k-mer is printed once.
TEST_F(Pipeline, ChainMatchesReference) {
  ASSERT_GT(want_->size(), 10000u);
  std::string out = dir_->file("counts.tsv");
  ToolResult r = run_shell(count_kmers + " -f " + reads_ + " -k 15 -q 33 -t 1000000 -o " + out +
                           " -T " + dir_->path() + " -S 50M");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.find("sequences processed"), r.err.rfind("sequences processed")) << "dumped";
  expect_matches(*want_, read_file(out), {}, "one print");
}

// A 512-slot table dumps after every few reads; sorted and summed, the
// result is the same k-mers with the same weights, within the rounding of
// each dumped line.
TEST_F(Pipeline, ManyDumpsReduceToTheSameResult) {
  std::string raw = dir_->file("raw.tsv");
  ToolResult r = run_shell("readtally -f " + reads_ + " -k 15 -q 33 -t 1000 > " + raw);
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::string, int> lines;
  parse_lines(read_file(raw), &lines, nullptr);
  size_t total = 0;
  for (const auto& kv : lines) total += size_t(kv.second);
  ASSERT_GT(total, 3 * lines.size()) << "the table did not dump often";

  ToolResult reduced = run_shell("LC_ALL=C sort " + raw + " | sumweights");
  ASSERT_EQ(reduced.status, 0) << reduced.err;
  EXPECT_EQ(reduced.err, "");
  expect_matches(*want_, reduced.out, lines, "many dumps");
}

// A failing stage fails the chain and leaves no output file behind.
TEST_F(Pipeline, FailureWritesNoOutput) {
  std::string out = dir_->file("never.tsv");
  ToolResult r = run_shell(count_kmers + " -f " + dir_->file("missing.fq") + " -o " + out);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Couldn't open " + dir_->file("missing.fq") + "\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("count-kmers: failed; " + out + " not written\n"), std::string::npos) << r.err;
  EXPECT_EQ(system(("test ! -e " + out + " && test ! -e " + out + ".partial").c_str()), 0);

  ToolResult bad = run_shell(count_kmers + " -x 1");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err.rfind("count-kmers: unknown option -x\nusage: count-kmers ", 0), 0u) << bad.err;
}

}  // namespace
