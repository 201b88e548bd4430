// The Huffman-only deflate coder and the Adler-32, checked against zlib:
// pieces coded alone and joined into one zlib stream inflate to the bytes
// they were made of, whatever their sizes and however their bytes fall.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "vq_huffman_deflate.h"

namespace {

using byte_vector = std::vector<unsigned char>;

// The pieces as one zlib stream: a header, each piece's deflate stream
// (the last one final), the joined Adler-32.
byte_vector zlib_stream(const std::vector<byte_vector> &pieces) {
  byte_vector stream = {0x78, 0x01};
  uint32_t adler = 1;
  for (size_t i = 0; i < pieces.size(); i++) {
    const byte_vector &piece = pieces[i];
    // Exactly the bound, so that a write past it is one past the buffer.
    byte_vector out(vq_deflate::huffman_bound(piece.size()));
    const size_t size = vq_deflate::huffman_deflate(piece.data(), piece.size(),
                                                    i + 1 == pieces.size(), out.data());
    EXPECT_LE(size, out.size());
    stream.insert(stream.end(), out.begin(), out.begin() + static_cast<long>(size));
    adler = vq_deflate::adler32_joined(
        adler, vq_deflate::adler32(1, piece.data(), piece.size()), piece.size());
  }
  for (int shift = 24; shift >= 0; shift -= 8)
    stream.push_back(static_cast<unsigned char>(adler >> shift));
  return stream;
}

// The stream through zlib's inflate, which checks the codes, the end of the
// final block and the Adler-32; ok only when it ends exactly at the
// stream's last byte.
struct inflated {
  bool ok = false;
  byte_vector bytes;
};

inflated inflate_all(const byte_vector &stream, size_t expected) {
  inflated result;
  result.bytes.resize(expected + 1);
  z_stream z = {};
  if (inflateInit(&z) != Z_OK) return result;
  z.next_in = const_cast<unsigned char *>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = result.bytes.data();
  z.avail_out = static_cast<uInt>(result.bytes.size());
  const int status = inflate(&z, Z_FINISH);
  result.ok = status == Z_STREAM_END && z.avail_in == 0;
  result.bytes.resize(z.total_out);
  inflateEnd(&z);
  return result;
}

byte_vector random_bytes(size_t size, unsigned alphabet, std::mt19937 &random) {
  std::uniform_int_distribution<unsigned> pick(0, alphabet - 1);
  byte_vector bytes(size);
  for (unsigned char &b : bytes) b = static_cast<unsigned char>(pick(random));
  return bytes;
}

// Byte b appears fib(b) times: a Huffman tree of such counts is as deep as
// there are symbols, far past deflate's 15 bits.
byte_vector fibonacci_counts(int symbols) {
  byte_vector bytes;
  size_t previous = 1, count = 1;
  for (int b = 0; b < symbols; b++) {
    bytes.insert(bytes.end(), count, static_cast<unsigned char>(b));
    const size_t next = previous + count;
    previous = count;
    count = next;
  }
  return bytes;
}

// Four bytes 8 times each under a chain of bytes counted 32, 64, ... 2^17:
// left alone their codes would be 15 bits or more. They come first, each
// time as four in a row after four bytes of the chain with codes of other
// lengths, so that the four longest codes fall on every bit offset.
byte_vector deepest_codes_together() {
  constexpr int rare = 4, chain = 13;
  byte_vector bytes;
  for (int unit = 0; unit < 8; unit++) {
    for (int b = 0; b < rare; b++) bytes.push_back(static_cast<unsigned char>(b));
    for (int k = 0; k < 4; k++)
      bytes.push_back(static_cast<unsigned char>(rare + (unit * 5 + k * 3) % chain));
  }
  for (int c = 0; c < chain; c++)
    bytes.insert(bytes.end(), size_t{32} << c, static_cast<unsigned char>(rare + c));
  return bytes;
}

byte_vector every_byte_value(size_t repeats) {
  byte_vector bytes;
  for (size_t r = 0; r < repeats; r++)
    for (int b = 0; b < 256; b++) bytes.push_back(static_cast<unsigned char>(b));
  return bytes;
}

byte_vector joined(const std::vector<byte_vector> &pieces) {
  byte_vector all;
  for (const byte_vector &piece : pieces)
    all.insert(all.end(), piece.begin(), piece.end());
  return all;
}

struct pieces_case {
  const char *name;
  std::vector<byte_vector> pieces;
};

std::vector<pieces_case> pieces_cases() {
  std::mt19937 random(7);
  return {
      {"OneEmptyPiece", {{}}},
      {"OneByte", {{0x5a}}},
      {"AllEqualBytes", {byte_vector(262144, 0x41)}},
      {"AllEqualThenEmptyLast", {byte_vector(1000, 0), {}}},
      {"EmptyPiecesBetween", {random_bytes(1000, 256, random), {}, {}, {7, 7, 7}}},
      {"TwoSymbols", {random_bytes(5001, 2, random)}},
      {"EveryByteValueEvenly", {every_byte_value(300)}},
      {"NoiseOfAllBytes", {random_bytes(262145, 256, random)}},
      {"CountsPastFifteenBits", {fibonacci_counts(26)}},
      {"CountsPastFifteenBitsInPieces",
       {fibonacci_counts(24), fibonacci_counts(30), random_bytes(3, 256, random)}},
      {"DeepestCodesTogether", {deepest_codes_together()}},
      {"DeepestCodesTogetherAfterAnOddPiece",
       {random_bytes(3, 256, random), deepest_codes_together()}},
      {"SmallOddPieces",
       {{1}, {1, 2}, {1, 2, 3}, {1, 2, 3, 4}, {9, 8, 7, 6, 5}, {0, 0, 0, 0, 0, 0, 255}}},
      {"StripsOfCameraLikeBytes",
       {random_bytes(262143, 40, random), random_bytes(262143, 40, random),
        random_bytes(17, 40, random)}},
  };
}

class HuffmanPieces : public testing::TestWithParam<pieces_case> {};

TEST_P(HuffmanPieces, JoinedIntoOneStreamInflateToTheirBytes) {
  const pieces_case &c = GetParam();
  const byte_vector all = joined(c.pieces);
  const inflated got = inflate_all(zlib_stream(c.pieces), all.size());
  EXPECT_TRUE(got.ok);
  EXPECT_TRUE(got.bytes == all) << got.bytes.size() << " bytes of " << all.size();
}

INSTANTIATE_TEST_SUITE_P(Pieces, HuffmanPieces, testing::ValuesIn(pieces_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(HuffmanDeflate, CodesEachPieceAsOneDynamicBlockEndingOnAByte) {
  const byte_vector noise = every_byte_value(40);
  for (bool last : {false, true}) {
    byte_vector out(vq_deflate::huffman_bound(noise.size()));
    const size_t size =
        vq_deflate::huffman_deflate(noise.data(), noise.size(), last, out.data());
    ASSERT_GT(size, 4u);
    EXPECT_EQ(last ? 5 : 4, out[0] & 7);  // BFINAL and BTYPE 2, dynamic codes
    // Eight bits a byte for 256 equal counts, and the tables.
    EXPECT_LT(size, noise.size() + 200);
    if (!last) {  // the empty stored block of a sync flush
      EXPECT_EQ((byte_vector{0, 0, 0xff, 0xff}),
                byte_vector(out.begin() + static_cast<long>(size) - 4,
                            out.begin() + static_cast<long>(size)));
    }
  }
}

TEST(HuffmanDeflate, CodesOneSymbolInAboutABitAByte) {
  const byte_vector flat(80000, 0x33);
  byte_vector out(vq_deflate::huffman_bound(flat.size()));
  const size_t size =
      vq_deflate::huffman_deflate(flat.data(), flat.size(), true, out.data());
  EXPECT_LE(size, flat.size() / 8 + 64);
}

// Random pieces of random sizes and alphabets, some of them skewed: every
// joined stream inflates to its bytes.
TEST(HuffmanDeflate, RandomPiecesRoundTrip) {
  std::mt19937 random(56);
  std::uniform_int_distribution<int> piece_count(1, 6), alphabet(1, 256), skew(0, 3);
  std::uniform_int_distribution<size_t> piece_size(0, 9000);
  for (int trial = 0; trial < 300; trial++) {
    std::vector<byte_vector> pieces(static_cast<size_t>(piece_count(random)));
    for (byte_vector &piece : pieces) {
      piece = random_bytes(piece_size(random), static_cast<unsigned>(alphabet(random)),
                           random);
      const int shift = skew(random);  // small values far more often
      for (unsigned char &b : piece)
        b = static_cast<unsigned char>(b >> (shift * (b & 1)));
    }
    const byte_vector all = joined(pieces);
    const inflated got = inflate_all(zlib_stream(pieces), all.size());
    ASSERT_TRUE(got.ok && got.bytes == all) << "trial " << trial;
  }
}

TEST(Adler32, AgreesWithZlibAcrossItsBlocks) {
  std::mt19937 random(3);
  // 16-byte lanes, 4096 chunks of them to a block; all 0xff the largest sums.
  for (size_t size : {0u, 1u, 15u, 16u, 17u, 5552u, 65535u, 65536u, 65537u, 400000u}) {
    for (const byte_vector &bytes :
         {byte_vector(size, 0xff), random_bytes(size, 256, random)}) {
      for (uint32_t start : {1u, 0xfff0fff0u % 65521u, 0x12345678u}) {
        if ((start & 0xffff) >= 65521 || (start >> 16) >= 65521) continue;
        // zlib takes no bytes at null for its restart.
        const uint32_t expected =
            size == 0 ? start : adler32(start, bytes.data(), static_cast<uInt>(size));
        EXPECT_EQ(expected, vq_deflate::adler32(start, bytes.data(), bytes.size()))
            << size << " bytes from " << start;
      }
    }
  }
}

TEST(Adler32, JoinedFromPiecesIsTheWholesOwn) {
  std::mt19937 random(4);
  const byte_vector bytes = random_bytes(300000, 256, random);
  const uint32_t whole = vq_deflate::adler32(1, bytes.data(), bytes.size());
  for (size_t cut : {0u, 1u, 65521u, 131072u, 299999u, 300000u}) {
    const uint32_t first = vq_deflate::adler32(1, bytes.data(), cut);
    const uint32_t second =
        vq_deflate::adler32(1, bytes.data() + cut, bytes.size() - cut);
    EXPECT_EQ(whole, vq_deflate::adler32_joined(first, second, bytes.size() - cut))
        << cut;
  }
}

}  // namespace
