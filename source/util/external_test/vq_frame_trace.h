// The frame trace: one text line per frame in either direction, every byte
// recoverable. The client writes it, the simulator replays it, and the
// simulator's log uses its escapes. No state; safe in any thread.
//
// SECONDS DIR TYPE LENGTH[ PAYLOAD]  a whole frame; DIR ">" sent, "<" received
// SECONDS < cut COUNT BYTES          the connection ended COUNT bytes into a frame
// SECONDS < bad-length 0xHHHHHHHH    a length field of 0 or with its top bit set
// SECONDS < closed                   the connection ended between frames
// SECONDS connection K               connection K (from 2 on) came up: --reconnect
// SECONDS < image ROWS BYTES whole|partial CRC[ HEADER]
//                                    an image ended (--trace-binary summary, where
//                                    its rows have no lines): its whole rows, their
//                                    bytes, zlib's CRC-32 of them in 8 lower-case
//                                    hex digits, its header's payload
// SECONDS is the time since the connection came up, with microseconds.
#ifndef VQ_FRAME_TRACE_H
#define VQ_FRAME_TRACE_H

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "vq_ip_util.h"

namespace vq_record {

// Escapes bytes for a trace: printable ASCII other than the backslash as
// itself, \\ \n \r \t, and \xHH (lower-case hex) for every other byte.
std::string trace_escape(std::string_view raw);
// The same, appended to out.
void append_trace_escape(std::string &out, std::string_view raw);
// A type byte: printable ASCII other than space and backslash as itself,
// every other byte as \xHH.
std::string trace_type(unsigned char type);
// Undoes trace_escape (any escape it writes; \xHH in either case). False on a
// malformed escape.
bool trace_unescape(std::string_view text, std::string &raw);

// One line of a trace, read back.
struct trace_entry {
  // send_failed: the frame sent just before could not be written ("> failed").
  // start: the trace's first line, payload "UTC-TIME PROGRAM VERSION".
  // image: an image's summary, payload its header's payload.
  enum class kind {
    frame,
    cut,
    bad_length,
    closed,
    connection,
    send_failed,
    start,
    image
  };
  kind what = kind::frame;
  int64_t micros = 0;  // since the connection came up
  bool sent = false;   // ">": to the controller
  unsigned char type = 0;
  std::string payload;        // a frame's payload, or a cut frame's bytes
  uint32_t length_field = 0;  // of a bad-length line
  int connection = 0;         // of a connection line
  uint64_t rows = 0;          // of an image line: its whole rows,
  uint64_t bytes = 0;         // their payloads' bytes
  uint32_t crc32 = 0;         // and their CRC-32
  bool partial = false;       // of an image line: not ended by its r
};

// The entry of what one receive returned (its type, payload and payload
// length) and read of the wire: a frame, a cut, a bad length or the close.
trace_entry received_entry(const vq_frame_seen &seen, int type, const char *p_payload,
                           int length);
// The same without a copy of the payload: the entry (a cut frame's payload
// holds only its header and type bytes) and the payload bytes that follow
// its payload, which point into p_payload.
struct received_parts {
  trace_entry entry;
  std::string_view tail;
};
received_parts received_view(const vq_frame_seen &seen, int type, const char *p_payload,
                             int length);

// True when the whole length field seen opens no frame (0, or the top bit
// set): the receive ended at it.
bool opens_no_frame(const vq_frame_seen &seen);

// A frame as a trace line shows it after its direction: "TYPE LENGTH[ PAYLOAD]".
std::string trace_frame_text(unsigned char type, std::string_view payload);

// The trace line of an entry, without its newline; parse_trace_line reads it back.
std::string format_trace_line(const trace_entry &entry);
// The same line for an entry whose payload goes on with tail, appended to
// out, which spill empties whenever out holds piece bytes or more (at most
// piece plus one escaped quarter piece), so that a long frame needs no line
// of its size in memory: spill(out) writes out's bytes and clears it.
void write_trace_line(std::string &out, const trace_entry &entry, std::string_view tail,
                      size_t piece, const std::function<void(std::string &)> &spill);

// Parses one trace line (without its newline). On failure returns false and
// sets error to what is wrong, such as "bad length field".
bool parse_trace_line(std::string_view line, trace_entry &entry, std::string &error);

}  // namespace vq_record

#endif
