// Huffman-only deflate blocks and the Adler-32, written from RFC 1950/1951.
#include "vq_huffman_deflate.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vq_deflate {

namespace {

constexpr int literal_symbols = 257;  // bytes 0-255 and the end of block, 256
constexpr int end_of_block = 256;
constexpr int distance_symbols = 2;      // unused, but a complete code of two is sent
constexpr int length_code_symbols = 19;  // the alphabet of the code lengths
constexpr int max_code_bits = 15;        // the longest code deflate allows
constexpr int max_byte_code_bits = 14;   // four codes and 7 bits held fit 64 bits
constexpr int max_length_code_bits = 7;  // the longest code of the code lengths
constexpr int block_tables_bytes = 600;  // more than a block's header takes
constexpr uint32_t adler_base = 65521;
constexpr size_t adler_lanes = 16;  // bytes summed side by side
// Chunks of adler_lanes bytes summed before a lane's sum of sums (at most
// 255 * 4096 * 4095 / 2) could overflow 32 bits.
constexpr size_t adler_chunks = 4096;

// GCC at -O3 unrolls the lanes' loop whole and then leaves it unvectorised
// (6 GB/s against 19 at -O2); clang vectorises it as it is.
#if defined(__GNUC__) && !defined(__clang__)
#define VQ_LANES_LOOP _Pragma("GCC unroll 1")
#else
#define VQ_LANES_LOOP
#endif

// The order in which the code lengths' code lengths are sent.
constexpr uint8_t length_code_order[length_code_symbols] = {
    16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Bits gathered into a 64-bit word and stored a whole byte at a time: after
// each flush fewer than 8 are held. p_out has 8 bytes beyond the stream.
struct bit_writer {
  unsigned char *p_out;
  uint64_t bits = 0;
  unsigned count = 0;

  void flush() {
    if constexpr (std::endian::native == std::endian::little) {
      memcpy(p_out, &bits, sizeof bits);
    } else {
      for (unsigned i = 0; i < 8; i++)
        p_out[i] = static_cast<unsigned char>(bits >> 8 * i);
    }
    p_out += count / 8;
    bits >>= count & ~7u;
    count &= 7;
  }
  // Adds n (at most 32) bits, the first sent the lowest.
  void put(uint32_t value, unsigned n) {
    bits |= static_cast<uint64_t>(value) << count;
    count += n;
    flush();
  }
  // Pads to a byte with zero bits.
  void align() {
    count = (count + 7) & ~7u;
    flush();
  }
};

// Huffman code lengths of at most max_bits for symbols with counts, 0 for
// those with none. At least two symbols get a length (the first unused
// ones join with a count of 1), so that the code is complete. Where the
// tree grows deeper than max_bits the counts are halved and the tree built
// again.
void code_lengths(const size_t *p_counts, int symbols, int max_bits, uint8_t *p_lengths) {
  constexpr int most = literal_symbols + distance_symbols;
  uint64_t weights[most];
  int used = 0;
  for (int s = 0; s < symbols; s++) used += p_counts[s] > 0;
  for (int s = 0; s < symbols; s++) {
    weights[s] = p_counts[s];
    if (weights[s] == 0 && used < 2) {
      weights[s] = 1;
      used++;
    }
  }
  for (;;) {
    // Leaves in order of weight, then internal nodes as they are made: each
    // join takes the two lightest of the next leaf and the next node.
    int order[most];
    int leaves = 0;
    for (int s = 0; s < symbols; s++)
      if (weights[s] > 0) order[leaves++] = s;
    std::stable_sort(order, order + leaves,
                     [&](int x, int y) { return weights[x] < weights[y]; });
    uint64_t weight[2 * most];
    int parent[2 * most];
    for (int i = 0; i < leaves; i++) weight[i] = weights[order[i]];
    int next_leaf = 0, next_node = leaves, made = leaves;
    auto lightest = [&]() {
      const bool leaf = next_leaf < leaves &&
                        (next_node >= made || weight[next_leaf] <= weight[next_node]);
      return leaf ? next_leaf++ : next_node++;
    };
    while (made < 2 * leaves - 1) {
      const int first = lightest(), second = lightest();
      weight[made] = weight[first] + weight[second];
      parent[first] = parent[second] = made;
      made++;
    }
    int depth[2 * most];
    depth[made - 1] = 0;
    int deepest = 0;
    for (int i = made - 2; i >= 0; i--) {
      depth[i] = depth[parent[i]] + 1;
      deepest = std::max(deepest, depth[i]);
    }
    if (deepest <= max_bits) {
      std::fill(p_lengths, p_lengths + symbols, 0);
      for (int i = 0; i < leaves; i++)
        p_lengths[order[i]] = static_cast<uint8_t>(depth[i]);
      return;
    }
    for (int s = 0; s < symbols; s++)
      if (weights[s] > 0) weights[s] = weights[s] / 2 + 1;
  }
}

// The canonical codes of the lengths (RFC 1951 3.2.2), bits reversed
// because deflate sends a code's first bit lowest.
void canonical_codes(const uint8_t *p_lengths, int symbols, uint16_t *p_codes) {
  int counts[max_code_bits + 1] = {};
  for (int s = 0; s < symbols; s++) counts[p_lengths[s]]++;
  counts[0] = 0;
  uint32_t next[max_code_bits + 1] = {};
  uint32_t code = 0;
  for (int bits = 1; bits <= max_code_bits; bits++) {
    code = (code + static_cast<uint32_t>(counts[bits - 1])) << 1;
    next[bits] = code;
  }
  for (int s = 0; s < symbols; s++) {
    const int n = p_lengths[s];
    uint32_t value = n > 0 ? next[n]++ : 0, reversed = 0;
    for (int i = 0; i < n; i++, value >>= 1) reversed = reversed << 1 | (value & 1);
    p_codes[s] = static_cast<uint16_t>(reversed);
  }
}

// One code length, or a run of them, as the code lengths' alphabet says:
// 0-15 a length, 16 the last repeated 3-6 times, 17 and 18 a run of zeros.
struct length_step {
  uint8_t symbol, extra;
};

// The lengths as steps; returns how many.
int length_steps(const uint8_t *p_lengths, int count, length_step *p_steps) {
  int steps = 0;
  for (int i = 0; i < count;) {
    const uint8_t length = p_lengths[i];
    int run = 1;
    while (i + run < count && p_lengths[i + run] == length) run++;
    i += run;
    if (length == 0) {
      for (; run >= 11; run -= std::min(run, 138))
        p_steps[steps++] = {18, static_cast<uint8_t>(std::min(run, 138) - 11)};
      if (run >= 3) p_steps[steps++] = {17, static_cast<uint8_t>(run - 3)}, run = 0;
    } else {
      p_steps[steps++] = {length, 0};
      for (run--; run >= 3; run -= std::min(run, 6))
        p_steps[steps++] = {16, static_cast<uint8_t>(std::min(run, 6) - 3)};
    }
    for (; run > 0; run--) p_steps[steps++] = {length, 0};
  }
  return steps;
}

// The block's header: its type, the code lengths' code and the codes'
// lengths (RFC 1951 3.2.7).
void write_tables(bit_writer &out, bool last, const uint8_t *p_literal_lengths) {
  uint8_t lengths[literal_symbols + distance_symbols];
  std::copy(p_literal_lengths, p_literal_lengths + literal_symbols, lengths);
  std::fill(lengths + literal_symbols, lengths + literal_symbols + distance_symbols, 1);
  length_step steps[literal_symbols + distance_symbols];
  const int count = length_steps(lengths, literal_symbols + distance_symbols, steps);
  size_t step_counts[length_code_symbols] = {};
  for (int i = 0; i < count; i++) step_counts[steps[i].symbol]++;
  uint8_t step_lengths[length_code_symbols];
  uint16_t step_codes[length_code_symbols];
  code_lengths(step_counts, length_code_symbols, max_length_code_bits, step_lengths);
  canonical_codes(step_lengths, length_code_symbols, step_codes);
  int sent = length_code_symbols;
  while (sent > 4 && step_lengths[length_code_order[sent - 1]] == 0) sent--;
  out.put(last ? 5 : 4, 3);  // BFINAL, then BTYPE 2: dynamic Huffman codes
  out.put(literal_symbols - 257, 5);
  out.put(distance_symbols - 1, 5);
  out.put(static_cast<uint32_t>(sent - 4), 4);
  for (int i = 0; i < sent; i++) out.put(step_lengths[length_code_order[i]], 3);
  constexpr unsigned extra_bits[3] = {2, 3, 7};  // of symbols 16, 17 and 18
  for (int i = 0; i < count; i++) {
    const length_step &step = steps[i];
    out.put(step_codes[step.symbol], step_lengths[step.symbol]);
    if (step.symbol >= 16) out.put(step.extra, extra_bits[step.symbol - 16]);
  }
}

// The bytes' counts, in four tables so that runs of one byte do not wait on
// their own increments.
void count_bytes(const unsigned char *p_in, size_t size, size_t *p_counts) {
  size_t tables[4][256] = {};
  size_t i = 0;
  for (; i + 4 <= size; i += 4) {
    tables[0][p_in[i]]++;
    tables[1][p_in[i + 1]]++;
    tables[2][p_in[i + 2]]++;
    tables[3][p_in[i + 3]]++;
  }
  for (; i < size; i++) tables[0][p_in[i]]++;
  for (int b = 0; b < 256; b++)
    p_counts[b] = tables[0][b] + tables[1][b] + tables[2][b] + tables[3][b];
}

// The bytes through their codes. Four codes are joined first, apart from
// the stream (at most 4 * 14 bits), then added at once: after a flush fewer
// than 8 bits are held, so 63 at most before the next.
void write_bytes(bit_writer &out, const unsigned char *p_in, size_t size,
                 const uint32_t *p_table) {
  size_t i = 0;
  for (; i + 4 <= size; i += 4) {
    const uint32_t e0 = p_table[p_in[i]], e1 = p_table[p_in[i + 1]];
    const uint32_t e2 = p_table[p_in[i + 2]], e3 = p_table[p_in[i + 3]];
    const unsigned n0 = e0 >> 16, n1 = n0 + (e1 >> 16), n2 = n1 + (e2 >> 16);
    const uint64_t four = (e0 & 0xffff) | static_cast<uint64_t>(e1 & 0xffff) << n0 |
                          static_cast<uint64_t>(e2 & 0xffff) << n1 |
                          static_cast<uint64_t>(e3 & 0xffff) << n2;
    out.bits |= four << out.count;
    out.count += n2 + (e3 >> 16);
    out.flush();
  }
  for (; i < size; i++) out.put(p_table[p_in[i]] & 0xffff, p_table[p_in[i]] >> 16);
}

}  // namespace

size_t huffman_bound(size_t size) {
  return size + size / 8 * 7 + 7 + block_tables_bytes;
}

size_t huffman_deflate(const unsigned char *p_in, size_t size, bool last,
                       unsigned char *p_out) {
  size_t counts[literal_symbols];
  count_bytes(p_in, size, counts);
  counts[end_of_block] = 1;
  uint8_t lengths[literal_symbols];
  uint16_t codes[literal_symbols];
  code_lengths(counts, literal_symbols, max_byte_code_bits, lengths);
  canonical_codes(lengths, literal_symbols, codes);
  uint32_t table[256];
  for (int b = 0; b < 256; b++)
    table[b] = static_cast<uint32_t>(lengths[b]) << 16 | codes[b];
  bit_writer out{p_out};
  write_tables(out, last, lengths);
  write_bytes(out, p_in, size, table);
  out.put(codes[end_of_block], lengths[end_of_block]);
  if (!last) {
    out.put(0, 3);  // an empty stored block: BFINAL 0, BTYPE 0, then LEN and NLEN
    out.align();
    out.put(0, 16);
    out.put(0xffff, 16);
  }
  out.align();
  return static_cast<size_t>(out.p_out - p_out);
}

uint32_t adler32(uint32_t adler, const unsigned char *p_in, size_t size) {
  uint64_t a = adler & 0xffff, b = adler >> 16;
  while (size >= adler_lanes) {
    // Per lane: sums, the sum of the sums before each chunk.
    const size_t chunks = std::min(size / adler_lanes, adler_chunks);
    uint32_t sums[adler_lanes] = {}, before[adler_lanes] = {};
    for (size_t c = 0; c < chunks; c++, p_in += adler_lanes)
      VQ_LANES_LOOP for (size_t j = 0; j < adler_lanes; j++) {
        before[j] += sums[j];
        sums[j] += p_in[j];
      }
    const uint64_t bytes = chunks * adler_lanes;
    uint64_t total = 0, weighted = 0, lane_weights = 0;
    for (size_t j = 0; j < adler_lanes; j++) {
      total += sums[j];
      weighted += static_cast<uint64_t>(before[j]) + sums[j];
      lane_weights += j * static_cast<uint64_t>(sums[j]);
    }
    // A byte at offset k of the bytes adds to b (bytes - k) times.
    b = (b + bytes % adler_base * a + adler_lanes * weighted - lane_weights) % adler_base;
    a = (a + total) % adler_base;
    size -= bytes;
  }
  for (size_t i = 0; i < size; i++) {
    a += p_in[i];
    b += a;
  }
  return static_cast<uint32_t>((b % adler_base) << 16 | (a % adler_base));
}

uint32_t adler32_joined(uint32_t first, uint32_t second, size_t second_bytes) {
  const uint64_t a1 = first & 0xffff, b1 = first >> 16;
  const uint64_t a2 = second & 0xffff, b2 = second >> 16;
  const uint64_t length = second_bytes % adler_base;
  const uint64_t a = (a1 + a2 + adler_base - 1) % adler_base;
  const uint64_t b =
      (b1 + b2 + length * ((a1 + adler_base - 1) % adler_base)) % adler_base;
  return static_cast<uint32_t>(b << 16 | a);
}

}  // namespace vq_deflate
