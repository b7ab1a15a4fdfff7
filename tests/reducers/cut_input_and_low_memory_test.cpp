// sumweights and sumcounts fed by a pipe whose writer stops early, and run
// short of memory: the lines already summed stay written, a cut record is
// reported, and no memory is one line with status 1, never an abort.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "tool_run.h"

namespace {

TEST(ReducersCutInputAndLowMemory, FifoClosedEarly) {
  const struct {
    const char* tool;
    const char* written;  // by the writer before it closes
    const char* out;
    const char* err;
    int status;
  } cases[] = {
      {"sumweights", "x 1\\nx 2\\ny 0.5\\n", "x\t3\ny\t0.5\n", "", 0},
      {"sumweights", "x 1\\nx 2\\ny", "x\t3\n", "sumweights: line 3: key \"y\" has no value\n", 1},
      {"sumcounts", "x 1\\nx 2\\ny 4", "x\t3\ny\t4\n", "", 0},
      {"sumcounts", "", "", "", 0},
  };
  TempDir dir;
  std::string fifo = dir.file("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& c : cases) {
    ToolResult r = run_shell("printf '" + std::string(c.written) + "' > " + fifo + " & " + c.tool + " < " + fifo +
                             "; s=$?; wait; exit $s");
    EXPECT_EQ(r.status, c.status) << c.tool << " " << c.written;
    EXPECT_EQ(r.out, c.out) << c.tool << " " << c.written;
    EXPECT_EQ(r.err, c.err) << c.tool << " " << c.written;
  }
}

// The buffers (about 7 MiB) are the only memory the reducers ask for. At
// each address-space limit: the loader fails, or one line says the buffers
// did not fit, or the sum comes out.
TEST(ReducersCutInputAndLowMemory, NoMemoryForTheBuffers) {
  if (under_address_sanitizer()) GTEST_SKIP() << "AddressSanitizer needs more address space";
  for (std::string tool : {"sumweights", "sumcounts"}) {
    bool refused = false, done = false;
    for (int kb = 3000; kb <= 40000; kb += 1000) {
      ToolResult r = run_shell("ulimit -v " + std::to_string(kb) + " && exec " + tool, "k 1\nk 2\n");
      std::string label = tool + ", " + std::to_string(kb) + " kB: " + r.err;
      if (r.status == 127) {
        EXPECT_NE(r.err.find("error while loading shared libraries"), std::string::npos) << label;
      } else if (r.status == 1) {
        EXPECT_EQ(r.err, tool + ": cannot allocate its 7 MiB of buffers: Cannot allocate memory\n") << label;
        EXPECT_EQ(r.out, "") << label;
        refused = true;
      } else {
        EXPECT_EQ(r.status, 0) << label;
        EXPECT_EQ(r.out, "k\t3\n") << label;
        done = true;
      }
    }
    EXPECT_TRUE(refused) << tool;
    EXPECT_TRUE(done) << tool;
  }
}

}  // namespace
