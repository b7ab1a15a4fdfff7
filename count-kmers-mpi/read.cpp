// count-kmers-mpi's input: the pieces of this rank, plain bytes read from
// their offsets, BGZF content inflated from a member on, or whole
// compressed inputs inflated as a stream, cut into chunks of whole records.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "mpi_run.h"
#include "seqin.h"

namespace ckmpi {

void read_pieces(const ck::Settings& s, ck::Job& job, ck::Queue& queue, const std::vector<Piece>& pieces,
                 const std::vector<ck::InputStart>& starts) {
  ck::LongRecord long_record;
  for (const Piece& piece : pieces) {
    const uint32_t i = piece.input;
    const std::string& name = s.inputs[i];
    const reads::Format format = starts[i].format;
    std::unique_ptr<seqin::Reader> in;
    int fd = -1;
    uint64_t at = piece.begin, end = piece.end;
    // Content bytes still to take from a compressed input's reader.
    uint64_t left = UINT64_MAX;
    // A byte-order mark before a FASTA input's first record is no part of
    // it; a BGZF piece's first member may begin before the piece.
    size_t skip = piece.whole || (piece.bgzf && piece.begin == 0) ? starts[i].skip : 0;
    if (piece.whole || piece.bgzf) {
      seqin::Options o;
      o.background = true;
      o.block = ck::chunk_bytes;
      o.ahead = 2;
      if (piece.bgzf) {
        o.start = piece.member;
        o.members_before = piece.members_before;
        skip += size_t(piece.begin - piece.member_out);
        if (!piece.to_end) left = piece.end - piece.member_out;
      }
      try {
        in = std::make_unique<seqin::Reader>(name, o);
      } catch (const std::system_error& e) {
        ck::no_thread(e);
      }
      if (in->status().code != seqin::Status::ok) ck::die(in->status().message);
      if (piece.bgzf && in->format() != seqin::Format::bgzf) ck::die("cannot read " + name + ": it has changed since the shares were planned");
    } else {
      fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) ck::die("cannot open " + name + ": " + strerror(errno));
      if (at == 0) at = starts[i].skip;
    }
    ck::Feed feed = [&](char* to, size_t n) -> size_t {
      for (;;) {
        size_t got;
        if (in) {
          if (left == 0) return 0;
          got = in->read(to, size_t(std::min<uint64_t>(n, left)));
          if (got == 0 && in->status().code != seqin::Status::ok) ck::die(in->status().message);
          if (got == 0 && left != UINT64_MAX) ck::die("cannot read " + name + ": it is shorter than it was");
          if (left != UINT64_MAX) left -= got;
        } else {
          if (at >= end) return 0;
          const ssize_t r = pread(fd, to, std::min<uint64_t>(n, end - at), off_t(at));
          if (r < 0 && errno == EINTR) continue;
          if (r <= 0) ck::die("cannot read " + name + ": " + (r < 0 ? strerror(errno) : "it is shorter than it was"));
          got = size_t(r);
          at += got;
        }
        if (skip == 0 || got == 0) return got;
        const size_t drop = std::min(skip, got);
        memmove(to, to + drop, got - drop);
        skip -= drop;
        if (got > drop) return got - drop;
      }
    };
    ck::queue_records(job, queue, i, format, feed, long_record);
    if (fd >= 0) ::close(fd);
  }
  if (long_record.fd >= 0) ::close(long_record.fd);
}

}  // namespace ckmpi
