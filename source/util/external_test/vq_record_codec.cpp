// Hex digits, decimals, seconds and UTC times for the records.
#include "vq_record_codec.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#ifdef __SSE2__
#include <immintrin.h>
#endif

namespace vq_codec {

namespace {

// Turns bytes, integers and times into the text of the records and reads most of it back. The
// write_ functions fill a caller's buffer and the append_ forms for decimals and seconds wrap
// them, while the take_ functions consume text from the front of a view. Hex output runs through
// blocks of 64, then 16, then single bytes, each step going on where the last one stopped. The
// digit tables are built at compile time.
constexpr size_t max_whole_seconds_digits = 12;
// Must stay even, as write_seconds fills the fraction in pairs.
constexpr size_t micro_digits = 6;

#ifdef __SSE2__
// Sixteen nibbles (0..15) as their lower-case hex digits.
__m128i hex_digits_of(__m128i nibbles) {
  const __m128i above_nine = _mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9));
  const __m128i digits = _mm_add_epi8(nibbles, _mm_set1_epi8('0'));
  // Letters do not follow '9' directly, so nibbles above nine get 39 more: 11 gives 48 + 11 + 39 =
  // 98, 'b'.
  return _mm_add_epi8(digits, _mm_and_si128(above_nine, _mm_set1_epi8('a' - '0' - 10)));
}

// Sixteen bytes at p_in as 32 hex digits at p_out: image rows are sent as hex.
void hex_16(const unsigned char *p_in, char *p_out) {
  const __m128i low_nibble = _mm_set1_epi8(0x0f);
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p_in));
  // The shift works on 16-bit units and pulls in bits of the neighbouring byte, which the mask
  // removes.
  const __m128i high = hex_digits_of(_mm_and_si128(_mm_srli_epi16(bytes, 4), low_nibble));
  const __m128i low = hex_digits_of(_mm_and_si128(bytes, low_nibble));
  // Interleaving puts each high digit before its low one: 0x3f becomes "3f".
  _mm_storeu_si128(reinterpret_cast<__m128i *>(p_out), _mm_unpacklo_epi8(high, low));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(p_out + 16), _mm_unpackhi_epi8(high, low));
}

// For each half of 64 bytes, the permute that interleaves the high digits
// (the first vector) with the low ones (the second).
struct digit_order_table {
  // The aligned load in hex_64 needs this alignment.
  alignas(64) unsigned char order[2][64];
};

constexpr digit_order_table make_digit_orders() {
  digit_order_table table{};
  for (int half = 0; half < 2; half++)
    for (int i = 0; i < 32; i++) {
      // Indices below 64 pick from the high digits and those from 64 on from the low ones. The
      // second half starts with 32 and 96, the two digits of input byte 32.
      table.order[half][2 * i] = static_cast<unsigned char>(32 * half + i);
      table.order[half][2 * i + 1] = static_cast<unsigned char>(64 + 32 * half + i);
    }
  return table;
}

constexpr digit_order_table digit_orders = make_digit_orders();

// Sixty-four bytes at p_in as 128 hex digits at p_out, with AVX-512 VBMI.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void hex_64(
    const unsigned char *p_in, char *p_out) {
  constexpr char digits_64[] =
      "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // The shuffle looks up only within its own 16-byte lane, hence the digits four times over.
  const __m512i digits = _mm512_loadu_si512(digits_64);  // in each 16-byte lane
  const __m512i nibble = _mm512_set1_epi8(0x0f);
  const __m512i bytes = _mm512_loadu_si512(p_in);
  const __m512i high =
      _mm512_shuffle_epi8(digits, _mm512_and_si512(_mm512_srli_epi16(bytes, 4), nibble));
  const __m512i low = _mm512_shuffle_epi8(digits, _mm512_and_si512(bytes, nibble));
  for (int half = 0; half < 2; half++)
    _mm512_storeu_si512(
        p_out + 64 * half,
        _mm512_permutex2var_epi8(high, _mm512_load_si512(digit_orders.order[half]), low));
}
#endif

// Leaves text as it was when the prefix does not match, also when text is shorter than the prefix.
bool take_prefix(std::string_view &text, std::string_view prefix) {
  if (text.substr(0, prefix.size()) != prefix) return false;
  text.remove_prefix(prefix.size());
  return true;
}

}  // namespace

bool has_avx512_vbmi() {
#ifdef __SSE2__
  // The processor is asked once, at the first call; initialisation of a local static is
  // thread-safe.
  static const bool present =
      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi");
  return present;
#else
  return false;
#endif
}

void append_hex_byte(std::string &out, unsigned char byte) {
  out.push_back(hex_digits[byte >> 4]);
  out.push_back(hex_digits[byte & 0xf]);
}

void append_hex(std::string &out, std::string_view raw) {
  const size_t at = out.size();
  // May move the buffer, so p_out is taken afterwards and raw must not view into out.
  out.resize(at + 2 * raw.size());
  char *p_out = out.data() + at;
  const auto *p_in = reinterpret_cast<const unsigned char *>(raw.data());
  size_t i = 0;
#ifdef __SSE2__
  // 100 bytes go as one block of 64, two of 16 and 4 single bytes; without VBMI as six of 16 and 4
  // single.
  if (has_avx512_vbmi())
    for (; i + 64 <= raw.size(); i += 64) hex_64(p_in + i, p_out + 2 * i);
  for (; i + 16 <= raw.size(); i += 16) hex_16(p_in + i, p_out + 2 * i);
#endif
  for (; i < raw.size(); i++) {
    p_out[2 * i] = hex_digits[p_in[i] >> 4];
    p_out[2 * i + 1] = hex_digits[p_in[i] & 0xf];
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int hex_byte_at(std::string_view text, size_t at) {
  if (at + 2 > text.size()) return -1;
  const int high = hex_value(text[at]), low = hex_value(text[at + 1]);
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

namespace {

// "00" to "99": decimals are written two digits at a time.
struct digit_pair_table {
  char pair[100][2];
};

constexpr digit_pair_table make_digit_pairs() {
  digit_pair_table table{};
  for (int i = 0; i < 100; i++) {
    table.pair[i][0] = static_cast<char>('0' + i / 10);
    table.pair[i][1] = static_cast<char>('0' + i % 10);
  }
  return table;
}

constexpr digit_pair_table digit_pairs = make_digit_pairs();

// Writes the last two digits of value (below 100) just before p_end.
void put_pair(char *p_end, unsigned value) {
  p_end[-2] = digit_pairs.pair[value][0];
  p_end[-1] = digit_pairs.pair[value][1];
}

// The digits of value, written backwards to end at p_end; returns their
// count. In 32 bits where the value fits: a 32-bit target divides 64-bit
// values in a routine of its own.
template <class Unsigned>
size_t put_digits(char *p_end, Unsigned value) {
  // 12345 is written as "45", "23" and then "1", and returns 5. Zero skips the loop and still
  // gives one digit.
  char *p = p_end;
  for (; value >= 100; value /= 100, p -= 2)
    put_pair(p, static_cast<unsigned>(value % 100));
  if (value >= 10) {
    put_pair(p, static_cast<unsigned>(value));
    p -= 2;
  } else {
    *--p = static_cast<char>('0' + value);
  }
  return static_cast<size_t>(p_end - p);
}

}  // namespace

size_t write_decimal(char *p_out, uint64_t value) {
  // The count is known only once the digits are written, so they are built at the end of a buffer
  // and then copied. The largest value has 20 digits.
  char digits[24];
  char *p_end = digits + sizeof digits;
  const size_t n = value <= UINT32_MAX ? put_digits(p_end, static_cast<uint32_t>(value))
                                       : put_digits(p_end, value);
  std::memcpy(p_out, p_end - n, n);  // the digits end at p_end
  return n;
}

void append_decimal(std::string &out, uint64_t value) {
  char digits[24];
  out.append(digits, write_decimal(digits, value));
}

bool take_number(std::string_view &text, uint64_t &value, size_t digits_max) {
  size_t n = 0;
  value = 0;
  // Reads one digit past digits_max so that a longer number is noticed: with a limit of 6,
  // "1234567" stops at n = 7 and fails. The digits are removed even then, so a caller that wants
  // to try another reading must keep a copy. The value cannot overflow for limits up to 18.
  while (n < text.size() && text[n] >= '0' && text[n] <= '9' && n <= digits_max)
    value = value * 10 + static_cast<uint64_t>(text[n++] - '0');
  text.remove_prefix(n);
  return n >= 1 && n <= digits_max;
}

size_t write_seconds(char *p_out, uint64_t micros) {
  size_t n = write_decimal(p_out, micros / 1000000);
  p_out[n++] = '.';
  auto rest = static_cast<uint32_t>(micros % 1000000);
  // Fills the fraction from its end, which keeps leading zeros: 12000345 leaves a rest of 345,
  // written as "45", "03", "00", and gives "12.000345".
  for (size_t end = n + micro_digits; end > n; end -= 2, rest /= 100)
    put_pair(p_out + end, rest % 100);
  return n + micro_digits;
}

void append_seconds(std::string &out, uint64_t micros) {
  char text[32];
  out.append(text, write_seconds(text, micros));
}

void append_iso_utc(std::string &out, int64_t epoch_ms) {
  const time_t seconds = static_cast<time_t>(epoch_ms / 1000);
  struct tm utc = {};
  // The _r form fills a struct of the caller's instead of a shared one, so threads do not disturb
  // each other.
  gmtime_r(&seconds, &utc);
  char text[40];
  const size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(epoch_ms % 1000));
  out += text;
}

std::string iso_utc(int64_t epoch_ms) {
  std::string out;
  append_iso_utc(out, epoch_ms);
  return out;
}

// This clock can be set while the program runs, so differences between two readings are not
// reliable durations.
int64_t wall_clock_ms() {
  struct timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool take_seconds(std::string_view &text, int64_t &micros) {
  uint64_t seconds = 0, fraction = 0;
  if (!take_number(text, seconds, max_whole_seconds_digits) || !take_prefix(text, "."))
    return false;
  // The length of the fraction is how much text shrinks. It must be checked, since the 5 of "12.5"
  // would otherwise count as 5 microseconds.
  const size_t fraction_start = text.size();
  if (!take_number(text, fraction, micro_digits) ||
      fraction_start - text.size() != micro_digits)
    return false;
  // Twelve digits of seconds stay below 10^18 microseconds, which int64_t holds. micros is set
  // only on success.
  micros = static_cast<int64_t>(seconds * 1000000 + fraction);
  return true;
}

bool parse_sample_format(std::string_view name, sample_format &out) {
  // Compares with sample_format_name, so the names stand in one place; a new format has to join
  // this list and that function. out is untouched when no name matches.
  for (sample_format format :
       {sample_format::u8, sample_format::u16le, sample_format::u16be})
    if (name == sample_format_name(format)) {
      out = format;
      return true;
    }
  return false;
}

const char *sample_format_name(sample_format format) {
  if (format == sample_format::u16le) return "u16le";
  if (format == sample_format::u16be) return "u16be";
  return "u8";
}

// Reads two bytes in any case, and takes every format but u16le as big-endian, so it is not for u8
// rows. Bytes 0x12 0x34 give 0x3412 as u16le and 0x1234 as u16be.
uint16_t sample_value(const unsigned char *p_bytes, sample_format format) {
  return format == sample_format::u16le
             ? static_cast<uint16_t>(p_bytes[0] | p_bytes[1] << 8)
             : static_cast<uint16_t>(p_bytes[0] << 8 | p_bytes[1]);
}

}  // namespace vq_codec
