// count-kmers run for readfix (counting.h). It is run rather than linked:
// its counter is a program of its own (tables spilled to disk past a memory
// limit, its threads, its report), and running it keeps the two in step.
#include "counting.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace readfix {

namespace {

// Fixed buffers, for the signal handler.
char counts_file[PATH_MAX + 1];
char counts_dir[PATH_MAX + 1];
volatile pid_t child = 0;

// The folder of readfix's own executable.
std::string own_folder() {
  char buf[PATH_MAX + 1];
  const ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return ".";
  std::string path(buf, size_t(n));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace

void remove_counts() {
  if (counts_file[0]) unlink(counts_file);
  if (counts_dir[0]) rmdir(counts_dir);
  counts_file[0] = counts_dir[0] = '\0';
}

void stop_counting(int sig) {
  const pid_t pid = child;
  if (pid <= 0) return;
  // It removes its own temporaries as it stops; then the folder can go.
  kill(pid, sig);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

Status count_reads(const Options& o, int k, unsigned threads, const std::vector<Count_Input>& inputs,
                   std::string& counts) {
  const std::string program = own_folder() + "/count-kmers";
  if (access(program.c_str(), X_OK) != 0)
    return failure("readfix: cannot run " + program + ": " + strerror(errno) +
                   " (readfix counts the reads with the count-kmers beside it)");
  const char* tmp = getenv("TMPDIR");
  const std::string folder = tmp && *tmp ? tmp : "/tmp";
  std::string dir = folder + "/.readfix-counts.XXXXXX";
  if (!mkdtemp(&dir[0]))
    return failure("readfix: cannot make a folder for the counts in " + folder + ": " + strerror(errno));
  counts = dir + "/counts";
  if (counts.size() > PATH_MAX) {
    rmdir(dir.c_str());
    return failure("readfix: cannot make a folder for the counts in " + folder + ": " + strerror(ENAMETOOLONG));
  }
  strcpy(counts_dir, dir.c_str());
  strcpy(counts_file, counts.c_str());

  std::vector<std::string> args = {"count-kmers", "-k", std::to_string(k), "-j", std::to_string(threads)};
  if (o.offset) args.insert(args.end(), {"-q", std::to_string(o.offset)});
  args.insert(args.end(), {"-b", counts});
  int stdin_copy = -1;
  for (const Count_Input& in : inputs) {
    // Standard input is counted as such, so that count-kmers names it so.
    const bool is_stdin = in.given == "-" && in.path.rfind("/proc/self/fd/", 0) == 0;
    if (is_stdin) stdin_copy = atoi(in.path.c_str() + strlen("/proc/self/fd/"));
    args.insert(args.end(), {"-f", is_stdin ? "-" : in.path});
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  // Its standard output is not readfix's, where corrected reads may go.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (stdin_copy >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_copy, STDIN_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  const int e = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (e != 0) return failure("readfix: cannot run " + program + ": " + strerror(e));
  child = pid;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  child = 0;
  if (WIFSIGNALED(status))
    return failure("readfix: count-kmers was stopped by signal " + std::to_string(WTERMSIG(status)) +
                   "; nothing written");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return failure("readfix: count-kmers failed (exit status " + std::to_string(WEXITSTATUS(status)) +
                   "); nothing written");
  return {};
}

}  // namespace readfix
