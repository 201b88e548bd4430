// The small codec under the frame records: hex digits, decimals and seconds
// with six decimals, written and read back. No state; safe in any thread.
#ifndef VQ_RECORD_CODEC_H
#define VQ_RECORD_CODEC_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vq_codec {

constexpr char hex_digits[] = "0123456789abcdef";

// Appends two lower-case hex digits.
void append_hex_byte(std::string &out, unsigned char byte);
// Appends every byte of raw as two lower-case hex digits (SSE2 where built,
// 64 bytes at a time where the processor has AVX-512 VBMI).
void append_hex(std::string &out, std::string_view raw);
// Whether the processor has AVX-512 BW and VBMI (false where SSE2 is not
// built). Any thread.
bool has_avx512_vbmi();
// The value of one hex digit of either case, or -1.
int hex_value(char c);
// The byte of the two hex digits at text[at], or -1 when they are not there.
int hex_byte_at(std::string_view text, size_t at);

// Appends value in decimal, without printf's cost.
void append_decimal(std::string &out, uint64_t value);
// Writes value in decimal at p_out (room for 20 digits) and returns the count.
// Async-signal-safe.
size_t write_decimal(char *p_out, uint64_t value);
// Reads an unsigned decimal of 1 to digits_max digits at text's start and
// removes it; false when there is none or it is longer.
bool take_number(std::string_view &text, uint64_t &value, size_t digits_max);

// Appends micros as seconds with six decimals ("12.000345").
void append_seconds(std::string &out, uint64_t micros);
// Writes the same at p_out (room for 27 characters); returns the count.
// Async-signal-safe.
size_t write_seconds(char *p_out, uint64_t micros);
// Reads seconds with exactly six decimals at text's start and removes them.
bool take_seconds(std::string_view &text, int64_t &micros);

// Appends an instant, ms since the epoch, as an ISO-8601 UTC time with
// milliseconds ("2026-12-19T03:12:07.123Z").
void append_iso_utc(std::string &out, int64_t epoch_ms);
// The same, as a string.
std::string iso_utc(int64_t epoch_ms);
// Now on the wall clock, ms since the epoch.
int64_t wall_clock_ms();

// The file format of a saved image.
enum class file_format { tiff, png };

// How an image row's bytes are samples: bytes, or 16-bit little- or big-endian.
enum class sample_format { u8, u16le, u16be };
// The format of a name ("u8", "u16le", "u16be"); false for any other name.
bool parse_sample_format(std::string_view name, sample_format &out);
const char *sample_format_name(sample_format format);
// 1 or 2; inline, as the image sinks ask for every row.
inline size_t sample_bytes(sample_format format) {
  return format == sample_format::u8 ? 1 : 2;
}
// One 16-bit sample from its two bytes in the format's order.
uint16_t sample_value(const unsigned char *p_bytes, sample_format format);

}  // namespace vq_codec

#endif
