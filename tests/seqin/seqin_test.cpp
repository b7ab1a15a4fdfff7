// The input reader: plain and gzip content through every way out, the
// failures it names, and real files, pipes and standard input.
#include "seqin.h"

#include "count.h"
#include "tool_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using seqin::Format;
using seqin::Options;
using seqin::Reader;
using seqin::Status;

// One gzip member of TEXT made with zlib; with BGZF the header carries the
// BC field that holds the member's size less one.
std::string gz_member(const std::string& text, bool bgzf = false, int level = 6) {
  // The negative window size makes zlib write bare deflate data with no header or trailer of its
  // own. The gzip header and trailer are put around it by hand below, which lets the tests choose
  // each byte.
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives the largest size the output can have, so a single deflate call with
  // Z_FINISH must reach the end of the stream.
  std::string body(deflateBound(&zs, text.size()) + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(&body[0]);
  zs.avail_out = static_cast<uInt>(body.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  body.resize(zs.total_out);
  deflateEnd(&zs);

  // The fixed gzip header is ten bytes: two magic bytes, method 8, flags, four bytes of time,
  // extra flags and the system. Flag value 4 announces an extra field, which only BGZF members
  // have here.
  std::string m("\x1f\x8b\x08", 3);
  m += bgzf ? '\x04' : '\0';
  m += std::string(4, '\0');  // mtime
  m += '\0';
  m += '\xff';  // OS unknown
  if (bgzf) {
    // 18 is the ten fixed bytes, two for the extra field's length and six for the BC field; 8 is
    // the trailer. Empty text deflates to 2 bytes, so its member has 28 bytes and the field holds
    // 27.
    size_t total = 18 + body.size() + 8;
    // The literal is split around BC because B and C are hex digits and would otherwise be taken
    // into the \x00 escape before them.
    m += std::string("\x06\x00" "BC" "\x02\x00", 6);
    // The size less one is stored in two bytes, low byte first, so a BGZF member can be at most
    // 65536 bytes long.
    m += static_cast<char>((total - 1) & 0xff);
    m += static_cast<char>((total - 1) >> 8);
  }
  m += body;
  // The trailer's two numbers are stored low byte first, whatever the byte order of the machine.
  auto le32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) m += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  // Both the CRC and the length describe the uncompressed text, and the CRC comes first. The
  // broken-gzip tests rely on this order when they change bytes counted from the end.
  le32(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()))));
  le32(static_cast<uint32_t>(text.size()));
  return m;
}

// MEMBER (from gz_member, without BGZF) with a header that holds an extra
// field, a name, a comment and the header's CRC, all of which are skipped.
std::string with_full_header(const std::string& member, bool good_crc = true) {
  // Flags 0x1e are 2 + 4 + 8 + 16: header CRC, extra field, name and comment. The parts that
  // follow must come in the order extra field, name, comment, CRC.
  std::string h("\x1f\x8b\x08\x1e\0\0\0\0\0\x03", 10);
  // The extra field is five bytes long: a two-letter id, a length of 1 and one byte of data. It is
  // not a BC field, so the file still counts as plain gzip.
  h += std::string("\x05\x00" "ab\x01\x00z", 7);
  h += std::string("reads.fq\0", 9);
  h += std::string("a comment\0", 10);
  // The header's CRC is the low 16 bits of the CRC-32 over all header bytes before it, so it can
  // only be worked out once the other fields are in place.
  uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(h.data()), static_cast<uInt>(h.size())));
  // Flips the lowest bit, which is in the half that gets stored, so the check is sure to fail.
  if (!good_crc) crc ^= 1;
  h += static_cast<char>(crc & 0xff);
  h += static_cast<char>((crc >> 8) & 0xff);
  // Drops the member's own ten-byte header and keeps its deflate data and trailer.
  return h + member.substr(10);
}

// FASTQ-like text of N records with random bases and qualities.
std::string fastq(int n, unsigned seed = 1) {
  // The standard fixes the numbers mt19937 gives for a seed, so the same arguments make the same
  // text on every run and platform.
  std::mt19937 rng(seed);
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += "@read" + std::to_string(i) + "\n";
    for (int j = 0; j < 100; ++j) s += "ACGT"[rng() % 4];
    s += "\n+\n";
    // The letters run from '#' to 'J', 35 to 74, so '@' can occur too, even at the start of a
    // quality line.
    for (int j = 0; j < 100; ++j) s += static_cast<char>('#' + rng() % 40);
    s += '\n';
  }
  return s;
}

// The ways content comes out of a Reader.
enum class Via { next, read, stdio };

// What one Reader gave: its format as known before any content was taken, and its status after the
// last byte.
struct Got {
  std::string content;
  Status status;
  Format format;
};

// Empties the reader through one of its three ways out. Each loop ends alike at the end of the
// content and at a failure, so only the status tells the two apart.
Got drain(Reader& r, Via via) {
  Got g;
  g.format = r.format();
  if (via == Via::next) {
    const char* b;
    size_t n;
    while (r.next(&b, &n) == Reader::data) g.content.append(b, n);
  } else if (via == Via::read) {
    // 777 divides none of the block sizes used by each_reader, so reads end in the middle of
    // blocks.
    char buf[777];
    while (size_t n = r.read(buf, sizeof buf)) g.content.append(buf, n);
  } else {
    FILE* f = seqin::stdio_stream(r);
    int c;
    while ((c = fgetc(f)) != EOF) g.content += static_cast<char>(c);
    // A failure must show as a stream error, not as a plain end of file, or stdio callers would
    // take cut content for whole. This has to be asked before fclose, after which f is gone.
    EXPECT_EQ(ferror(f) != 0, r.status().code != Status::ok);
    fclose(f);
  }
  g.status = r.status();
  return g;
}

// Every way out, synchronous, in the background (one block ahead) and with
// BGZF threads (threads 0: synchronous), with small blocks and reads so that members,
// headers and trailers straddle buffers.
template <class Check>
void each_reader(const std::string& bytes, Check check) {
  // Three ways out, three thread settings and three chunk sizes make 27 readers for every input,
  // each starting again from the first byte.
  for (Via via : {Via::next, Via::read, Via::stdio})
    for (int threads : {0, 1, 3})
      for (size_t chunk : {size_t(1), size_t(7), size_t(1) << 20}) {
        Options o;
        o.background = threads > 0;
        o.threads = threads;
        o.ahead = threads == 1 ? 1 : 4;
        // The block size goes with the chunk size: 1 with 5, 7 with 4096 and 1 MiB with 100000.
        o.block = chunk == 1 ? 5 : chunk == 7 ? 4096 : 100000;
        Reader r(bytes.data(), bytes.size(), "in.fq.gz", o, chunk);
        // Set before the check so that a failure inside it names the combination that was running.
        SCOPED_TRACE("via " + std::to_string(int(via)) + " threads " + std::to_string(threads) + " chunk " +
                     std::to_string(chunk));
        check(drain(r, via));
      }
}

TEST(SeqinContent, GivesTheDecompressedBytesOfEveryForm) {
  std::string a = fastq(40, 1), b = fastq(25, 2);
  struct Case {
    const char* what;
    std::string bytes, content;
    Format format;
  } cases[] = {
      {"plain text", a, a, Format::plain},
      {"empty input", "", "", Format::plain},
      {"one byte", "@", "@", Format::plain},
      {"text that begins like bzip2", "BZh9 is not bzip2\n", "BZh9 is not bzip2\n", Format::plain},
      {"one gzip member", gz_member(a), a, Format::gzip},
      {"stored (level 0)", gz_member(a, false, 0), a, Format::gzip},
      {"members with empty ones between", gz_member("") + gz_member(a) + gz_member("") + gz_member(b), a + b,
       Format::gzip},
      {"only an empty member", gz_member(""), "", Format::gzip},
      {"BGZF with its empty end block",
       gz_member(a.substr(0, 3000), true) + gz_member(a.substr(3000), true) + gz_member(b, true) +
           gz_member("", true),
       a + b, Format::bgzf},
      {"header with every optional field", with_full_header(gz_member(a)) + gz_member(b), a + b, Format::gzip},
      {"BGZF with a wrong block size, read on as gzip",
       gz_member(a.substr(0, 3000), true) + [&] {
         std::string m = gz_member(a.substr(3000), true);
         // Byte 16 is the low byte of the stored block size, after ten fixed bytes, two of length
         // and four of the BC field's head. The deflate data and trailer stay intact, so the
         // content can still be read in full and the format is still bgzf.
         m[16] = static_cast<char>(m[16] + 1);
         return m;
       }() + gz_member(b, true),
       a + b, Format::bgzf},
      {"BGZF then a plain member", gz_member(a, true) + gz_member(b), a + b, Format::bgzf},
      {"zeros after the last member", gz_member(a) + std::string(1000, '\0'), a, Format::gzip},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    each_reader(c.bytes, [&](const Got& g) {
      EXPECT_EQ(g.status.code, Status::ok) << g.status.message;
      EXPECT_EQ(g.format, c.format);
      EXPECT_TRUE(g.content == c.content) << g.content.size() << " bytes for " << c.content.size();
    });
  }
}

// bytes_taken counts the input's own bytes, compressed ones for gzip, so
// that a progress line can tell the share of a file read.
TEST(SeqinContent, BytesTakenCountsTheInputNotTheContent) {
  const std::string text = fastq(3000, 3);
  // The same text goes in twice, plain and compressed. The content size is equal for both, while
  // bytes_taken must end at two different numbers.
  for (const std::string& bytes : {text, gz_member(text)}) {
    Reader r(bytes.data(), bytes.size(), "mem", Options(), 4096);
    EXPECT_LE(r.bytes_taken(), bytes.size());
    const char* b;
    size_t n, content = 0;
    while (r.next(&b, &n) == Reader::data) {
      content += n;
      // While content is still coming only the upper bound is asked for, so a reader may take
      // input ahead of what it hands out. The exact total is checked after the end.
      EXPECT_LE(r.bytes_taken(), bytes.size());
    }
    EXPECT_EQ(content, text.size());
    EXPECT_EQ(r.bytes_taken(), bytes.size());
  }
}

TEST(SeqinContent, NamesWhatIsWrongWithBrokenGzip) {
  std::string a = fastq(30);
  std::string m = gz_member(a);
  std::string bad_crc = m;
  // The last eight bytes are the CRC and then the length, so size - 6 lies in the CRC and size -
  // 1, changed below, is the top byte of the length.
  bad_crc[m.size() - 6] ^= 1;
  std::string bad_len = m;
  bad_len[m.size() - 1] ^= 1;
  // Overwrites the first four bytes of deflate data, right after the ten-byte header. A first byte
  // of 0xff asks for block type 3, which deflate reserves, so decoding fails at once.
  std::string bad_deflate = m.substr(0, 10) + std::string("\xff\xff\xff\xff", 4) + m.substr(14);
  std::string bad_method = m;
  // Byte 2 of the header is the compression method, where gzip uses 8 for deflate.
  bad_method[2] = 7;
  struct Case {
    const char* what;
    std::string bytes;
    Status::Code code;
    // Only a part of the message, since the rows differ in offsets and sizes.
    // MessagesAreTheseBytes compares a few messages whole.
    const char* says;
  } cases[] = {
      {"cut inside the header", m.substr(0, 5), Status::truncated, "ends inside the header of member 1"},
      {"cut inside the deflate data", m.substr(0, m.size() / 2), Status::truncated, "ends inside member 1"},
      {"cut inside the trailer", m.substr(0, m.size() - 3), Status::truncated, "ends inside member 1"},
      {"second member cut", m + m.substr(0, 40), Status::truncated, "ends inside member 2"},
      {"a lone magic byte after a member", m + "\x1f", Status::truncated, "header of member 2"},
      {"CRC changed", bad_crc, Status::corrupt, "CRC or length check failed in member 1"},
      {"length changed", bad_len, Status::corrupt, "CRC or length check failed in member 1"},
      {"deflate data changed", bad_deflate, Status::corrupt, "invalid deflate data in member 1"},
      {"method other than deflate", bad_method, Status::corrupt, "not compressed with deflate in member 1"},
      {"second BGZF block's CRC changed", gz_member(a.substr(0, 999), true) + [&] {
         std::string m = gz_member(a.substr(999), true);
         m[m.size() - 6] ^= 1;
         return m;
       }(), Status::corrupt, "CRC or length check failed in member 2"},
      {"BGZF cut in its second block", (gz_member(a.substr(0, 999), true) + gz_member(a.substr(999), true)).substr(0, 900),
       Status::truncated, "ends inside member 2"},
      {"header CRC changed", with_full_header(m, false), Status::corrupt, "header CRC check failed in member 1"},
      {"reserved header flag", m.substr(0, 3) + "\x20" + m.substr(4), Status::corrupt, "invalid gzip header"},
      {"text after the last member", m + "@read\n", Status::corrupt, "after member 1, at compressed byte"},
      {"text after zeros", m + std::string(10, '\0') + "x", Status::corrupt, "are not gzip data"},
      {"bzip2", "BZh91AY&SY", Status::unsupported, "bzip2-compressed"},
      {"xz", std::string("\xfd" "7zXZ\0\0\0", 8), Status::unsupported, "xz-compressed"},
      {"zstd", "\x28\xb5\x2f\xfd\x00\x00", Status::unsupported, "zstd-compressed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    each_reader(c.bytes, [&](const Got& g) {
      EXPECT_EQ(g.status.code, c.code);
      // The message must begin with the name each_reader gave the input, so that a user with
      // several files knows which one failed.
      EXPECT_EQ(g.status.message.rfind("in.fq.gz: ", 0), 0u) << g.status.message;
      EXPECT_NE(g.status.message.find(c.says), std::string::npos) << g.status.message;
      EXPECT_EQ(g.status.message.find('\n'), std::string::npos);
      // What came out before the failure is a prefix of the true content.
      EXPECT_EQ(a.compare(0, g.content.size(), g.content), 0);
    });
  }
}

TEST(SeqinContent, MessagesAreTheseBytes) {
  // The member is 25 bytes: 10 of header, 7 of deflate data and 8 of trailer. Cut by two it ends
  // after 23, and the added "zz" starts at byte 25, counted from 0.
  std::string m = gz_member("ACGT\n");
  struct Case {
    std::string bytes;
    const char* message;
  } cases[] = {
      {m.substr(0, m.size() - 2),
       "in.fq.gz: truncated gzip data: the input ends inside member 1, after 23 compressed bytes"},
      {m + "zz", "in.fq.gz: corrupt gzip data: the bytes after member 1, at compressed byte 25, are not gzip data"},
      {"BZh91AY&SY", "in.fq.gz: input is bzip2-compressed (decompress it first, e.g. bzip2 -dc)"},
  };
  for (const Case& c : cases) {
    Reader r(c.bytes.data(), c.bytes.size(), "in.fq.gz");
    EXPECT_EQ(drain(r, Via::next).status.message, c.message);
  }
}

TEST(SeqinFiles, MatchesZcatOnGzipFilesOfEveryKind) {
  TempDir dir;
  std::string text = fastq(30000, 3);  // about 7 MB: many input and output buffers
  // The split falls at a byte count and not at a record's end, so a record may go across the
  // border between the two members of multi.gz.
  write_file(dir.file("a.fq"), text.substr(0, 4000000));
  write_file(dir.file("b.fq"), text.substr(4000000));
  ASSERT_EQ(run_shell("cd '" + dir.path() +
                      "' && gzip -1 -c a.fq > a1.gz && gzip -9 -c b.fq > b9.gz && cat a1.gz b9.gz > multi.gz")
                .status,
            0);
  std::string bgzf;
  // Pieces of 65280 bytes leave room for the header, trailer and deflate overhead, so each
  // member's size fits in its 16-bit field.
  for (size_t at = 0; at < text.size(); at += 65280) bgzf += gz_member(text.substr(at, 65280), true);
  bgzf += gz_member("", true);
  write_file(dir.file("reads.bgzf"), bgzf);

  for (const char* file : {"a1.gz", "multi.gz", "reads.bgzf"}) {
    // The output of zcat is what the reader is compared with, not text, because a1.gz holds only
    // the first 4000000 bytes.
    ToolResult z = run_shell("zcat '" + dir.file(file) + "'");
    ASSERT_EQ(z.status, 0) << file;
    for (int threads : {0, 1, 4}) {
      Options o;
      o.background = threads > 0;
      o.threads = threads;
      Reader r(dir.file(file), o);
      Got g = drain(r, Via::next);
      EXPECT_EQ(g.status.code, Status::ok) << g.status.message;
      EXPECT_TRUE(g.content == z.out) << file << " threads " << threads;
    }
  }
}

// A reader opened at a member start (a share of a BGZF file) gives the
// content from that member on, with or without threads, and names a bad
// member by its number and offset in the whole file.
TEST(SeqinFiles, StartsAtAMemberAndNamesMembersAsTheFileDoes) {
  TempDir dir;
  const std::string parts[] = {"@a\nACGT\n+\nIIII\n", "@b\nGG\n+\nII\n", "@c\nTTT\n+\nIII\n"};
  std::string file;
  std::vector<uint64_t> at;
  for (const std::string& p : parts) {
    // Taken before the member is added, so at[i] is the compressed offset where member i begins.
    at.push_back(file.size());
    file += gz_member(p, true);
  }
  file += gz_member("", true);
  write_file(dir.file("ok.bgzf"), file);
  std::string bad = file;
  // The second member ends where the third begins, so 8 bytes before at[2] is the first byte of
  // its trailer, which is part of the CRC.
  bad[at[2] - 8] ^= 1;  // the second member's CRC
  write_file(dir.file("bad.bgzf"), bad);
  for (int threads : {0, 4}) {
    SCOPED_TRACE(threads);
    Options o;
    o.background = threads > 0;
    o.threads = threads;
    // start is an offset in the compressed file and must be the first byte of a member.
    // members_before says how many members lie ahead of it, so the first one read is named member
    // 2 and not member 1.
    o.start = at[1];
    o.members_before = 1;
    Reader ok(dir.file("ok.bgzf"), o);
    Got g = drain(ok, Via::next);
    EXPECT_EQ(g.status.code, Status::ok) << g.status.message;
    EXPECT_EQ(g.content, parts[1] + parts[2]);
    EXPECT_EQ(ok.format(), Format::bgzf);
    // The message must give at[1], the offset in the whole file, although the reader itself began
    // there.
    Reader broken(dir.file("bad.bgzf"), o);
    EXPECT_EQ(drain(broken, Via::next).status.message,
              dir.file("bad.bgzf") + ": corrupt gzip data: CRC or length check failed in member 2, which starts at "
              "compressed byte " + std::to_string(at[1]));
  }
}

TEST(SeqinFiles, CannotOpenMissingFilesAndFolders) {
  TempDir dir;
  // The constructor does not report the failure itself; it is kept in the reader's status, which
  // has to be asked.
  Reader missing(dir.file("nope.fq"));
  EXPECT_EQ(missing.status().code, Status::cannot_open);
  EXPECT_EQ(missing.status().message, dir.file("nope.fq") + ": cannot open: No such file or directory");
  Reader folder(dir.path());
  EXPECT_EQ(folder.status().code, Status::cannot_open);
  EXPECT_EQ(folder.status().message, dir.path() + ": is a directory, not a file");
  const char* b;
  size_t n;
  // A reader that could not open answers error and not the end, so its input cannot be mistaken
  // for an empty file.
  EXPECT_EQ(folder.next(&b, &n), Reader::error);
  // The length is 0, so nothing may be stored through the cast pointer.
  EXPECT_EQ(folder.read(const_cast<char*>("x"), 0), 0u);
  // The check before opening says the same.
  EXPECT_EQ(seqin::check_input(dir.file("nope.fq")).message, missing.status().message);
  EXPECT_EQ(seqin::check_input(dir.path()).message, folder.status().message);
  EXPECT_EQ(seqin::check_input("-").code, Status::ok);
}

// Writes BYTES into the pipe's write end from a thread of its own, then closes it.
std::thread feed(int fd, std::string bytes) {
  // The bytes are captured by value, so the thread has its own copy and does not depend on the
  // caller's string.
  return std::thread([fd, bytes] {
    size_t at = 0;
    while (at < bytes.size()) {
      // write may take only part of what it is given when the pipe is full, so the loop goes on
      // from where it stopped.
      ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    // Closing the write end is what lets the reader see the end of input; without it the reader
    // would wait forever.
    close(fd);
  });
}

TEST(SeqinFiles, ReadsStandardInputPipesAndFifos) {
  std::string text = fastq(3000, 4);
  std::string gz = gz_member(text.substr(0, 1000)) + gz_member(text.substr(1000));
  for (const char* name : {"-", "/dev/stdin"}) {
    SCOPED_TRACE(name);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // Keeps the test program's real standard input, which is put back after the reader is gone.
    int saved = dup(0);
    dup2(p[0], 0);
    close(p[0]);
    // The data is larger than a usual pipe buffer, so writing it all before reading would block.
    // The writer therefore runs beside the reader.
    std::thread writer = feed(p[1], gz);
    Got g;
    {
      // The inner block ends the reader, and with it the background reading of descriptor 0,
      // before standard input is switched back.
      Options o;
      o.background = true;
      Reader r(name, o);
      EXPECT_EQ(r.name(), std::string(name) == "-" ? "standard input" : name);
      g = drain(r, Via::next);
    }
    writer.join();
    dup2(saved, 0);
    close(saved);
    EXPECT_EQ(g.status.code, Status::ok) << g.status.message;
    EXPECT_EQ(g.format, Format::gzip);
    EXPECT_TRUE(g.content == text);
  }

  TempDir dir;
  std::string fifo = dir.file("reads.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a fifo for writing waits until someone opens it for reading, so this has to happen in
  // a thread of its own.
  std::thread writer([&] {
    FILE* f = fopen(fifo.c_str(), "w");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  });
  // Checked first, with the writer waiting: no byte taken from it.
  EXPECT_EQ(seqin::check_input(fifo).code, Status::ok);
  Reader r(fifo);
  Got g = drain(r, Via::read);
  // Joined only after draining, since the writer can finish only when its bytes are being read.
  writer.join();
  EXPECT_EQ(g.status.code, Status::ok);
  EXPECT_EQ(g.format, Format::plain);
  EXPECT_TRUE(g.content == text);
}

TEST(SeqinStdio, FastqReadTakesTheRecordsAndSeesAFailureAsAnError) {
  std::string text = fastq(500, 5);
  std::string gz = gz_member(text, true) + gz_member("", true);
  // Half the size lies well inside the first member, as the empty end block is only 28 bytes.
  std::string cut = gz.substr(0, gz.size() / 2);
  for (const std::string* bytes : {&gz, &cut}) {
    Options o;
    o.background = true;
    Reader r(bytes->data(), bytes->size(), "r.gz", o, 999);
    FILE* f = seqin::stdio_stream(r);
    ASSERT_NE(f, nullptr);
    std::string seq, header, qual;
    int records = 0;
    while (Fastq_Read(f, seq, header, qual)) ++records;
    if (bytes == &gz) {
      EXPECT_EQ(records, 500);
      EXPECT_FALSE(ferror(f));
    } else {
      // The reading loop stops in the same way for whole and cut input, so a caller of Fastq_Read
      // has to ask ferror to learn that records are missing.
      EXPECT_LT(records, 500);
      EXPECT_TRUE(ferror(f));
      EXPECT_EQ(r.status().code, Status::truncated);
    }
    // The stream takes its bytes from r, so it is closed while r still exists.
    fclose(f);
  }
}

// A reader dropped before its end stops its thread and frees everything.
TEST(SeqinStdio, AReaderLeftEarlyStops) {
  std::string gz = gz_member(fastq(2000, 6));
  Options o;
  o.background = true;
  // With blocks of 512 bytes and over 400000 bytes of content, the background thread still has
  // most of its work ahead when the test ends.
  o.block = 512;
  Reader r(gz.data(), gz.size(), "r.gz", o, 100);
  const char* b;
  size_t n;
  // Only one block is taken. The reader is destroyed right after this, and the test finishes only
  // if that does not wait for content nobody will read.
  EXPECT_EQ(r.next(&b, &n), Reader::data);
}

}  // namespace
