// JSON strings and records.
#include "vq_json_lines.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "vq_frame_trace.h"
#include "vq_record_codec.h"

namespace vq_record {

namespace {

// Decides whether a frame's type byte can go between quotes as it is. Bytes from 0x80 on are
// refused because one alone is not UTF-8; 0x7f is accepted, as JSON does not require it to be
// escaped.
bool json_plain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// What each ASCII byte becomes in a JSON string (itself, a short escape or
// \u00HH) in the first bytes of its entry, its size in the last: one load
// and one fixed-size store a byte.
struct json_escape_table {
  char text[0x80][8];
};

// Runs at compile time. Each entry starts as the byte itself with size 1, and later steps
// overwrite the ones that need an escape.
constexpr json_escape_table make_json_escapes() {
  json_escape_table table{};
  const char named[] = {'"', '\\', '\b', '\f', '\n', '\r', '\t'};
  const char letters[] = {'"', '\\', 'b', 'f', 'n', 'r', 't'};
  for (int c = 0; c < 0x80; c++) {
    char *p_text = table.text[c];
    p_text[0] = static_cast<char>(c);
    p_text[7] = 1;
    for (size_t k = 0; k < sizeof named; k++)
      if (c == named[k]) {
        p_text[0] = '\\';
        p_text[1] = letters[k];
        p_text[7] = 2;
      }
    if (c < 0x20 && p_text[7] == 1) {
      const char hex[] = {'\\',
                          'u',
                          '0',
                          '0',
                          vq_codec::hex_digits[c >> 4],
                          vq_codec::hex_digits[c & 0xf]};
      for (int k = 0; k < 6; k++) p_text[k] = hex[k];
      p_text[7] = 6;
    }
  }
  return table;
}

constexpr json_escape_table json_escapes = make_json_escapes();

#ifdef __SSE2__
// True when all sixteen bytes at p stand for themselves in a JSON string
// (0x20..0x7f, no quote, no backslash).
bool json_plain_16(const unsigned char *p) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  // Signed: bytes from 0x80 on are below 0x20 too.
  const __m128i escaped =
      _mm_or_si128(_mm_cmpgt_epi8(_mm_set1_epi8(0x20), bytes),
                   _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')),
                                _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))));
  // The mask has one bit for each byte that needs an escape or is not ASCII, so zero means the
  // whole block can be copied unchanged.
  return _mm_movemask_epi8(escaped) == 0;
}
#endif

bool in_range(unsigned char c, unsigned char low, unsigned char high) {
  return c >= low && c <= high;
}

// The length of the well-formed UTF-8 sequence at p (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF), or 0.
size_t utf8_sequence(const unsigned char *p, size_t left) {
  // ASCII and stray continuation bytes also give 0, so callers handle bytes below 0x80 themselves.
  // Lead bytes 0xc0 and 0xc1 could only start overlong forms, and those from 0xf5 on would pass
  // U+10FFFF; none of them gets a length.
  const unsigned char c = p[0];
  size_t length = 0;
  unsigned char second_low = 0x80, second_high = 0xbf;
  if (in_range(c, 0xc2, 0xdf)) length = 2;
  if (in_range(c, 0xe0, 0xef)) length = 3;
  if (in_range(c, 0xf0, 0xf4)) length = 4;
  // Four lead bytes narrow the range of the second byte: e0 a0 starts at U+0800, ed 9f ends at
  // U+D7FF just before the surrogates, f0 90 starts at U+10000 and f4 8f ends at U+10FFFF.
  if (c == 0xe0) second_low = 0xa0;
  if (c == 0xed) second_high = 0x9f;
  if (c == 0xf0) second_low = 0x90;
  if (c == 0xf4) second_high = 0x8f;
  // The test of left comes before p[1] is read, so a sequence cut off by the end of the text gives
  // 0 without reading past it.
  if (length == 0 || left < length || !in_range(p[1], second_low, second_high)) return 0;
  for (size_t i = 2; i < length; i++)
    if (!in_range(p[i], 0x80, 0xbf)) return 0;
  return length;
}

void append_type(std::string &out, int type) {
  const auto code = static_cast<unsigned char>(type);
  out += ",\"type\":";
  if (code < 0x80) {
    append_json_string(out, std::string_view(reinterpret_cast<const char *>(&code), 1));
  } else {
    out += "\"\\u00";
    vq_codec::append_hex_byte(out, code);
    out += '"';
  }
  out += ",\"type_code\":";
  vq_codec::append_decimal(out, code);
}

bool valid_utf8(std::string_view raw) {
  const auto *p = reinterpret_cast<const unsigned char *>(raw.data());
  for (size_t i = 0; i < raw.size();) {
    if (i + 8 <= raw.size()) {  // eight ASCII bytes at once
      uint64_t eight;
      memcpy(&eight, p + i, sizeof eight);
      // No top bit set means eight ASCII bytes, whatever the machine's byte order. Otherwise a
      // single sequence is checked below and the eight-byte step is tried again after it.
      if ((eight & 0x8080808080808080u) == 0) {
        i += 8;
        continue;
      }
    }
    const size_t length = p[i] < 0x80 ? 1 : utf8_sequence(p + i, raw.size() - i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// Continuation bytes have the form 10xxxxxx; a piece must not end just before one, or it would
// split a sequence.
bool continuation_byte(char c) {
  return (static_cast<unsigned char>(c) & 0xc0) == 0x80;
}

// A long payload, escaped (or in hex) piece by piece, each handed to spill
// once out holds a piece's worth: no copy of the frame's size in memory.
void append_payload_in_pieces(std::string &out, std::string_view payload,
                              const spill_fn &spill) {
  // The whole payload is checked before its key is written: once a piece has been spilled, the
  // choice between text and hex cannot be taken back.
  const bool text = valid_utf8(payload);
  out += text ? ",\"payload\":\"" : ",\"payload_hex\":\"";
  for (size_t at = 0; at < payload.size();) {
    size_t end = std::min(payload.size(), at + spill_piece / 6);
    while (text && end < payload.size() && continuation_byte(payload[end])) end++;
    const std::string_view piece = payload.substr(at, end - at);
    if (text) {
      // append_json_string quotes each piece. Removing the opening quote at mark and the closing
      // one at the end lets all pieces join into the one string opened above.
      const size_t mark = out.size();
      append_json_string(out, piece);  // whole sequences: it cannot fail
      out.erase(mark, 1);              // its quotes
      out.pop_back();
    } else {
      vq_codec::append_hex(out, piece);
    }
    if (out.size() >= spill_piece) spill(out);
    at = end;
  }
  out += '"';
}

// "payload" as a string when it is UTF-8, else "payload_hex".
void append_payload(std::string &out, std::string_view payload, const spill_fn *p_spill,
                    bool hex) {
  // Hex on request skips the UTF-8 check. Each byte gives two digits, so half of spill_piece is
  // one piece of output; without a spill function everything stays in out.
  if (hex) {
    out += ",\"payload_hex\":\"";
    for (size_t at = 0; at < payload.size(); at += spill_piece / 2) {
      vq_codec::append_hex(out, payload.substr(at, spill_piece / 2));
      if (p_spill && out.size() >= spill_piece) (*p_spill)(out);
    }
    out += '"';
    return;
  }
  if (p_spill && payload.size() > spill_piece)
    return append_payload_in_pieces(out, payload, *p_spill);
  // Checked first: bytes that are not UTF-8 are told before any is escaped.
  if (!valid_utf8(payload)) {
    out += ",\"payload_hex\":\"";
    vq_codec::append_hex(out, payload);
    out += '"';
    return;
  }
  out += ",\"payload\":";
  append_json_string(out, payload);  // whole sequences: it cannot fail
}

// Copies the text without its terminator and returns its size, so that calls chain through n. The
// caller provides the room.
size_t write_text(char *p_out, const char *p_text) {
  const size_t n = strlen(p_text);
  memcpy(p_out, p_text, n);
  return n;
}

// A frame record's fields before its payload (time, dir, type, type_code,
// length, cut, command), written in a buffer of their own and appended in
// one piece; a type that JSON escapes goes through append_type.
void append_record_head(std::string &out, const json_frame &f, bool cut) {
  // With every part at its widest the head takes 161 bytes: 74 of fixed text, 27 for the time,
  // three numbers of 20.
  char head[192];  // the widest: 27 for the time, 20 for each number
  size_t n = write_text(head, "{\"time\":");
  n += vq_codec::write_seconds(head + n, f.micros);
  n += write_text(head + n, f.sent ? ",\"dir\":\">\"" : ",\"dir\":\"<\"");
  const auto code = static_cast<unsigned char>(f.type);
  if (json_plain(code)) {
    n += write_text(head + n, ",\"type\":\"");
    head[n++] = static_cast<char>(code);
    n += write_text(head + n, "\",\"type_code\":");
    n += vq_codec::write_decimal(head + n, code);
  } else {
    // What is held so far must reach out before append_type adds to it, or the fields would change
    // order. The buffer then starts again from its beginning.
    out.append(head, n);
    append_type(out, f.type);
    n = 0;
  }
  n += write_text(head + n, ",\"length\":");
  // This is the length given in f even for a cut frame; the payload that follows is then shorter
  // than it says.
  n += vq_codec::write_decimal(head + n, static_cast<uint64_t>(f.length));
  if (cut) n += write_text(head + n, ",\"cut\":true");
  n += write_text(head + n, ",\"command\":");
  if (f.command > 0)
    n += vq_codec::write_decimal(head + n, static_cast<uint64_t>(f.command));
  else
    n += write_text(head + n, "null");
  out.append(head, n);
}

}  // namespace

namespace {

// Appends one code point as UTF-8.
void append_utf8(std::string &out, uint32_t code) {
  // The leading byte carries the top bits and each following byte six more: U+00E9 becomes c3 a9.
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xc0 | code >> 6);
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xe0 | code >> 12);
    out += static_cast<char>(0x80 | (code >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | code >> 18);
    out += static_cast<char>(0x80 | (code >> 12 & 0x3f));
    out += static_cast<char>(0x80 | (code >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  }
}

// The four hex digits of a \u escape at text[at], or -1.
int32_t take_u_escape(std::string_view text, size_t at) {
  // Two digit pairs make the code: "00e9" gives 0x00 << 8 | 0xe9. If either pair is refused the
  // result is -1, tested before the shift so that no negative value is shifted.
  const int high = vq_codec::hex_byte_at(text, at),
            low = vq_codec::hex_byte_at(text, at + 2);
  return high < 0 || low < 0 ? -1 : high << 8 | low;
}

}  // namespace

// Reads the string at the start of text and moves text past its closing quote. The value is built
// aside, so on failure, a missing closing quote included, both text and out are unchanged.
bool take_json_string(std::string_view &text, std::string &out) {
  if (text.empty() || text[0] != '"') return false;
  std::string value;
  for (size_t i = 1; i < text.size(); i++) {
    const char c = text[i];
    if (c == '"') {
      out = std::move(value);
      text.remove_prefix(i + 1);
      return true;
    }
    if (c != '\\') {
      value += c;
      continue;
    }
    if (++i >= text.size()) return false;
    // The two strings run in parallel: the position of a letter in the first is that of its
    // meaning in the second.
    static constexpr char escaped[] = "\"\\/bfnrt", meant[] = "\"\\/\b\f\n\r\t";
    const char *p_simple = strchr(escaped, text[i]);
    // strchr also finds the terminator, so a NUL byte after a backslash has to be excluded here.
    if (p_simple && text[i] != '\0') {
      value += meant[p_simple - escaped];
      continue;
    }
    if (text[i] != 'u') return false;
    int32_t code = take_u_escape(text, i + 1);
    // Leaves i on the last hex digit; the loop's own step moves past it.
    i += 4;
    if (code >= 0xd800 && code < 0xdc00 && i + 6 < text.size() && text[i + 1] == '\\' &&
        text[i + 2] == 'u') {
      const int32_t low = take_u_escape(text, i + 3);
      if (low >= 0xdc00 && low < 0xe000) {
        code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
        i += 6;
      }
    }
    if (code < 0) return false;
    append_utf8(value, static_cast<uint32_t>(code));
  }
  return false;
}

// Escapes go through a buffer of this size on the stack, appended a buffer
// at a time: no append of a few bytes per escape.
constexpr size_t escape_buffer = 512;

// Appends raw as a quoted JSON string, or returns false when it is not UTF-8. Callers rely on a
// failure leaving out as it was, since they then write null or hex after the key already there.
bool append_json_string(std::string &out, std::string_view raw) {
  const size_t mark = out.size();
  const auto *p = reinterpret_cast<const unsigned char *>(raw.data());
  const size_t n = raw.size();
  char buffer[escape_buffer];
  size_t held = 0;
  buffer[held++] = '"';
  for (size_t i = 0; i < n;) {
    if (held > escape_buffer - 16) {  // room for sixteen plain bytes or an entry
      out.append(buffer, held);
      held = 0;
    }
#ifdef __SSE2__
    // One byte that needs an escape sends only p[i] down the single-byte path; the sixteen-byte
    // step is tried again from the next byte.
    if (i + 16 <= n && json_plain_16(p + i)) {
      memcpy(buffer + held, p + i, 16);
      held += 16;
      i += 16;
      continue;
    }
#endif
    if (p[i] < 0x80) {
      // All eight bytes of the entry are copied but held advances only by its size, so the next
      // write covers the surplus: a newline advances it by 2.
      const char *p_entry = json_escapes.text[p[i++]];
      memcpy(buffer + held, p_entry, sizeof json_escapes.text[0]);
      held += static_cast<size_t>(p_entry[7]);
      continue;
    }
    const size_t length = utf8_sequence(p + i, n - i);  // at most 4
    if (length == 0) {
      // Also drops the buffers already appended, the opening quote among them.
      out.resize(mark);
      return false;
    }
    memcpy(buffer + held, p + i, length);
    held += length;
    i += length;
  }
  buffer[held++] = '"';
  out.append(buffer, held);
  return true;
}

// Returns false only before anything is appended; later the start of the record may already have
// been spilled. Without p_seen the frame counts as complete.
bool append_frame_record(std::string &out, const json_frame &f, const spill_fn *p_spill) {
  size_t arrived = static_cast<size_t>(f.length);
  bool cut = false;
  if (const vq_frame_seen *p_seen = f.p_seen) {
    if (p_seen->header_bytes != VQ_HEADER_SIZE || opens_no_frame(*p_seen) ||
        p_seen->body_bytes < 1)
      return false;  // no frame: the trace and the end record tell what happened
    cut = static_cast<uint32_t>(p_seen->body_bytes) < p_seen->length_field;
    // The type byte is counted in body_bytes but is not payload: with a length field of 10 and 4
    // body bytes, 3 payload bytes arrived. At least one body byte is certain here, so the
    // subtraction cannot go below 0.
    if (cut) arrived = static_cast<size_t>(p_seen->body_bytes - 1);
  }
  const std::string_view payload(f.p_payload ? f.p_payload : "",
                                 f.p_payload ? arrived : 0);
  append_record_head(out, f, cut);
  append_payload(out, payload, p_spill, f.hex);
  // These flags appear only when set; a reader takes a missing one as false.
  if (f.ends_wait) out += ",\"ends_wait\":true";
  if (f.holds) out += ",\"holds\":true";
  out += "}\n";
  return true;
}

void append_image_record(std::string &out, std::string_view path, int width, int height,
                         const char *p_pixel, bool partial) {
  out += "{\"image\":";
  if (!append_json_string(out, path)) {
    // The failed call left out ending in the key, so null becomes its value and the raw bytes
    // follow in hex. The other records with a _hex field work the same way.
    out += "null,\"image_hex\":\"";
    vq_codec::append_hex(out, path);
    out += '"';
  }
  out += ",\"width\":";
  vq_codec::append_decimal(out, static_cast<uint64_t>(width));
  out += ",\"height\":";
  vq_codec::append_decimal(out, static_cast<uint64_t>(height));
  out += ",\"pixel\":\"";
  // Appended without escaping, so p_pixel must hold no quote, backslash or control character.
  out += p_pixel;
  out += partial ? "\",\"partial\":true}\n" : "\",\"partial\":false}\n";
}

void append_image_summary_record(std::string &out, uint64_t micros,
                                 const image_summary &image) {
  out += "{\"time\":";
  vq_codec::append_seconds(out, micros);
  out += ",\"image_summary\":";
  vq_codec::append_decimal(out, static_cast<uint64_t>(image.number));
  out += ",\"header\":";
  if (!append_json_string(out, image.header)) {
    out += "null,\"header_hex\":\"";
    vq_codec::append_hex(out, image.header);
    out += '"';
  }
  out += ",\"rows\":";
  vq_codec::append_decimal(out, image.rows);
  out += ",\"bytes\":";
  vq_codec::append_decimal(out, image.bytes);
  out += image.partial ? ",\"partial\":true" : ",\"partial\":false";
  char crc[32];
  // Always eight digits, with leading zeros: 0x1a2b is written 00001a2b. The text takes 21 bytes
  // and its terminator, within the 32 of the buffer.
  snprintf(crc, sizeof crc, ",\"crc32\":\"%08x\"}\n", static_cast<unsigned>(image.crc32));
  out += crc;
}

// The count must not be negative: the cast would turn -1 into 18446744073709551615. The same holds
// for the other int values cast this way.
void append_ready_record(std::string &out, int commands_read) {
  out += "{\"ready\":";
  vq_codec::append_decimal(out, static_cast<uint64_t>(commands_read));
  out += "}\n";
}

void append_stack_record(std::string &out, std::string_view path, int pages, int width,
                         int height, int partial) {
  out += "{\"stack\":";
  if (!append_json_string(out, path)) {
    out += "null,\"stack_hex\":\"";
    vq_codec::append_hex(out, path);
    out += '"';
  }
  out += ",\"pages\":";
  vq_codec::append_decimal(out, static_cast<uint64_t>(pages));
  out += ",\"width\":";
  vq_codec::append_decimal(out, static_cast<uint64_t>(width));
  out += ",\"height\":";
  vq_codec::append_decimal(out, static_cast<uint64_t>(height));
  out += ",\"partial\":";
  // A number here, whereas the image record writes partial as true or false.
  vq_codec::append_decimal(out, static_cast<uint64_t>(partial));
  out += "}\n";
}

void append_send_failed_record(std::string &out, uint64_t micros, int command) {
  out += "{\"time\":";
  vq_codec::append_seconds(out, micros);
  out += ",\"send_failed\":";
  // Command numbers start at 1; 0 or less means no command and is written as null.
  if (command > 0)
    vq_codec::append_decimal(out, static_cast<uint64_t>(command));
  else
    out += "null";
  out += "}\n";
}

// The lost form has the same first keys as append_loss_record, but no reason, command or line.
void append_connection_record(std::string &out, uint64_t micros, int connection,
                              bool up) {
  out += "{\"time\":";
  vq_codec::append_seconds(out, micros);
  out += ",\"connection\":";
  vq_codec::append_decimal(out, static_cast<uint64_t>(connection));
  out += up ? ",\"up\":true}\n" : ",\"lost\":true}\n";
}

void append_loss_record(std::string &out, uint64_t micros, int connection,
                        const loss_facts &loss) {
  out += "{\"time\":";
  vq_codec::append_seconds(out, micros);
  out += ",\"connection\":";
  vq_codec::append_decimal(out, static_cast<uint64_t>(connection));
  out += ",\"lost\":true,\"reason\":";
  // A reason that is not UTF-8 becomes null with no hex copy, unlike the line below.
  if (!append_json_string(out, loss.reason)) out += "null";
  out += ",\"command\":";
  // Without a command there is no line to name, so loss.line is ignored and both fields are null.
  if (loss.command <= 0) {
    out += "null,\"line\":null}\n";
    return;
  }
  vq_codec::append_decimal(out, static_cast<uint64_t>(loss.command));
  out += ",\"line\":";
  if (!append_json_string(out, loss.line)) {
    out += "null,\"line_hex\":\"";
    vq_codec::append_hex(out, loss.line);
    out += '"';
  }
  out += "}\n";
}

void append_attempt_record(std::string &out, uint64_t micros, int attempt,
                           int64_t delay_ms, const char *p_result) {
  out += "{\"time\":";
  vq_codec::append_seconds(out, micros);
  out += ",\"reconnect_attempt\":";
  vq_codec::append_decimal(out, static_cast<uint64_t>(attempt));
  out += ",\"delay\":";
  // append_seconds takes microseconds: a delay of 1500 ms is passed as 1500000. p_result below is
  // appended unescaped.
  vq_codec::append_seconds(out, static_cast<uint64_t>(delay_ms) * 1000);
  out += ",\"result\":\"";
  out += p_result;
  out += "\"}\n";
}

namespace {

// p_key brings its own comma, quotes and colon, so only the number is added.
size_t write_count(char *p_out, const char *p_key, int count) {
  const size_t n = write_text(p_out, p_key);
  return n + vq_codec::write_decimal(p_out + n, static_cast<uint64_t>(count));
}

}  // namespace

// Writes into the caller's buffer, which must have room for the whole record, and returns its
// size; no terminator is added. p_how goes in unescaped. A null p_counts leaves out both groups of
// counts.
size_t write_end_record(char *p_out, uint64_t micros, const char *p_how, int exit_status,
                        int signal_number, const end_counts *p_counts) {
  size_t n = write_text(p_out, "{\"time\":");
  n += vq_codec::write_seconds(p_out + n, micros);
  if (p_counts) {
    n += write_count(p_out + n, ",\"whole_images\":", p_counts->whole_images);
    n += write_count(p_out + n, ",\"errors\":", p_counts->e_replies);
    if (p_counts->expected_images > 0)
      n += write_count(p_out + n, ",\"expected_images\":", p_counts->expected_images);
  }
  n += write_text(p_out + n, ",\"end\":\"");
  n += write_text(p_out + n, p_how);
  // The key's first quote closes the value of "end" written just before, so these two lines must
  // stay together.
  n += write_count(p_out + n, "\",\"exit_status\":", exit_status);
  if (signal_number != 0) n += write_count(p_out + n, ",\"signal\":", signal_number);
  if (p_counts) {
    n += write_count(p_out + n, ",\"reconnects\":", p_counts->reconnects);
    n += write_count(p_out + n, ",\"unanswered\":", p_counts->unanswered);
    n += write_count(p_out + n, ",\"cut_images\":", p_counts->cut_images);
  }
  return n + write_text(p_out + n, "}\n");
}

}  // namespace vq_record
