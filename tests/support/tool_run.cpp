/*
 * Runs a program as a child process and returns its exit status, output and error text; scratch
 * folders and whole-file reads and writes complete the helpers. Both runners build an argument
 * list for run_argv, which forks, feeds the input and reads both outputs in one poll loop, and
 * reaps the child only after both have closed. A call blocks until then, with no time limit, and
 * leaves SIGPIPE ignored in the calling process.
 */
#include "tool_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

// Runs ARGV[0] with a pipe on each of the three standard streams, writing
// INPUT and reading both outputs together so that no pipe can fill up.
ToolResult run_argv(const std::vector<std::string>& argv, const std::string& input) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe))
    throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // The copies on 0, 1 and 2 are enough. A child that kept in_pipe[1] would hold its own
    // standard input open and never see its end.
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
      close(fd);
    // Ignored signals stay ignored across exec, and an earlier call has left SIGPIPE ignored in
    // the parent.
    signal(SIGPIPE, SIG_DFL);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in_pipe[0]);
  // While the parent held a write end, read would never return 0 and the loop below would not
  // finish.
  close(out_pipe[1]);
  close(err_pipe[1]);
  // The child may stop reading early; that must not kill the test.
  signal(SIGPIPE, SIG_IGN);

  ToolResult r;
  size_t written = 0;
  int in_fd = in_pipe[1];
  // Non-blocking, so a large input goes in as far as the pipe has room instead of stalling here
  // while the child waits for its output to be read.
  if (input.empty()) { close(in_fd); in_fd = -1; }
  else fcntl(in_fd, F_SETFL, O_NONBLOCK);
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_open) { fds[n] = {out_pipe[0], POLLIN, 0}; out_i = n++; }
    if (err_open) { fds[n] = {err_pipe[0], POLLIN, 0}; err_i = n++; }
    if (in_fd >= 0) { fds[n] = {in_fd, POLLOUT, 0}; in_i = n++; }
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int i, int fd, std::string& dst, bool& open) {
      // A hang-up can come with bytes still in the pipe, so it too leads to a read; the stream
      // ends at a read of 0 or a real error.
      if (i < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = read(fd, buf, sizeof buf);
      if (got > 0) dst.append(buf, size_t(got));
      else if (got == 0 || errno != EINTR) open = false;
    };
    drain(out_i, out_pipe[0], r.out, out_open);
    drain(err_i, err_pipe[0], r.err, err_open);
    if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t put = write(in_fd, input.data() + written, input.size() - written);
      if (put > 0) written += size_t(put);
      // After an error such as EPIPE, counting the rest as written closes the pipe, and the loop
      // goes on for the outputs.
      if (put < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
      if (written == input.size()) { close(in_fd); in_fd = -1; }
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
  // A child killed by signal 9 gives 137.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

}  // namespace

// The programs are in bin/, simreads and the benchmark programs in tools/.
std::string tool_path(const std::string& name) {
  const std::string program = std::string(QT_BIN_DIR) + "/" + name;
  if (access(program.c_str(), X_OK) == 0) return program;
  return std::string(QT_TOOLS_DIR) + "/" + name;
}

ToolResult run_tool(const std::string& name, const std::vector<std::string>& args,
                    const std::string& input) {
  std::vector<std::string> argv{tool_path(name)};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_argv(argv, input);
}

ToolResult run_shell(const std::string& command, const std::string& input) {
  std::string path =
      std::string(QT_BIN_DIR) + ":" + QT_TOOLS_DIR + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  return run_argv({"/usr/bin/env", "PATH=" + path, "/bin/sh", "-c", command}, input);
}

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qtally-test.XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable, null-terminated buffer.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  if (!mkdtemp(name.data())) throw std::runtime_error("mkdtemp failed");
  path_ = name.data();
}

TempDir::~TempDir() {
  std::string cmd = "rm -rf '" + path_ + "'";
  if (system(cmd.c_str()) != 0) {}
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}
