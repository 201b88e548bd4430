// The frame trace: its escapes, its lines written and read back.
#include "vq_frame_trace.h"

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>

#ifdef __SSE2__
#include <immintrin.h>
#endif

#include "vq_record_codec.h"

namespace vq_record {

namespace {

// The first bytes of a frame that the connection cut short: the header
// bytes and the type byte, as far as they arrived.
std::string cut_head(const vq_frame_seen &seen, int type) {
  // The type byte is not among the header bytes, so it comes from the type argument, and only once
  // a body byte has arrived. With 4 header bytes and 3 body bytes this gives 5 bytes;
  // received_view supplies the other 2 as the tail.
  std::string raw(reinterpret_cast<const char *>(seen.header),
                  static_cast<size_t>(seen.header_bytes));
  if (seen.body_bytes >= 1) raw.push_back(static_cast<char>(type));
  return raw;
}

bool take_prefix(std::string_view &text, std::string_view prefix) {
  // A text shorter than the prefix compares unequal. On false the text is unchanged, so callers
  // can try one prefix after another.
  if (text.substr(0, prefix.size()) != prefix) return false;
  text.remove_prefix(prefix.size());
  return true;
}

bool parse_type(std::string_view &text, unsigned char &type) {
  if (take_prefix(text, "\\x")) {
    const int value = vq_codec::hex_byte_at(text, 0);
    if (value < 0) return false;
    text.remove_prefix(2);
    type = static_cast<unsigned char>(value);
    return true;
  }
  // A bare backslash is refused because append_trace_type writes that type as \x5c. Bytes from
  // 0x80 up fail one of the two range tests whether char is signed or not.
  if (text.empty() || text[0] <= ' ' || text[0] > '~' || text[0] == '\\') return false;
  type = static_cast<unsigned char>(text[0]);
  text.remove_prefix(1);
  return true;
}

bool parse_cut(std::string_view text, trace_entry &entry, std::string &error) {
  uint64_t count = 0;
  entry.what = trace_entry::kind::cut;
  // The blank after the count is required even when no bytes follow, as append_entry_head writes
  // it in every cut line.
  if (!vq_codec::take_number(text, count, 10) || !take_prefix(text, " ")) {
    error = "bad byte count of a cut frame";
    return false;
  }
  if (!trace_unescape(text, entry.payload)) {
    error = "bad escape";
    return false;
  }
  // The count is of raw bytes, not of characters in the line: "3 \x00ab" has six characters after
  // the blank and passes, since they unescape to three bytes.
  if (entry.payload.size() != count) {
    error = "cut frame of " + std::to_string(entry.payload.size()) +
            " bytes where the count says " + std::to_string(count);
    return false;
  }
  return true;
}

bool parse_bad_length(std::string_view text, trace_entry &entry, std::string &error) {
  entry.what = trace_entry::kind::bad_length;
  uint32_t field = 0;
  for (size_t at = 0; at < 8; at += 2) {
    // The text must be exactly eight digits, so a shorter or longer field fails on the first pass.
    // The pairs are taken from the most significant down: 00000102 gives 0, 0, 1 and then 1 << 8 |
    // 2 = 258.
    const int value = text.size() == 8 ? vq_codec::hex_byte_at(text, at) : -1;
    if (value < 0) {
      error = "bad length field";
      return false;
    }
    field = field << 8 | static_cast<uint32_t>(value);
  }
  entry.length_field = field;
  return true;
}

bool parse_frame(std::string_view text, trace_entry &entry, std::string &error) {
  uint64_t length = 0;
  // The type must be followed by a blank or the line's end, so two letters in a row are a bad
  // type. A line that ends here fails at the length below. entry.what is left as
  // parse_trace_line's reset set it.
  if (!parse_type(text, entry.type) || (!text.empty() && !take_prefix(text, " "))) {
    error = "bad type";
    return false;
  }
  if (!vq_codec::take_number(text, length, 10) ||
      (!text.empty() && !take_prefix(text, " "))) {
    error = "bad payload length";
    return false;
  }
  if (!trace_unescape(text, entry.payload)) {
    error = "bad escape";
    return false;
  }
  // Compares the size after unescaping with the length written, so a line cut short or edited by
  // hand is caught here.
  if (entry.payload.size() != length) {
    error = "payload of " + std::to_string(entry.payload.size()) +
            " bytes where the length says " + std::to_string(length);
    return false;
  }
  return true;
}

// "ROWS BYTES whole|partial CRC[ HEADER]" of an image line.
bool parse_image(std::string_view text, trace_entry &entry, std::string &error) {
  entry.what = trace_entry::kind::image;
  uint64_t crc = 0;
  if (!vq_codec::take_number(text, entry.rows, 20) || !take_prefix(text, " ") ||
      !vq_codec::take_number(text, entry.bytes, 20) || !take_prefix(text, " ")) {
    error = "bad row or byte count of an image";
    return false;
  }
  // The blank belongs to the word, so "partially" does not match. When this fails the text is
  // untouched and "whole " can be tried.
  entry.partial = take_prefix(text, "partial ");
  if (!entry.partial && !take_prefix(text, "whole ")) {
    error = "bad image end: whole or partial expected";
    return false;
  }
  for (int digit = 0; digit < 8; digit++) {
    const char c = text.empty() ? ' ' : text[0];
    // strchr also finds the terminating NUL, which would pass as a digit of value 16, hence the
    // test of c. An exhausted text reads as a blank, which is no digit either.
    const char *p_digit = c ? strchr(vq_codec::hex_digits, c) : nullptr;
    if (p_digit == nullptr) {
      error = "bad CRC-32: 8 lower-case hex digits expected";
      return false;
    }
    crc = crc << 4 | static_cast<uint64_t>(p_digit - vq_codec::hex_digits);
    text.remove_prefix(1);
  }
  entry.crc32 = static_cast<uint32_t>(crc);
  // A ninth digit is neither the end nor a blank and so is refused. What follows the blank is the
  // escaped header text, and it may be empty.
  if (!text.empty() && !take_prefix(text, " ")) {
    error = "bad CRC-32: 8 lower-case hex digits expected";
    return false;
  }
  if (!trace_unescape(text, entry.payload)) {
    error = "bad escape";
    return false;
  }
  return true;
}

}  // namespace

// Leaves the judgement to the decoder, given just the header bytes that arrived, so the trace
// names a bad length by the same rule as the decoding does.
bool opens_no_frame(const vq_frame_seen &seen) {
  vq_decoded_frame head;
  return vq_decode_frame(reinterpret_cast<const char *>(seen.header),
                         static_cast<size_t>(seen.header_bytes),
                         &head) == VQ_DECODE_NO_FRAME;
}

// Sorts one receive into closed, bad length, cut or whole frame without copying the payload:
// parts.tail points into p_payload and is good only as long as that buffer is. Use received_entry
// for a result that must outlive it.
received_parts received_view(const vq_frame_seen &seen, int type, const char *p_payload,
                             int length) {
  using kind = trace_entry::kind;
  const bool header_whole = seen.header_bytes == VQ_HEADER_SIZE;
  received_parts parts;
  trace_entry &entry = parts.entry;
  // The order matters. Without any header byte there is no length to judge, and a bad length must
  // be found before the test for a cut, which compares the body with that same length field and
  // could take it for a frame cut short.
  if (seen.header_bytes == 0) {
    entry.what = kind::closed;
  } else if (opens_no_frame(seen)) {
    entry.what = kind::bad_length;
    entry.length_field = seen.length_field;
  } else if (!header_whole ||
             static_cast<uint32_t>(seen.body_bytes) < seen.length_field) {
    entry.what = kind::cut;
    entry.payload = cut_head(seen, type);
    // body_bytes counts the type byte, which cut_head has already put into the entry, so the tail
    // is one shorter: a length field of 6 with 4 body bytes is a cut whose tail has 3 bytes.
    if (seen.body_bytes >= 2 && p_payload)
      parts.tail = std::string_view(p_payload, static_cast<size_t>(seen.body_bytes - 1));
  } else {
    entry.type = static_cast<unsigned char>(type);
    if (length > 0) parts.tail = std::string_view(p_payload, static_cast<size_t>(length));
  }
  return parts;
}

trace_entry received_entry(const vq_frame_seen &seen, int type, const char *p_payload,
                           int length) {
  received_parts parts = received_view(seen, type, p_payload, length);
  // The copy that received_view avoids: the entry now owns the head and the tail in one string.
  parts.entry.payload.append(parts.tail);
  return parts.entry;
}

namespace {

// What each byte becomes in a trace: itself, a short escape or \xHH, in
// the first four bytes of its entry as it lies in memory, its size in the
// last: every byte is one load and one fixed-size store.
struct escape_table {
  uint64_t entry[256];
};

// The entries are copied out with memcpy, so their text has to come first in memory, not in the
// low bits; the shifts below depend on the byte order for that.
constexpr bool little_endian = std::endian::native == std::endian::little;

// Place 0 is the first byte in memory and place 7 the last. On a little-endian machine the
// newline's escape, a backslash (0x5c) and n (0x6e) of size 2, becomes 0x0200000000006e5c.
constexpr uint64_t escape_entry(const char *p_text, int size) {
  const auto byte_at = [](uint64_t value, int place) {
    return value << (8 * (little_endian ? place : 7 - place));
  };
  uint64_t entry = byte_at(static_cast<uint64_t>(size), 7);
  for (int i = 0; i < size; i++)
    entry |= byte_at(static_cast<unsigned char>(p_text[i]), i);
  return entry;
}

constexpr size_t escape_size(uint64_t entry) {
  return static_cast<size_t>(little_endian ? entry >> 56 : entry & 0xff);
}

constexpr escape_table make_escape_table() {
  escape_table table{};
  for (int c = 0; c < 256; c++) {
    const char hex[] = {'\\', 'x', vq_codec::hex_digits[c >> 4],
                        vq_codec::hex_digits[c & 0xf]};
    const char self[] = {static_cast<char>(c)};
    // The backslash comes first because it lies inside the printable range and would otherwise
    // stand for itself. Newline, carriage return and tab must come before the last case, which
    // would write them as \xHH.
    table.entry[c] = c == '\\'                ? escape_entry("\\\\", 2)
                     : c == '\n'              ? escape_entry("\\n", 2)
                     : c == '\r'              ? escape_entry("\\r", 2)
                     : c == '\t'              ? escape_entry("\\t", 2)
                     : c >= 0x20 && c <= 0x7e ? escape_entry(self, 1)
                                              : escape_entry(hex, 4);
  }
  return table;
}

constexpr escape_table trace_escapes = make_escape_table();

#ifdef __SSE2__
// True when all sixteen bytes at p_in stand for themselves (0x20..0x7e, no
// backslash).
bool plain_16(const unsigned char *p_in) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p_in));
  // SSE2 compares bytes as signed numbers. Flipping the top bit keeps the unsigned order: 0x20
  // becomes -96, 0x7e becomes -2 and 0xff becomes 127, so bytes from 0x7f up count as high.
  const __m128i shifted = _mm_xor_si128(bytes, _mm_set1_epi8(static_cast<char>(0x80)));
  // Signed compares on bytes moved by 0x80: below 0x20 or above 0x7e.
  const __m128i low =
      _mm_cmplt_epi8(shifted, _mm_set1_epi8(static_cast<char>(0x20 ^ 0x80)));
  const __m128i high =
      _mm_cmpgt_epi8(shifted, _mm_set1_epi8(static_cast<char>(0x7e ^ 0x80)));
  const __m128i slash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
  return _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(low, high), slash)) == 0;
}

// How four bytes' escapes, each in a slot of four bytes (the slots of a
// sixteen-byte vector), close up: for each key (bit j: byte j is escaped;
// bit 4 + j: as \xHH), the shuffle that keeps the used bytes of each slot and
// how many it keeps.
struct close_up_table {
  unsigned char shuffle[256][16];
  unsigned char size[256];
};

constexpr close_up_table make_close_up_table() {
  close_up_table table{};
  for (int key = 0; key < 256; key++) {
    int out = 0;
    for (int slot = 0; slot < 4; slot++) {
      const bool escaped = key >> slot & 1, hex = key >> (4 + slot) & 1;
      // Key 0x11 says that byte 0 is escaped as \xHH and the other three are plain: the shuffle
      // starts 0 1 2 3 4 8 12 and the size is 7. Keys with a hex bit but no escaped bit are filled
      // in too, though escape_16 does not form them.
      const int used = hex ? 4 : escaped ? 2 : 1;
      for (int k = 0; k < used; k++)
        table.shuffle[key][out++] = static_cast<unsigned char>(4 * slot + k);
    }
    table.size[key] = static_cast<unsigned char>(out);
    // An index with its top bit set makes the shuffle write a zero. These zeros lie past the size,
    // where the next group's store or the final resize removes them.
    for (int k = out; k < 16; k++) table.shuffle[key][k] = 0x80;
  }
  return table;
}

constexpr close_up_table close_up = make_close_up_table();

// Sixteen bytes at p_in escaped at p_out, which has room for 64; returns the
// size written. Each byte becomes a slot of four (itself; \ and its letter;
// \xHH), the slots of four bytes are closed up with one shuffle.
__attribute__((target("ssse3"))) size_t escape_16(const unsigned char *p_in,
                                                  char *p_out) {
  const auto same = [](char c) { return _mm_set1_epi8(c); };
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p_in));
  const __m128i shifted = _mm_xor_si128(bytes, same(static_cast<char>(0x80)));
  const __m128i unprintable =
      _mm_or_si128(_mm_cmplt_epi8(shifted, same(static_cast<char>(0x20 ^ 0x80))),
                   _mm_cmpgt_epi8(shifted, same(static_cast<char>(0x7e ^ 0x80))));
  const __m128i backslash = _mm_cmpeq_epi8(bytes, same('\\'));
  const __m128i newline = _mm_cmpeq_epi8(bytes, same('\n'));
  const __m128i carriage = _mm_cmpeq_epi8(bytes, same('\r'));
  const __m128i tab = _mm_cmpeq_epi8(bytes, same('\t'));
  // Newline, carriage return and tab are unprintable but have short escapes, so they are taken out
  // here. The backslash is printable and is added to escaped below; hex is thus a part of escaped.
  const __m128i hex =
      _mm_andnot_si128(_mm_or_si128(_mm_or_si128(newline, carriage), tab), unprintable);
  const __m128i escaped = _mm_or_si128(unprintable, backslash);
  const int escaped_bits = _mm_movemask_epi8(escaped);
  if (escaped_bits == 0) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p_out), bytes);
    return 16;
  }
  const int hex_bits = _mm_movemask_epi8(hex);
  const __m128i first =
      _mm_or_si128(_mm_and_si128(escaped, same('\\')), _mm_andnot_si128(escaped, bytes));
  // The five masks do not overlap, so each byte gets one letter at most. A plain byte gets zero
  // here, which the shuffle later drops.
  const __m128i second = _mm_or_si128(
      _mm_or_si128(_mm_and_si128(hex, same('x')), _mm_and_si128(backslash, same('\\'))),
      _mm_or_si128(_mm_or_si128(_mm_and_si128(newline, same('n')),
                                _mm_and_si128(carriage, same('r'))),
                   _mm_and_si128(tab, same('t'))));
  const __m128i digits =
      _mm_loadu_si128(reinterpret_cast<const __m128i *>(vq_codec::hex_digits));
  const __m128i nibble = same(0x0f);
  // There is no shift of single bytes, so the 16-bit shift also brings in bits of the neighbouring
  // byte; the mask removes them. The shuffle then serves as a lookup of sixteen digits.
  const __m128i high =
      _mm_shuffle_epi8(digits, _mm_and_si128(_mm_srli_epi16(bytes, 4), nibble));
  const __m128i low = _mm_shuffle_epi8(digits, _mm_and_si128(bytes, nibble));
  // Two rounds of interleaving build the slots: first and second pair up, high and low pair up,
  // then the pairs alternate. slots[0] holds input bytes 0 to 3, each as first, second, high, low.
  const __m128i pairs[2] = {_mm_unpacklo_epi8(first, second),
                            _mm_unpackhi_epi8(first, second)};
  const __m128i digit_pairs[2] = {_mm_unpacklo_epi8(high, low),
                                  _mm_unpackhi_epi8(high, low)};
  const __m128i slots[4] = {_mm_unpacklo_epi16(pairs[0], digit_pairs[0]),
                            _mm_unpackhi_epi16(pairs[0], digit_pairs[0]),
                            _mm_unpacklo_epi16(pairs[1], digit_pairs[1]),
                            _mm_unpackhi_epi16(pairs[1], digit_pairs[1])};
  size_t written = 0;
  for (int group = 0; group < 4; group++) {
    // For the bytes a, b, newline and 0x01 the escaped bits are 1100 and the hex bits 1000, so the
    // key is 0x8c and the size 1 + 1 + 2 + 4 = 8.
    const int key = (escaped_bits >> (4 * group) & 0xf) | (hex_bits >> (4 * group) & 0xf)
                                                              << 4;
    const __m128i order =
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(close_up.shuffle[key]));
    // Each store writes 16 bytes whatever the size kept. A group adds at most 16, so the last
    // store starts at 48 or before and ends within the 64 bytes the caller must provide.
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p_out + written),
                     _mm_shuffle_epi8(slots[group], order));
    written += close_up.size[key];
  }
  return written;
}

// For each quarter of 64 bytes, the permute that puts byte i of the quarter
// in slot i: from the first vector, then from the second, in both pairs of
// the slot's four bytes.
struct slot_order_table {
  // The alignment is needed by the aligned load in escape_64.
  alignas(64) unsigned char order[4][64];
};

constexpr slot_order_table make_slot_orders() {
  slot_order_table table{};
  for (int quarter = 0; quarter < 4; quarter++)
    for (int i = 0; i < 16; i++) {
      // In the two-vector permute, indexes 0 to 63 pick from the first vector and 64 to 127 from
      // the second. For quarter 1 and i = 2 the slot at 8 becomes 18, 82, 18, 82: byte 18 of each
      // vector, twice.
      const auto at = static_cast<unsigned char>(16 * quarter + i);
      table.order[quarter][4 * i] = table.order[quarter][4 * i + 2] = at;
      table.order[quarter][4 * i + 1] = table.order[quarter][4 * i + 3] =
          static_cast<unsigned char>(64 + at);
    }
  return table;
}

constexpr slot_order_table slot_orders = make_slot_orders();

// Sixty-four bytes at p_in escaped at p_out, which has room for 256; returns
// the size written. The same slots of four, made for sixteen bytes at a time
// by two permutes and a blend, closed up by one compress.
__attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,bmi2,popcnt"))) size_t
escape_64(const unsigned char *p_in, char *p_out) {
  const __m512i bytes = _mm512_loadu_si512(p_in);
  const __mmask64 unprintable = _mm512_cmplt_epu8_mask(bytes, _mm512_set1_epi8(0x20)) |
                                _mm512_cmpgt_epu8_mask(bytes, _mm512_set1_epi8(0x7e));
  const __mmask64 backslash = _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('\\'));
  const __mmask64 newline = _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('\n'));
  const __mmask64 carriage = _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('\r'));
  const __mmask64 tab = _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('\t'));
  const __mmask64 escaped = unprintable | backslash;
  if (escaped == 0) {
    _mm512_storeu_si512(p_out, bytes);
    return 64;
  }
  const __mmask64 hex = unprintable & ~(newline | carriage | tab);
  const __m512i first = _mm512_mask_blend_epi8(escaped, bytes, _mm512_set1_epi8('\\'));
  // Every byte starts out with x, plain ones included; that is harmless, as the compress below
  // keeps only the first byte of a plain slot.
  __m512i second =
      _mm512_mask_mov_epi8(_mm512_set1_epi8('x'), backslash, _mm512_set1_epi8('\\'));
  second = _mm512_mask_mov_epi8(second, newline, _mm512_set1_epi8('n'));
  second = _mm512_mask_mov_epi8(second, carriage, _mm512_set1_epi8('r'));
  second = _mm512_mask_mov_epi8(second, tab, _mm512_set1_epi8('t'));
  // The shuffle looks up within each 16-byte lane separately, so the digits are repeated once for
  // each of the four lanes.
  constexpr char digits_64[] =
      "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const __m512i digits = _mm512_loadu_si512(digits_64);  // in each 16-byte lane
  const __m512i nibble = _mm512_set1_epi8(0x0f);
  const __m512i high =
      _mm512_shuffle_epi8(digits, _mm512_and_si512(_mm512_srli_epi16(bytes, 4), nibble));
  const __m512i low = _mm512_shuffle_epi8(digits, _mm512_and_si512(bytes, nibble));
  // Bit masks over the 64 bytes of sixteen slots: firsts has the bit of each slot's first byte,
  // the others those of the bytes after it.
  constexpr uint64_t firsts = 0x1111111111111111, seconds = firsts << 1,
                     thirds = firsts << 2, fourths = firsts << 3;
  size_t written = 0;
  for (int quarter = 0; quarter < 4; quarter++) {
    const __m512i index = _mm512_load_si512(slot_orders.order[quarter]);
    // The same index serves both permutes: the first result supplies the slot's first and second
    // bytes, the other, where the mask is set, its two digits.
    const __m512i slots = _mm512_mask_blend_epi8(
        thirds | fourths, _mm512_permutex2var_epi8(first, index, second),
        _mm512_permutex2var_epi8(high, index, low));
    const uint64_t escaped_bits = escaped >> (16 * quarter) & 0xffff,
                   hex_bits = hex >> (16 * quarter) & 0xffff;
    // The deposit moves bit i of the sixteen to slot i. A plain byte, a newline and a byte written
    // as \xHH, in this order, give 0xf31 in the low twelve bits, whose 1 + 2 + 4 set bits are also
    // the size written.
    const uint64_t used = firsts | _pdep_u64(escaped_bits, seconds) |
                          _pdep_u64(hex_bits, thirds) | _pdep_u64(hex_bits, fourths);
    // The whole 64 bytes are stored, zeros after the kept ones. Since each quarter adds at most
    // 64, the stores stay within the 256 bytes of room.
    _mm512_storeu_si512(p_out + written, _mm512_maskz_compress_epi8(used, slots));
    written += static_cast<size_t>(__builtin_popcountll(used));
  }
  return written;
}

bool has_ssse3() {
  // Asked of the processor once and remembered. escape_16 is compiled for SSSE3 whatever the
  // build's target is, so calling it without this test could stop the program with an illegal
  // instruction.
  static const bool present = __builtin_cpu_supports("ssse3");
  return present;
}

bool has_avx512_compress() {
  // All four are needed: byte compares (BW), the byte permute (VBMI), the byte compress (VBMI2)
  // and the bit deposit (BMI2).
  static const bool present =
      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi") &&
      __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi2");
  return present;
}
#endif

}  // namespace

// Sixty-four bytes at a time with AVX-512 VBMI2 and sixteen with SSSE3 where
// the processor has them (runs of plain bytes with SSE2 alone); every other
// byte is one copy from the table.
void append_trace_escape(std::string &out, std::string_view raw) {
  const size_t at = out.size();
  // Four bytes of room for each input byte also cover the full-width stores of the block routines.
  // The extra eight are for the table's copy, which writes eight bytes even where the escape has
  // one.
  out.resize(at + 4 * raw.size() + sizeof(uint64_t));  // the widest escape of each
  char *p_out = out.data() + at;
  const auto *p_in = reinterpret_cast<const unsigned char *>(raw.data());
  const size_t size = raw.size();
  size_t i = 0;
#ifdef __SSE2__
  // Each stage takes whole blocks and leaves i and p_out where the next goes on: 100 bytes are 64
  // here, 32 in the sixteen-byte loop and 4 from the table, where the processor has both.
  if (has_avx512_compress())
    for (; i + 64 <= size; i += 64) p_out += escape_64(p_in + i, p_out);
  if (has_ssse3())  // and what is left of the sixty-four-byte blocks
    for (; i + 16 <= size; i += 16) p_out += escape_16(p_in + i, p_out);
#endif
  while (i < size) {
#ifdef __SSE2__
    if (i + 16 <= size && plain_16(p_in + i)) {
      memcpy(p_out, p_in + i, 16);
      p_out += 16;
      i += 16;
      continue;
    }
#endif
    // At most sixteen bytes go through the table before plain_16 is tried again, so one escaped
    // byte does not keep a long plain run on the slow path.
    const size_t stop = i + 16 < size ? i + 16 : size;
    for (; i < stop; i++) {
      const uint64_t entry = trace_escapes.entry[p_in[i]];
      memcpy(p_out, &entry, sizeof entry);
      // Moves on by the escape's size alone, so the next copy overwrites the filler and the size
      // byte of this one.
      p_out += escape_size(entry);
    }
  }
  // Cuts off the unused room; what out held before the call is still at its front.
  out.resize(static_cast<size_t>(p_out - out.data()));
}

std::string trace_escape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  append_trace_escape(out, raw);
  return out;
}

namespace {

void append_trace_type(std::string &out, unsigned char type) {
  // A space is escaped here, unlike in a payload, because a blank ends the type field. Newline and
  // tab have no short form either: a newline type is \x0a, since parse_type accepts no other
  // escape.
  if (type > 0x20 && type <= 0x7e && type != '\\') {
    out += static_cast<char>(type);
    return;
  }
  out += "\\x";
  vq_codec::append_hex_byte(out, type);
}

}  // namespace

std::string trace_type(unsigned char type) {
  std::string out;
  append_trace_type(out, type);
  return out;
}

std::string trace_frame_text(unsigned char type, std::string_view payload) {
  std::string text = trace_type(type);
  text += ' ';
  // The length is that of the raw payload: type s with the two bytes a and newline gives "s 2
  // a\n", where the escape takes three characters.
  vq_codec::append_decimal(text, payload.size());
  if (!payload.empty()) {
    text += ' ';
    text += trace_escape(payload);
  }
  return text;
}

namespace {

// Escapes the payload onto line, handing line to spill whenever it holds a
// piece's worth.
void append_escaped(std::string &line, std::string_view raw, size_t piece,
                    const std::function<void(std::string &)> &spill) {
  // A raw byte escapes to at most four, so a step adds at most piece + 4 bytes to the line: with a
  // piece of 4096, 1025 raw bytes and at most 4100 escaped. An empty payload gives a step of 0,
  // but then the loop does not run.
  const size_t step = piece < raw.size() ? piece / 4 + 1 : raw.size();
  for (size_t at = 0; at < raw.size(); at += step) {
    append_trace_escape(line, raw.substr(at, step));
    // Tested after each step, so the line can pass the piece's size before it is handed over, and
    // what is left below that size stays in it for the caller.
    if (line.size() >= piece) spill(line);
  }
}

// What comes after the direction of a line that is not an image's.
void append_entry_head(std::string &line, const trace_entry &entry, size_t payload_size) {
  switch (entry.what) {
    case trace_entry::kind::frame:
      append_trace_type(line, entry.type);
      line += ' ';
      vq_codec::append_decimal(line, payload_size);
      // Without a payload the line ends at the length; a cut line below keeps its blank, as
      // parse_cut expects.
      if (payload_size > 0) line += ' ';
      break;
    case trace_entry::kind::closed:
    // write_trace_line deals with connection, start and image itself and returns before it calls
    // this, so from there just closed arrives here.
    case trace_entry::kind::connection:
    case trace_entry::kind::start:
    case trace_entry::kind::image:
      line += "closed";
      break;
    case trace_entry::kind::send_failed:
      line += "failed";
      break;
    case trace_entry::kind::cut:
      line += "cut ";
      vq_codec::append_decimal(line, payload_size);
      line += ' ';
      break;
    case trace_entry::kind::bad_length: {
      char field[16];
      // Padded to the eight digits that parse_bad_length insists on; with 0x and the NUL that is
      // 11 of the 16 bytes.
      snprintf(field, sizeof field, "0x%08x", entry.length_field);
      line += "bad-length ";
      line += field;
      break;
    }
  }
}

}  // namespace

// The payload may come in two parts, as received_view makes them: entry.payload first, then tail.
// tail is used for frames, cuts and the other lines with an entry head; connection, start and
// image lines ignore it.
void write_trace_line(std::string &line, const trace_entry &entry, std::string_view tail,
                      size_t piece, const std::function<void(std::string &)> &spill) {
  vq_codec::append_seconds(line, static_cast<uint64_t>(entry.micros));
  if (entry.what == trace_entry::kind::connection) {
    line += " connection ";
    vq_codec::append_decimal(line, static_cast<uint64_t>(entry.connection));
    return;
  }
  if (entry.what == trace_entry::kind::start) {
    line += " start ";
    // Written without escapes, and parse_trace_line takes the rest of a start line as it stands.
    line += entry.payload;
    return;
  }
  line += entry.sent ? " > " : " < ";
  if (entry.what == trace_entry::kind::image) {
    char counts[80];
    // The longest text is 64 characters, with both counts at 20 digits and the word partial, so it
    // fits with its NUL.
    snprintf(counts, sizeof counts, "image %llu %llu %s %08x",
             static_cast<unsigned long long>(entry.rows),
             static_cast<unsigned long long>(entry.bytes),
             entry.partial ? "partial" : "whole", static_cast<unsigned>(entry.crc32));
    line += counts;
    if (!entry.payload.empty()) line += ' ';
    append_escaped(line, entry.payload, piece, spill);
    return;
  }
  // The size written is the sum of both parts, which the reader checks against the one payload it
  // unescapes. As each byte is escaped by itself, the split leaves no mark in the text.
  append_entry_head(line, entry, entry.payload.size() + tail.size());
  append_escaped(line, entry.payload, piece, spill);
  append_escaped(line, tail, piece, spill);
}

std::string format_trace_line(const trace_entry &entry) {
  std::string line;
  // No line reaches a piece of SIZE_MAX, so the payload is escaped in one step and the empty spill
  // is not called.
  write_trace_line(line, entry, {}, SIZE_MAX, [](std::string &) {});
  return line;
}

bool trace_unescape(std::string_view text, std::string &raw) {
  raw.clear();
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] != '\\') {
      raw.push_back(text[i]);
      continue;
    }
    // A backslash at the very end yields a NUL code, which matches no escape and so fails. On
    // failure raw keeps what was decoded up to there.
    const char code = i + 1 < text.size() ? text[i + 1] : '\0';
    i++;
    if (code == '\\')
      raw.push_back('\\');
    else if (code == 'n')
      raw.push_back('\n');
    else if (code == 'r')
      raw.push_back('\r');
    else if (code == 't')
      raw.push_back('\t');
    else if (code == 'x' && vq_codec::hex_byte_at(text, i + 1) >= 0) {
      raw.push_back(static_cast<char>(vq_codec::hex_byte_at(text, i + 1)));
      // i stands on the x; this skips to the second digit and the loop's own step goes past it. In
      // \x41b the next character read is the b.
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

bool parse_trace_line(std::string_view line, trace_entry &entry, std::string &error) {
  // Clears what an earlier line left in the caller's entry, since each branch sets just the fields
  // of its own kind.
  entry = trace_entry{};
  if (!vq_codec::take_seconds(line, entry.micros) || !take_prefix(line, " ")) {
    error = "bad time: seconds with six decimals expected";
    return false;
  }
  // Start and connection lines carry no direction, so they must be recognised before the direction
  // is demanded.
  if (take_prefix(line, "start ")) {
    entry.what = trace_entry::kind::start;
    entry.payload = std::string(line);
    return true;
  }
  if (take_prefix(line, "connection ")) {
    uint64_t number = 0;
    entry.what = trace_entry::kind::connection;
    if (!vq_codec::take_number(line, number, 9) || !line.empty() || number < 2) {
      error = "bad connection number";
      return false;
    }
    entry.connection = static_cast<int>(number);
    return true;
  }
  if (line.size() < 2 || (line[0] != '<' && line[0] != '>') || line[1] != ' ') {
    error = "bad direction: '>' or '<' expected";
    return false;
  }
  entry.sent = line[0] == '>';
  line.remove_prefix(2);
  // These words count in one direction only: "< closed" is an ending, while "> closed" goes on to
  // parse_frame and fails there as a bad type.
  if (!entry.sent && line == "closed") {
    entry.what = trace_entry::kind::closed;
    return true;
  }
  if (entry.sent && line == "failed") {
    entry.what = trace_entry::kind::send_failed;
    return true;
  }
  if (!entry.sent && take_prefix(line, "cut ")) return parse_cut(line, entry, error);
  if (!entry.sent && take_prefix(line, "image ")) return parse_image(line, entry, error);
  if (!entry.sent && take_prefix(line, "bad-length 0x"))
    return parse_bad_length(line, entry, error);
  // A frame cannot be mistaken for the words above: its type is one character or \xHH with a blank
  // after it, whereas each word has a letter in second place.
  return parse_frame(line, entry, error);
}

}  // namespace vq_record
