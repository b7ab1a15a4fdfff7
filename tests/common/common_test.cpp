#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common.h"
#include "tool_run.h"

namespace {

// ---- Decimal numbers

struct ScanCase {
  const char* text;
  int consumed;  // bytes scan_decimal takes
  int digits;
};

TEST(ScanDecimal, StopsWhereTheFastFormEnds) {
  const ScanCase cases[] = {
      {"12", 2, 2},           {"1.999", 5, 4},   {"5.", 2, 1},
      {".5", 2, 1},           {".", 1, 0},       {"", 0, 0},
      {"-1", 0, 0},           {"7e3", 1, 1},     {"1.2.3", 3, 2},
      {"123456789012345", 15, 15},               {"1234567890123456", 15, 15},
      {"12345678901234.56", 16, 15},             {"0x10", 1, 1},
  };
  for (const ScanCase& c : cases) {
    common::Decimal d;
    const char* e = c.text + std::strlen(c.text);
    EXPECT_EQ(common::scan_decimal(c.text, e, &d) - c.text, c.consumed) << c.text;
    EXPECT_EQ(d.digits, c.digits) << c.text;
  }
}

// Whenever the scan takes a whole text, its value is strtod's to the bit.
TEST(ScanDecimal, WholeTextsGiveStrtodsValue) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; ++i) {
    std::string t;
    int whole = int(rng() % 9), frac = int(rng() % 12);
    for (int j = 0; j < whole; ++j) t += char('0' + rng() % 10);
    if (frac > 0 || whole == 0) {
      t += '.';
      for (int j = 0; j < frac; ++j) t += char('0' + rng() % 10);
    }
    common::Decimal d;
    if (common::scan_decimal(t.data(), t.data() + t.size(), &d) != t.data() + t.size() ||
        d.digits == 0)
      continue;
    double want = std::strtod(t.c_str(), nullptr);
    double got = d.value();
    ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << t;
  }
}

// The end bound is honoured: digits past E are not read.
TEST(ScanDecimal, ReadsNothingPastTheEnd) {
  const char text[] = "123456";
  common::Decimal d;
  EXPECT_EQ(common::scan_decimal(text, text + 3, &d), text + 3);
  EXPECT_EQ(d.value(), 123.0);
}

// An option value is a number only as a whole text: a prefix that strtod
// would stop after must not pass as the value.
TEST(ParseNumber, WholeTextOnly) {
  const struct {
    const char* text;
    bool ok;
    double value;
  } cases[] = {{"2", true, 2}, {"0.5", true, 0.5}, {"1e-3", true, 1e-3}, {"-1", true, -1},
               {"", false, 0}, {"abc", false, 0}, {"1GB", false, 0},   {"0,5", false, 0},
               {"2 ", false, 0}, {"nan", false, 0}};
  for (const auto& c : cases) {
    double v = -7;
    EXPECT_EQ(common::parse_number(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

// ---- Integer text

TEST(IntegerText, Extremes) {
  char buf[40];
  auto u = [&](uint64_t v) { return std::string(buf, common::put_uint(buf, v)); };
  auto s = [&](int64_t v) { return std::string(buf, common::put_int(buf, v)); };
  EXPECT_EQ(u(0), "0");
  EXPECT_EQ(u(10), "10");
  EXPECT_EQ(u(UINT64_MAX), "18446744073709551615");
  EXPECT_EQ(s(-1), "-1");
  EXPECT_EQ(s(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(s(INT64_MAX), "9223372036854775807");
  unsigned __int128 big = (unsigned __int128)UINT64_MAX * UINT64_MAX;
  EXPECT_EQ(std::string(buf, common::put_uint128(buf, big)),
            "340282366920938463426481119284349108225");
  EXPECT_EQ(std::string(buf, common::put_uint128(buf, 0)), "0");
  std::string t = "n=";
  common::append_uint(t, 42);
  EXPECT_EQ(t, "n=42");
}

TEST(WriteFailure, QuietOnlyWhenTheReaderWentAway) {
  EXPECT_EQ(common::write_failure("Cannot write to standard output", EPIPE), "");
  EXPECT_EQ(common::write_failure("Cannot write to standard output", ENOSPC),
            std::string("Cannot write to standard output: ") + std::strerror(ENOSPC));
}

TEST(Version, IsTheBuildsVersion) { EXPECT_STREQ(common::version(), QT_VERSION); }

// ---- Atomic output files

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.push_back(e->d_name);
  closedir(d);
  return names;
}

void write_all(int fd, const std::string& bytes) {
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
}

unsigned mode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return unsigned(st.st_mode) & 07777;
}

TEST(AtomicFile, ReplacesOnlyOnCommitAndKeepsTheMode) {
  TempDir dir;
  const std::string out = dir.file("set.bin");
  write_file(out, "old");
  ASSERT_EQ(::chmod(out.c_str(), 0640), 0);
  {
    common::AtomicFile f;
    ASSERT_EQ(f.open(out), common::AtomicFile::ok);
    EXPECT_EQ(f.temp_path().rfind(dir.path() + "/", 0), 0u) << "temporary beside the file";
    write_all(f.fd(), "new bytes");
    EXPECT_EQ(read_file(out), "old");  // nothing shows before the commit
    ASSERT_EQ(f.commit(), common::AtomicFile::ok);
  }
  EXPECT_EQ(read_file(out), "new bytes");
  EXPECT_EQ(mode_of(out), 0640u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"set.bin"});
}

TEST(AtomicFile, NewFileTakesTheUmask) {
  TempDir dir;
  const std::string out = dir.file("fresh");
  mode_t old = ::umask(027);
  common::AtomicFile f;
  common::AtomicFile::Result s = f.open(out);
  ::umask(old);
  ASSERT_EQ(s, common::AtomicFile::ok);
  write_all(f.fd(), "x");
  ASSERT_EQ(f.commit(), common::AtomicFile::ok);
  EXPECT_EQ(mode_of(out), 0640u);
}

// A save that is given up (an error, or the object going away) leaves the
// old file as it was and no temporary behind.
TEST(AtomicFile, UncommittedSavesLeaveTheOldFile) {
  TempDir dir;
  const std::string out = dir.file("set.bin");
  write_file(out, "good");
  {
    common::AtomicFile f;
    ASSERT_EQ(f.open(out), common::AtomicFile::ok);
    write_all(f.fd(), "part");
  }
  {
    common::AtomicFile f;
    ASSERT_EQ(f.open(out), common::AtomicFile::ok);
    write_all(f.fd(), "part");
    f.discard();
    EXPECT_EQ(f.commit(), common::AtomicFile::not_open);
  }
  EXPECT_EQ(read_file(out), "good");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"set.bin"});
}

// Final names of every length up to NAME_MAX work, multi-byte letters
// included, and their temporaries stay within the limit too.
TEST(AtomicFile, NamesUpToTheSystemLimit) {
  TempDir dir;
  const long name_max = pathconf(dir.path().c_str(), _PC_NAME_MAX);
  ASSERT_GT(name_max, 20);
  for (size_t len : {size_t(2), size_t(240), size_t(241), size_t(name_max)}) {
    for (const std::string letter : {"a", "\xc3\xa9"}) {  // 'a', then a two-byte letter
      std::string name;
      while (name.size() + letter.size() <= len) name += letter;
      const std::string out = dir.file(name);
      common::AtomicFile f;
      ASSERT_EQ(f.open(out), common::AtomicFile::ok) << len << " " << f.message(common::AtomicFile::create_failed);
      EXPECT_LE(f.temp_path().size() - dir.path().size() - 1, size_t(name_max));
      write_all(f.fd(), name);
      ASSERT_EQ(f.commit(), common::AtomicFile::ok) << len;
      EXPECT_EQ(read_file(out), name);
      ASSERT_EQ(::unlink(out.c_str()), 0);
    }
  }
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(AtomicFile, FailuresAreStatusesWithOneLineMessages) {
  TempDir dir;
  common::AtomicFile f;
  EXPECT_EQ(f.open(""), common::AtomicFile::bad_name);
  EXPECT_EQ(f.open(dir.path()), common::AtomicFile::bad_name);
  EXPECT_EQ(f.message(common::AtomicFile::bad_name), dir.path() + " names a folder; give a file name");
  EXPECT_EQ(f.open(dir.file("sub/")), common::AtomicFile::bad_name);
  const std::string missing = dir.file("no-such-folder/out");
  EXPECT_EQ(f.open(missing), common::AtomicFile::create_failed);
  EXPECT_EQ(f.error(), ENOENT);
  EXPECT_EQ(f.message(common::AtomicFile::create_failed),
            "cannot create a temporary file in the folder of " + missing + ": " +
                std::strerror(ENOENT));
  EXPECT_EQ(f.fd(), -1);
}

// A rename that fails (here: the final name became a folder meanwhile)
// removes the temporary.
TEST(AtomicFile, FailedRenameRemovesTheTemporary) {
  TempDir dir;
  const std::string out = dir.file("out");
  common::AtomicFile f;
  ASSERT_EQ(f.open(out), common::AtomicFile::ok);
  ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((out + "/inside").c_str(), 0755), 0);  // not empty: rename fails
  EXPECT_EQ(f.commit(), common::AtomicFile::rename_failed);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out"});
}

// Devices are written in place, never renamed over.
TEST(AtomicFile, DevicesAreWrittenDirectly) {
  common::AtomicFile f;
  ASSERT_EQ(f.open("/dev/null"), common::AtomicFile::ok);
  EXPECT_EQ(f.temp_path(), "/dev/null");
  write_all(f.fd(), "gone");
  ASSERT_EQ(f.commit(), common::AtomicFile::ok);
  struct stat st;
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// ---- Outputs that are inputs

// The same file through another spelling, a link or a hard link is found;
// new names, other files, "-" and devices are free.
TEST(OutputIsInput, SameFileUnderAnyName) {
  TempDir dir;
  const std::string in = dir.file("in.fq"), other = dir.file("other.fq");
  write_file(in, "@r\nACGT\n+\nIIII\n");
  write_file(other, "@r\nACGT\n+\nIIII\n");
  ASSERT_EQ(::symlink(in.c_str(), dir.file("link.fq").c_str()), 0);
  ASSERT_EQ(::link(in.c_str(), dir.file("hard.fq").c_str()), 0);
  const std::vector<std::string> inputs{"-", other, in};
  for (const std::string& out : {in, dir.path() + "/./in.fq", dir.file("link.fq"), dir.file("hard.fq")}) {
    const std::string* hit = common::output_is_input(out, inputs);
    ASSERT_NE(hit, nullptr) << out;
    EXPECT_EQ(*hit, in) << out;
  }
  for (const std::string& out : {dir.file("new.tsv"), std::string("-"), std::string("/dev/null")})
    EXPECT_EQ(common::output_is_input(out, inputs), nullptr) << out;
  EXPECT_EQ(common::output_is_input(in, {other}), nullptr);
}


// A temporary that is never seen in its folder, so that a process killed at
// any moment leaves nothing there; a folder that cannot take one fails with
// errno, as a named file would.
TEST(UnlinkedFile, NeverNamedInItsFolder) {
  TempDir dir;
  const int fd = common::unlinked_file(dir.path(), "stem");
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_TRUE(names_in(dir.path()).empty());
  write_all(fd, "spilled");
  char back[8] = {};
  ASSERT_EQ(::pread(fd, back, 7, 0), 7);
  EXPECT_STREQ(back, "spilled");
  ::close(fd);
  EXPECT_TRUE(names_in(dir.path()).empty());
  errno = 0;
  EXPECT_EQ(common::unlinked_file(dir.file("missing"), "stem"), -1);
  EXPECT_EQ(errno, ENOENT);
}
}  // namespace
