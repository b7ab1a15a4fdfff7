// The members of a BGZF input, walked from header to header without
// inflating, so that its content can be cut at member starts.
#include <cstring>

#include "count_kmers_mpi.h"

namespace ckmpi {

namespace {

uint32_t le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

// A BGZF member's content is at most 64 KiB.
constexpr uint32_t most_content = 1 << 16;

}  // namespace

std::vector<Member> bgzf_members(const ReadAt& read, uint64_t size) {
  auto get = [&](uint64_t at, uint8_t* buf, size_t n) {
    size_t held = 0;
    while (held < n) {
      const size_t got = read(at + held, reinterpret_cast<char*>(buf) + held, n - held);
      if (got == 0) break;
      held += got;
    }
    return held == n;
  };
  std::vector<Member> members;
  std::vector<uint8_t> extra;
  uint64_t at = 0, out = 0;
  while (at < size) {
    // The previous member's trailer ends with its content's size; one read
    // takes it and this member's header.
    uint8_t b[4 + 18];
    const uint8_t* p = b + 4;
    if (size - at < 18 || !get(at - (at ? 4 : 0), at ? b : b + 4, at ? 22 : 18)) return {};
    if (at) {
      const uint32_t isize = le32(b);
      if (isize > most_content) return {};
      out += isize;
    }
    if (p[0] != 0x1F || p[1] != 0x8B || p[2] != 8 || !(p[3] & 4) || (p[3] & 0xE0)) return {};
    const uint32_t xlen = le16(p + 10);
    uint64_t bsize = 0;
    if (xlen == 6 && p[12] == 'B' && p[13] == 'C' && le16(p + 14) == 2) {
      bsize = uint64_t(le16(p + 16)) + 1;
    } else {  // other extra fields beside BC
      extra.resize(xlen);
      if (size - at < 12 + uint64_t(xlen) || !get(at + 12, extra.data(), xlen)) return {};
      for (uint32_t f = 0; f + 4 <= xlen;) {
        const uint32_t len = le16(&extra[f + 2]);
        if (extra[f] == 'B' && extra[f + 1] == 'C' && len == 2 && f + 6 <= xlen) bsize = uint64_t(le16(&extra[f + 4])) + 1;
        f += 4 + len;
      }
    }
    // A header, at least the empty deflate block, and the trailer.
    if (bsize < 12 + uint64_t(xlen) + 2 + 8 || bsize > size - at) return {};
    members.push_back({at, out});
    at += bsize;
  }
  uint8_t t[4];
  if (members.empty() || !get(size - 4, t, 4) || le32(t) > most_content) return {};
  members.push_back({size, out + le32(t)});
  return members;
}

}  // namespace ckmpi
