// The report lines are what users and scripts read after every run: each
// one's bytes, from the one place that writes it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "report.h"

namespace {

// Gives back as a string whatever the callback writes to a stream, so that report functions taking
// a FILE* can be compared byte by byte. The callback must leave the stream open, since it is
// closed here.
std::string printed(const std::function<void(FILE*)>& write) {
  char* buf = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&buf, &size);
  write(f);
  // buf and size are only up to date after a flush or a close, so the stream has to be closed
  // before they are read.
  fclose(f);
  std::string s(buf, size);
  // open_memstream allocates the buffer with malloc and fclose does not release it, so it is freed
  // here once the string has its copy.
  free(buf);
  return s;
}

TEST(Report, LinesAreByteForByte) {
  // Some report functions write to the stream and others return a string, which the row passes to
  // fputs. Both fit the one callback type. The texts of no_record_in and cut_short have no newline
  // at their end, unlike the other lines.
  struct Case {
    const char* what;
    std::function<void(FILE*)> write;
    std::string want;
  } cases[] = {
      {"processed", [](FILE* f) { report::processed(f, 3, 5000000000); },
       "3 sequences processed, 5000000000 bp scanned\n"},
      {"nothing skipped says nothing", [](FILE* f) { report::skipped(f, 0, 0); }, ""},
      {"skipped", [](FILE* f) { report::skipped(f, 2, 7); },
       "WARNING: Input had 2 non-DNA (ACGT) characters whose kmers were not counted\n"
       "WARNING: Input had 7 reads whose quality was shorter than the sequence; their kmers were not counted\n"},
      {"short quality alone", [](FILE* f) { report::skipped(f, 0, 1); },
       "WARNING: Input had 1 reads whose quality was shorter than the sequence; their kmers were not counted\n"},
      {"low at 64", [](FILE* f) { fputs(report::low_qualities("r.fq", 12, ';', 64).c_str(), f); },
       "WARNING: r.fq had 12 quality letters below ';', which no scale allows at offset 64; its weights are "
       "wrong (is it on offset 33? give -q 33)\n"},
      {"low at 33", [](FILE* f) { fputs(report::low_qualities("standard input", 1, '!', 33).c_str(), f); },
       "WARNING: standard input had 1 quality letters below '!', which no scale allows at offset 33; its weights "
       "are wrong (is it on offset 64? give -q 64)\n"},
      {"no record", [](FILE* f) { fputs(report::no_record_in("x.fq").c_str(), f); },
       "Couldn't read x.fq: no FASTQ record in it (a record begins with '@')"},
      {"cut record", [](FILE* f) { report::cut_record(f, "a b.fq"); },
       "WARNING: a b.fq ended inside a record; that last record was not counted\n"},
      {"cut record of readtally", [](FILE* f) { report::cut_record_of_input(f); },
       "WARNING: Input ended inside a record; that last record was not counted\n"},
      {"cut record unchecked", [](FILE* f) { report::cut_record_unchecked(f); },
       "Warning: input ended inside a record; that last record was not checked\n"},
      {"cut short", [](FILE* f) { fputs(report::cut_short(4).c_str(), f); },
       "it ends inside a record (after 4 whole ones); the file is cut short"},
  };
  for (const Case& c : cases) EXPECT_EQ(printed(c.write), c.want) << c.what;
}

// A long name is the whole name: no line is cut at a buffer's size.
TEST(Report, LongNamesAreWhole) {
  // 600 letters, well past the size of a usual small line buffer.
  const std::string name(600, 'n');
  const std::string line = report::low_qualities(name, 1, ';', 64);
  // 9 is the length of "WARNING: ", so the first 609 characters are compared.
  EXPECT_EQ(line.compare(0, 9 + name.size(), "WARNING: " + name), 0);
  // The newline comes last in the line, so finding it shows that the text after the name was not
  // cut either.
  EXPECT_EQ(line.back(), '\n');
}

}  // namespace
