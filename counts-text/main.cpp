// counts-text: a binary count file back to count-kmers' text, byte for byte.
#include <cstdio>
#include <cstring>
#include <string>

#include "common.h"
#include "countfile.h"

namespace {

void usage(FILE* to) {
  fputs("Usage: counts-text FILE\n"
        "Writes the k-mers of a binary count file (count-kmers -b) to standard output\n"
        "as the text count-kmers writes: one \"KMER\\tWEIGHT\\n\" line per k-mer, in order.\n"
        "\n"
        "  -h, --help     this text\n"
        "      --version  the version\n",
        to);
}

}  // namespace

// Exit status is 0 only for the help, the version or a complete conversion; every failure returns
// 1.
int main(int argc, char** argv) {
  if (argc == 2 && (!strcmp(argv[1], "-h") || !strcmp(argv[1], "--help"))) {
    usage(stdout);
    return 0;
  }
  if (argc == 2 && !strcmp(argv[1], "--version")) {
    printf("counts-text %s\n", common::version());
    return 0;
  }
  if (argc != 2 || argv[1][0] == '-') {
    if (argc >= 2 && argv[1][0] == '-') fprintf(stderr, "counts-text: unknown option %s\n", argv[1]);
    usage(stderr);
    return 1;
  }
  countfile::Reader in;
  std::string err;
  if (!in.open(argv[1], &err)) {
    fprintf(stderr, "counts-text: %s\n", err.c_str());
    return 1;
  }
  std::string out;
  out.reserve(size_t(1) << 20);
  uint64_t code, sum;
  // Returns false on a failed write even when write_failure gives an empty message, so the exit
  // status still tells of it. EIO stands in when errno is 0.
  auto write_out = [&]() {
    if (common::write_all(1, out.data(), out.size())) return true;
    const std::string why = common::write_failure("counts-text: cannot write standard output", errno ? errno : EIO);
    if (!why.empty()) fprintf(stderr, "%s\n", why.c_str());
    return false;
  };
  while (in.next(&code, &sum, &err)) {
    // Grow by 80 bytes, let line_of write in place, then cut back to the end pointer it returns. A
    // line must fit in those 80 bytes.
    const size_t old = out.size();
    out.resize(old + 80);
    out.resize(size_t(countfile::line_of(&out[old], in.k(), in.units(), code, sum) - out.data()));
    if (out.size() >= (size_t(1) << 20)) {
      if (!write_out()) return 1;
      out.clear();
    }
  }
  // next() returns false at the end and on failure alike; only err tells them apart.
  if (!err.empty()) {
    fprintf(stderr, "counts-text: %s\n", err.c_str());
    return 1;
  }
  // Writes the lines gathered since the last full block.
  return write_out() ? 0 : 1;
}
