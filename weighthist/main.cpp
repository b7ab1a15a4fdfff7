// weighthist: the histogram of a k-mer count file, the cutoff it suggests
// between error and genome k-mers, and optionally a picture of both.
//
// Standard output: "EDGE<TAB>KMERS" per bin (with -a, one more column per
// A+T count 0..k). Standard error: the suggested cutoff line, or why there
// is none. The picture is drawn by gnuplot, which writes it to its standard
// output: no text from the user enters its script but the input's name in
// the title, quoted so that it stays a string.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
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
          "  suggested cutoff is written to stderr: the weight where a mixture model\n"
          "  fitted to the histogram expects the fewest genome k-mers missed plus\n"
          "  error k-mers trusted; then what the fit tells (coverage, genome size).\n"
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

// Whether text is a plain decimal number as a whole: digits with at most
// one point, then an optional exponent. No blanks, sign, hexadecimal, inf or
// nan, which strtod would also take.
bool plain_decimal(const char* text) {
  const char* p = text;
  int digits = 0;
  while (isdigit(static_cast<unsigned char>(*p))) ++p, ++digits;
  if (*p == '.') {
    ++p;
    while (isdigit(static_cast<unsigned char>(*p))) ++p, ++digits;
  }
  if (digits == 0) return false;
  if (*p == 'e' || *p == 'E') {
    ++p;
    if (*p == '+' || *p == '-') ++p;
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
    while (isdigit(static_cast<unsigned char>(*p))) ++p;
  }
  return *p == '\0';
}

bool ends_with(const std::string& s, const char* tail) {
  const size_t n = strlen(tail);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (tolower(static_cast<unsigned char>(s[s.size() - n + i])) != tail[i]) return false;
  return true;
}

// A text for a single-quoted gnuplot string shown as it is (noenhanced):
// a quote doubled, control characters as '?'.
std::string quoted(const std::string& text) {
  std::string q;
  for (char c : text) {
    if (c == '\'') q += "''";
    else q += static_cast<unsigned char>(c) < 32 || c == 127 ? '?' : c;
  }
  return q;
}

// The gnuplot script: data inline, every text in it made here but the
// input's name in the title, quoted as above.
std::string plot_script(const weighthist::Histogram& h, const weighthist::Peaks& p, const std::string& name,
                        bool svg) {
  using weighthist::number;
  double xmax = 0, top = 0;
  uint64_t beyond = 0;
  h.each_bin([&](double edge, uint64_t count, const uint64_t*) {
    if (count > 0 && std::isfinite(edge)) top = edge + h.width();
  });
  if (p.found) {
    xmax = plot_span * p.fit.coverage;
  } else {
    uint64_t seen = 0;
    h.each_bin([&](double edge, uint64_t count, const uint64_t*) {
      if (double(seen) < plot_share * double(h.kmers()) && std::isfinite(edge)) xmax = edge + h.width();
      seen += count;
    });
  }
  if (xmax <= 0) xmax = h.width();
  // Beyond the dense bins lie only far outliers (up to 1e308), which no
  // axis that shows the peaks can hold.
  xmax = std::min(xmax, double(weighthist::dense_bins) * h.width());
  xmax = std::ceil(xmax);
  h.each_bin([&](double edge, uint64_t count, const uint64_t*) {
    if (edge > xmax) beyond += count;
  });
  std::string s;
  s += svg ? "set terminal svg size 900,560 dynamic font 'sans,12' background '#ffffff'\n"
           : "set terminal pngcairo size 900,560 font 'sans,11'\n";
  s += "set output\n";  // standard output
  s += "set title '" + quoted(name) + ", k = " + std::to_string(h.kmer_len()) + "' noenhanced\n";
  s += "set logscale y\nset format y '10^{%L}'\nset grid ytics\n";
  std::string xlabel = "weight";
  if (beyond > 0)
    xlabel += " (shown up to " + number(xmax) + "; " + std::to_string(beyond) + " k-mers above it, up to " +
              number(top) + ")";
  s += "set xlabel '" + xlabel + "'\nset ylabel 'k-mers per bin (log scale)'\n";
  s += "set xrange [0:" + number(xmax) + "]\nset key top right opaque box\nset style fill solid 0.6 noborder\n";
  s += "set boxwidth " + number(h.width()) + " absolute\n";
  if (p.found) {
    // Each mark's label runs up along its line, the cutoff's on its left and
    // the others' on their right: the cutoff and the valley lie close, and
    // no label crosses a line.
    auto mark = [&](double x, const char* colour, const std::string& label, bool left) {
      s += "set arrow from " + number(x) + ", graph 0 to " + number(x) +
           ", graph 1 nohead front dashtype 2 linewidth 2 linecolor rgb '" + colour + "'\n";
      s += "set label '" + label + "' at " + number(x) + ", graph 0.03 left rotate by 90 offset " +
           (left ? "-0.4" : "1.2") + ",0 front textcolor rgb '" + colour + "'\n";
    };
    mark(p.valley, "#9467bd", "valley " + number(p.valley), false);
    mark(p.fit.coverage, "#2ca02c", "coverage " + number(std::round(p.fit.coverage * 100) / 100), false);
    mark(p.cutoff, "#d62728", "cutoff " + number(p.cutoff), true);
  } else {
    s += "set label 'no coverage peak: no cutoff' at graph 0.5, graph 0.95 center\n";
  }
  s += "$bins << EOD\n";
  uint64_t points = 0;
  h.each_bin([&](double edge, uint64_t count, const uint64_t*) {
    if (count > 0 && edge <= xmax) {
      s += number(edge + h.width() / 2) + " " + std::to_string(count) + "\n";
      ++points;
    }
  });
  s += "EOD\n";
  if (points == 0) {  // gnuplot refuses a plot without points
    s += "set yrange [1:10]\nplot 1/0 title '" +
         (h.kmers() == 0 ? std::string("no k-mers") : "no k-mers below " + number(xmax)) + "'\n";
    return s;
  }
  std::string plot = "plot $bins using 1:2 with boxes linecolor rgb '#7f7f7f' title 'k-mers per bin of width " +
                     number(h.width()) + "'";
  if (p.found) {
    // The fitted components by half unit, as k-mers per bin of the width
    // shown; below a tenth of a k-mer they leave the log scale.
    const weighthist::ModelFit& f = p.fit;
    const double scale = h.width() / 0.5;
    auto column = [&](double v) { return v * scale >= 0.1 ? number(v * scale) : std::string("NaN"); };
    s += "$fit << EOD\n";
    for (size_t b = 0; b < f.expected_errors.size() && double(b) / 2 <= xmax; ++b) {
      const double one = f.expected_genome[0][b] + f.expected_genome[3][b];
      const double all = f.expected_errors[b] + one + f.expected_genome[1][b] + f.expected_genome[2][b];
      s += number((double(b) + 0.5) / 2) + " " + column(f.expected_errors[b]) + " " + column(one) + " " +
           column(f.expected_genome[1][b]) + " " + column(f.expected_genome[2][b]) + " " + column(all) + "\n";
    }
    s += "EOD\n";
    plot += ", $fit using 1:6 with lines linewidth 2 linecolor rgb '#000000' title 'fitted model'";
    plot += ", $fit using 1:2 with lines linewidth 2 linecolor rgb '#1f77b4' title 'errors'";
    plot += ", $fit using 1:3 with lines linewidth 2 linecolor rgb '#2ca02c' title 'genome, one copy'";
    plot += ", $fit using 1:4 with lines linewidth 2 linecolor rgb '#ff7f0e' title 'two copies'";
    plot += ", $fit using 1:5 with lines linewidth 2 linecolor rgb '#8c564b' title 'three copies'";
  }
  s += plot + "\n";
  return s;
}

// The temporary plot, removed if the run is stopped while gnuplot draws.
const char* volatile drawing = nullptr;

void stop_drawing(int sig) {
  if (const char* temp = drawing) unlink(temp);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Whether the file at path ends as a whole picture does: a PNG with its
// IEND chunk, an SVG with its closing tag. gnuplot exits 0 when its output
// was cut short (a full disk, a file-size limit), so its status alone does
// not tell.
bool complete_picture(const std::string& path, bool svg) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  struct stat st;
  char tail[64];
  ssize_t n = -1;
  if (fstat(fd, &st) == 0 && st.st_size > 0) {
    const off_t from = st.st_size > off_t(sizeof tail) ? st.st_size - off_t(sizeof tail) : 0;
    n = pread(fd, tail, sizeof tail, from);
  }
  char head[8] = {};
  const bool png_head = pread(fd, head, sizeof head, 0) == ssize_t(sizeof head) &&
                        memcmp(head, "\x89PNG\r\n\x1a\n", 8) == 0;
  close(fd);
  if (n <= 0) return false;
  size_t len = size_t(n);
  if (svg) {
    while (len > 0 && isspace(static_cast<unsigned char>(tail[len - 1]))) --len;
    return len >= 6 && memcmp(tail + len - 6, "</svg>", 6) == 0;
  }
  static const char iend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', '\xae', '\x42', '\x60', '\x82'};
  return png_head && len >= 12 && memcmp(tail + len - 12, iend, 12) == 0;
}

// Runs gnuplot on script with its standard output going to a temporary file
// beside path, which takes the name path once gnuplot has succeeded and the
// picture is whole; else path keeps what it held and the run ends with 1.
void draw(const std::string& path, const std::string& script, bool svg) {
  common::AtomicFile out;
  common::AtomicFile::Result st = out.open(path);
  if (st != common::AtomicFile::ok) fail("cannot write the plot: " + out.message(st));
  const bool direct = out.temp_path() == path;  // a device: nothing to check or rename
  if (!direct) {
    drawing = out.temp_path().c_str();
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, stop_drawing);
  }
  // exit() skips out's destructor: each way out removes the temporary first.
  auto give_up = [&](const std::string& message) {
    out.discard();
    drawing = nullptr;
    fail(message);
  };
  int pipefd[2];
  if (pipe(pipefd) != 0) give_up(std::string("cannot run gnuplot: ") + strerror(errno));
  const pid_t pid = fork();
  if (pid < 0) give_up(std::string("cannot run gnuplot: ") + strerror(errno));
  if (pid == 0) {
    dup2(pipefd[0], 0);
    dup2(out.fd(), 1);
    close(pipefd[0]);
    close(pipefd[1]);
    execlp("gnuplot", "gnuplot", static_cast<char*>(nullptr));
    fprintf(stderr, "weighthist: cannot run gnuplot: %s (install gnuplot-nox)\n", strerror(errno));
    _exit(127);
  }
  close(pipefd[0]);
  const bool written = common::write_all(pipefd[1], script.data(), script.size());
  close(pipefd[1]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!written || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {  // message written by the child
      out.discard();
      exit(1);
    }
    give_up("gnuplot failed; no plot written to " + path);
  }
  if (!direct && !complete_picture(out.temp_path(), svg))
    give_up("gnuplot's picture came out incomplete (a full disk or a file-size limit?); "
            "no plot written to " + path);
  st = out.commit();
  drawing = nullptr;
  if (st != common::AtomicFile::ok) fail("no plot written: " + out.message(st));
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
      case 'w':
        if (!plain_decimal(optarg) || !common::parse_number(optarg, width) || !(width > 0) || width > 1e15)
          usage_error(std::string("bad bin width \"") + optarg + "\": give a number above 0");
        break;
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
  if (optind == argc && isatty(STDIN_FILENO)) {
    // Count lines typed at a terminal are no one's intent: say how to give them.
    usage();
    return 1;
  }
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
  h.each_bin([&](double edge, uint64_t count, const uint64_t* per_at) {
    line = weighthist::number(edge) + "\t" + std::to_string(count);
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
  if (!plot.empty()) {
    const bool svg = ends_with(plot, ".svg");
    draw(plot, plot_script(h, p, name, svg), svg);
  }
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
