// weighthist: the histogram of a k-mer count file, the cutoff it suggests
// between error and genome k-mers, and optionally a picture of both.
//
// Standard output: "EDGE<TAB>KMERS" per bin (with -a, one more column per
// A+T count 0..k). Standard error: the suggested cutoff line, or why there
// is none. The picture is drawn by gnuplot, which writes it to its standard
// output: no name or text from the user ever enters its script.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common.h"
#include "weighthist.h"

namespace {

constexpr double default_width = 1.0;
constexpr double plot_span = 3.0;        // the plot shows up to 3 times the coverage peak
constexpr double plot_share = 0.999;     // or, with no peak, the weights of 99.9 % of k-mers

void usage(FILE* to = stderr) {
  fprintf(to,
          "\n"
          ".USAGE.\n"
          "  weighthist [-w width] [-a] [-p plot.png|plot.svg] [counts | -]\n"
          "\n"
          ".DESCRIPTION.\n"
          "  Histogram of a count file of KMER<TAB>WEIGHT lines in any order (count-kmers,\n"
          "  sumweights, jellyfish dump -c -t), read from the file or standard input.\n"
          "  Output is to stdout, one line per bin: its lower edge and its k-mers. The\n"
          "  suggested cutoff, the valley between the error peak and the coverage\n"
          "  peak, is written to stderr.\n"
          "\n"
          ".OPTIONS.\n"
          "  -w <width>  Bin width [Default: %g]\n"
          "  -a          One more column per A+T count 0..k, and cutoffs by A+T count\n"
          "  -p <file>   Draw the histogram to a .png or .svg file (needs gnuplot)\n"
          "  -h, --help  This text;  --version  the version\n"
          "\n",
          default_width);
}

[[noreturn]] void fail(const std::string& message) {
  fprintf(stderr, "weighthist: %s\n", message.c_str());
  exit(1);
}

[[noreturn]] void usage_error(const std::string& message) {
  fprintf(stderr, "weighthist: %s\n", message.c_str());
  usage();
  exit(1);
}

bool ends_with(const std::string& s, const char* tail) {
  const size_t n = strlen(tail);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (tolower(static_cast<unsigned char>(s[s.size() - n + i])) != tail[i]) return false;
  return true;
}

// The gnuplot script: data inline, every text in it made here.
std::string plot_script(const weighthist::Histogram& h, const weighthist::Peaks& p, bool svg) {
  using weighthist::number;
  double xmax = 0;
  if (p.found) {
    xmax = plot_span * p.coverage_peak;
  } else {
    uint64_t seen = 0;
    h.each_bin([&](uint64_t bin, uint64_t count, const uint64_t*) {
      if (double(seen) < plot_share * double(h.kmers())) xmax = double(bin + 1) * h.width();
      seen += count;
    });
  }
  if (xmax <= 0) xmax = h.width();
  std::string s;
  s += svg ? "set terminal svg size 900,560 dynamic font 'sans,12' background '#ffffff'\n"
           : "set terminal pngcairo size 900,560 font 'sans,11'\n";
  s += "set output\n";  // standard output
  s += "set logscale y\nset format y '10^{%L}'\nset grid ytics\n";
  s += "set xlabel 'weight'\nset ylabel 'k-mers per bin (log scale)'\n";
  s += "set xrange [0:" + number(xmax) + "]\nset key top right\nset style fill solid 0.6 noborder\n";
  s += "set boxwidth " + number(h.width()) + " absolute\n";
  if (p.found) {
    auto mark = [&](double x, const char* colour, const std::string& label, double y) {
      s += "set arrow from " + number(x) + ", graph 0 to " + number(x) +
           ", graph 1 nohead front dashtype 2 linewidth 2 linecolor rgb '" + colour + "'\n";
      s += "set label '" + label + "' at " + number(x) + ", graph " + number(y) +
           " offset 0.5,0 textcolor rgb '" + colour + "'\n";
    };
    const double half = h.width() / 2;
    mark(p.error_peak + half, "#1f77b4", "error peak " + number(p.error_peak), 0.95);
    mark(p.coverage_peak + half, "#2ca02c", "coverage peak " + number(p.coverage_peak), 0.95);
    mark(p.cutoff, "#d62728", "cutoff " + number(p.cutoff), 0.88);
  } else {
    s += "set label 'no coverage peak: no cutoff' at graph 0.5, graph 0.95 center\n";
  }
  s += "$bins << EOD\n";
  h.each_bin([&](uint64_t bin, uint64_t count, const uint64_t*) {
    if (count > 0 && double(bin) * h.width() <= xmax)
      s += number((double(bin) + 0.5) * h.width()) + " " + std::to_string(count) + "\n";
  });
  s += "EOD\n";
  if (h.kmers() == 0) {  // gnuplot refuses a plot without points
    s += "set yrange [1:10]\nplot 1/0 title 'no k-mers'\n";
    return s;
  }
  s += "plot $bins using 1:2 with boxes linecolor rgb '#7f7f7f' title 'k-mers per bin of width " +
       number(h.width()) + "'\n";
  return s;
}

// Runs gnuplot on script with its standard output going to a temporary file
// beside path, renamed to path once gnuplot has succeeded.
void draw(const std::string& path, const std::string& script) {
  std::string tmp = path + ".XXXXXX";
  int out = mkstemp(&tmp[0]);
  if (out < 0) fail("cannot write the plot " + path + ": " + strerror(errno));
  fchmod(out, 0644);
  int pipefd[2];
  if (pipe(pipefd) != 0) fail(std::string("cannot run gnuplot: ") + strerror(errno));
  const pid_t pid = fork();
  if (pid < 0) fail(std::string("cannot run gnuplot: ") + strerror(errno));
  if (pid == 0) {
    dup2(pipefd[0], 0);
    dup2(out, 1);
    close(pipefd[0]);
    close(pipefd[1]);
    close(out);
    execlp("gnuplot", "gnuplot", static_cast<char*>(nullptr));
    fprintf(stderr, "weighthist: cannot run gnuplot: %s (install gnuplot-nox)\n", strerror(errno));
    _exit(127);
  }
  close(pipefd[0]);
  close(out);
  const bool written = common::write_all(pipefd[1], script.data(), script.size());
  close(pipefd[1]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  struct stat st;
  const bool empty = stat(tmp.c_str(), &st) != 0 || st.st_size == 0;
  if (!written || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || empty) {
    unlink(tmp.c_str());
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) exit(1);  // message written by the child
    fail("gnuplot failed; no plot written to " + path);
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    unlink(tmp.c_str());
    fail("cannot write the plot " + path + ": " + strerror(e));
  }
}

int weighthist_main(int argc, char** argv) {
  double width = default_width;
  bool by_at = false;
  std::string plot;
  int c;
  opterr = 0;
  for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; ++i) {
    if (strcmp(argv[i], "--help") == 0) {
      usage(stdout);
      return 0;
    }
    if (strcmp(argv[i], "--version") == 0) {
      printf("weighthist %s\n", common::version());
      return 0;
    }
  }
  while ((c = getopt(argc, argv, "w:ap:h")) != -1) {
    switch (c) {
      case 'h':
        usage(stdout);
        return 0;
      case 'w': {
        char* end;
        width = strtod(optarg, &end);
        if (end == optarg || *end != '\0' || !(width > 0) || width > 1e15)
          usage_error(std::string("bad bin width \"") + optarg + "\": give a number above 0");
        break;
      }
      case 'a':
        by_at = true;
        break;
      case 'p':
        plot = optarg;
        if (!ends_with(plot, ".png") && !ends_with(plot, ".svg"))
          usage_error("the plot file \"" + plot + "\" must end in .png or .svg");
        break;
      default:
        usage_error(std::string("unrecognized option -") + char(optopt));
    }
  }
  if (argc - optind > 1) usage_error("give one count file, or - for standard input");
  const std::string input = optind < argc ? argv[optind] : "-";

  int fd = 0;
  std::string name = "standard input";
  if (input != "-") {
    name = input;
    fd = open(input.c_str(), O_RDONLY);
    struct stat st;
    if (fd < 0) fail("cannot open " + input + ": " + strerror(errno));
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) fail("cannot open " + input + ": " + strerror(EISDIR));
  }
  weighthist::Histogram h(width, by_at);
  const weighthist::Status st = h.read(fd, name);
  if (st.code != weighthist::Status::ok) fail(st.message);

  static char out_buf[1 << 16];
  setvbuf(stdout, out_buf, _IOFBF, sizeof out_buf);
  const int classes = by_at && h.kmer_len() >= 0 ? h.kmer_len() + 1 : 0;
  std::string line;
  h.each_bin([&](uint64_t bin, uint64_t count, const uint64_t* per_at) {
    line = weighthist::number(double(bin) * width) + "\t" + std::to_string(count);
    for (int i = 0; i < classes; ++i) line += "\t" + std::to_string(per_at[i]);
    line += "\n";
    fwrite(line.data(), 1, line.size(), stdout);
  });
  if (fflush(stdout) != 0 || ferror(stdout)) {
    if (common::reader_gone(errno)) return 1;
    fail(std::string("cannot write standard output: ") + strerror(errno));
  }

  const weighthist::Peaks p = weighthist::find_peaks(h);
  fprintf(stderr, "%s\n", weighthist::describe(p).c_str());
  if (p.found) fputs(weighthist::describe_fit(p.fit).c_str(), stderr);
  if (by_at && p.found) {
    std::string list;
    for (double cut : weighthist::cutoffs_by_at(h, p))
      list += (list.empty() ? "" : ",") + weighthist::number(cut);
    fprintf(stderr, "Suggested cutoffs by A+T count: %s\n", list.c_str());
  }
  if (!plot.empty()) draw(plot, plot_script(h, p, ends_with(plot, ".svg")));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  try {
    return weighthist_main(argc, argv);
  } catch (const std::bad_alloc&) {
    fputs("weighthist: out of memory\n", stderr);
    return 1;
  }
}
