// The buffered frame reader against the routine of two reads per frame: the
// same byte streams, cut into pieces in every way that matters, give the
// same frames, the same views of the wire and the same messages.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "named_cases.h"
#include "test_support.h"
#include "vq_ip_util.h"

namespace vqtest {
namespace {

using vqtest::PrintTo;

struct stream_case {
  const char *name;
  bytes stream;
};

bytes many_rows(int rows, size_t width) {
  bytes all;
  for (int i = 0; i < rows; i++)
    all += frame('R', bytes(width, static_cast<char>('a' + i % 26)));
  return all + frame('r', "done");
}

const stream_case stream_cases[] = {
    {"TwoFrames", frame('y', "my_session") + frame('s', "idle")},
    {"TypeOnly", frame('Q')},
    {"ZeroLengthFieldEndsIt", frame('g', "1") + length_field(0) + frame('s')},
    {"TopBitSetEndsIt", frame('g', "1") + length_field(0x80000001u) + "xyz"},
    {"IllegalLengthIsWarnedAndRead", frame('x', bytes(5000, 'x')) + frame('s', "ok")},
    {"IllegalLengthCut", frame('x', bytes(5000, 'x')).substr(0, 300)},
    {"NegativeTypeAndTypeOnlyCut", frame(0x80, "neg") + length_field(1)},
    {"HeaderCut", frame('s', "idle") + length_field(9).substr(0, 2)},
    {"BodyCut", frame('s', "idle") + frame('g', "1=7 2=8").substr(0, 8)},
    {"CutRightAfterTheType", frame('R', "rowbytes").substr(0, 5)},
    {"NothingAtAll", ""},
    {"BinaryPayload", frame('R', bytes("\0\xff\x01\0", 4)) + frame(0xff, "x")},
    {"RowsBeyondTheBuffer", many_rows(40, 3069)},
    {"OneHugeFrameCut", frame('R', bytes(200000, 'z')).substr(0, 150000)},
};

class SameAsTwoReads : public ::testing::TestWithParam<stream_case> {};

void expect_same(const std::vector<bytes> &pieces, const std::string &how) {
  const receive_log two = receive_stream(receive_path::two_reads, pieces);
  for (const receive_path path : {receive_path::buffered, receive_path::lent}) {
    const receive_log other = receive_stream(path, pieces);
    EXPECT_EQ(two.calls, other.calls)
        << how << (path == receive_path::lent ? " (lent)" : "");
    EXPECT_EQ(two.printed, other.printed) << how;
  }
}

// The decoder, fed the whole stream without a socket, makes the same calls
// and gives as many length warnings as the routine prints.
void expect_decoded_same(const bytes &stream) {
  const receive_log two = receive_stream(receive_path::two_reads, {stream});
  const decoded_log decoded = decode_stream(stream);
  EXPECT_EQ(two.calls, decoded.calls);
  size_t printed_warnings = 0;
  for (size_t at = 0; (at = two.printed.find("has illegal value!\n", at)) != bytes::npos;
       at++)
    printed_warnings++;
  EXPECT_EQ(printed_warnings, static_cast<size_t>(decoded.warnings));
}

TEST_P(SameAsTwoReads, InEverySplit) {
  const bytes &stream = GetParam().stream;
  expect_decoded_same(stream);
  expect_same({stream}, "whole");
  if (stream.size() <= 64) {
    expect_same(cut_into(stream, {1}), "byte by byte");
    for (size_t at = 1; at < stream.size(); at++)
      expect_same({stream.substr(0, at), stream.substr(at)},
                  "cut at " + std::to_string(at));
    return;
  }
  for (std::vector<size_t> sizes : std::vector<std::vector<size_t>>{
           {1, 3, 4}, {3069}, {3074}, {65536}, {65535, 2}, {7, 4096, 5}})
    expect_same(cut_into(stream, sizes), "pieces from " + std::to_string(sizes[0]));
}

INSTANTIATE_TEST_SUITE_P(Streams, SameAsTwoReads, ::testing::ValuesIn(stream_cases),
                         by_name);

// The recdata fuzzer's seeds, whole and in small pieces.
TEST(SameAsTwoReads, OnTheFuzzCorpus) {
  const std::filesystem::path seeds = VQ_RECDATA_CORPUS;
  ASSERT_TRUE(std::filesystem::is_directory(seeds));
  for (const auto &entry : std::filesystem::directory_iterator(seeds)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    const bytes stream = all.str();
    expect_same({stream}, entry.path().filename().string() + " whole");
    expect_same(cut_into(stream, {2, 5}),
                entry.path().filename().string() + " in pieces");
  }
}

TEST(FrameReader, AWholeFrameIsSeenInTheBufferWithoutAReceive) {
  fd_pair pair = socket_pair(SOCK_STREAM);
  vq_frame_reader *p_reader = vq_reader_new(pair.a.get());
  ASSERT_NE(nullptr, p_reader);
  EXPECT_EQ(0, vq_reader_frame_ready(p_reader));
  write_all(pair.b.get(), frame('x', "at 1") + frame('I', "busy").substr(0, 6));
  EXPECT_EQ(0, vq_reader_frame_ready(p_reader));  // nothing read yet
  ASSERT_TRUE(read_for(pair.a.get(), 0, 0ms).empty());
  while (vq_reader_fill_nowait(p_reader) < 15) {
  }
  EXPECT_EQ(1, vq_reader_frame_ready(p_reader));
  int length = 0;
  char *p_data = nullptr;
  EXPECT_EQ('x', vq_reader_recdata(p_reader, &length, &p_data, nullptr));
  free(p_data - 1);
  EXPECT_EQ(0, vq_reader_frame_ready(p_reader));  // the busy frame is cut so far
  write_all(pair.b.get(), frame('I', "busy").substr(6, 2));  // all but its last byte
  while (vq_reader_fill_nowait(p_reader) < 8) {
  }
  EXPECT_EQ(0, vq_reader_frame_ready(p_reader));
  write_all(pair.b.get(), frame('I', "busy").substr(8));
  while (vq_reader_fill_nowait(p_reader) < 9) {
  }
  EXPECT_EQ(1, vq_reader_frame_ready(p_reader));
  pair.b.reset();
  EXPECT_EQ('I', vq_reader_recdata(p_reader, &length, &p_data, nullptr));
  free(p_data - 1);
  // A close met by the read that does not wait is the next receive's report.
  vq_reader_fill_nowait(p_reader);
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, vq_reader_recdata(p_reader, &length, &p_data, nullptr));
  EXPECT_EQ("Connection in read_sock closed!: Success\n",
            testing::internal::GetCapturedStderr());
  vq_reader_free(p_reader);
}

TEST(FrameReader, AFailedReadMetWithoutWaitingIsReportedWithItsError) {
  fd_pair pair = socket_pair(SOCK_STREAM);
  vq_frame_reader *p_reader = vq_reader_new(pair.a.get());
  ASSERT_NE(nullptr, p_reader);
  write_all(pair.b.get(), frame('s', "idle").substr(0, 3));
  shutdown(pair.a.get(), SHUT_RD);  // later reads: end of stream
  vq_reader_fill_nowait(p_reader);
  int length = 0;
  char *p_data = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, vq_reader_recdata(p_reader, &length, &p_data, nullptr));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("read_sock"));
  vq_reader_free(p_reader);
}

// A run ends by shutting the socket's read side; bytes that still arrive then
// are never taken for frames: the first end the reader meets is its last.
TEST(FrameReader, TheFirstEndMetIsTheLast) {
  fd_pair pair = loopback_tcp_pair();
  vq_frame_reader *p_reader = vq_reader_new(pair.a.get());
  ASSERT_NE(nullptr, p_reader);
  write_all(pair.b.get(), frame('s', "idle-state").substr(0, 8));
  ASSERT_EQ(0, shutdown(pair.a.get(), SHUT_RD));
  int length = 0;
  char *p_data = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ('s', vq_reader_recdata(p_reader, &length, &p_data, nullptr));  // cut short
  free(p_data - 1);
  const bytes later = frame('R', bytes(3000, 'a')) + frame('s', "next");
  write_all(pair.b.get(), later);
  ASSERT_TRUE(queued_within(pair.a.get(), later.size(), deadline));
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(0, vq_reader_recdata(p_reader, &length, &p_data, nullptr)) << i;
    EXPECT_EQ(0, vq_reader_fill_nowait(p_reader));
  }
  std::string reports;
  for (int i = 0; i < 4; i++) reports += "Connection in read_sock closed!: Success\n";
  EXPECT_EQ(reports, testing::internal::GetCapturedStderr());
  vq_reader_free(p_reader);
}

}  // namespace
}  // namespace vqtest
