// Line editing at a terminal: the keys, the history, the redraw.
#include "vq_line_editor.h"

#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wchar.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>

#include "vq_tamsil_signals.h"

namespace vq_edit {

namespace {

constexpr unsigned char ctrl(char letter) {
  return static_cast<unsigned char>(letter) & 0x1f;
}
constexpr unsigned char escape_key = 0x1b;
constexpr unsigned char delete_key = 0x7f;
constexpr size_t output_row_max = 4096;  // of an unfinished output row, the tail kept
const char hint_colour[] = "\x1b[90m";   // grey
const char colour_off[] = "\x1b[0m";
const char erase_to_end[] = "\x1b[0K";
const char program_dir[] = "vq_tamsil_external";

bool continues_char(unsigned char byte) {
  return (byte & 0xc0) == 0x80;
}

size_t previous_char(const std::string &text, size_t at) {
  if (at == 0) return 0;
  do at--;
  while (at > 0 && continues_char(static_cast<unsigned char>(text[at])));
  return at;
}

size_t next_char(const std::string &text, size_t at) {
  if (at >= text.size()) return text.size();
  do at++;
  while (at < text.size() && continues_char(static_cast<unsigned char>(text[at])));
  return at;
}

// The columns a character takes at a terminal, by wcwidth in a UTF-8
// locale of the editor's own (the process keeps its "C" locale): 0 for a
// combining mark, 2 for a wide one; 1 where wcwidth knows none.
size_t char_columns(std::string_view text, size_t at, size_t &length) {
  const auto first = static_cast<unsigned char>(text[at]);
  length = first >= 0xf0 ? 4 : first >= 0xe0 ? 3 : first >= 0xc0 ? 2 : 1;
  if (at + length > text.size()) length = 1;
  uint32_t code = length == 1 ? first : first & (0x7f >> length);
  for (size_t k = 1; k < length; k++) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if (!continues_char(next)) {
      length = 1;
      return 1;
    }
    code = code << 6 | (next & 0x3f);
  }
  if (code < 0x80) return 1;
  static const locale_t utf8 =
      newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) return 1;
  const locale_t before = uselocale(utf8);
  const int width = wcwidth(static_cast<wchar_t>(code));
  uselocale(before);
  return width < 0 ? 1 : static_cast<size_t>(width);
}

// Columns a text takes at a terminal.
size_t width_of(std::string_view text) {
  size_t width = 0;
  for (size_t at = 0, length = 0; at < text.size(); at += length)
    width += char_columns(text, at, length);
  return width;
}

// The byte offset of the first character that starts at or after column
// columns of text.
size_t offset_of_column(std::string_view text, size_t columns) {
  size_t at = 0, length = 0;
  for (size_t width = 0; at < text.size() && width < columns; at += length)
    width += char_columns(text, at, length);
  return at;
}

// The longest start of text that is at most columns wide.
std::string_view fit(std::string_view text, size_t columns) {
  size_t at = 0, length = 0;
  for (size_t width = 0; at < text.size(); at += length) {
    const size_t next = char_columns(text, at, length);
    if (width + next > columns) break;
    width += next;
  }
  return text.substr(0, at);
}

bool is_space(char byte) {
  return byte == ' ' || byte == '\t';
}

}  // namespace

// ---- line_edit ---------------------------------------------------------------

void line_edit::begin(std::string_view prompt, bool keep_text) {
  prompt_ = prompt;
  if (!keep_text) {
    text_.clear();
    cursor_ = 0;
  }
  hinting_ = false;
  searching_ = false;
  history_at_ = history_.size();
}

void line_edit::set_history(std::vector<std::string> lines) {
  if (lines.size() > history_keep)
    lines.erase(lines.begin(), lines.end() - static_cast<long>(history_keep));
  history_ = std::move(lines);
  history_at_ = history_.size();
}

bool line_edit::add_history(const std::string &line) {
  if (line.empty() || (!history_.empty() && history_.back() == line)) return false;
  history_.push_back(line);
  if (history_.size() > history_keep) history_.erase(history_.begin());
  history_at_ = history_.size();
  return true;
}

key_result line_edit::feed(std::string_view keys, size_t &used) {
  used = 0;
  while (used < keys.size()) {
    const auto byte = static_cast<unsigned char>(keys[used]);
    if (byte == escape_key) {
      size_t taken = 0;
      if (!escape(keys.substr(used), taken)) return key_result::editing;  // in pieces
      used += taken;
      continue;
    }
    used++;
    const key_result result = key(byte);
    if (result != key_result::editing) return result;
  }
  return key_result::editing;
}

// An escape sequence at the start of keys: false while it is not whole yet.
bool line_edit::escape(std::string_view keys, size_t &used) {
  if (keys.size() < 2) return false;
  if (keys[1] != '[' && keys[1] != 'O') {
    used = 1;  // a lone Escape: dropped, the next key is a key of its own
    return true;
  }
  size_t at = 2;
  if (keys[1] == '[')
    while (at < keys.size() && keys[at] >= 0x30 && keys[at] <= 0x3f) at++;
  if (at >= keys.size()) return false;
  used = at + 1;
  if (searching_) searching_ = false;  // a cursor key takes the line found
  sequence(keys[at], keys.substr(2, at - 2));
  return true;
}

void line_edit::sequence(char final, std::string_view params) {
  switch (final) {
    case 'A':
      return history_step(-1);
    case 'B':
      return history_step(1);
    case 'C':
      cursor_ = next_char(text_, cursor_);
      return;
    case 'D':
      cursor_ = previous_char(text_, cursor_);
      return;
    case 'H':
      cursor_ = 0;
      return;
    case 'F':
      cursor_ = text_.size();
      return;
    case '~':
      if (params == "1" || params == "7") cursor_ = 0;
      if (params == "4" || params == "8") cursor_ = text_.size();
      if (params == "3") erase(cursor_, next_char(text_, cursor_));
      return;
    default:
      return;  // a key the editor has no use for
  }
}

void line_edit::insert(char byte) {
  text_.insert(cursor_, 1, byte);
  cursor_++;
}

void line_edit::erase(size_t from, size_t to) {
  if (to <= from) return;
  text_.erase(from, to - from);
  cursor_ = from;
}

void line_edit::history_step(int direction) {
  if (direction < 0) {
    if (history_at_ == 0) return;
    if (history_at_ == history_.size()) typed_ = text_;
    history_at_--;
  } else {
    if (history_at_ >= history_.size()) return;
    history_at_++;
  }
  text_ = history_at_ == history_.size() ? typed_ : history_[history_at_];
  cursor_ = text_.size();
}

// Looks for the query in the history, from the line newest on back.
void line_edit::search_from(size_t newest) {
  found_ = history_.size();
  if (query_.empty() || history_.empty()) return;
  for (size_t i = newest < history_.size() ? newest + 1 : history_.size(); i-- > 0;) {
    const size_t at = history_[i].find(query_);
    if (at == std::string::npos) continue;
    found_ = i;
    text_ = history_[i];
    cursor_ = at;
    return;
  }
}

// A key while Ctrl-R searches; handled false: the search took the line found
// and the key is an editing key again.
void line_edit::search_key(unsigned char byte, key_result &result, bool &handled) {
  handled = true;
  const size_t none = history_.size();
  if (byte == ctrl('R')) {
    if (found_ < none && found_ > 0) {
      const size_t was = found_;
      search_from(found_ - 1);
      if (found_ == none) search_from(was);  // nothing older: keep the match
    }
  } else if (byte == delete_key || byte == ctrl('H')) {
    if (!query_.empty()) query_.erase(previous_char(query_, query_.size()));
    search_from(none);
  } else if (byte == ctrl('G')) {
    searching_ = false;
    text_ = before_search_;
    cursor_ = text_.size();
  } else if (byte >= 0x20) {
    query_ += static_cast<char>(byte);
    search_from(found_ < none ? found_ : none);
  } else {
    searching_ = false;  // Enter and the other keys take the line found
    handled = false;
    result = key_result::editing;
  }
}

key_result line_edit::key(unsigned char byte) {
  if (searching_) {
    key_result result = key_result::editing;
    bool handled = false;
    search_key(byte, result, handled);
    if (handled) return result;
  }
  switch (byte) {
    case '\r':
    case '\n':
      hinting_ = false;
      return key_result::line_done;
    case ctrl('D'):
      if (text_.empty()) return key_result::end_of_input;
      erase(cursor_, next_char(text_, cursor_));
      break;
    case delete_key:
    case ctrl('H'):
      erase(previous_char(text_, cursor_), cursor_);
      break;
    case ctrl('A'):
      cursor_ = 0;
      break;
    case ctrl('E'):
      cursor_ = text_.size();
      break;
    case ctrl('B'):
      cursor_ = previous_char(text_, cursor_);
      break;
    case ctrl('F'):
      cursor_ = next_char(text_, cursor_);
      break;
    case ctrl('K'):
      erase(cursor_, text_.size());
      break;
    case ctrl('U'):
      erase(0, cursor_);
      break;
    case ctrl('W'): {
      size_t from = cursor_;
      while (from > 0 && is_space(text_[from - 1])) from--;
      while (from > 0 && !is_space(text_[from - 1])) from--;
      erase(from, cursor_);
      break;
    }
    case ctrl('P'):
      history_step(-1);
      break;
    case ctrl('N'):
      history_step(1);
      break;
    case ctrl('R'):
      searching_ = true;
      query_.clear();
      before_search_ = text_;
      found_ = history_.size();
      break;
    case ctrl('I'):
      hinting_ = true;  // Tab completes nothing: it shows what the command takes
      break;
    case ctrl('L'):
      return key_result::clear_screen;
    case ctrl('Z'):
      return key_result::suspend;
    default:
      if (byte >= 0x20) insert(static_cast<char>(byte));
      break;  // other control keys are not part of a command line
  }
  return key_result::editing;
}

std::string line_edit::hint() const {
  if (!hinting_ || searching_ || !hints_ || cursor_ != text_.size()) return "";
  return hints_(text_);
}

std::string line_edit::render(int columns) const {
  const std::string prompt =
      searching_ ? "(reverse-i-search)`" + query_ + "': " : prompt_;
  const size_t prompt_width = width_of(prompt);
  const size_t room = static_cast<size_t>(columns) > prompt_width + 1
                          ? static_cast<size_t>(columns) - prompt_width - 1
                          : 1;
  // Scrolled sideways so that the cursor stays on the row.
  const size_t cursor_column = width_of(std::string_view(text_).substr(0, cursor_));
  const size_t skip_at =
      offset_of_column(text_, cursor_column >= room ? cursor_column - room + 1 : 0);
  const size_t skip = width_of(std::string_view(text_).substr(0, skip_at));
  const std::string_view rest = std::string_view(text_).substr(skip_at);
  const std::string_view shown = fit(rest, room);
  std::string out = "\r" + prompt;
  out.append(shown);
  if (shown.size() == rest.size()) {
    const std::string hint_text = hint();
    const std::string_view hint_shown = fit(hint_text, room - width_of(shown));
    if (!hint_shown.empty())
      out.append(hint_colour).append(hint_shown).append(colour_off);
  }
  out.append(erase_to_end);
  out += '\r';
  const size_t column = prompt_width + cursor_column - skip;
  if (column > 0) out += "\x1b[" + std::to_string(column) + "C";
  return out;
}

// ---- the history file ----------------------------------------------------------

bool terminal_can_edit(const char *p_term) {
  static constexpr const char *unable[] = {"dumb", "cons25", "emacs"};
  if (p_term == nullptr) return true;
  for (const char *p_unable : unable)
    if (strcasecmp(p_term, p_unable) == 0) return false;
  return true;
}

std::string history_path() {
  const char *p_state = getenv("XDG_STATE_HOME");
  if (p_state && p_state[0] == '/')
    return std::string(p_state) + "/" + program_dir + "/history";
  const char *p_home = getenv("HOME");
  if (p_home && p_home[0] == '/')
    return std::string(p_home) + "/.local/state/" + program_dir + "/history";
  return "";
}

namespace {

// The file's newest history_keep lines, oldest first; total: how many lines
// it holds (empty ones are not lines).
std::vector<std::string> newest_lines(const std::string &path, size_t &total) {
  std::vector<std::string> lines;
  total = 0;
  FILE *p_file = path.empty() ? nullptr : fopen(path.c_str(), "re");
  if (!p_file) return lines;
  std::string line;
  for (int c; (c = getc(p_file)) != EOF;) {
    if (c != '\n') {
      line += static_cast<char>(c);
      continue;
    }
    if (!line.empty()) {
      lines.push_back(line);
      total++;
    }
    line.clear();
    if (lines.size() > 2 * history_keep)
      lines.erase(lines.begin(), lines.end() - static_cast<long>(history_keep));
  }
  fclose(p_file);
  if (lines.size() > history_keep)
    lines.erase(lines.begin(), lines.end() - static_cast<long>(history_keep));
  return lines;
}

}  // namespace

std::vector<std::string> read_history(const std::string &path) {
  size_t total = 0;
  return newest_lines(path, total);
}

namespace {

// Makes the folders above path, for the owner alone; false when one fails.
bool make_parents(const std::string &path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string dir = path.substr(0, slash);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Writes lines as the whole file, through a file beside it and a rename, so
// that a reader never sees half of it.
void write_history(const std::string &path, const std::vector<std::string> &lines) {
  const std::string temp = path + ".new";
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string all;
  for (const std::string &line : lines) all += line + "\n";
  const bool written =
      write(fd, all.data(), all.size()) == static_cast<ssize_t>(all.size());
  if (close(fd) == 0 && written && rename(temp.c_str(), path.c_str()) == 0) return;
  unlink(temp.c_str());
}

// Each line goes to the file as it is done: a run that is killed keeps them.
void append_history(const std::string &path, const std::string &line) {
  if (path.empty() || !make_parents(path)) return;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string bytes = line + "\n";
  ssize_t ignored = write(fd, bytes.data(), bytes.size());
  (void)ignored;
  close(fd);
}

// ---- the terminal the editor made raw --------------------------------------

// For the signal and crash paths, which take no argument: the terminal made
// raw and its settings before. The descriptor is published last.
struct raw_terminal {
  std::atomic<int> fd{-1};
  struct termios saved = {};
};
raw_terminal raw_now;

}  // namespace

void restore_terminal_now() {
  const int fd = raw_now.fd.exchange(-1);
  if (fd >= 0) tcsetattr(fd, TCSANOW, &raw_now.saved);
}

// ---- terminal_editor ---------------------------------------------------------------

terminal_editor::terminal_editor(vq_watch::write_watch &watch, int in_fd, int out_fd,
                                 std::string history_file, hint_source hints)
    : watch_(watch),
      in_fd_(in_fd),
      out_fd_(out_fd),
      history_file_(std::move(history_file)) {
  edit_.set_hints(std::move(hints));
}

terminal_editor::~terminal_editor() {
  stop();
}

bool terminal_editor::start() {
  std::lock_guard<std::mutex> hold(lock_);
  if (raw_ || !isatty(in_fd_) || tcgetattr(in_fd_, &saved_) != 0) return false;
  struct termios raw = saved_;
  raw.c_iflag &= ~(ICRNL | INLCR | IGNCR | IXON);  // Enter comes as CR; Ctrl-S is a key
  raw.c_lflag &= ~(ICANON | ECHO | IEXTEN);        // ISIG stays: Ctrl-C is SIGINT
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  raw.c_cc[VSUSP] = _POSIX_VDISABLE;  // Ctrl-Z: a key, so the terminal is restored first
  vq_signals::restore_on_exit(restore_terminal_now);
  raw_now.saved = saved_;
  raw_now.fd.store(in_fd_);
  if (tcsetattr(in_fd_, TCSANOW, &raw) != 0) {
    raw_now.fd.store(-1);
    return false;
  }
  raw_ = true;
  edit_.set_history(read_history(history_file_));
  watch_.filter_stdout(this);
  return true;
}

void terminal_editor::stop() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!raw_) return;
  if (shown_) write_raw("\r\n");
  shown_ = false;
  watch_.filter_stdout(nullptr);
  raw_now.fd.store(-1);
  tcsetattr(in_fd_, TCSANOW, &saved_);
  raw_ = false;
  save_history();
}

// The file keeps its last history_keep lines: trimmed once a run added lines.
void terminal_editor::save_history() {
  if (history_file_.empty() || added_.empty()) return;
  size_t total = 0;
  const std::vector<std::string> lines = newest_lines(history_file_, total);
  if (total > history_keep) write_history(history_file_, lines);
}

bool terminal_editor::write_raw(std::string_view bytes) {
  return watch_.write_all(vq_watch::write_point::standard_output, out_fd_, bytes.data(),
                          bytes.size());
}

int terminal_editor::columns() const {
  struct winsize size = {};
  if (ioctl(out_fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return default_columns;
}

// What takes the prompt's row away and puts the cursor back where output
// left off.
std::string terminal_editor::hide_line(int cols) {
  shown_ = false;
  std::string out = std::string("\r") + erase_to_end;
  if (output_row_.empty()) return out;
  // Output's unfinished row is the row above: its last screen row is written
  // again, so the cursor stands where the next byte goes.
  const size_t width = width_of(output_row_);
  const auto columns = static_cast<size_t>(cols);
  const size_t from = offset_of_column(output_row_, (width - 1) / columns * columns);
  return out + "\x1b[A\r" + output_row_.substr(from);
}

// What draws the prompt and the line, below output's unfinished row.
std::string terminal_editor::show_line(int cols) {
  shown_ = true;
  std::string out = output_row_.empty() ? "" : "\n";
  out += edit_.render(cols);
  return out;
}

// What is left on output's row after bytes.
void terminal_editor::note_output(std::string_view bytes) {
  const size_t end = bytes.find_last_of("\r\n");
  if (end != std::string_view::npos) {
    output_row_.assign(bytes.substr(end + 1));
  } else {
    output_row_.append(bytes);
  }
  if (output_row_.size() > output_row_max)
    output_row_.erase(
        0, offset_of_column(output_row_, width_of(output_row_) - output_row_max / 4));
}

bool terminal_editor::write_through(vq_watch::write_watch &watch, const char *p_bytes,
                                    size_t size) {
  std::lock_guard<std::mutex> hold(lock_);
  const std::string_view bytes(p_bytes, size);
  if (!shown_) {
    note_output(bytes);
    return watch.write_all(vq_watch::write_point::standard_output, out_fd_, p_bytes,
                           size);
  }
  // One write: the line away, the bytes, the line again below them.
  const int cols = columns();
  std::string out = hide_line(cols);
  out.append(bytes);
  note_output(bytes);
  out += show_line(cols);
  return watch.write_all(vq_watch::write_point::standard_output, out_fd_, out.data(),
                         out.size());
}

void terminal_editor::begin_line(const char *p_prompt) {
  std::lock_guard<std::mutex> hold(lock_);
  prompt_ = p_prompt;
  edit_.begin(prompt_, keep_text_);
  keep_text_ = false;
  write_raw(show_line(columns()));
}

bool terminal_editor::has_pending() const {
  std::lock_guard<std::mutex> hold(lock_);
  return more_keys_;
}

void terminal_editor::finish_line(const std::string &line, std::string &lines) {
  write_raw(edit_.render(columns()) + "\r\n");
  shown_ = false;
  output_row_.clear();
  lines += line;
  lines += '\n';
  if (!history_file_.empty() && edit_.add_history(line)) {
    added_.push_back(line);
    append_history(history_file_, line);
  }
}

// Ctrl-Z: the terminal as it was while the process is stopped, raw again after.
void terminal_editor::suspend() {
  write_raw("\r\n");
  raw_now.fd.store(-1);
  struct termios raw;
  tcgetattr(in_fd_, &raw);
  tcsetattr(in_fd_, TCSANOW, &saved_);
  raise(SIGTSTP);
  raw_now.fd.store(in_fd_);
  tcsetattr(in_fd_, TCSANOW, &raw);
}

bool terminal_editor::take_input(std::string &lines) {
  // The read is made outside the lock: should it wait after all, standard
  // output's writes still go on.
  char keys[4096];
  ssize_t got = 0;
  if (!has_pending()) {
    do got = read(in_fd_, keys, sizeof keys);
    while (got < 0 && errno == EINTR);
  }
  std::lock_guard<std::mutex> hold(lock_);
  if (!more_keys_) {
    if (got <= 0) {
      leave_line_locked(false);
      return false;  // the terminal is gone
    }
    pending_.append(keys, static_cast<size_t>(got));
  }
  size_t used = 0;
  const key_result result = edit_.feed(pending_, used);
  pending_.erase(0, used);
  more_keys_ = result != key_result::editing && !pending_.empty();
  switch (result) {
    case key_result::line_done:
      finish_line(edit_.line(), lines);
      return true;
    case key_result::end_of_input:
      leave_line_locked(false);
      return false;
    case key_result::suspend:
      suspend();
      break;
    case key_result::clear_screen:
      write_raw("\x1b[H\x1b[2J");
      output_row_.clear();
      break;
    case key_result::editing:
      break;
  }
  write_raw(edit_.render(columns()));
  shown_ = true;
  return true;
}

void terminal_editor::leave_line(bool keep) {
  std::lock_guard<std::mutex> hold(lock_);
  leave_line_locked(keep);
}

void terminal_editor::leave_line_locked(bool keep) {
  if (shown_) write_raw("\r\n");
  shown_ = false;
  output_row_.clear();
  keep_text_ = keep;
}

}  // namespace vq_edit
