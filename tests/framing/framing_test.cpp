// The frame format over real socket pairs: the bytes each send puts on the
// wire, and every path of the receive routine.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "test_support.h"
#include "vq_ip_util.h"

using namespace vqtest;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// What one receive handed over, the payload copied out and the block released.
struct received {
  int type;
  int length;
  bool has_payload;
  bytes payload;
  bool terminated;  // a NUL follows the payload
};

received receive_one(int fd) {
  received r{};
  char *p_data = reinterpret_cast<char *>(0x1);
  r.type = vq_tcp_recdata(fd, &r.length, &p_data);
  r.has_payload = p_data != nullptr;
  if (p_data != nullptr) {
    // Copies at most 64 KiB, so that a huge cut-short block stays untouched.
    r.payload.assign(p_data, std::min<size_t>(static_cast<size_t>(r.length), 65536));
    r.terminated = p_data[r.length] == '\0';
    free(p_data - 1);
  }
  return r;
}

// ---- Sending ----------------------------------------------------------------

struct send_case {
  const char *name;
  int length;
  const char *p_data;
  bytes wire;
  std::vector<bytes> writes;  // the separate writes, as seen on a packet socket
};

void PrintTo(const send_case &c, std::ostream *os) {
  *os << c.name;
}

class SendFrame : public testing::TestWithParam<send_case> {};

TEST_P(SendFrame, PutsExactBytesOnTheWireInSeparateWrites) {
  const send_case &c = GetParam();
  for (int type : {SOCK_STREAM, SOCK_SEQPACKET}) {
    fd_pair pair = socket_pair(type);
    CaptureStdout();
    EXPECT_EQ(0,
              vq_tcp_senddata(pair.a.get(), c.length, 's', const_cast<char *>(c.p_data)));
    EXPECT_EQ("", GetCapturedStdout());
    if (type == SOCK_STREAM) {
      EXPECT_EQ(c.wire, read_for(pair.b.get(), c.wire.size()));
    } else {  // each record on a packet socket is one write
      for (const bytes &write : c.writes) {
        char record[8192];
        ssize_t n = recv(pair.b.get(), record, sizeof record, 0);
        EXPECT_EQ(write, bytes(record, static_cast<size_t>(n < 0 ? 0 : n)));
      }
    }
    EXPECT_TRUE(stays_silent(pair.b.get(), 20ms));
  }
}

const bytes big(5000, 'x');

INSTANTIATE_TEST_SUITE_P(
    Cases, SendFrame,
    testing::Values(
        send_case{
            "TypeAlone", 0, nullptr, bytes("\0\0\0\1s", 5), {bytes("\0\0\0\1", 4), "s"}},
        send_case{"Payload",
                  3,
                  "abc",
                  bytes("\0\0\0\4sabc", 8),
                  {bytes("\0\0\0\4", 4), "s", "abc"}},
        send_case{"PayloadWithNul",
                  3,
                  "a\0c",
                  bytes("\0\0\0\4sa\0c", 8),
                  {bytes("\0\0\0\4", 4), "s", bytes("a\0c", 3)}},
        send_case{"LengthZeroWithPointer",
                  0,
                  "ignored",
                  bytes("\0\0\0\1s", 5),
                  {bytes("\0\0\0\1", 4), "s", ""}},
        send_case{"LargerThanWarningLimit",
                  5000,
                  big.c_str(),
                  bytes("\0\0\x13\x89s", 5) + big,
                  {bytes("\0\0\x13\x89", 4), "s", big}}),
    [](const auto &info) { return std::string(info.param.name); });

// A write on a closed or never-connected socket reports each failed write and
// the process lives on, with the broken-pipe signal left as it was.
TEST(SendFrame, FailedWritesAreReportedAndDoNotKillTheProcess) {
  struct sigaction before;
  sigaction(SIGPIPE, nullptr, &before);

  fd_pair pair = socket_pair(SOCK_STREAM);
  pair.b.reset();
  fd_guard unconnected(socket(AF_INET, SOCK_STREAM, 0));
  for (int fd : {pair.a.get(), unconnected.get(), -1}) {
    CaptureStdout();
    vq_tcp_senddata(fd, 2, 'g', const_cast<char *>("12"));
    vq_tcp_senddata(fd, 0, 'q', nullptr);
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
  const char *name;
  bytes wire;        // what the peer sends
  bool close_after;  // the peer closes after sending
  int type;
  int length;
  bool has_payload;
  bytes payload;
  const char *out;  // expected standard output
  const char *err;  // expected start of standard error
  size_t unread;    // bytes of wire the receive must leave unread
};

void PrintTo(const receive_case &c, std::ostream *os) {
  *os << c.name;
}

class ReceiveFrame : public testing::TestWithParam<receive_case> {};

TEST_P(ReceiveFrame, HandsOverTypeLengthAndPayload) {
  const receive_case &c = GetParam();
  fd_pair pair = socket_pair(SOCK_STREAM);
  write_all(pair.b.get(), c.wire);
  if (c.close_after) shutdown(pair.b.get(), SHUT_WR);
  CaptureStdout();
  CaptureStderr();
  received r = receive_one(pair.a.get());
  EXPECT_EQ(c.out, GetCapturedStdout());
  EXPECT_EQ(0u, GetCapturedStderr().rfind(c.err, 0));
  EXPECT_EQ(c.type, r.type);
  EXPECT_EQ(c.length, r.length);
  EXPECT_EQ(c.has_payload, r.has_payload);
  EXPECT_EQ(c.payload, r.payload);
  if (r.has_payload) {
    EXPECT_TRUE(r.terminated);
  }
  shutdown(pair.b.get(), SHUT_WR);
  EXPECT_EQ(c.wire.substr(c.wire.size() - c.unread),
            read_for(pair.a.get(), c.unread + 1));
}

const bytes row3070(3069, 'p');
const bytes row3071(3070, 'p');

INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiveFrame,
    testing::Values(
        receive_case{"TypeAlone", frame('s'), false, 's', 0, false, "", "", "", 0},
        receive_case{"Payload", frame('y', "my_session"), false, 'y', 10, true,
                     "my_session", "", "", 0},
        receive_case{"PayloadWithNuls", frame('R', bytes("\0a\0b\0", 5)), false, 'R', 5,
                     true, bytes("\0a\0b\0", 5), "", "", 0},
        receive_case{"OnlyTheFirstFrame", frame('g', "1") + frame('s'), false, 'g', 1,
                     true, "1", "", "", 5},
        receive_case{"TypeFFIsMinusOne", frame(0xFF), false, -1, 0, false, "", "", "", 0},
        receive_case{"Type80IsMinus128", frame(0x80, "z"), false, -128, 1, true, "z", "",
                     "", 0},
        receive_case{"TypeZeroWithPayload", frame(0, "ab"), false, 0, 2, true, "ab", "",
                     "", 0},
        receive_case{"Length3070NoWarning", frame('R', row3070), false, 'R', 3069, true,
                     row3070, "", "", 0},
        receive_case{"Length3071WarnsAndReads", frame('R', row3071), false, 'R', 3070,
                     true, row3071,
                     "Message l0 = 0xff0b0000 length = 3071 has illegal value!\n", "", 0},
        receive_case{"LengthZeroReadsNothingMore", length_field(0) + "s", false, 0, 0,
                     false, "", "", "", 1},
        receive_case{"TopBitSetWarnsAndReadsNothingMore",
                     length_field(0x80000005) + "sab", false, 0, 0, false, "",
                     "Message l0 = 0x5000080 length = -2147483643 has illegal value!\n",
                     "", 3},
        receive_case{"AllOnesLength", length_field(0xFFFFFFFF) + "s", false, 0, 0, false,
                     "", "Message l0 = 0xffffffff length = -1 has illegal value!\n", "",
                     1},
        receive_case{"ClosedBetweenFrames", "", true, 0, 0, false, "", "",
                     "Connection in read_sock closed!: ", 0},
        receive_case{"ClosedInsideLengthField", bytes("\0\0", 2), true, 0, 0, false, "",
                     "", "Connection in read_sock closed!: ", 0},
        receive_case{"ClosedBeforeTypeByte", length_field(4), true, 0, 3, true,
                     bytes(3, '\0'), "", "Connection in read_sock closed!: ", 0},
        receive_case{"ClosedInsidePayload", length_field(6) + "Rab", true, 'R', 5, true,
                     bytes("ab\0\0\0", 5), "", "Connection in read_sock closed!: ", 0}),
    [](const auto &info) { return std::string(info.param.name); });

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
  write_all(pair.b.get(), length_field(0x7FFFFFFF) + "gabc");
  pair.b.reset();
  CaptureStdout();
  CaptureStderr();
  struct rusage before, after;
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
  EXPECT_EQ(bytes("abc") + bytes(65533, '\0'), r.payload);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "kilobytes";
}

// Receives a 1 GiB frame with the address space limited to 256 MiB; exits 0
// when the receive returned 0 with nothing handed over.
void receive_under_memory_limit() {
  struct rlimit limit = {256u << 20, 256u << 20};
  setrlimit(RLIMIT_AS, &limit);
  fd_pair pair = socket_pair(SOCK_STREAM);
  write_all(pair.b.get(), length_field(0x40000000) + "g");
  dup2(2, 1);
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
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(receive_under_memory_limit(), testing::ExitedWithCode(0),
              "No memory for a message of length 1073741824!");
}

}  // namespace
