// Fuzzes the packed bitmap reader and writer. Input: byte 0 picks k (1..10),
// byte 1 says whether the set holds a few codes before reading, the rest is
// the file (in a memory file, of any length). The set must gain exactly the
// 1 bits of the bytes within its size, the tally must be the reference sum
// over those bits, and writing the set read into an empty set must give
// those bytes back; a file of the size of a set for another k is refused
// and leaves the set as it was. The reader's warnings about the file's
// length go to /dev/null (the suite checks their text).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "trustset.h"

int32_t trustset::k = 0;

namespace {

bool put(int fd, const std::string& bytes) {
  return ftruncate(fd, 0) == 0 && pwrite(fd, bytes.data(), bytes.size(), 0) == ssize_t(bytes.size());
}

std::string get(int fd) {
  std::string bytes(size_t(lseek(fd, 0, SEEK_END)), '\0');
  if (pread(fd, &bytes[0], bytes.size(), 0) != ssize_t(bytes.size())) abort();
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Only the library's messages go through stdio's stderr; the fuzzer's and
  // the sanitizers' reports keep the real standard error.
  if (FILE* null = fopen("/dev/null", "w")) stderr = null;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int in_fd = memfd_create("bitmap-in", 0), out_fd = memfd_create("bitmap-out", 0);
  static std::string in_path = "/proc/self/fd/" + std::to_string(in_fd);
  static std::string out_path = "/proc/self/fd/" + std::to_string(out_fd);
  if (size < 2 || in_fd < 0 || out_fd < 0) return 0;
  const int k = 1 + data[0] % 10;
  const bool preset = data[1] & 1;
  std::string file(reinterpret_cast<const char*>(data) + 2, size - 2);
  if (!put(in_fd, file)) abort();

  trustset set(k);
  const uint64_t n = set.bits.size();
  const size_t set_bytes = size_t(n / 8);
  trustset want(k);
  if (preset)
    for (uint64_t c : {uint64_t(0), n / 3, n - 1}) {
      set.add(c);
      want.add(c);
    }
  uint64_t tally[2] = {1, 2}, want_tally[2] = {1, 2};
  // The size of a set for another k: refused before a bit is read.
  bool other_k = false;
  for (int kk = 2; kk <= 31; ++kk) other_k |= kk != k && file.size() == size_t(1) << (2 * kk - 3);
  if (other_k) {
    if (set.binary_file_input(&in_path[0], tally)) abort();
    if (set.bits != want.bits || tally[0] != 1 || tally[1] != 2) abort();
    return 0;
  }
  for (size_t i = 0; i < file.size() && i < set_bytes; ++i)
    for (int j = 0; j < 8; ++j)
      if (uint8_t(file[i]) & (0x80 >> j)) {
        uint64_t code = 8 * i + uint64_t(j);
        want.bits.set(code);
        uint32_t at = 0;
        for (int p = 0; p < k; ++p) {
          uint64_t base = (code >> (2 * p)) & 3;
          at += base == 0 || base == 3;
        }
        want_tally[0] += at;
        want_tally[1] += uint64_t(k) - at;
      }
  if (!set.binary_file_input(&in_path[0], tally)) abort();
  if (set.bits != want.bits || tally[0] != want_tally[0] || tally[1] != want_tally[1]) abort();

  if (!preset) {
    if (!set.binary_file_output(&out_path[0])) abort();
    std::string expect = file.substr(0, set_bytes);
    expect.resize(set_bytes, '\0');
    if (get(out_fd) != expect) abort();
  }
  return 0;
}
