// sumweights and sumcounts as users run them: exact output bytes, exact
// messages and exit statuses for bad input, arguments and failing streams.
#include <gtest/gtest.h>

#include <string>

#include "common.h"
#include "tool_run.h"

namespace {

// One row of the Reduce table: the input goes to the named tool on standard input, and out is the
// exact standard output wanted. The row has no field for errors or status because the loop asks
// for an empty error stream and status 0 every time. input and out are std::string so that a row
// can hold a NUL byte.
struct Case {
  const char* what;
  const char* tool;
  std::string input;
  std::string out;
};

// Sums run over neighbouring records with the same key, not over the whole input: "x 2, x 3, y 1,
// x 4" gives x 5, y 1 and then x 4 again. Weights come out with at most six significant digits, so
// 1234567 is written as 1.23457e+06, while counts stay exact integers.
TEST(Reducers, Reduce) {
  // The row with a NUL inside its key gives the length, 11, to the string constructor. Without it
  // the text would end after "a" and the row would test something else.
  const Case cases[] = {
      {"tab lines", "sumweights", "AAC\t1.5\nAAC\t2\nACG\t0.25\n", "AAC\t3.5\nACG\t0.25\n"},
      {"space lines", "sumweights", "AAC 1.5\nAAC 2\nACG 0.25\n", "AAC\t3.5\nACG\t0.25\n"},
      {"CRLF lines", "sumweights", "AAC\t1.5\r\nAAC\t2\r\nACG\t0.25\r\n", "AAC\t3.5\nACG\t0.25\n"},
      {"one line of tokens", "sumweights", "AAC 1.5 AAC 2 ACG 0.25", "AAC\t3.5\nACG\t0.25\n"},
      {"tokens one per line, odd white space", "sumweights", "\n\n  AAC\n\t1.5 \v AAC\f2\n\nACG\n0.25",
       "AAC\t3.5\nACG\t0.25\n"},
      {"single record", "sumweights", "ACGT\t0.731\n", "ACGT\t0.731\n"},
      {"no regrouping", "sumcounts", "x 2\nx 3\ny 1\nx 4\n", "x\t5\ny\t1\nx\t4\n"},
      {"single count", "sumcounts", "x 7\n", "x\t7\n"},
      {"two million", "sumweights", "k 1000000\nk 1000000\n", "k\t2e+06\n"},
      {"thousands", "sumweights", "k 1000.5\nk 0.25\n", "k\t1000.75\n"},
      {"small", "sumweights", "k 0.00001\n", "k\t1e-05\n"},
      {"seven digits", "sumweights", "k 1234567\n", "k\t1.23457e+06\n"},
      {"negative", "sumweights", "k -0.75\nk 0.5\n", "k\t-0.25\n"},
      {"negative zero", "sumweights", "k -0\n", "k\t-0\n"},
      {"cancelling", "sumweights", "k 0.5\nk -0.5\n", "k\t0\n"},
      {"underflow", "sumweights", "k 1e-400\n", "k\t0\n"},
      {"number forms", "sumweights", "a +1.5 b .5 c 5. d 1E2 e 2.5e-1 f 007", 
       "a\t1.5\nb\t0.5\nc\t5\nd\t100\ne\t0.25\nf\t7\n"},
      {"integer weights", "sumweights", "k 3\nk 4\n", "k\t7\n"},
      {"counts past 2^31", "sumcounts", "x 2147483647\nx 1\ny 3000000000\ny 3000000000\n",
       "x\t2147483648\ny\t6000000000\n"},
      {"negative counts", "sumcounts", "x -5\nx +2\n", "x\t-3\n"},
      {"count extremes", "sumcounts", "x 9223372036854775807\nx -1\nx 1\ny -9223372036854775808\n",
       "x\t9223372036854775807\ny\t-9223372036854775808\n"},
      {"keys compare by bytes", "sumcounts", "a 1\nA 1\na 1\nab 1\nabc 1\nabc 1\n",
       "a\t1\nA\t1\na\t1\nab\t1\nabc\t2\n"},
      {"key bytes pass through", "sumcounts", std::string("a\0b 1\n\xc3\xa9 2\n", 11),
       std::string("a\0b\t1\n\xc3\xa9\t2\n", 11)},
      {"empty input", "sumweights", "", ""},
      {"empty input", "sumcounts", "", ""},
      {"only white space", "sumweights", " \n\t\r\n", ""},
  };
  for (const auto& c : cases) {
    ToolResult r = run_tool(c.tool, {}, c.input);
    // Two rows share the label "empty input", so the tool's name is needed to tell which one
    // failed.
    EXPECT_EQ(r.out, c.out) << c.tool << ": " << c.what;
    EXPECT_EQ(r.err, "") << c.tool << ": " << c.what;
    EXPECT_EQ(r.status, 0) << c.tool << ": " << c.what;
  }
}

// Bad input: one line naming the key and the token, status 1; the runs that
// ended before the bad record are written, nothing else.
TEST(Reducers, BadInput) {
  // A run is written once the next key has been read. In the first row "y 2" is still being summed
  // when "abc" arrives, so only x is written and y's partial sum is dropped. In the last row the
  // key y ends x's run, so x is written although y has no value.
  const struct {
    const char* tool;
    // A std::string, since one row ends in a NUL byte that the message must show as \x00. That row
    // gives its length, 7, for the same reason.
    std::string input;
    std::string out;
    std::string err;
  } cases[] = {
      {"sumweights", "x 1\ny 2\ny abc\n", "x\t1\n",
       "sumweights: line 3: bad value \"abc\" for key \"y\": not a number\n"},
      {"sumweights", "x 1\nx 1.5x\n", "",
       "sumweights: line 2: bad value \"1.5x\" for key \"x\": not a number\n"},
      {"sumweights", "x 1\ny 1\ny\n", "x\t1\n", "sumweights: line 3: key \"y\" has no value\n"},
      {"sumweights", "x", "", "sumweights: line 1: key \"x\" has no value\n"},
      {"sumweights", "x inf", "", "sumweights: line 1: bad value \"inf\" for key \"x\": not a number\n"},
      {"sumweights", "x nan", "", "sumweights: line 1: bad value \"nan\" for key \"x\": not a number\n"},
      {"sumweights", "x 0x1p3", "",
       "sumweights: line 1: bad value \"0x1p3\" for key \"x\": not a number\n"},
      {"sumweights", "x 1e400", "",
       "sumweights: line 1: bad value \"1e400\" for key \"x\": too large for a double\n"},
      {"sumweights", "w 1\nx 1e308\nx 1e308\n", "w\t1\n",
       "sumweights: line 3: sum for key \"x\" overflows the double range at value \"1e308\"\n"},
      {"sumweights", "A\tC\tG\n", "",
       "sumweights: line 1: bad value \"C\" for key \"A\": not a number\n"},
      {"sumweights", std::string("k\x01\"\\ \xff\x00", 7), "",
       "sumweights: line 1: bad value \"\\xff\\x00\" for key \"k\\x01\\\"\\\\\": not a number\n"},
      {"sumcounts", "x 2.5\n", "", "sumcounts: line 1: bad value \"2.5\" for key \"x\": not an integer\n"},
      {"sumcounts", "x 1e3\n", "", "sumcounts: line 1: bad value \"1e3\" for key \"x\": not an integer\n"},
      {"sumcounts", "x 9223372036854775808\n", "",
       "sumcounts: line 1: bad value \"9223372036854775808\" for key \"x\": "
       "outside the signed 64-bit range\n"},
      {"sumcounts", "x 9223372036854775807\nx 1\n", "",
       "sumcounts: line 2: sum for key \"x\" overflows the signed 64-bit range at value \"1\"\n"},
      {"sumcounts", "x -9223372036854775808\nx -1\n", "",
       "sumcounts: line 2: sum for key \"x\" overflows the signed 64-bit range at value \"-1\"\n"},
      {"sumcounts", "x 1 y", "x\t1\n", "sumcounts: line 1: key \"y\" has no value\n"},
  };
  for (const auto& c : cases) {
    ToolResult r = run_tool(c.tool, {}, c.input);
    EXPECT_EQ(r.out, c.out) << c.tool << " on " << c.input;
    EXPECT_EQ(r.err, c.err) << c.tool << " on " << c.input;
    // The status is the same for every row, even for those where some runs had been written before
    // the failure.
    EXPECT_EQ(r.status, 1) << c.tool << " on " << c.input;
  }
}

// An error far into the input: every completed run before it is written,
// across many flushes of the output buffer.
TEST(Reducers, BadValueAfterManyLines) {
  std::string input, want;
  for (int i = 0; i < 200000; ++i) {
    std::string key = "key" + std::to_string(i);
    input += key + "\t1\n" + key + "\t2\n";
    want += key + "\t3\n";
  }
  // A sign without digits is not an integer. The key "last" has no earlier value, so nothing of it
  // may show up in the output.
  input += "last\t-\n";
  ToolResult r = run_tool("sumcounts", {}, input);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "sumcounts: line 400001: bad value \"-\" for key \"last\": not an integer\n");
  // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not both texts, which
  // are over two million bytes each.
  EXPECT_TRUE(r.out == want) << "output of " << r.out.size() << " bytes, wanted " << want.size();
}

TEST(Reducers, Arguments) {
  // The loop variable is a std::string and not auto, because the expected texts below are built
  // with + between it and string literals.
  for (std::string tool : {"sumweights", "sumcounts"}) {
    ToolResult help = run_tool(tool, {"--help"});
    EXPECT_EQ(help.status, 0);
    // rfind with position 0 can match only at the very start, so this asks whether the help begins
    // with the usage line and leaves the rest of the text open.
    EXPECT_EQ(help.out.rfind("usage: " + tool + " < sorted.tsv > summed.tsv\n", 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");
    // Here a valid record waits on standard input, and the output must still be the help alone,
    // with no sum after it.
    ToolResult h = run_tool(tool, {"-h"}, "x 1\n");
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.out, help.out);
    ToolResult v = run_tool(tool, {"--version"}, "x 1\n");
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, tool + " " + common::version() + "\n");
    EXPECT_EQ(v.err, "");

    // A file name is refused, not opened, and the record on standard input is not summed either.
    ToolResult r = run_tool(tool, {"counts.tsv"}, "x 1\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The refusal is followed by the whole help text, this time on standard error. It is compared
    // with what --help printed above, so that run has to come first.
    EXPECT_EQ(r.err, tool + ": takes no arguments and reads standard input; got \"counts.tsv\"\n" +
                         help.out);
  }
}

TEST(Reducers, FailingStreams) {
  // These rows need a shell for their redirections and pipes. With standard output closed the tool
  // fails only if it has something to write: the same ">&-" gives status 1 for "x 1" and status 0
  // for empty input.
  const struct {
    const char* command;
    // The status of the whole command line. For a pipeline that is the status of head, so two rows
    // echo the filter's own status to standard error: 141 is 128 plus 13, the number of SIGPIPE,
    // and 1 is the tool's own exit after a failed write.
    int status;
    const char* out;
    const char* err;
  } cases[] = {
      {"sumweights > /dev/full", 1, "",
       "sumweights: cannot write standard output: No space left on device\n"},
      {"sumcounts > /dev/full", 1, "", "sumcounts: cannot write standard output: No space left on device\n"},
      {"sumweights < /", 1, "", "sumweights: cannot read standard input: Is a directory\n"},
      {"sumweights >&-", 1, "", "sumweights: cannot write standard output: Bad file descriptor\n"},
      {"sumweights >&- < /dev/null", 0, "", ""},
      {"sumcounts <&-", 1, "", "sumcounts: cannot read standard input: Bad file descriptor\n"},
      // A closed downstream ends the filter quietly, whether SIGPIPE kills it
      // or is ignored and the write fails.
      {"seq -f '%.0f 1' 1 3000000 | sumweights | head -n 1", 0, "1\t1\n", ""},
      {"(seq -f '%.0f 1' 1 3000000 | sumcounts; echo \"status $?\" >&2) | head -n 1", 0, "1\t1\n",
       "status 141\n"},
      {"trap '' PIPE; (seq -f '%.0f 1' 1 3000000 2>/dev/null | sumcounts; echo \"status $?\" >&2) | head -n 1", 0,
       "1\t1\n", "status 1\n"},
  };
  for (const auto& c : cases) {
    // The record on standard input is what the plain rows try to sum. Rows that redirect the input
    // or pipe from seq do not read it.
    ToolResult r = run_shell(c.command, "x 1\n");
    EXPECT_EQ(r.status, c.status) << c.command;
    EXPECT_EQ(r.out, c.out) << c.command;
    EXPECT_EQ(r.err, c.err) << c.command;
  }
}

}  // namespace
