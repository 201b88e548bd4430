// Records of the frames on a connection: the frame trace (one text line per
// frame in either direction, every byte recoverable) and the JSON lines of
// the frames received. The client writes both; the simulator reads traces.
#ifndef VQ_FRAME_RECORD_H
#define VQ_FRAME_RECORD_H

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "vq_ip_util.h"

namespace vq_record {

// ---- The trace format -------------------------------------------------------
// SECONDS DIR TYPE LENGTH[ PAYLOAD]  a whole frame; DIR ">" sent, "<" received
// SECONDS < cut COUNT BYTES          the connection ended COUNT bytes into a frame
// SECONDS < bad-length 0xHHHHHHHH    a length field of 0 or with its top bit set
// SECONDS < closed                   the connection ended between frames
// SECONDS is the time since the connection came up, with microseconds.

// Escapes bytes for a trace: printable ASCII other than the backslash as
// itself, \\ \n \r \t, and \xHH (lower-case hex) for every other byte.
std::string trace_escape(std::string_view raw);
// A type byte: printable ASCII other than space and backslash as itself,
// every other byte as \xHH.
std::string trace_type(unsigned char type);
// Undoes trace_escape (any escape it writes; \xHH in either case). False on a
// malformed escape.
bool trace_unescape(std::string_view text, std::string &raw);

// One line of a trace, read back.
struct trace_entry {
  enum class kind { frame, cut, bad_length, closed };
  kind what = kind::frame;
  int64_t micros = 0;  // since the connection came up
  bool sent = false;   // ">": to the controller
  unsigned char type = 0;
  std::string payload;        // a frame's payload, or a cut frame's bytes
  uint32_t length_field = 0;  // of a bad-length line
};

// A frame as a trace line shows it after its direction: "TYPE LENGTH[ PAYLOAD]".
std::string trace_frame_text(unsigned char type, std::string_view payload);

// The trace line of an entry, without its newline; parse_trace_line reads it back.
std::string format_trace_line(const trace_entry &entry);

// Parses one trace line (without its newline). On failure returns false and
// sets error to what is wrong, such as "bad length field".
bool parse_trace_line(std::string_view line, trace_entry &entry, std::string &error);

// ---- JSON -------------------------------------------------------------------

// Appends bytes as a JSON string literal, quotes included, escaped as RFC 8259
// requires. False (nothing appended) when the bytes are not valid UTF-8.
bool append_json_string(std::string &out, std::string_view raw);

// ---- The recorder -------------------------------------------------------------

// Writes the trace and the JSON lines of one connection. Thread rules: sent()
// and received() may run in two threads at once; everything else runs before
// they start or after they end.
class frame_recorder {
 public:
  // Opens the trace at path ("-": standard error), truncating a file. On
  // failure returns false and sets error to the system's reason.
  bool open_trace(const char *path, std::string &error);
  // JSON lines go to the descriptor fd, which the recorder then owns; they
  // are buffered until flush(), a full buffer or the end line.
  void write_json_to(int fd) { json_fd_ = fd; }
  bool json() const { return json_fd_ >= 0; }
  // The connection came up: times count from now.
  void start_clock();

  // A frame the console sends, as it goes out.
  void sent(unsigned char type, const char *p_payload, int length);
  // What one receive returned (its type, payload and payload length) and
  // what it read of the wire.
  void received(const vq_frame_seen &seen, int type, const char *p_payload, int length);
  // The JSON line that ends the output: how the run ended and its exit
  // status; signal_number when a signal ended it.
  void ended(const char *p_how, int exit_status, int signal_number);
  // Hands buffered JSON lines to the system.
  void flush();
  ~frame_recorder();

 private:
  uint64_t elapsed_us() const;
  void write_trace(trace_entry &entry);  // stamps it with the time now
  void json_frame(const vq_frame_seen &seen, int type, const char *p_payload, int length);

  FILE *trace_ = nullptr;
  bool trace_owned_ = false;
  void write_json_buffer();

  int json_fd_ = -1;
  int64_t clock_start_us_ = 0;
  std::mutex trace_lock_;
  std::string json_buffer_;  // JSON lines not yet written
};

}  // namespace vq_record

#endif
