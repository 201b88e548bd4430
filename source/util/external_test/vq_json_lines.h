// JSON lines of the client's --json output: strings under the UTF-8 rule,
// and one record per frame, per prompt and for the run's end. No state;
// safe in any thread.
#ifndef VQ_JSON_LINES_H
#define VQ_JSON_LINES_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "vq_image_summary.h"
#include "vq_ip_util.h"

namespace vq_record {

// Appends bytes as a JSON string literal, quotes included, escaped as RFC 8259
// requires. False (nothing appended) when the bytes are not valid UTF-8
// (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF).
bool append_json_string(std::string &out, std::string_view raw);
// Reads a JSON string literal at text's start (its quotes included) into
// out as UTF-8 and removes it from text; false when there is none.
bool take_json_string(std::string_view &text, std::string &out);

// One frame for its record.
struct json_frame {
  uint64_t micros = 0;  // since the connection came up
  bool sent = false;    // "dir":">" when sent, "<" when received
  int type = 0;
  const char *p_payload = nullptr;
  int length = 0;                         // the payload's length
  const vq_frame_seen *p_seen = nullptr;  // received: what arrived of the wire
  int command = 0;                        // the command line's number; 0: null
  bool hex = false;        // payload_hex whatever the bytes (--json-binary hex)
  bool ends_wait = false;  // received: it ended the open wait ("ends_wait":true)
  bool holds = false;      // received: it held the open wait ("holds":true)
};

// Appends the record of one frame and its newline: time, dir, type,
// type_code, length, [cut,] command and payload (or payload_hex when not
// UTF-8). A receive that read no frame (a close, a bad length field) has no
// record: returns false and appends nothing.
// With p_spill, a long payload is appended in pieces: spill(out) is called
// whenever out holds spill_piece bytes or more, and takes them away.
using spill_fn = std::function<void(std::string &)>;
constexpr size_t spill_piece = 65536;
bool append_frame_record(std::string &out, const json_frame &f,
                         const spill_fn *p_spill = nullptr);

// Appends the record of an image as it ended (--json-binary summary) and
// its newline: time, image_summary (its number in the run), header (or null
// and header_hex when not UTF-8), rows, bytes, partial and crc32 (zlib's
// CRC-32 of the rows' payloads in order, 8 lower-case hex digits).
void append_image_summary_record(std::string &out, uint64_t micros,
                                 const image_summary &image);

// Appends {"ready":N} and its newline: the console reads its next line.
void append_ready_record(std::string &out, int commands_read);

// Appends the record of an image file saved and its newline: image (its
// path), width, height, pixel and partial.
void append_image_record(std::string &out, std::string_view path, int width, int height,
                         const char *p_pixel, bool partial);

// Appends the record of a stack file saved and its newline: stack (its
// path), pages, width, height.
void append_stack_record(std::string &out, std::string_view path, int pages, int width,
                         int height, int partial);

// Appends {"time":T,"connection":K,"up":true} (or "lost":true) and its
// newline: connection K came up, or was lost (--reconnect).
// {"time":T,"send_failed":N}: the frame of command N (null: the session's)
// recorded just before could not be written.
void append_send_failed_record(std::string &out, uint64_t micros, int command);

void append_connection_record(std::string &out, uint64_t micros, int connection, bool up);

// Why a connection was lost, and the command it left without an answer.
struct loss_facts {
  std::string_view reason;  // "closed by the controller", "no frame within 5 s", ...
  int command = 0;          // the command line's number; 0: none was unanswered
  std::string_view line;    // that command's line
};
// Appends {"time":T,"connection":K,"lost":true,"reason":R,"command":N,"line":L}
// and its newline (command and line null when no command was left without
// an answer; a line that is not UTF-8 is null with line_hex beside it).
void append_loss_record(std::string &out, uint64_t micros, int connection,
                        const loss_facts &loss);
// Appends {"time":T,"reconnect_attempt":N,"delay":S,"result":R} and its
// newline: attempt N after a loss, made after S seconds, and how it went
// (p_result: "connected", "failed" or "abandoned" when the run ended first).
void append_attempt_record(std::string &out, uint64_t micros, int attempt,
                           int64_t delay_ms, const char *p_result);

// The counts of a run, for its end record.
struct end_counts {
  int whole_images = 0;     // images ended by their r
  int cut_images = 0;       // images that a lost connection cut (--reconnect)
  int e_replies = 0;        // E replies received
  int reconnects = 0;       // connections made again (--reconnect)
  int unanswered = 0;       // commands in flight at a loss, not sent again
  int expected_images = 0;  // --expect-images N; 0: not given, left out
};

constexpr size_t end_record_max = 320;  // room for any end record
// Writes the end record and its newline at p_out (end_record_max bytes):
// time, whole_images, errors, expected_images (when given), end (how),
// exit_status, signal (when signal_number is not 0), reconnects, unanswered
// and cut_images; without p_counts, from time to signal only. p_how is at
// most 32 characters. Returns the count. Async-signal-safe.
size_t write_end_record(char *p_out, uint64_t micros, const char *p_how, int exit_status,
                        int signal_number, const end_counts *p_counts = nullptr);

}  // namespace vq_record

#endif
