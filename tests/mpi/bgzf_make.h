// BGZF written with zlib for the tests: each piece of the content one gzip
// member whose BC field holds the member's size less one, then the empty
// member that closes a BGZF file.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bgzf_make {

inline void put_le(std::string& to, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) to += static_cast<char>((v >> (8 * i)) & 0xff);
}

// One member holding TEXT (at most 64 KiB).
inline std::string member(const std::string& text) {
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string body(deflateBound(&zs, text.size()) + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(&body[0]);
  zs.avail_out = static_cast<uInt>(body.size());
  deflate(&zs, Z_FINISH);
  body.resize(zs.total_out);
  deflateEnd(&zs);
  std::string m("\x1f\x8b\x08\x04\0\0\0\0\0\xff\x06\0BC\x02\0", 16);
  put_le(m, static_cast<uint32_t>(18 + body.size() + 8 - 1), 2);
  m += body;
  put_le(m, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()))), 4);
  put_le(m, static_cast<uint32_t>(text.size()), 4);
  return m;
}

// TEXT as BGZF, cut before each of the increasing offsets CUTS; `starts`,
// when given, gets each member's compressed offset.
inline std::string file(const std::string& text, const std::vector<size_t>& cuts,
                        std::vector<uint64_t>* starts = nullptr) {
  std::string out;
  size_t from = 0;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    const size_t to = i < cuts.size() ? cuts[i] : text.size();
    if (starts) starts->push_back(out.size());
    out += member(text.substr(from, to - from));
    from = to;
  }
  if (starts) starts->push_back(out.size());
  return out + member("");
}

// Cuts every `sizes` bytes in turn (sizes used round and round).
inline std::vector<size_t> every(size_t length, const std::vector<size_t>& sizes) {
  std::vector<size_t> cuts;
  for (size_t at = 0, i = 0; (at += sizes[i++ % sizes.size()]) < length;) cuts.push_back(at);
  return cuts;
}

}  // namespace bgzf_make
