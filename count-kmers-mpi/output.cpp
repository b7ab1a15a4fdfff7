// count-kmers-mpi's output: each rank finishes the tables of its part in
// order; rank 0 writes its own part and then takes the others' in order, in
// blocks, each spooled meanwhile on its own rank.
#include <mpi.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common.h"
#include "mpi_run.h"

namespace ckmpi {

namespace {

// The finished ranges of this rank's part, in order, as bytes of the output:
// binary k-mers coded against the one before; the part's first k-mer is
// held apart, but on rank 0, as its gap depends on the part before it.
struct PartBytes {
  bool binary = false, hold_first = false;
  uint64_t next_code = 0, kmers = 0, first = 0, first_sum = 0, last = 0;
  bool have_first = false;

  template <class Write>
  void add(const ck::RangeOut& out, Write&& write) {
    if (binary && out.kmers) {
      if (hold_first && !have_first) {
        first = out.first;
        first_sum = out.first_sum;
      } else {
        char head[20];
        char* e = countfile::put_number(head, out.first + 1 - next_code);
        e = countfile::put_number(e, out.first_sum);
        write(head, size_t(e - head));
      }
      have_first = true;
      next_code = out.last + 1;
      last = out.last;
    }
    kmers += out.kmers;
    write(out.bytes.data(), out.bytes.size());
  }
};

// A file in the temporary folder that one thread appends to while another
// reads it back as it grows.
struct Spool {
  int fd = -1;
  std::mutex m;
  std::condition_variable grown;
  uint64_t size = 0;
  bool started = false, done = false;
};

}  // namespace

uint64_t write_parts(const ck::Settings& s, ck::Tables& tables, const weight_units& units, uint32_t ranges,
                     unsigned threads, int rank, int ranks) {
  // The ranges of this part finished in order, as many ahead of the writing
  // as their text fits in the room the tables leave.
  const bool binary = !s.binary.empty();
  const uint64_t min_sum = ck::least_sum(units, s.min_weight);
  if (binary && rank == 0) {
    const std::string head = countfile::header_of(s.k, units, 0);
    ck::write_out(head.data(), head.size());
  }
  Spool spool;
  spool.started = !binary;  // text needs no first k-mer told ahead
  if (rank != 0) {
    spool.fd = common::unlinked_file(s.tmp, "count-kmers-mpi-part");
    if (spool.fd < 0)
      ck::die("cannot make a file in the temporary folder " + s.tmp + " (see -T): " + strerror(errno));
  }
  PartBytes part;
  part.binary = binary;
  part.hold_first = rank != 0;
  // Writes the ranges in order: to the output on rank 0, to the spool on
  // the others.
  auto write_part = [&] {
    auto to_spool = [&](const char* data, size_t n) {
      for (size_t put = 0; put < n;) {
        const ssize_t w = pwrite(spool.fd, data + put, n - put, off_t(spool.size + put));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0)
          ck::die("cannot write to the temporary folder " + s.tmp + " (see -T): " + strerror(w < 0 ? errno : ENOSPC));
        put += size_t(w);
      }
      std::lock_guard<std::mutex> g(spool.m);
      spool.size += n;
      spool.started = spool.started || part.have_first;
      spool.grown.notify_all();
    };
    ck::RangeOut form;
    form.binary = binary;
    form.min_sum = min_sum;
    ck::finish_in_order(
        tables, ranges, threads, form, [](unsigned) -> ck::WeightBins* { return nullptr; },
        [&](ck::RangeOut& out) {
          if (rank == 0)
            part.add(out, ck::write_out);
          else
            part.add(out, to_spool);
        });
    std::lock_guard<std::mutex> g(spool.m);
    spool.started = spool.done = true;
    spool.grown.notify_all();
  };
  constexpr size_t block = size_t(4) << 20;
  std::vector<char> buf(block);
  uint64_t kmers = part.kmers;
  if (rank == 0) {
    write_part();
    kmers = part.kmers;
    // The other parts in order, each as it comes.
    for (int from = 1; from < ranks; ++from) {
      uint64_t head[3];
      MPI_Recv(head, 3, MPI_UINT64_T, from, 1, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
      if (binary && head[0]) {
        char first[20];
        char* e = countfile::put_number(first, head[1] + 1 - part.next_code);
        e = countfile::put_number(e, head[2]);
        ck::write_out(first, size_t(e - first));
      }
      for (;;) {
        MPI_Status st;
        MPI_Probe(from, MPI_ANY_TAG, MPI_COMM_WORLD, &st);
        if (st.MPI_TAG == 3) {
          uint64_t tail[3];
          MPI_Recv(tail, 3, MPI_UINT64_T, from, 3, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
          kmers += tail[0];
          if (tail[2]) part.next_code = tail[1] + 1;
          break;
        }
        int n = 0;
        MPI_Get_count(&st, MPI_BYTE, &n);
        MPI_Recv(buf.data(), n, MPI_BYTE, from, 2, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        ck::write_out(buf.data(), size_t(n));
      }
    }
  } else {
    std::thread writer = ck::spawn(write_part);
    // The part's first k-mer, then its bytes as the spool grows.
    {
      std::unique_lock<std::mutex> g(spool.m);
      spool.grown.wait(g, [&] { return spool.started; });
    }
    uint64_t head[3] = {part.have_first, part.first, part.first_sum};
    MPI_Send(head, 3, MPI_UINT64_T, 0, 1, MPI_COMM_WORLD);
    for (uint64_t sent = 0;;) {
      uint64_t size;
      bool end;
      {
        std::unique_lock<std::mutex> g(spool.m);
        spool.grown.wait(g, [&] { return spool.size > sent || spool.done; });
        size = spool.size;
        end = spool.done;
      }
      while (sent < size) {
        const size_t n = size_t(std::min<uint64_t>(block, size - sent));
        for (size_t got = 0; got < n;) {
          const ssize_t r = pread(spool.fd, buf.data() + got, n - got, off_t(sent + got));
          if (r < 0 && errno == EINTR) continue;
          if (r <= 0)
            ck::die("cannot read back from the temporary folder " + s.tmp + " (see -T): " +
                    strerror(r < 0 ? errno : EIO));
          got += size_t(r);
        }
        MPI_Send(buf.data(), int(n), MPI_BYTE, 0, 2, MPI_COMM_WORLD);
        sent += n;
      }
      if (end && sent == size) break;
    }
    writer.join();
    uint64_t tail[3] = {part.kmers, part.last, part.have_first};
    MPI_Send(tail, 3, MPI_UINT64_T, 0, 3, MPI_COMM_WORLD);
    close(spool.fd);
  }
  return kmers;
}

}  // namespace ckmpi
