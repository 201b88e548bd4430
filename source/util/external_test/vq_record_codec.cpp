// Hex digits, decimals, seconds and UTC times for the records.
#include "vq_record_codec.h"

#include <cstdio>
#include <ctime>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace vq_codec {

namespace {

constexpr size_t max_whole_seconds_digits = 12;
constexpr size_t micro_digits = 6;

#ifdef __SSE2__
// Sixteen nibbles (0..15) as their lower-case hex digits.
__m128i hex_digits_of(__m128i nibbles) {
  const __m128i above_nine = _mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9));
  const __m128i digits = _mm_add_epi8(nibbles, _mm_set1_epi8('0'));
  return _mm_add_epi8(digits, _mm_and_si128(above_nine, _mm_set1_epi8('a' - '0' - 10)));
}

// Sixteen bytes at p_in as 32 hex digits at p_out: image rows are sent as hex.
void hex_16(const unsigned char *p_in, char *p_out) {
  const __m128i low_nibble = _mm_set1_epi8(0x0f);
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p_in));
  const __m128i high = hex_digits_of(_mm_and_si128(_mm_srli_epi16(bytes, 4), low_nibble));
  const __m128i low = hex_digits_of(_mm_and_si128(bytes, low_nibble));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(p_out), _mm_unpacklo_epi8(high, low));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(p_out + 16), _mm_unpackhi_epi8(high, low));
}
#endif

bool take_prefix(std::string_view &text, std::string_view prefix) {
  if (text.substr(0, prefix.size()) != prefix) return false;
  text.remove_prefix(prefix.size());
  return true;
}

}  // namespace

void append_hex_byte(std::string &out, unsigned char byte) {
  out.push_back(hex_digits[byte >> 4]);
  out.push_back(hex_digits[byte & 0xf]);
}

void append_hex(std::string &out, std::string_view raw) {
  const size_t at = out.size();
  out.resize(at + 2 * raw.size());
  char *p_out = out.data() + at;
  const auto *p_in = reinterpret_cast<const unsigned char *>(raw.data());
  size_t i = 0;
#ifdef __SSE2__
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

size_t write_decimal(char *p_out, uint64_t value) {
  char digits[24];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (size_t i = 0; i < n; i++) p_out[i] = digits[n - 1 - i];
  return n;
}

void append_decimal(std::string &out, uint64_t value) {
  char digits[24];
  out.append(digits, write_decimal(digits, value));
}

bool take_number(std::string_view &text, uint64_t &value, size_t digits_max) {
  size_t n = 0;
  value = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9' && n <= digits_max)
    value = value * 10 + static_cast<uint64_t>(text[n++] - '0');
  text.remove_prefix(n);
  return n >= 1 && n <= digits_max;
}

size_t write_seconds(char *p_out, uint64_t micros) {
  size_t n = write_decimal(p_out, micros / 1000000);
  p_out[n++] = '.';
  uint64_t rest = micros % 1000000;
  for (size_t i = micro_digits; i-- > 0; rest /= 10)
    p_out[n + i] = static_cast<char>('0' + rest % 10);
  return n + micro_digits;
}

void append_seconds(std::string &out, uint64_t micros) {
  char text[32];
  out.append(text, write_seconds(text, micros));
}

void append_iso_utc(std::string &out, int64_t epoch_ms) {
  const time_t seconds = static_cast<time_t>(epoch_ms / 1000);
  struct tm utc = {};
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

int64_t wall_clock_ms() {
  struct timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool take_seconds(std::string_view &text, int64_t &micros) {
  uint64_t seconds = 0, fraction = 0;
  if (!take_number(text, seconds, max_whole_seconds_digits) || !take_prefix(text, "."))
    return false;
  const size_t fraction_start = text.size();
  if (!take_number(text, fraction, micro_digits) ||
      fraction_start - text.size() != micro_digits)
    return false;
  micros = static_cast<int64_t>(seconds * 1000000 + fraction);
  return true;
}

bool parse_sample_format(std::string_view name, sample_format &out) {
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

uint16_t sample_value(const unsigned char *p_bytes, sample_format format) {
  return format == sample_format::u16le
             ? static_cast<uint16_t>(p_bytes[0] | p_bytes[1] << 8)
             : static_cast<uint16_t>(p_bytes[0] << 8 | p_bytes[1]);
}

}  // namespace vq_codec
