// inflate_bench: the inflaters that seqin could use, side by side on one file.
//
//   inflate_bench bgzf IN OUT      writes IN as BGZF (65280-byte blocks, level 6)
//   inflate_bench time ROUNDS FILE...
//                                  for each FILE (gzip, BGZF or plain), the
//                                  median seconds of each inflater over
//                                  ROUNDS alternated rounds, on the file held
//                                  in memory (the reading is not timed)
//
// Inflaters: zlib's inflate (streaming, every member), libdeflate (whole
// members only: one output buffer as large as a member, or per BGZF block),
// ISA-L's isal_inflate through seqin::Reader (streaming), seqin::Reader with
// its read-ahead thread, alone and while the caller touches every byte, and
// for BGZF with 4 and 8 threads inflating its blocks. Each run's
// output is checked against the first run's byte count and checksum.
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "seqin.h"

namespace {

struct Out {
  uint64_t bytes = 0;
  uint32_t sum = 0;  // a cheap checksum of the content: every 4096th byte
  void take(const uint8_t* p, size_t n) {
    for (uint64_t at = (4096 - bytes % 4096) % 4096; at < n; at += 4096) sum = sum * 31 + p[at];
    bytes += n;
  }
};

std::vector<uint8_t> slurp(const char* path) {
  FILE* f = fopen(path, "rb");
  if (!f) {
    perror(path);
    exit(1);
  }
  std::vector<uint8_t> v;
  uint8_t buf[1 << 16];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) v.insert(v.end(), buf, buf + n);
  fclose(f);
  return v;
}

bool by_zlib(const std::vector<uint8_t>& in, Out& out) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return false;
  std::vector<uint8_t> buf(size_t(4) << 20);
  zs.next_in = const_cast<Bytef*>(in.data());
  size_t left = in.size();
  for (;;) {
    zs.avail_in = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
    size_t before = zs.avail_in;
    zs.next_out = buf.data();
    zs.avail_out = static_cast<uInt>(buf.size());
    int ret = inflate(&zs, Z_NO_FLUSH);
    left -= before - zs.avail_in;
    out.take(buf.data(), buf.size() - zs.avail_out);
    if (ret == Z_STREAM_END) {
      if (left == 0) break;
      inflateReset(&zs);
    } else if (ret != Z_OK) {
      inflateEnd(&zs);
      return false;
    }
  }
  inflateEnd(&zs);
  return true;
}

// Member by member; each member's size comes from the next member's start
// only after inflating, so the output buffer grows to the largest member.
bool by_libdeflate(const std::vector<uint8_t>& in, Out& out, std::vector<uint8_t>& buf) {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  size_t at = 0;
  bool ok = true;
  while (at < in.size()) {
    size_t used = 0, made = 0;
    libdeflate_result r;
    while ((r = libdeflate_gzip_decompress_ex(d, in.data() + at, in.size() - at, buf.data(), buf.size(), &used,
                                              &made)) == LIBDEFLATE_INSUFFICIENT_SPACE)
      buf.resize(buf.size() * 2 + 65536);
    if (r != LIBDEFLATE_SUCCESS) {
      ok = false;
      break;
    }
    out.take(buf.data(), made);
    at += used;
  }
  libdeflate_free_decompressor(d);
  return ok;
}

bool by_seqin(const std::vector<uint8_t>& in, Out& out, bool background, int threads = 1) {
  seqin::Options o;
  o.background = background;
  o.threads = threads;
  seqin::Reader r(in.data(), in.size(), "bench", o);
  const char* b;
  size_t n;
  while (r.next(&b, &n) == seqin::Reader::data) out.take(reinterpret_cast<const uint8_t*>(b), n);
  return r.status().code == seqin::Status::ok;
}

// With the read-ahead thread, the caller also reads every byte, as a parser
// would: the time is then max(inflate, scan), not their sum.
bool by_seqin_scanning(const std::vector<uint8_t>& in, Out& out) {
  seqin::Options o;
  o.background = true;
  seqin::Reader r(in.data(), in.size(), "bench", o);
  const char* b;
  size_t n;
  uint64_t newlines = 0;
  while (r.next(&b, &n) == seqin::Reader::data) {
    for (size_t i = 0; i < n; ++i) newlines += b[i] == '\n';
    out.take(reinterpret_cast<const uint8_t*>(b), n);
  }
  if (newlines == UINT64_MAX) puts("");
  return r.status().code == seqin::Status::ok;
}

int write_bgzf(const char* in_path, const char* out_path) {
  std::vector<uint8_t> in = slurp(in_path);
  FILE* f = fopen(out_path, "wb");
  if (!f) {
    perror(out_path);
    return 1;
  }
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  std::vector<uint8_t> body(70000);
  auto member = [&](const uint8_t* p, size_t n) {
    size_t z = libdeflate_deflate_compress(c, p, n, body.data(), body.size());
    if (z == 0) exit(1);
    size_t total = 18 + z + 8;
    uint8_t h[18] = {0x1f, 0x8b, 8, 4, 0, 0, 0, 0, 0, 0xff, 6, 0, 'B', 'C', 2, 0,
                     uint8_t((total - 1) & 0xff), uint8_t((total - 1) >> 8)};
    uint32_t crc = libdeflate_crc32(0, p, n);
    uint8_t t[8];
    for (int i = 0; i < 4; ++i) {
      t[i] = uint8_t(crc >> (8 * i));
      t[4 + i] = uint8_t(uint32_t(n) >> (8 * i));
    }
    fwrite(h, 1, 18, f);
    fwrite(body.data(), 1, z, f);
    fwrite(t, 1, 8, f);
  };
  for (size_t at = 0; at < in.size(); at += 65280) member(in.data() + at, std::min<size_t>(65280, in.size() - at));
  member(nullptr, 0);
  libdeflate_free_compressor(c);
  return fclose(f) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "bgzf") return write_bgzf(argv[2], argv[3]);
  if (argc < 4 || std::string(argv[1]) != "time") {
    fprintf(stderr, "usage: inflate_bench bgzf IN OUT | inflate_bench time ROUNDS FILE...\n");
    return 2;
  }
  int rounds = atoi(argv[2]);
  std::vector<uint8_t> ld_buf(size_t(1) << 16);
  struct Way {
    const char* name;
    std::function<bool(const std::vector<uint8_t>&, Out&)> run;
  };
  std::vector<Way> ways = {
      {"zlib", by_zlib},
      {"libdeflate", [&](const std::vector<uint8_t>& in, Out& o) { return by_libdeflate(in, o, ld_buf); }},
      {"isal (seqin)", [](const std::vector<uint8_t>& in, Out& o) { return by_seqin(in, o, false); }},
      {"isal (seqin, read-ahead)", [](const std::vector<uint8_t>& in, Out& o) { return by_seqin(in, o, true); }},
      {"isal (seqin, read-ahead, caller scans)", by_seqin_scanning},
      {"isal (seqin, BGZF on 4 threads)", [](const std::vector<uint8_t>& in, Out& o) { return by_seqin(in, o, true, 4); }},
      {"isal (seqin, BGZF on 8 threads)", [](const std::vector<uint8_t>& in, Out& o) { return by_seqin(in, o, true, 8); }},
  };
  const size_t bgzf_only = ways.size() - 2;
  for (int i = 3; i < argc; ++i) {
    std::vector<uint8_t> in = slurp(argv[i]);
    bool gz = in.size() >= 2 && in[0] == 0x1f && in[1] == 0x8b;
    bool bgzf = gz && in.size() >= 18 && (in[3] & 4) && in[12] == 'B' && in[13] == 'C';
    if (gz && in.size() >= 8) {  // the last member's size, from its trailer
      size_t isize = in[in.size() - 4] | in[in.size() - 3] << 8 | in[in.size() - 2] << 16 |
                     size_t(in[in.size() - 1]) << 24;
      ld_buf.resize(std::max(ld_buf.size(), isize + 1));
    }
    std::vector<std::vector<double>> secs(ways.size());
    Out first;
    bool have_first = false;
    for (int r = 0; r < rounds; ++r) {
      for (size_t w = 0; w < ways.size(); ++w) {
        if ((!gz && w < 2) || (!bgzf && w >= bgzf_only)) continue;
        Out o;
        auto t0 = std::chrono::steady_clock::now();
        bool ok = ways[w].run(in, o);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!ok || (have_first && (o.bytes != first.bytes || o.sum != first.sum))) {
          fprintf(stderr, "%s: %s gave a wrong result\n", argv[i], ways[w].name);
          return 1;
        }
        if (!have_first) first = o, have_first = true;
        secs[w].push_back(s);
      }
    }
    printf("%s: %.1f MB in, %.1f MB out%s\n", argv[i], in.size() / 1e6, first.bytes / 1e6,
           gz ? "" : " (plain: passed through)");
    double zlib_s = 0;
    for (size_t w = 0; w < ways.size(); ++w) {
      if (secs[w].empty()) continue;
      std::sort(secs[w].begin(), secs[w].end());
      double med = secs[w][secs[w].size() / 2];
      if (w == 0) zlib_s = med;
      printf("  %-40s %7.3f s  %7.0f MB/s out", ways[w].name, med, first.bytes / 1e6 / med);
      if (zlib_s > 0) printf("  %5.2fx zlib's time", med / zlib_s);
      printf("\n");
    }
  }
  return 0;
}
