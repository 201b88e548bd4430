// The frame format over real socket pairs: the bytes each send puts on the
// wire, and every path of the receive routine.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "named_cases.h"
#include "test_support.h"
#include "vq_ip_util.h"

using namespace vqtest;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

using vqtest::PrintTo;

// What one receive handed over, the payload copied out and the block released.
struct received {
  // The type byte as a signed char widened to int, so bytes from 0x80 up come out negative: 0x80
  // is -128 and 0xFF is -1. Zero also stands for a receive that got no type.
  int type;
  // Payload bytes only, one less than the length field on the wire, which counts the type byte
  // too.
  int length;
  bool has_payload;
  bytes payload;
  bool terminated;  // a NUL follows the payload
};

// With p_seen, through the routine that also says what it read.
received receive_one(int fd, vq_frame_seen *p_seen = nullptr) {
  // The pointer starts as an invalid non-null value, so a receive that hands over nothing must
  // itself set it to null; left alone, it would count as a payload here.
  received r{};
  char *p_data = reinterpret_cast<char *>(0x1);
  r.type = p_seen ? vq_tcp_recdata_seen(fd, &r.length, &p_data, p_seen)
                  : vq_tcp_recdata(fd, &r.length, &p_data);
  r.has_payload = p_data != nullptr;
  if (p_data != nullptr) {
    // Copies at most 64 KiB, so that a huge cut-short block stays untouched.
    r.payload.assign(p_data, std::min<size_t>(static_cast<size_t>(r.length), 65536));
    // Reads one byte past the payload, so the block must hold at least length + 1 bytes from
    // p_data on. The check is made at the announced length, even when the stream was cut short.
    r.terminated = p_data[r.length] == '\0';
    // The allocated block starts one byte before the payload, so that address, not p_data, goes to
    // free. Nothing in the returned struct points into the block.
    free(p_data - 1);
  }
  return r;
}

// ---- Sending ----------------------------------------------------------------

struct send_case {
  // The defaults describe a frame of type alone, so each case names only what differs.
  const char *name = "";
  int length = 0;
  const char *p_data = nullptr;
  bytes wire;
  std::vector<bytes> writes;  // the separate writes, as seen on a packet socket
};

class SendFrame : public testing::TestWithParam<send_case> {};

TEST_P(SendFrame, PutsExactBytesOnTheWireInSeparateWrites) {
  const send_case &c = GetParam();
  // The stream socket shows the total byte sequence but merges writes; the packet socket keeps the
  // boundary of each write. The same call therefore runs once on each kind.
  for (int type : {SOCK_STREAM, SOCK_SEQPACKET}) {
    fd_pair pair = socket_pair(type);
    CaptureStdout();
    EXPECT_EQ(0,
              vq_tcp_senddata(pair.a.get(), c.length, 's', const_cast<char *>(c.p_data)));
    // A send that succeeds prints nothing; its messages on standard output are for failed writes.
    EXPECT_EQ("", GetCapturedStdout());
    if (type == SOCK_STREAM) {
      EXPECT_EQ(c.wire, read_for(pair.b.get(), c.wire.size()));
    } else {  // each record on a packet socket is one write
      for (const bytes &write : c.writes) {
        // Must be larger than the longest single write, here the payload of 5000 bytes, since a
        // packet socket drops what does not fit in the buffer.
        char record[8192];
        ssize_t n = recv(pair.b.get(), record, sizeof record, 0);
        // A failed recv gives -1, which as a size_t would ask for an enormous string, so it is
        // turned into an empty one.
        EXPECT_EQ(write, bytes(record, static_cast<size_t>(n < 0 ? 0 : n)));
      }
    }
    // Catches surplus bytes or an extra record after the expected ones.
    EXPECT_TRUE(stays_silent(pair.b.get(), 20ms));
  }
}

// Kept at namespace scope because a send case stores a bare pointer into it, which must stay valid
// until the tests have run.
const bytes big(5000, 'x');

// The length field is big-endian and counts type plus payload: 3 bytes give 4, and 5000 give 5001,
// or 0x1389. Literals with NULs carry an explicit size, as they would otherwise end at the first
// one. A null pointer means two writes, while a non-null pointer with length 0 expects a third,
// empty one, though the stream bytes are the same.
INSTANTIATE_TEST_SUITE_P(
    Cases, SendFrame,
    testing::Values(send_case{.name = "TypeAlone",
                              .wire = bytes("\0\0\0\1s", 5),
                              .writes = {bytes("\0\0\0\1", 4), "s"}},
                    send_case{.name = "Payload",
                              .length = 3,
                              .p_data = "abc",
                              .wire = bytes("\0\0\0\4sabc", 8),
                              .writes = {bytes("\0\0\0\4", 4), "s", "abc"}},
                    send_case{.name = "PayloadWithNul",
                              .length = 3,
                              .p_data = "a\0c",
                              .wire = bytes("\0\0\0\4sa\0c", 8),
                              .writes = {bytes("\0\0\0\4", 4), "s", bytes("a\0c", 3)}},
                    send_case{.name = "LengthZeroWithPointer",
                              .p_data = "ignored",
                              .wire = bytes("\0\0\0\1s", 5),
                              .writes = {bytes("\0\0\0\1", 4), "s", ""}},
                    send_case{.name = "LargerThanWarningLimit",
                              .length = 5000,
                              .p_data = big.c_str(),
                              .wire = bytes("\0\0\x13\x89s", 5) + big,
                              .writes = {bytes("\0\0\x13\x89", 4), "s", big}}),
    by_name);

// A write on a closed or never-connected socket reports each failed write and
// the process lives on, with the broken-pipe signal left as it was.
TEST(SendFrame, FailedWritesAreReportedAndDoNotKillTheProcess) {
  // Saved before the first send, to be compared with the handler in force after the last one.
  struct sigaction before;
  sigaction(SIGPIPE, nullptr, &before);

  fd_pair pair = socket_pair(SOCK_STREAM);
  pair.b.reset();
  fd_guard unconnected(socket(AF_INET, SOCK_STREAM, 0));
  // Three ways to fail: the peer is gone, the socket was never connected, and the descriptor is
  // invalid.
  for (int fd : {pair.a.get(), unconnected.get(), -1}) {
    CaptureStdout();
    vq_tcp_senddata(fd, 2, 'g', const_cast<char *>("12"));
    vq_tcp_senddata(fd, 0, 'q', nullptr);
    // One failed write does not stop the next, so the frame with a payload yields three messages
    // and the frame of type alone two.
    EXPECT_EQ(
        "Header not written!\nMessage type not sent!\nData not written!\n"
        "Header not written!\nMessage type not sent!\n",
        GetCapturedStdout());
  }
  struct sigaction after;
  sigaction(SIGPIPE, nullptr, &after);
  EXPECT_EQ(before.sa_handler, after.sa_handler);
}

// ---- Receiving --------------------------------------------------------------

struct receive_case {
  const char *name = "";
  bytes wire;                // what the peer sends
  bool close_after = false;  // the peer closes after sending
  int type = 0;
  int length = 0;
  bool has_payload = false;
  bytes payload;
  const char *out = "";              // expected standard output
  // Only a prefix, so the default empty string accepts whatever standard error holds.
  const char *err = "";              // expected start of standard error
  // Counted from the end of wire; shows that the receive does not read into the next frame.
  size_t unread = 0;                 // bytes of wire the receive must leave unread
  int header_seen = VQ_HEADER_SIZE;  // bytes of the length field that arrived
  int body_seen = -1;                // of type and payload; -1: all announced
};

class ReceiveFrame : public testing::TestWithParam<receive_case> {};

// Both receive routines, the plain one and the one that says what it read.
TEST_P(ReceiveFrame, HandsOverTypeLengthAndPayload) {
  const receive_case &c = GetParam();
  for (const bool with_seen : {false, true}) {
    SCOPED_TRACE(with_seen ? "vq_tcp_recdata_seen" : "vq_tcp_recdata");
    fd_pair pair = socket_pair(SOCK_STREAM);
    // The whole wire is sent before the receive starts in the same thread, so a case must fit in
    // the socket's buffer.
    write_all(pair.b.get(), c.wire);
    // Shuts only the sending direction: the receiver meets the end of the stream after the queued
    // bytes, while the descriptor stays open.
    if (c.close_after) shutdown(pair.b.get(), SHUT_WR);
    CaptureStdout();
    CaptureStderr();
    vq_frame_seen seen;
    // Fills the struct with a pattern so that a field the routine forgets to set does not pass as
    // zero.
    memset(&seen, 0xAA, sizeof seen);
    received r = receive_one(pair.a.get(), with_seen ? &seen : nullptr);
    if (with_seen) {
      EXPECT_EQ(c.header_seen, seen.header_bytes);
      EXPECT_EQ(c.wire.substr(0, static_cast<size_t>(c.header_seen)),
                bytes(reinterpret_cast<const char *>(seen.header),
                      static_cast<size_t>(seen.header_bytes)));
      uint32_t field = 0;
      // Decoded from the wire only if all four bytes arrived; for a cut header it stays 0.
      if (c.header_seen == VQ_HEADER_SIZE) memcpy(&field, c.wire.data(), sizeof field);
      field = ntohl(field);
      if (c.header_seen == VQ_HEADER_SIZE) {
        EXPECT_EQ(field, seen.length_field);
      }
      // For the frame with "my_session" the field is 11, so 11 body bytes are expected: the type
      // and 10 of payload. Cases that stop early state their own count.
      EXPECT_EQ(c.body_seen < 0 ? static_cast<int>(field) : c.body_seen, seen.body_bytes);
    }
    EXPECT_EQ(c.out, GetCapturedStdout());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(0u, GetCapturedStderr().rfind(c.err, 0));
    EXPECT_EQ(c.type, r.type);
    EXPECT_EQ(c.length, r.length);
    EXPECT_EQ(c.has_payload, r.has_payload);
    EXPECT_EQ(c.payload, r.payload);
    if (r.has_payload) {
      EXPECT_TRUE(r.terminated);
    }
    // With the peer's sending side shut, asking for one byte more than expected meets the end of
    // the stream, and any byte the receive wrongly left behind shows up.
    shutdown(pair.b.get(), SHUT_WR);
    EXPECT_EQ(c.wire.substr(c.wire.size() - c.unread),
              read_for(pair.a.get(), c.unread + 1));
  }
}

const bytes largest_payload(VQ_MAX_PAYLOAD, 'p');   // length field 3070
// Together with the constant above it marks the edge of the warning: 3070 passes silently, 3071
// warns but is still read.
const bytes one_too_many(VQ_MAX_PAYLOAD + 1, 'p');  // length field 3071

// The warning prints l0 as the raw field in host order, so 3071, bytes 00 00 0b ff, appears as
// 0xff0b0000 on a little-endian machine. A length of zero or below ends the receive after the
// header, and only the negative ones warn. A close after a valid header still hands over a block
// of the announced size, zero where nothing arrived: field 6 with "Rab" gives length 5, "ab" and
// three NULs, and 3 body bytes seen.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiveFrame,
    testing::Values(
        receive_case{.name = "TypeAlone", .wire = frame('s'), .type = 's'},
        receive_case{.name = "Payload",
                     .wire = frame('y', "my_session"),
                     .type = 'y',
                     .length = 10,
                     .has_payload = true,
                     .payload = "my_session"},
        receive_case{.name = "PayloadWithNuls",
                     .wire = frame('R', bytes("\0a\0b\0", 5)),
                     .type = 'R',
                     .length = 5,
                     .has_payload = true,
                     .payload = bytes("\0a\0b\0", 5)},
        receive_case{.name = "OnlyTheFirstFrame",
                     .wire = frame('g', "1") + frame('s'),
                     .type = 'g',
                     .length = 1,
                     .has_payload = true,
                     .payload = "1",
                     .unread = 5},
        receive_case{.name = "TypeFFIsMinusOne", .wire = frame(0xFF), .type = -1},
        receive_case{.name = "Type80IsMinus128",
                     .wire = frame(0x80, "z"),
                     .type = -128,
                     .length = 1,
                     .has_payload = true,
                     .payload = "z"},
        receive_case{.name = "TypeZeroWithPayload",
                     .wire = frame(0, "ab"),
                     .length = 2,
                     .has_payload = true,
                     .payload = "ab"},
        receive_case{.name = "Length3070NoWarning",
                     .wire = frame('R', largest_payload),
                     .type = 'R',
                     .length = VQ_MAX_PAYLOAD,
                     .has_payload = true,
                     .payload = largest_payload},
        receive_case{.name = "Length3071WarnsAndReads",
                     .wire = frame('R', one_too_many),
                     .type = 'R',
                     .length = VQ_MAX_PAYLOAD + 1,
                     .has_payload = true,
                     .payload = one_too_many,
                     .out = "Message l0 = 0xff0b0000 length = 3071 has illegal value!\n"},
        receive_case{.name = "LengthZeroReadsNothingMore",
                     .wire = length_field(0) + "s",
                     .unread = 1,
                     .body_seen = 0},
        receive_case{
            .name = "TopBitSetWarnsAndReadsNothingMore",
            .wire = length_field(0x80000005) + "sab",
            .out = "Message l0 = 0x5000080 length = -2147483643 has illegal value!\n",
            .unread = 3,
            .body_seen = 0},
        receive_case{.name = "AllOnesLength",
                     .wire = length_field(0xFFFFFFFF) + "s",
                     .out = "Message l0 = 0xffffffff length = -1 has illegal value!\n",
                     .unread = 1,
                     .body_seen = 0},
        receive_case{.name = "ClosedBetweenFrames",
                     .close_after = true,
                     .err = "Connection in read_sock closed!: ",
                     .header_seen = 0,
                     .body_seen = 0},
        receive_case{.name = "ClosedInsideLengthField",
                     .wire = bytes("\0\0", 2),
                     .close_after = true,
                     .err = "Connection in read_sock closed!: ",
                     .header_seen = 2,
                     .body_seen = 0},
        receive_case{.name = "ClosedBeforeTypeByte",
                     .wire = length_field(4),
                     .close_after = true,
                     .length = 3,
                     .has_payload = true,
                     .payload = bytes(3, '\0'),
                     .err = "Connection in read_sock closed!: ",
                     .body_seen = 0},
        receive_case{.name = "ClosedInsidePayload",
                     .wire = length_field(6) + "Rab",
                     .close_after = true,
                     .type = 'R',
                     .length = 5,
                     .has_payload = true,
                     .payload = bytes("ab\0\0\0", 5),
                     .err = "Connection in read_sock closed!: ",
                     .body_seen = 3}),
    by_name);

// A frame that is a type alone hands over no payload, so no block stays
// with the caller: the bytes the heap holds stay flat over many of them
// (a block kept for each would add at least 16 bytes a frame). Where a
// sanitizer keeps the heap, its leak check sees the same fault.
TEST(ReceiveFrame, TypeAloneKeepsNoBlock) {
  constexpr int frames = 2000;
  for (const bool with_seen : {false, true}) {
    SCOPED_TRACE(with_seen ? "vq_tcp_recdata_seen" : "vq_tcp_recdata");
    fd_pair pair = socket_pair(SOCK_STREAM);
    bytes wire;
    for (int i = 0; i < frames; i++) wire += frame('s');
    write_all(pair.b.get(), wire);
    const size_t before = mallinfo2().uordblks;
    for (int i = 0; i < frames; i++) {
      int length = -1;
      char *p_data = nullptr;
      vq_frame_seen seen;
      const int type = with_seen
                           ? vq_tcp_recdata_seen(pair.a.get(), &length, &p_data, &seen)
                           : vq_tcp_recdata(pair.a.get(), &length, &p_data);
      ASSERT_EQ('s', type);
      ASSERT_EQ(0, length);
      ASSERT_EQ(nullptr, p_data);
    }
    const size_t after = mallinfo2().uordblks;
    EXPECT_LT(after, before + frames * 16) << "heap bytes " << before << " -> " << after;
  }
}

// Descriptor -1 makes the very first read fail, which is reported differently from a closed
// connection but also gives type 0 and no block.
TEST(ReceiveFrame, FailedReadIsReported) {
  CaptureStderr();
  received r = receive_one(-1);
  EXPECT_EQ(
      0u, GetCapturedStderr().rfind("Read in read_sock failed!: Bad file descriptor", 0));
  EXPECT_EQ(0, r.type);
  EXPECT_EQ(0, r.length);
  EXPECT_FALSE(r.has_payload);
}

// Frames arriving one byte at a time, as separate packets, are reassembled.
TEST(ReceiveFrame, ReassemblesFramesArrivingByteByByte) {
  // A packet socket returns at most one record per read, so every read yields a single byte
  // however many were asked for. A stream socket could merge the bytes and hide a missing loop.
  fd_pair pair = socket_pair(SOCK_SEQPACKET);
  const bytes wire = frame('h', "64x2") + frame('R', "abc") + frame('r');
  for (char c : wire) write_all(pair.b.get(), bytes(1, c));
  received h = receive_one(pair.a.get());
  received row = receive_one(pair.a.get());
  received last = receive_one(pair.a.get());
  EXPECT_EQ('h', h.type);
  EXPECT_EQ("64x2", h.payload);
  EXPECT_EQ('R', row.type);
  EXPECT_EQ("abc", row.payload);
  EXPECT_EQ('r', last.type);
  EXPECT_FALSE(last.has_payload);
}

// A peer announcing 2 GiB and then closing costs only the bytes that came:
// the block is zero-allocated, so untouched pages are never committed.
TEST(ReceiveFrame, HugeAnnouncedLengthCostsOnlyWhatArrives) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer allocators commit shadow memory for the block";
#endif
  fd_pair pair = socket_pair(SOCK_STREAM);
  // The largest length that is still positive as a signed int; less the type byte, it announces a
  // payload of 0x7FFFFFFE bytes, of which three come.
  write_all(pair.b.get(), length_field(0x7FFFFFFF) + "gabc");
  pair.b.reset();
  CaptureStdout();
  CaptureStderr();
  struct rusage before, after;
  // Taken right around the receive, so that the difference in peak memory belongs to it and to the
  // capped copy in receive_one.
  getrusage(RUSAGE_SELF, &before);
  received r = receive_one(pair.a.get());
  getrusage(RUSAGE_SELF, &after);
  const std::string out = GetCapturedStdout();
  GetCapturedStderr();
  if (r.type == 0) {  // a 32-bit process may not find 2 GiB of address space
    EXPECT_EQ(
        "Message l0 = 0xffffff7f length = 2147483647 has illegal value!\n"
        "No memory for a message of length 2147483647!\n",
        out);
    EXPECT_EQ(0, r.length);
    return;
  }
  EXPECT_EQ('g', r.type);
  EXPECT_EQ(0x7FFFFFFE, r.length);
  // The copy stops at 65536 bytes: the 3 that arrived and 65533 zeros.
  EXPECT_EQ(bytes("abc") + bytes(65533, '\0'), r.payload);
  // Linux counts ru_maxrss in kilobytes, so the bound is 64 MiB, far below the announced 2 GiB.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "kilobytes";
}

// Receives a 1 GiB frame with the address space limited to 256 MiB; exits 0
// when the receive returned 0 with nothing handed over.
void receive_under_memory_limit() {
  // Lowers the hard limit as well, which an ordinary process cannot raise again, so this must run
  // only in the child of a death test.
  struct rlimit limit = {256u << 20, 256u << 20};
  setrlimit(RLIMIT_AS, &limit);
  fd_pair pair = socket_pair(SOCK_STREAM);
  write_all(pair.b.get(), length_field(0x40000000) + "g");
  // The routine reports on standard output, but a death test matches the child's standard error,
  // so output is redirected there and flushed before the exit.
  dup2(2, 1);
  // Starts at -1 so that the 0 checked below must come from the routine.
  int length = -1;
  char *p_data = nullptr;
  int type = vq_tcp_recdata(pair.a.get(), &length, &p_data);
  fflush(stdout);
  exit(type == 0 && length == 0 && p_data == nullptr ? 0 : 1);
}

// A block that cannot be allocated is reported and the receive returns 0.
TEST(ReceiveFrameDeathTest, UnallocatableBlockIsReported) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers need more address space than the limit leaves";
#endif
  // This style runs the test binary anew for the child instead of continuing from a bare fork, so
  // the child does not depend on threads of the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Needs both the exit status 0 and the message, whose number is the length field 0x40000000 with
  // the type byte included.
  EXPECT_EXIT(receive_under_memory_limit(), testing::ExitedWithCode(0),
              "No memory for a message of length 1073741824!");
}

}  // namespace
