// Line editing at a terminal for the console of vq_tamsil_external: the
// keys, the history and its file, the hint from the help table, and the
// redraw of the line being typed around whatever the receiver prints.
//
// line_edit is the pure part (keys in, a line and its drawing out, no I/O);
// terminal_editor puts it on a terminal: raw mode, the history file, and
// standard output's writes, which it takes in so that they appear above the
// prompt.
//
// Our own rather than libedit's: libedit has no supported way to take the
// line being edited off the screen and draw it again while another thread
// prints (el_gets blocks inside the library with its own idea of the
// screen), and replies arrive at any moment here.
#ifndef VQ_LINE_EDITOR_H
#define VQ_LINE_EDITOR_H

#include <termios.h>

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vq_write_watch.h"

namespace vq_edit {

constexpr size_t history_keep = 1000;  // lines kept in the history file
constexpr int default_columns = 80;    // when the terminal does not say

// What a line's first word hints at: the rest of its help line, or "".
using hint_source = std::function<std::string(std::string_view line)>;

// What the keys fed so far came to.
enum class key_result {
  editing,       // the line is still being edited
  line_done,     // Enter: line() is the line typed
  end_of_input,  // Ctrl-D on an empty line
  suspend,       // Ctrl-Z: the caller stops the process, then redraws
  clear_screen,  // Ctrl-L: the caller clears the screen, then redraws
};

// One line being edited, with the history to move through. Keys are bytes as
// a terminal in raw mode sends them; an escape sequence may arrive in pieces.
// Not thread-safe: one owner, or the owner's lock.
class line_edit {
 public:
  // Starts a new, empty line (a kept line goes on where it was left).
  void begin(std::string_view prompt, bool keep_text = false);
  // Takes bytes until a line is done (or the input ended, or the caller has
  // something to do); used says how many were taken, the rest are for later.
  key_result feed(std::string_view keys, size_t &used);
  const std::string &line() const { return text_; }
  size_t cursor() const { return cursor_; }
  // The line as drawn on a terminal columns wide: back to its start, the
  // prompt, the part of the text around the cursor, the hint, the rest of the
  // row erased, the cursor put in its place.
  std::string render(int columns) const;

  void set_hints(hint_source hints) { hints_ = std::move(hints); }
  // The history, oldest first; the line just done is added by add_history.
  void set_history(std::vector<std::string> lines);
  const std::vector<std::string> &history() const { return history_; }
  // Adds a line done, unless empty or the same as the newest; keeps at most
  // history_keep. True when it was added.
  bool add_history(const std::string &line);

 private:
  key_result key(unsigned char byte);
  bool escape(std::string_view keys, size_t &used);
  void sequence(char final, std::string_view params);
  void search_key(unsigned char byte, key_result &result, bool &handled);
  void search_from(size_t newest);
  void history_step(int direction);
  void insert(char byte);
  void erase(size_t from, size_t to);
  std::string hint() const;

  std::string prompt_;
  std::string text_;
  size_t cursor_ = 0;  // a byte offset at the start of a character
  bool hinting_ = false;
  hint_source hints_;
  std::vector<std::string> history_;
  size_t history_at_ = 0;  // history_.size(): the line being typed
  std::string typed_;      // the line being typed while the history is shown
  bool searching_ = false;
  std::string query_;
  size_t found_ = 0;  // the history line found, history_.size(): none
  std::string before_search_;
};

// Whether a terminal of type p_term (TERM; null: unset) can be edited on:
// not the types known to lack cursor movement (dumb, cons25, emacs).
bool terminal_can_edit(const char *p_term);

// Where the history file is: $XDG_STATE_HOME/vq_tamsil_external/history, else
// ~/.local/state/vq_tamsil_external/history; "" when neither can be known.
std::string history_path();
// The last history_keep lines of the file, oldest first; none when unreadable.
std::vector<std::string> read_history(const std::string &path);

// The console's line editor on a terminal. Thread rules: the console thread
// edits (begin_line, take_input, end_line); standard output's writes may come
// from any thread; one lock over the terminal serves both.
class terminal_editor final : public vq_watch::stdout_filter {
 public:
  // in_fd and out_fd: the terminal; the watch bounds every write to out_fd.
  // history_file "" keeps no history.
  terminal_editor(vq_watch::write_watch &watch, int in_fd, int out_fd,
                  std::string history_file, hint_source hints);
  ~terminal_editor() override;
  terminal_editor(const terminal_editor &) = delete;
  terminal_editor &operator=(const terminal_editor &) = delete;

  // Puts the terminal in raw mode (signals still work: Ctrl-C is SIGINT) and
  // takes standard output's writes in. False when in_fd is not a terminal.
  bool start();
  // Restores the terminal and keeps the history; idempotent.
  void stop();

  // Shows the prompt and the line (a line left unfinished comes back).
  void begin_line(const char *p_prompt);
  // Reads what the terminal has (call when in_fd is readable, or with bytes
  // left over) and edits; appends a line done, with its newline, to lines.
  // False at the end of input (Ctrl-D on an empty line, or the terminal gone).
  bool take_input(std::string &lines);
  // True when keys read earlier are still to be edited.
  bool has_pending() const;
  // The line is left as drawn and the cursor goes below it (a stop signal, a
  // lost connection): with keep, its text comes back at the next prompt.
  void leave_line(bool keep);

  // Standard output's bytes: above the prompt while a line is shown.
  bool write_through(vq_watch::write_watch &watch, const char *p_bytes,
                     size_t size) override;

 private:
  bool write_raw(std::string_view bytes);
  std::string hide_line(int cols);
  std::string show_line(int cols);
  void note_output(std::string_view bytes);
  int columns() const;
  void finish_line(const std::string &line, std::string &lines);
  void leave_line_locked(bool keep);
  void suspend();
  void save_history();

  vq_watch::write_watch &watch_;
  const int in_fd_, out_fd_;
  const std::string history_file_;
  mutable std::mutex lock_;  // the terminal: the line and its drawing
  line_edit edit_;
  std::string pending_;     // keys read, not yet edited
  bool more_keys_ = false;  // pending_ holds keys after a line done
  bool shown_ = false;      // the prompt and the line are on the screen
  bool keep_text_ = false;  // the next line starts with the text left
  std::string prompt_;
  std::string output_row_;          // what standard output left unfinished on its row
  std::vector<std::string> added_;  // lines of this run for the history file
  bool raw_ = false;
  struct termios saved_ = {};
};

// Puts the terminal a terminal_editor made raw back as it was; async-signal-
// safe, for the signal and crash paths. Does nothing when none is raw.
void restore_terminal_now();

}  // namespace vq_edit

#endif
