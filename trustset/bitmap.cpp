// The packed bitmap file of a trusted k-mer set: binary_file_output and
// binary_file_input.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <boost/dynamic_bitset/serialization.hpp>

#include "blocks.h"
#include "common.h"
#include "trustset.h"

namespace {

using trustset_blocks::convert_blocks;
using trustset_blocks::reverse_bits_in_bytes;
using trustset_blocks::to_file_order;

// The k of a set, from its 4^k bits.
int set_k(const boost::dynamic_bitset<uint64_t>& bits) {
  return __builtin_ctzll(bits.size()) / 2;
}

// The k (2..31) whose set makes a bitmap file of exactly this many bytes,
// or 0 when there is none.
int k_of_file_size(uint64_t bytes) {
  for (int k = 2; k <= 31; ++k)
    if (bytes == uint64_t(1) << (2 * k - 3)) return k;
  return 0;
}

void wrong_k(const char* path, uint64_t bytes, int file_k, int set_k) {
  fprintf(stderr,
          "Cannot read bitmap file %s: its %llu bytes are the size of a set for k = %d, "
          "not for k = %d\n",
          path, static_cast<unsigned long long>(bytes), file_k, set_k);
}

// Anonymous memory for the writer's image, in huge pages where the system
// grants them (a 128 MiB image then costs 64 page faults, not 32768).
class ImageMemory {
 public:
  explicit ImageMemory(size_t bytes) : size_(bytes ? bytes : 1) {
    void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    madvise(p, size_, MADV_HUGEPAGE);
    data_ = static_cast<uint64_t*>(p);
  }
  ~ImageMemory() {
    if (data_) munmap(data_, size_);
  }
  ImageMemory(const ImageMemory&) = delete;
  ImageMemory& operator=(const ImageMemory&) = delete;
  uint64_t* data() const { return data_; }

 private:
  size_t size_;
  uint64_t* data_ = nullptr;
};

// The reader holds at most this much of the file at once.
constexpr size_t read_chunk = size_t(1) << 20;

// Reads up to n bytes, retrying short reads; returns the bytes read, or -1.
ssize_t read_full(int fd, unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, buf + got, n - got);
    if (r == 0) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    got += size_t(r);
  }
  return ssize_t(got);
}

// The block vector of a set, through dynamic_bitset's hook for zero-copy
// serialization: an "archive" that keeps the address of the blocks it is
// shown. Blocks hold bits 64i..64i+63, bit j of the set as 1 << (j % 64).
class BlockArchive {
 public:
  template <class T>
  BlockArchive& operator&(const boost::nvp<T>& field) {
    keep(field.value());
    return *this;
  }
  std::vector<uint64_t>* blocks = nullptr;

 private:
  void keep(std::vector<uint64_t>& v) { blocks = &v; }
  template <class T>
  void keep(T&) {}
};

// The set's blocks, or null if this Boost's hook did not show them as the
// vector of the set's num_blocks() blocks that this code expects.
std::vector<uint64_t>* block_vector(boost::dynamic_bitset<uint64_t>& bits) {
  BlockArchive archive;
  boost::serialization::serialize(archive, bits, 0);
  if (archive.blocks && archive.blocks->size() != bits.num_blocks()) return nullptr;
  return archive.blocks;
}

// ORs n blocks in set order into the set from its block number first:
// straight into its block vector when there is one, else bit by bit.
void merge_blocks(boost::dynamic_bitset<uint64_t>& bits, std::vector<uint64_t>* blocks,
                  const uint64_t* run, size_t n, uint64_t first) {
  if (blocks) {
    uint64_t* to = blocks->data() + first;
    for (size_t i = 0; i < n; ++i) to[i] |= run[i];
    return;
  }
  for (size_t i = 0; i < n; ++i)
    for (uint64_t m = run[i]; m; m &= m - 1)
      bits.set((first + i) * 64 + uint64_t(__builtin_ctzll(m)));
}

// The blocks of a packed bitmap file, read chunk by chunk, in set order
// (lowest code in bit 0), with the A+T tally of their 1 bits. At most `want`
// bytes are taken.
class BitmapSource {
 public:
  BitmapSource(int fd, uint64_t want, uint64_t* buf, size_t chunk_blocks, int k)
      : fd_(fd), want_(want), buf_(buf), chunk_blocks_(chunk_blocks), k_(k) {}

  // The next chunk of the file as blocks, the first of them block number
  // *first of the set; 0 at the end.
  size_t next_chunk(const uint64_t** blocks, uint64_t* first) {
    if (!refill()) return 0;
    *blocks = buf_;
    *first = chunk_first_;
    return len_;
  }

  uint64_t at_sum = 0, ones = 0;  // tally of the 1 bits read
  uint64_t done = 0;              // bytes read
  int error = 0;                  // errno of a failed read

 private:
  // Reads the next chunk and turns its bytes into blocks, tallying them.
  bool refill() {
    if (eof_ || done >= want_) return false;
    const uint64_t left = want_ - done;
    const size_t ask = left < chunk_blocks_ * 8 ? size_t(left) : chunk_blocks_ * 8;
    unsigned char* bytes = reinterpret_cast<unsigned char*>(buf_);
    ssize_t got = read_full(fd_, bytes, ask);
    if (got < 0) error = errno;
    if (got <= 0) {
      eof_ = true;
      return false;
    }
    if (size_t(got) < ask) eof_ = true;
    const size_t blocks = (size_t(got) + 7) / 8;
    memset(bytes + got, 0, blocks * 8 - size_t(got));
    const uint64_t first = done / 8;  // chunks start on a block boundary
    chunk_first_ = first;
    done += uint64_t(got);
    len_ = blocks;

    uint64_t at = 0, pop_all = 0;
    convert_blocks(buf_, blocks, first, k_, at, pop_all);
    at_sum += at;
    ones += pop_all;
    return true;
  }

  int fd_;
  uint64_t want_;
  uint64_t* buf_;
  size_t chunk_blocks_;
  int k_;
  size_t len_ = 0;
  uint64_t chunk_first_ = 0;  // the block number of buf_[0]
  bool eof_ = false;
};

// The file image of bits, or null after a message naming name.
std::unique_ptr<ImageMemory> file_image(const boost::dynamic_bitset<uint64_t>& bits, const char* name) {
  auto image = std::make_unique<ImageMemory>(bits.num_blocks() * 8);
  if (!image->data()) {
    fprintf(stderr, "Cannot write bitmap file %s: no memory for its %zu-byte image\n", name,
            size_t(bits.size() / 8));
    return nullptr;
  }
  // Each block becomes the eight bytes of the file that it makes.
  uint64_t* out = image->data();
  boost::to_block_range(bits, trustset_blocks::block_sink(
                                  [&out](uint64_t block) { *out++ = to_file_order(reverse_bits_in_bytes(block)); }));
  return image;
}

// Writes the first n bytes of image to fd.
bool write_image(int fd, const ImageMemory& image, size_t n, const char* name) {
  if (common::write_all(fd, image.data(), n)) return true;
  fprintf(stderr, "Cannot write bitmap file %s: %s\n", name, errno ? strerror(errno) : "nothing written");
  return false;
}

}  // namespace

bool trustset::binary_file_output(char* path) {
  return binary_file_output(static_cast<const char*>(path));
}

bool trustset::binary_file_output(const char* path) {
  std::unique_ptr<ImageMemory> image = file_image(bits, path);
  if (!image) return false;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) {
    fprintf(stderr, "Cannot write bitmap file %s: %s\n", path, strerror(errno));
    return false;
  }
  if (!write_image(fd, *image, bits.size() / 8, path)) {
    close(fd);
    return false;
  }
  if (close(fd) != 0) {
    fprintf(stderr, "Cannot write bitmap file %s: %s\n", path, strerror(errno));
    return false;
  }
  return true;
}

bool trustset::binary_file_output(int fd, const char* name) {
  std::unique_ptr<ImageMemory> image = file_image(bits, name);
  return image && write_image(fd, *image, bits.size() / 8, name);
}

bool trustset::binary_file_input(char* path, uint64_t* at_gc_tally) {
  return binary_file_input(static_cast<const char*>(path), at_gc_tally);
}

bool trustset::binary_file_input(const char* path, uint64_t* at_gc_tally) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) {
    fprintf(stderr, "Cannot open bitmap file %s: %s\n", path, strerror(errno));
    return false;
  }
  struct stat st;
  bool sized = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const uint64_t want = bits.size() / 8;
  const size_t chunk_blocks = bits.num_blocks() < read_chunk / 8 ? bits.num_blocks() : read_chunk / 8;
  std::unique_ptr<uint64_t[]> buf(new (std::nothrow) uint64_t[chunk_blocks]);
  if (!buf) {
    fprintf(stderr, "Cannot read bitmap file %s: no memory for a %zu-byte buffer\n", path,
            chunk_blocks * 8);
    close(fd);
    return false;
  }

  const int ks = set_k(bits);
  // The file holds no k, but a size that is exactly that of a set for
  // another k says what it was written for.
  if (sized && uint64_t(st.st_size) != want) {
    if (int other = k_of_file_size(uint64_t(st.st_size))) {
      wrong_k(path, uint64_t(st.st_size), other, ks);
      close(fd);
      return false;
    }
  }

  BitmapSource src(fd, want, buf.get(), chunk_blocks, k);
  // The file's blocks are ORed into the set's, a chunk at a time; into an
  // empty set that is a copy.
  std::vector<uint64_t>* blocks = block_vector(bits);
  const uint64_t* run;
  uint64_t first;
  while (size_t n = src.next_chunk(&run, &first)) merge_blocks(bits, blocks, run, n, first);
  if (at_gc_tally) {
    at_gc_tally[0] += src.at_sum;
    at_gc_tally[1] += src.ones * uint64_t(k) - src.at_sum;
  }

  if (src.error) {
    fprintf(stderr, "Cannot read bitmap file %s: %s\n", path, strerror(src.error));
    close(fd);
    return false;
  }
  if (!sized) {
    // A pipe shows its size only once read: a short one is known now, a
    // long one once the rest has been counted.
    uint64_t size = src.done;
    if (src.done == want) {
      ssize_t got;
      while ((got = read_full(fd, reinterpret_cast<unsigned char*>(buf.get()), chunk_blocks * 8)) > 0)
        size += uint64_t(got);
      if (got < 0) {
        fprintf(stderr, "Cannot read bitmap file %s: %s\n", path, strerror(errno));
        close(fd);
        return false;
      }
    }
    if (int other = size != want ? k_of_file_size(size) : 0) {
      wrong_k(path, size, other, ks);
      close(fd);
      return false;
    }
    if (size > want)
      fprintf(stderr,
              "Warning: bitmap file %s is longer than the %llu bytes of a k = %d set; "
              "the rest was ignored\n",
              path, static_cast<unsigned long long>(want), ks);
  }
  if (src.done < want) {
    fprintf(stderr,
            "Warning: bitmap file %s has %llu bytes, fewer than the %llu of a k = %d set; "
            "only the codes it covers were read\n",
            path, static_cast<unsigned long long>(src.done),
            static_cast<unsigned long long>(want), ks);
  } else if (sized && uint64_t(st.st_size) > want) {
    fprintf(stderr,
            "Warning: bitmap file %s has %llu bytes, more than the %llu of a k = %d set; "
            "the rest was ignored\n",
            path, static_cast<unsigned long long>(st.st_size),
            static_cast<unsigned long long>(want), ks);
  }
  close(fd);
  return true;
}
