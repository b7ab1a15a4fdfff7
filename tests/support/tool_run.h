// Test helpers: run the project's programs as a user would and capture what
// they write, plus scratch folders and whole-file reads and writes.
#pragma once

#include <string>
#include <vector>

struct ToolResult {
  int status = -1;   // exit status, or 128 + signal number when killed
  std::string out;   // everything written to standard output
  std::string err;   // everything written to standard error
};

// Full path of a program built by this project: build/bin/NAME, or for
// simreads and the benchmark programs build/tools/NAME.
std::string tool_path(const std::string& name);

// Runs tool_path(NAME) with ARGS, feeding INPUT on standard input.
ToolResult run_tool(const std::string& name, const std::vector<std::string>& args,
                    const std::string& input = "");

// Runs COMMAND with /bin/sh -c, build/bin and build/tools first on PATH,
// feeding INPUT.
// For pipelines and redirections such as "> /dev/full".
ToolResult run_shell(const std::string& command, const std::string& input = "");

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it
// when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// True in a build with AddressSanitizer, which needs more address space
// than the tests that set small memory limits allow.
inline bool under_address_sanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#endif
#endif
  return false;
}

// One FASTQ record: "@NAME\nSEQ\n+\nQUAL\n".
inline std::string fastq_record(const std::string& name, const std::string& seq, const std::string& qual) {
  return "@" + name + "\n" + seq + "\n+\n" + qual + "\n";
}

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
