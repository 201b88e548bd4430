// Frame traces and JSON lines: formats, their escapes, and the recorder.
#include "vq_frame_record.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace vq_record {

namespace {

// Turns the frames seen on a connection into two outputs, a text trace and JSON lines, and parses
// trace lines back into entries. A received frame goes through json_frame() into json_buffer_, and
// then, if a trace is open, into a trace_entry that format_trace_line() renders and write_trace()
// writes under a lock. Parsing runs the other way: parse_trace_line() takes time and direction off
// the front and hands the rest to the parser for that kind of line, with trace_unescape() undoing
// trace_escape(). Both outputs take their times from start_clock(), so it has to run before the
// first frame. Either flush() or ended() must run before destruction, since the destructor does
// not write json_buffer_.
constexpr char hex_digits[] = "0123456789abcdef";
constexpr uint32_t length_top_bit = 0x80000000u;
constexpr size_t json_buffer_size = 65536;  // JSON lines gathered for one write

// High nibble first, so 0x1f becomes "1f"; the unsigned type keeps both indexes within 0..15.
void append_hex_byte(std::string &out, unsigned char byte) {
  out.push_back(hex_digits[byte >> 4]);
  out.push_back(hex_digits[byte & 0xf]);
}

#ifdef __SSE2__
// Sixteen nibbles (0..15) as their lower-case hex digits.
__m128i hex_digits_of(__m128i nibbles) {
  // The compare gives 0xff in the lanes above 9, and that masks in the extra 39 between the digits
  // and the letters: nibble 11 becomes 48 + 11 + 39 = 98, 'b', while nibble 9 stays at 48 + 9 =
  // 57, '9'.
  const __m128i above_nine = _mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9));
  const __m128i digits = _mm_add_epi8(nibbles, _mm_set1_epi8('0'));
  return _mm_add_epi8(digits, _mm_and_si128(above_nine, _mm_set1_epi8('a' - '0' - 10)));
}

// Sixteen bytes at p_in as 32 hex digits at p_out: image rows are sent as hex.
void hex_16(const unsigned char *p_in, char *p_out) {
  const __m128i low_nibble = _mm_set1_epi8(0x0f);
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p_in));
  // SSE2 has no shift for single bytes, so 16-bit lanes are shifted and the mask drops the bits
  // that slid in from the neighbouring byte.
  const __m128i high = hex_digits_of(_mm_and_si128(_mm_srli_epi16(bytes, 4), low_nibble));
  const __m128i low = hex_digits_of(_mm_and_si128(bytes, low_nibble));
  // Interleaving puts the high digit of a byte right before its low one; the first eight bytes
  // fill p_out[0..15], the last eight p_out[16..31].
  _mm_storeu_si128(reinterpret_cast<__m128i *>(p_out), _mm_unpacklo_epi8(high, low));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(p_out + 16), _mm_unpackhi_epi8(high, low));
}
#endif

// A number in decimal, without printf's cost on every image row.
void append_decimal(std::string &out, uint64_t value) {
  // The largest 64-bit value has 20 digits, so 24 places are enough.
  char digits[24];
  char *p_end = digits + sizeof digits, *p = p_end;
  // Digits come out lowest first and are stored backwards from the end of the array; testing after
  // the first turn gives 0 its one digit.
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  out.append(p, static_cast<size_t>(p_end - p));
}

// Every byte as two lower-case hex digits, written in place.
void append_hex(std::string &out, std::string_view raw) {
  // The start is kept as an offset and turned into a pointer after resize(), because growing the
  // string may move its memory.
  const size_t at = out.size();
  out.resize(at + 2 * raw.size());
  char *p_out = out.data() + at;
  const auto *p_in = reinterpret_cast<const unsigned char *>(raw.data());
  size_t i = 0;
#ifdef __SSE2__
  for (; i + 16 <= raw.size(); i += 16) hex_16(p_in + i, p_out + 2 * i);
#endif
  // Takes what the 16-byte blocks left, or the whole input where SSE2 is not built: 20 bytes are
  // one block and four turns here.
  for (; i < raw.size(); i++) {
    p_out[2 * i] = hex_digits[p_in[i] >> 4];
    p_out[2 * i + 1] = hex_digits[p_in[i] & 0xf];
  }
}

// Microseconds as seconds with six decimals.
void append_seconds(std::string &out, uint64_t micros) {
  append_decimal(out, micros / 1000000);
  char fraction[6];
  uint64_t rest = micros % 1000000;
  // Filling from the right keeps the leading zeros: 42 becomes 0.000042 and 1234567 becomes
  // 1.234567. parse_time() insists on exactly six digits here.
  for (int i = 5; i >= 0; i--, rest /= 10)
    fraction[i] = static_cast<char>('0' + rest % 10);
  out.push_back('.');
  out.append(fraction, sizeof fraction);
}

// Takes either case, though the writers here produce lower case; -1 marks a character that is no
// hex digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two hex digits at text[at]; -1 when they are not there.
int hex_byte_at(std::string_view text, size_t at) {
  // Tested before either digit is read, so an escape that stops at the end of the text gives -1
  // instead of a read past it.
  if (at + 2 > text.size()) return -1;
  const int high = hex_value(text[at]), low = hex_value(text[at + 1]);
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

// The steady clock keeps differences between two readings from going negative when the system time
// is changed.
int64_t steady_us() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// Bytes from 0x80 up are not plain because they must first pass utf8_sequence(); 0x7f is, as JSON
// does not require it to be escaped.
bool json_plain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// Expects a byte below 0x80 that json_plain() refused, which is how append_json_string() calls it.
void append_json_escape(std::string &out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      out += "\\u00";
      append_hex_byte(out, c);
  }
}

bool in_range(unsigned char c, unsigned char low, unsigned char high) {
  return c >= low && c <= high;
}

// The length of the well-formed UTF-8 sequence at p (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF), or 0.
size_t utf8_sequence(const unsigned char *p, size_t left) {
  const unsigned char c = p[0];
  size_t length = 0;
  unsigned char second_low = 0x80, second_high = 0xbf;
  // The lead byte sets the length. 0x80..0xc1 and 0xf5..0xff match no range and leave it 0: they
  // are continuation bytes, leads of overlong two-byte forms, or leads beyond the Unicode range.
  if (in_range(c, 0xc2, 0xdf)) length = 2;
  if (in_range(c, 0xe0, 0xef)) length = 3;
  if (in_range(c, 0xf0, 0xf4)) length = 4;
  // Four lead bytes narrow the range of the second byte: e0 and f0 to shut out overlong forms, ed
  // to shut out surrogates (ed a0 80 would be U+D800), f4 to stay at or below U+10FFFF.
  if (c == 0xe0) second_low = 0xa0;
  if (c == 0xed) second_high = 0x9f;
  if (c == 0xf0) second_low = 0x90;
  if (c == 0xf4) second_high = 0x8f;
  // The test of left comes before p[1] is read, so a sequence cut off by the end of the input
  // gives 0.
  if (length == 0 || left < length || !in_range(p[1], second_low, second_high)) return 0;
  for (size_t i = 2; i < length; i++)
    if (!in_range(p[i], 0x80, 0xbf)) return 0;
  return length;
}

// The bytes of a frame that the connection cut short, header included.
std::string cut_bytes(const vq_frame_seen &seen, int type, const char *p_payload) {
  std::string raw(reinterpret_cast<const char *>(seen.header),
                  static_cast<size_t>(seen.header_bytes));
  // body_bytes counts the type byte too, so the payload has body_bytes - 1 bytes: a body of 3 adds
  // the type and two payload bytes.
  if (seen.body_bytes >= 1) raw.push_back(static_cast<char>(type));
  if (seen.body_bytes >= 2 && p_payload)
    raw.append(p_payload, static_cast<size_t>(seen.body_bytes - 1));
  return raw;
}

// The length field counts the type byte, so a whole frame has at least 1 there; with the top bit
// set it would be negative as a signed 32-bit number.
bool bad_length(uint32_t field) {
  return field == 0 || (field & length_top_bit) != 0;
}

// Reads an unsigned decimal number of at most digits_max digits at text's
// start and removes it; false when there is none or it is too long.
bool take_number(std::string_view &text, uint64_t &value, size_t digits_max) {
  size_t n = 0;
  value = 0;
  // Reads one digit more than allowed, which is how a number that is too long is noticed: with
  // digits_max 6, a seventh digit makes n 7 and the result false. The limits used here, at most
  // 12, keep value far from overflow.
  while (n < text.size() && text[n] >= '0' && text[n] <= '9' && n <= digits_max)
    value = value * 10 + static_cast<uint64_t>(text[n++] - '0');
  // The digits are removed on failure too, so a caller must not go on with text after false.
  text.remove_prefix(n);
  return n >= 1 && n <= digits_max;
}

// Leaves text as it was when the prefix does not match, so callers can try one prefix after
// another.
bool take_prefix(std::string_view &text, std::string_view prefix) {
  if (text.substr(0, prefix.size()) != prefix) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// Twelve digits of seconds times 1000000 stay below 10^18, which fits in int64_t.
bool parse_time(std::string_view &text, int64_t &micros) {
  uint64_t seconds = 0, fraction = 0;
  if (!take_number(text, seconds, 12) || !take_prefix(text, ".")) return false;
  const size_t fraction_start = text.size();
  // The drop in text.size() is the number of digits read; requiring six rejects "1.5", which would
  // otherwise be taken as 5 microseconds.
  if (!take_number(text, fraction, 6) || fraction_start - text.size() != 6) return false;
  micros = static_cast<int64_t>(seconds * 1000000 + fraction);
  return true;
}

// Accepts both forms that trace_type() writes. An escape is tried first, since a bare backslash is
// not a valid type.
bool parse_type(std::string_view &text, unsigned char &type) {
  if (take_prefix(text, "\\x")) {
    const int value = hex_byte_at(text, 0);
    if (value < 0) return false;
    text.remove_prefix(2);
    type = static_cast<unsigned char>(value);
    return true;
  }
  // A space is refused because it separates the type from the length; trace_type() writes it as
  // \x20.
  if (text.empty() || text[0] <= ' ' || text[0] > '~' || text[0] == '\\') return false;
  type = static_cast<unsigned char>(text[0]);
  text.remove_prefix(1);
  return true;
}

// The text starts after "cut ". The count is of raw bytes, so it is compared after unescaping: "2
// a\n" with its escape is two bytes.
bool parse_cut(std::string_view text, trace_entry &entry, std::string &error) {
  uint64_t count = 0;
  entry.what = trace_entry::kind::cut;
  if (!take_number(text, count, 10) || !take_prefix(text, " ")) {
    error = "bad byte count of a cut frame";
    return false;
  }
  if (!trace_unescape(text, entry.payload)) {
    error = "bad escape";
    return false;
  }
  if (entry.payload.size() != count) {
    error = "cut frame of " + std::to_string(entry.payload.size()) +
            " bytes where the count says " + std::to_string(count);
    return false;
  }
  return true;
}

// The text starts after "0x" and must be exactly eight hex digits, read two at a time with the
// most significant byte first: "80000001" gives 0x80000001.
bool parse_bad_length(std::string_view text, trace_entry &entry, std::string &error) {
  entry.what = trace_entry::kind::bad_length;
  uint32_t field = 0;
  for (size_t at = 0; at < 8; at += 2) {
    const int value = text.size() == 8 ? hex_byte_at(text, at) : -1;
    if (value < 0) {
      error = "bad length field";
      return false;
    }
    field = field << 8 | static_cast<uint32_t>(value);
  }
  entry.length_field = field;
  return true;
}

// The space after the length may be missing only when nothing follows, so "A 0" is a frame of type
// A with an empty payload, while "A 3 abc" carries three bytes.
bool parse_frame(std::string_view text, trace_entry &entry, std::string &error) {
  uint64_t length = 0;
  if (!parse_type(text, entry.type) || (!text.empty() && !take_prefix(text, " "))) {
    error = "bad type";
    return false;
  }
  if (!take_number(text, length, 10) || (!text.empty() && !take_prefix(text, " "))) {
    error = "bad payload length";
    return false;
  }
  if (!trace_unescape(text, entry.payload)) {
    error = "bad escape";
    return false;
  }
  // Catches a line that was truncated or edited, since the length was taken from the raw payload
  // when the line was written.
  if (entry.payload.size() != length) {
    error = "payload of " + std::to_string(entry.payload.size()) +
            " bytes where the length says " + std::to_string(length);
    return false;
  }
  return true;
}

}  // namespace

// Escaping the backslash itself is what makes the text reversible: a raw backslash followed by n
// becomes \\n and cannot be read back as a newline.
std::string trace_escape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (const char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c <= 0x7e && c != '\\') {
      out.push_back(ch);
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      append_hex_byte(out, c);
    }
  }
  return out;
}

// A newline or tab becomes \x0a or \x09 here, without the short forms of trace_escape(), because
// parse_type() knows \x alone.
std::string trace_type(unsigned char type) {
  if (type > 0x20 && type <= 0x7e && type != '\\') return std::string(1, char(type));
  std::string out = "\\x";
  append_hex_byte(out, type);
  return out;
}

// The length is that of the raw payload, not of its escaped text, and an empty payload leaves no
// trailing space.
std::string trace_frame_text(unsigned char type, std::string_view payload) {
  std::string text = trace_type(type);
  text += ' ';
  append_decimal(text, payload.size());
  if (!payload.empty()) {
    text += ' ';
    text += trace_escape(payload);
  }
  return text;
}

// Needs micros at zero or above, as it is cast to unsigned for printing. The direction is written
// for all kinds, but the parser accepts closed, cut and bad-length lines as received ones.
std::string format_trace_line(const trace_entry &entry) {
  std::string line;
  append_seconds(line, static_cast<uint64_t>(entry.micros));
  line += entry.sent ? " > " : " < ";
  switch (entry.what) {
    case trace_entry::kind::frame:
      return line + trace_frame_text(entry.type, entry.payload);
    case trace_entry::kind::closed:
      return line + "closed";
    case trace_entry::kind::cut:
      line += "cut ";
      append_decimal(line, entry.payload.size());
      return line + " " + trace_escape(entry.payload);
    case trace_entry::kind::bad_length: {
      char field[16];
      snprintf(field, sizeof field, "0x%08x", entry.length_field);
      return line + "bad-length " + field;
    }
  }
  return line;
}

// On false, raw holds what was decoded up to the malformed escape.
bool trace_unescape(std::string_view text, std::string &raw) {
  raw.clear();
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] != '\\') {
      raw.push_back(text[i]);
      continue;
    }
    // A backslash at the very end yields the code '\0', which matches no escape and so fails.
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
    else if (code == 'x' && hex_byte_at(text, i + 1) >= 0) {
      // At this point i stands on the x; adding 2 moves it to the second digit and the loop's own
      // step goes past it.
      raw.push_back(static_cast<char>(hex_byte_at(text, i + 1)));
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

// Consumes its own copy of the view from the front. The entry is reset first, so no field survives
// from an earlier line.
bool parse_trace_line(std::string_view line, trace_entry &entry, std::string &error) {
  entry = trace_entry{};
  if (!parse_time(line, entry.micros) || !take_prefix(line, " ")) {
    error = "bad time: seconds with six decimals expected";
    return false;
  }
  if (line.size() < 2 || (line[0] != '<' && line[0] != '>') || line[1] != ' ') {
    error = "bad direction: '>' or '<' expected";
    return false;
  }
  entry.sent = line[0] == '>';
  line.remove_prefix(2);
  // The words cannot be mistaken for frames: a type is one character or an escape followed by a
  // space, so a frame of type c starts "c ", not "cl" or "cu".
  if (!entry.sent && line == "closed") {
    entry.what = trace_entry::kind::closed;
    return true;
  }
  if (!entry.sent && take_prefix(line, "cut ")) return parse_cut(line, entry, error);
  if (!entry.sent && take_prefix(line, "bad-length 0x"))
    return parse_bad_length(line, entry, error);
  return parse_frame(line, entry, error);
}

// The size at entry is the mark to return to, which lets json_frame() try text first and fall back
// to hex.
bool append_json_string(std::string &out, std::string_view raw) {
  const size_t mark = out.size();
  const auto *p = reinterpret_cast<const unsigned char *>(raw.data());
  const size_t n = raw.size();
  out.push_back('"');
  for (size_t i = 0; i < n;) {
    if (json_plain(p[i])) {
      // Finds the whole run of plain bytes so that it is copied with one append.
      size_t end = i + 1;
      while (end < n && json_plain(p[end])) end++;
      out.append(raw.data() + i, end - i);
      i = end;
    } else if (p[i] < 0x80) {
      append_json_escape(out, p[i++]);
    } else {
      const size_t length = utf8_sequence(p + i, n - i);
      // One bad sequence rejects the whole string, and the cut back to mark also removes the
      // opening quote.
      if (length == 0) {
        out.resize(mark);
        return false;
      }
      out.append(raw.data() + i, length);
      i += length;
    }
  }
  out.push_back('"');
  return true;
}

bool frame_recorder::open_trace(const char *path, std::string &error) {
  if (strcmp(path, "-") == 0) {
    // trace_owned_ stays false here, which keeps the destructor from closing standard error.
    trace_ = stderr;
    return true;
  }
  trace_ = fopen(path, "we");
  if (trace_ == nullptr) {
    error = strerror(errno);
    return false;
  }
  trace_owned_ = true;
  return true;
}

// Without this call the start is 0 and times count from the steady clock's own epoch.
void frame_recorder::start_clock() {
  clock_start_us_ = steady_us();
}

uint64_t frame_recorder::elapsed_us() const {
  return static_cast<uint64_t>(steady_us() - clock_start_us_);
}

// Needs an open trace; sent() and received() check that before calling.
void frame_recorder::write_trace(trace_entry &entry) {
  entry.micros = static_cast<int64_t>(elapsed_us());
  const std::string line = format_trace_line(entry) + "\n";
  // The line is formatted before the lock is taken and goes out in one call, so lines from the two
  // threads do not mix and the lock is held briefly. The flush hands each line to the system at
  // once.
  std::lock_guard<std::mutex> hold(trace_lock_);
  fwrite(line.data(), 1, line.size(), trace_);
  fflush(trace_);
}

void frame_recorder::sent(unsigned char type, const char *p_payload, int length) {
  if (trace_ == nullptr) return;
  trace_entry entry;
  entry.sent = true;
  entry.type = type;
  // The length guard leaves the payload empty without touching p_payload, which may then be null.
  if (length > 0) entry.payload.assign(p_payload, static_cast<size_t>(length));
  write_trace(entry);
}

void frame_recorder::received(const vq_frame_seen &seen, int type, const char *p_payload,
                              int length) {
  // JSON and trace are independent outputs: the JSON line is made even when no trace is open.
  if (json_fd_ >= 0) json_frame(seen, type, p_payload, length);
  if (trace_ == nullptr) return;
  using kind = trace_entry::kind;
  const bool header_whole = seen.header_bytes == VQ_HEADER_SIZE;
  trace_entry entry;
  // The order of tests matters: the length field is looked at only once the header is whole, and
  // body_bytes is compared with it only after a bad length has been ruled out.
  if (seen.header_bytes == 0) {
    entry.what = kind::closed;
  } else if (header_whole && bad_length(seen.length_field)) {
    entry.what = kind::bad_length;
    entry.length_field = seen.length_field;
  } else if (!header_whole ||
             static_cast<uint32_t>(seen.body_bytes) < seen.length_field) {
    entry.what = kind::cut;
    entry.payload = cut_bytes(seen, type, p_payload);
  } else {
    entry.type = static_cast<unsigned char>(type);
    if (length > 0) entry.payload.assign(p_payload, static_cast<size_t>(length));
  }
  write_trace(entry);
}

void frame_recorder::json_frame(const vq_frame_seen &seen, int type,
                                const char *p_payload, int length) {
  if (seen.header_bytes != VQ_HEADER_SIZE || bad_length(seen.length_field) ||
      seen.body_bytes < 1)
    return;  // no frame: the trace and the end line tell what happened
  const bool cut = static_cast<uint32_t>(seen.body_bytes) < seen.length_field;
  // For a cut frame, the payload that arrived is the body less its type byte: 5 body bytes of 10
  // give 4 payload bytes.
  const auto arrived = static_cast<size_t>(cut ? seen.body_bytes - 1 : length);
  const std::string_view payload(p_payload ? p_payload : "", p_payload ? arrived : 0);
  const auto code = static_cast<unsigned char>(type);
  // The buffer has no lock; sent() does not touch it, so received() may run beside sent() but not
  // beside another received().
  std::string &out = json_buffer_;
  out += "{\"time\":";
  append_seconds(out, elapsed_us());
  out += ",\"type\":";
  if (code < 0x80) {
    append_json_string(out, std::string_view(reinterpret_cast<const char *>(&code), 1));
  } else {
    out += "\"\\u00";
    append_hex_byte(out, code);
    out += '"';
  }
  out += ",\"type_code\":";
  append_decimal(out, code);
  out += ",\"length\":";
  append_decimal(out, static_cast<uint64_t>(length));
  out += cut ? ",\"cut\":true,\"payload" : ",\"payload";
  // Marks the spot right after the word payload. If the bytes are not UTF-8, the text is cut back
  // to here and the name becomes payload_hex: a single byte ff gives "payload_hex":"ff".
  const size_t name_end = out.size();
  out += "\":";
  if (!append_json_string(out, payload)) {
    out.resize(name_end);
    out += "_hex\":\"";
    append_hex(out, payload);
    out += '"';
  }
  out += "}\n";
  if (out.size() >= json_buffer_size) write_json_buffer();
}

// Loops because write() may take only part of the data, and tries again when a signal interrupts
// it. The buffer ends up empty even if writing failed.
void frame_recorder::write_json_buffer() {
  const char *p_at = json_buffer_.data();
  size_t left = json_buffer_.size();
  while (left > 0) {
    const ssize_t n = write(json_fd_, p_at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the reader is gone: what is left has no reader
    p_at += n;
    left -= static_cast<size_t>(n);
  }
  json_buffer_.clear();
}

// p_how goes between the quotes unescaped, so it must be short text that needs no JSON escape. The
// line joins those still buffered, and all are written in order.
void frame_recorder::ended(const char *p_how, int exit_status, int signal_number) {
  if (json_fd_ < 0) return;
  std::string &line = json_buffer_;
  line += "{\"time\":";
  append_seconds(line, elapsed_us());
  char text[96];
  snprintf(text, sizeof text, ",\"end\":\"%s\",\"exit_status\":%d", p_how, exit_status);
  line += text;
  if (signal_number != 0) {
    snprintf(text, sizeof text, ",\"signal\":%d", signal_number);
    line += text;
  }
  line += "}\n";
  write_json_buffer();
}

void frame_recorder::flush() {
  if (json_fd_ >= 0 && !json_buffer_.empty()) write_json_buffer();
}

frame_recorder::~frame_recorder() {
  // Only a file opened by open_trace() is closed here.
  if (trace_owned_) fclose(trace_);
  if (json_fd_ >= 0) close(json_fd_);
}

}  // namespace vq_record
