// Line editing at a terminal: the keys as a terminal sends them, the history
// and its file, the hint, the terminal left as it was at every end, and the
// screen of a real terminal (tmux) while replies arrive during typing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "named_cases.h"
#include "vq_line_editor.h"
#include "vq_tamsil_console.h"

namespace vqtest {
namespace {

using vq_edit::key_result;
using vq_edit::line_edit;
using vqtest::PrintTo;

// Feeds keys whole, or one byte at a time as a slow terminal would, keeping
// what the editor left for later; the result of the last key.
key_result type_keys(line_edit &edit, const std::string &keys, bool bytewise) {
  std::string pending;
  key_result result = key_result::editing;
  for (size_t i = 0; i < keys.size(); i++) {
    pending += bytewise ? keys.substr(i, 1) : keys.substr(i);
    size_t used = 0;
    result = edit.feed(pending, used);
    pending.erase(0, used);
    if (result != key_result::editing) return result;
    if (!bytewise) break;
  }
  return result;
}

struct key_case {
  const char *name;
  std::string keys;
  std::string line;  // the line sent once Enter is pressed
};

const key_case key_cases[] = {
    {"PlainLine", "g 1 2\r", "g 1 2"},
    {"NewlineIsEnterToo", "s\n", "s"},
    {"LeftAndBackspace", "g 1\x1b[D\x1b[D\x7fx\r", "x 1"},
    {"HomeAndEndKeys", "1 2\x1b[Hg \x1b[F3\r", "g 1 23"},
    {"HomeAndEndOtherForms", "1\x1bOHg \x1b[4~2\x1b[1~\x1b[8~3\r", "g 123"},
    {"DeleteKey", "xg 1\x1b[H\x1b[3~\r", "g 1"},
    {"CtrlAAndCtrlE", "1\x01g \x05 2\r", "g 1 2"},
    {"CtrlBAndCtrlF", "g 2\x02\x02\x06\x7f\r", "g2"},
    {"CtrlKCutsToTheEnd", "g 1 junk\x02\x02\x02\x02\x02\x0b\r", "g 1"},
    {"CtrlUCutsToTheStart", "junk\x15g 1\r", "g 1"},
    {"CtrlWCutsAWord", "g 1 junk  \x17\r", "g 1 "},
    {"CtrlDDeletesUnderTheCursor", "gx 1\x01\x04\r", "x 1"},
    {"TabInsertsNothing", "g\t 1\r", "g 1"},
    {"OtherControlKeysAreDropped", std::string("g\x00\x07 1\x1b[Z\r", 10), "g 1"},
    {"LoneEscapeIsDropped", "\x1bg 1\r", "g 1"},
    {"CursorMovesByCharacters",
     "T \xc2\xb0"
     "C\x1b[D\x1b[D\x7f\r",
     "T\xc2\xb0"
     "C"},
    {"CarriageReturnInTheLineIsEnter", "s\rjunk", "s"},
    {"BackspaceDeletesAWholeCharacter", "g 1\xc3\xa9\x7f\r", "g 1"},
};

class Keys : public ::testing::TestWithParam<key_case> {};

// The keys give the line, fed whole and byte by byte, with this history.
void expect_line(const std::string &keys, const std::string &line,
                 const std::vector<std::string> &history = {}) {
  for (bool bytewise : {false, true}) {
    line_edit edit;
    edit.set_history(history);
    edit.begin("Command : ");
    EXPECT_EQ(key_result::line_done, type_keys(edit, keys, bytewise));
    EXPECT_EQ(line, edit.line()) << (bytewise ? "byte by byte" : "whole");
  }
}

TEST_P(Keys, GiveTheLineTypedWholeOrInPieces) {
  expect_line(GetParam().keys, GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(Editing, Keys, ::testing::ValuesIn(key_cases), by_name);

TEST(Keys, CtrlDEndsTheInputOnlyOnAnEmptyLine) {
  line_edit edit;
  edit.begin("Command : ");
  size_t used = 0;
  EXPECT_EQ(key_result::end_of_input, edit.feed("\x04", used));
  EXPECT_EQ(key_result::editing, edit.feed("s\x01\x04", used));
  EXPECT_EQ("", edit.line());  // deleted, not ended
}

TEST(Keys, AnEnterLeavesTheKeysAfterItForTheNextLine) {
  line_edit edit;
  edit.begin("Command : ");
  size_t used = 0;
  EXPECT_EQ(key_result::line_done, edit.feed("s\rg 1\r", used));
  EXPECT_EQ(2u, used);
  edit.begin("Command : ");
  std::string rest = "g 1\r";
  EXPECT_EQ(key_result::line_done, edit.feed(rest, used));
  EXPECT_EQ("g 1", edit.line());
}

TEST(Keys, AnUnfinishedEscapeSequenceWaitsForItsRest) {
  line_edit edit;
  edit.begin("Command : ");
  size_t used = 0;
  EXPECT_EQ(key_result::editing, edit.feed("g1\x1b[", used));
  EXPECT_EQ(2u, used);  // the sequence's start is left for later
  EXPECT_EQ(key_result::line_done, edit.feed("\x1b[D \r", used));
  EXPECT_EQ("g 1", edit.line());
}

// ---- The history ----

const key_case history_cases[] = {
    {"UpTakesTheNewest", "\x1b[A\r", "x 1 2"},
    {"UpTwice", "\x1b[A\x1b[A\r", "g 2"},
    {"UpStopsAtTheOldest", "\x1b[A\x1b[A\x1b[A\x1b[A\x1b[A\r", "s"},
    {"DownComesBackToTheLineTyped", "g 9\x1b[A\x1b[A\x1b[B\x1b[B\r", "g 9"},
    {"CtrlPAndCtrlN", "\x10\x10\x0e\r", "x 1 2"},
    {"AHistoryLineCanBeEdited",
     "\x1b[A\x1b[A\x7f"
     "7\r",
     "g 7"},
    {"CtrlRFindsTheNewestMatch", "\x12g \r", "g 2"},
    {"CtrlRAgainFindsAnOlderOne", "\x12g \x12\r", "g 1"},
    {"CtrlRWithNothingOlderKeepsTheMatch", "\x12g \x12\x12\x12\r", "g 1"},
    {"BackspaceWidensTheSearch", "\x12x 1\x7f\x7f\x7f\r", "x 1 2"},
    {"CtrlGGivesTheLineBack", "s 5\x12g\x07\r", "s 5"},
    {"ACursorKeyTakesTheMatchForEditing",
     "\x12g 2\x1b[F\x7f"
     "5\r",
     "g 5"},
    {"NoMatchLeavesTheLine", "s 5\x12zz\r", "s 5"},
};

class History : public ::testing::TestWithParam<key_case> {};

TEST_P(History, KeysMoveThroughIt) {
  expect_line(GetParam().keys, GetParam().line, {"s", "g 1", "g 2", "x 1 2"});
}

INSTANTIATE_TEST_SUITE_P(Editing, History, ::testing::ValuesIn(history_cases), by_name);

TEST(History, KeepsTheNewestThousandAndNoRepeatsOrEmptyLines) {
  line_edit edit;
  EXPECT_FALSE(edit.add_history(""));
  EXPECT_TRUE(edit.add_history("s"));
  EXPECT_FALSE(edit.add_history("s"));
  for (int i = 0; i < 1200; i++) edit.add_history("g " + std::to_string(i));
  ASSERT_EQ(vq_edit::history_keep, edit.history().size());
  EXPECT_EQ("g 200", edit.history().front());
  EXPECT_EQ("g 1199", edit.history().back());
}

TEST(History, TheFileIsReadForItsNewestThousandLines) {
  temp_path file;
  {
    std::ofstream out(file.path());
    for (int i = 0; i < 2500; i++) out << "g " << i << "\n\n";
  }
  const std::vector<std::string> lines = vq_edit::read_history(file.path());
  ASSERT_EQ(vq_edit::history_keep, lines.size());
  EXPECT_EQ("g 1500", lines.front());
  EXPECT_EQ("g 2499", lines.back());
  EXPECT_TRUE(vq_edit::read_history("/nonexistent/history").empty());
}

// Sets an environment variable for the scope, and back after.
class scoped_env {
 public:
  scoped_env(const char *p_name, const char *p_value) : name_(p_name) {
    const char *p_old = getenv(p_name);
    had_ = p_old != nullptr;
    if (had_) old_ = p_old;
    if (p_value)
      setenv(p_name, p_value, 1);
    else
      unsetenv(p_name);
  }
  ~scoped_env() {
    if (had_)
      setenv(name_.c_str(), old_.c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

TEST(History, TheFileIsInTheStateFolder) {
  {
    scoped_env state("XDG_STATE_HOME", "/srv/state");
    EXPECT_EQ("/srv/state/vq_tamsil_external/history", vq_edit::history_path());
  }
  scoped_env state("XDG_STATE_HOME", nullptr);
  {
    scoped_env home("HOME", "/home/lab");
    EXPECT_EQ("/home/lab/.local/state/vq_tamsil_external/history",
              vq_edit::history_path());
  }
  scoped_env relative("XDG_STATE_HOME", "state");  // not absolute: not used
  scoped_env home("HOME", nullptr);
  EXPECT_EQ("", vq_edit::history_path());
}

// ---- The drawing ----

TEST(Drawing, TabShowsTheHelpLineOfAKnownLetterOnly) {
  line_edit edit;
  edit.set_hints(vq_console::command_hint);
  edit.begin("Command : ");
  size_t used = 0;
  edit.feed("a", used);
  EXPECT_EQ(std::string::npos, edit.render(200).find("light source"));  // no Tab yet
  edit.feed("\t", used);
  EXPECT_NE(std::string::npos,
            edit.render(200).find(
                "\x1b[90m {light source name} {intensity [0..63]}: Set AOTF or "
                "light-source intensity!\x1b[0m"));
  edit.feed(" ", used);
  EXPECT_NE(std::string::npos, edit.render(200).find("\x1b[90m{light source name}"));
  edit.feed("x", used);
  EXPECT_EQ(std::string::npos, edit.render(200).find("\x1b[90m"));  // past the letter

  line_edit unknown;
  unknown.set_hints(vq_console::command_hint);
  unknown.begin("Command : ");
  unknown.feed("k\t", used);
  EXPECT_EQ(std::string::npos, unknown.render(200).find("\x1b[90m"));
}

TEST(Drawing, TheHintsComeFromTheHelpTable) {
  EXPECT_EQ(" : Get the current state of the system!", vq_console::command_hint("s"));
  EXPECT_EQ("{[pin-ID] }: Get intensity values from a certain sensors!",
            vq_console::command_hint("g "));
  EXPECT_EQ("", vq_console::command_hint("k"));
  EXPECT_EQ("", vq_console::command_hint("gg"));
  EXPECT_EQ("", vq_console::command_hint(""));
}

TEST(Drawing, ALongLineScrollsSidewaysSoTheCursorStaysOnTheRow) {
  line_edit edit;
  edit.begin("Command : ");
  size_t used = 0;
  const std::string text = "x " + std::string(100, 'a') + "END";
  edit.feed(text, used);
  const std::string drawn = edit.render(40);
  EXPECT_EQ(0u, drawn.find("\rCommand : "));
  EXPECT_NE(std::string::npos,
            drawn.find("aEND\x1b[0K\r\x1b[38C"));   // the last column stays free
  EXPECT_EQ(std::string::npos, drawn.find("x a"));  // the start scrolled out
  edit.feed("\x01", used);
  EXPECT_NE(std::string::npos, edit.render(40).find("\x1b[0K\r\x1b[10C"));  // Home
  EXPECT_NE(std::string::npos, edit.render(40).find("Command : x a"));
}

// Wide characters take two columns, combining marks none: the cursor goes
// where the terminal draws the end of the line.
TEST(Drawing, CharactersTakeTheirColumns) {
  struct text_case {
    std::string text;
    int column;  // of the cursor after "Command : " and the text
  };
  for (const text_case &c :
       {text_case{"g \xe6\x97\xa5\xe6\x9c\xac", 10 + 2 + 4},  // two wide
        text_case{"g e\xcc\x81", 10 + 3},                     // e and a combining acute
        text_case{"g \xc3\xa9", 10 + 3}}) {
    line_edit edit;
    edit.begin("Command : ");
    size_t used = 0;
    edit.feed(c.text, used);
    EXPECT_NE(std::string::npos,
              edit.render(80).find("\x1b[0K\r\x1b[" + std::to_string(c.column) + "C"))
        << c.text;
  }
}

// The terminal types known to lack cursor movement are not edited on.
TEST(Terminals, ThoseThatCannotMoveTheCursorAreNotEditedOn) {
  for (const char *p_term : {"dumb", "cons25", "emacs", "DUMB"})
    EXPECT_FALSE(vq_edit::terminal_can_edit(p_term)) << p_term;
  for (const char *p_term : {"xterm-256color", "linux", "screen", "vt100"})
    EXPECT_TRUE(vq_edit::terminal_can_edit(p_term)) << p_term;
  EXPECT_TRUE(vq_edit::terminal_can_edit(nullptr));
}

// ---- The client at a pseudo-terminal ----

// The client with its standard input and output on a pseudo-terminal; the
// screen's bytes are collected from the master side.
struct terminal_run {
  explicit terminal_run(std::vector<std::string> options = {})
      : client(client_run::command_line(std::move(options), ctl.address()),
               {.tty_fd = tty.slave.get()}),
        screen(dup(tty.master.get())) {}
  // The screen's reader ends once no one holds the terminal's other side.
  ~terminal_run() {
    tty.slave.reset();
    if (client.running()) kill(client.pid(), SIGKILL);
  }
  pseudo_terminal tty;
  const struct termios before = settings();  // as the client found them
  fake_controller ctl;
  child_process client;
  output_collector screen;

  void open() {
    ASSERT_TRUE(ctl.accept_client());
    ASSERT_EQ(open_session, ctl.receive(open_session.size()));
    ASSERT_TRUE(screen.wait_for(prompt));
  }
  void type(const std::string &keys) { write_all(tty.master.get(), keys); }
  int end_by_close() {
    ctl.close_connection();
    return client.wait_exit();
  }
  struct termios settings() const {
    struct termios now = {};
    tcgetattr(tty.slave.get(), &now);
    return now;
  }
};

// Sets XDG_STATE_HOME to a folder of the test's own for the scope.
struct state_folder {
  temp_dir dir;
  scoped_env env{"XDG_STATE_HOME", dir.path().c_str()};
  std::string history() const { return dir.path() + "/vq_tamsil_external/history"; }
};

std::string file_text(const std::string &path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

TEST(Terminal, TheEditedLineIsSentAndKeptInTheHistory) {
  state_folder state;
  terminal_run run;
  run.open();
  EXPECT_EQ(0u, run.settings().c_lflag & (ICANON | ECHO));  // raw while it runs
  run.type("x 1\x1b[D\x1b[D\x7fg\r");
  EXPECT_EQ(frame('g', "1"), run.ctl.receive(6));
  run.ctl.send(frame('g', "1=7"));
  // Each key draws the prompt again: the reply's line says the wait is over.
  ASSERT_TRUE(run.screen.wait_for("return['g']: 1=7"));
  run.type(
      "\x1b[A\x7f"
      "2\r");  // the line again, edited
  EXPECT_EQ(frame('g', "2"), run.ctl.receive(6));
  run.ctl.send(frame('g', "2=8"));
  ASSERT_TRUE(run.screen.wait_for("return['g']: 2=8"));
  run.type("s\rs\r");  // two lines in one read: the second is not lost
  EXPECT_EQ(frame('s'), run.ctl.receive(5));
  run.ctl.send(frame('s', "one"));
  EXPECT_EQ(frame('s'), run.ctl.receive(5));
  run.ctl.send(frame('s', "two"));
  ASSERT_TRUE(run.screen.wait_for("return['s']: two"));
  run.type("q\r");
  EXPECT_EQ(frame('q'), run.ctl.receive(5));
  EXPECT_EQ(exit_ok, run.end_by_close());
  EXPECT_EQ("g 1\ng 2\ns\nq\n", file_text(state.history()));
  struct stat info;
  ASSERT_EQ(0, stat(state.history().c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 0777);
}

TEST(Terminal, NoHistoryWritesNoFileAndNoEditLeavesTheTerminalCooked) {
  state_folder state;
  {
    terminal_run run({"--no-history"});
    run.open();
    run.type("s\r");
    EXPECT_EQ(frame('s'), run.ctl.receive(5));
    run.ctl.send(frame('s', "idle"));
    ASSERT_TRUE(run.screen.wait_for("return['s']: idle"));
    run.type("q\r");
    EXPECT_EQ(frame('q'), run.ctl.receive(5));
    EXPECT_EQ(exit_ok, run.end_by_close());
  }
  struct stat info;
  EXPECT_NE(0, stat((state.dir.path() + "/vq_tamsil_external").c_str(), &info));
  terminal_run run({"--no-edit"});
  run.open();
  EXPECT_NE(0u, run.settings().c_lflag & ICANON);  // the line discipline reads lines
  run.type("g 1\n");
  EXPECT_EQ(frame('g', "1"), run.ctl.receive(6));
  EXPECT_EQ(exit_lost, run.end_by_close());
}

struct ending_case {
  const char *name;
  std::string keys;  // typed after the half line
  int signals;       // SIGINTs sent after it
  bool controller_closes;
  int status;
};

const ending_case ending_cases[] = {
    {"CtrlDOnAnEmptyLine", "\x15\x04", 0, true, exit_ok},
    {"Quit", "\x15q\r", 0, true, exit_ok},
    {"FirstSignal", "", 1, true, 128 + SIGINT},
    {"SecondSignal", "", 2, false, 128 + SIGINT},
    {"ConnectionLost", "", 0, false, exit_lost},
};

class TerminalEnding : public ::testing::TestWithParam<ending_case> {};

// However the run ends, a half-typed line included, the terminal is as it was.
TEST_P(TerminalEnding, LeavesTheTerminalAsItWas) {
  const ending_case &c = GetParam();
  state_folder state;
  terminal_run run;
  const struct termios &before = run.before;
  run.open();
  run.type("g 12");
  ASSERT_TRUE(run.screen.wait_for("Command : g 12"));
  run.type(c.keys);
  if (c.signals > 0) {
    kill(run.client.pid(), SIGINT);
    if (c.signals > 1) {
      ASSERT_TRUE(run.screen.wait_for("finished thread 1"));  // the first one took
      kill(run.client.pid(), SIGINT);
    }
  }
  if (!c.keys.empty() || c.signals == 1) {
    EXPECT_EQ(frame('q'), run.ctl.receive(5));
  }
  const bool closed = c.controller_closes || c.name == std::string("ConnectionLost");
  EXPECT_EQ(c.status, closed ? run.end_by_close() : run.client.wait_exit());
  const struct termios after = run.settings();
  EXPECT_EQ(before.c_lflag, after.c_lflag);
  EXPECT_EQ(before.c_iflag, after.c_iflag);
  EXPECT_EQ(before.c_cc[VSUSP], after.c_cc[VSUSP]);
  EXPECT_EQ(before.c_cc[VMIN], after.c_cc[VMIN]);
}

INSTANTIATE_TEST_SUITE_P(Endings, TerminalEnding, ::testing::ValuesIn(ending_cases),
                         by_name);

// ---- The screen, through tmux ----

// A tmux server of the test's own, on its own socket, killed with the object.
class tmux_screen {
 public:
  tmux_screen() : socket_("vq-edit-" + std::to_string(getpid())) {}
  ~tmux_screen() { run({"kill-server"}); }
  static bool installed() { return access("/usr/bin/tmux", X_OK) == 0; }
  // Runs a tmux command within the deadline; its standard output.
  std::string run(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/tmux", "-L", socket_, "-f", "/dev/null"});
    child_process tmux(args);
    tmux.close_stdin();
    tmux.wait_exit();
    return tmux.out().text();
  }
  std::string capture() { return run({"capture-pane", "-p", "-t", "edit"}); }
  // Waits until the screen shows text; the screen as last seen.
  std::string wait_for(const std::string &text) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    std::string screen = capture();
    while (screen.find(text) == std::string::npos &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(50ms);
      screen = capture();
    }
    return screen;
  }

 private:
  std::string socket_;
};

std::vector<std::string> screen_rows(const std::string &screen) {
  std::vector<std::string> rows;
  std::stringstream in(screen);
  for (std::string row; std::getline(in, row);) rows.push_back(row);
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  return rows;
}

// Replies and image rows that arrive while a line is half typed appear above
// the prompt, and the prompt with the half line is drawn again below them.
TEST(Screen, RepliesWhileTypingAppearAboveAnIntactPrompt) {
  if (!tmux_screen::installed()) GTEST_SKIP() << "tmux is not installed";
  fake_controller ctl;
  tmux_screen tmux;
  tmux.run({"new-session", "-d", "-s", "edit", "-x", "100", "-y", "40",
            client_path + " --no-history " + ctl.address()});
  ASSERT_TRUE(ctl.accept_client());
  ASSERT_EQ(open_session, ctl.receive(open_session.size()));
  tmux.wait_for("Command :");  // a row's trailing blanks are not captured
  tmux.run({"send-keys", "-t", "edit", "-l", "g 1"});
  tmux.wait_for("Command : g 1");
  bytes replies = frame('g', "a=1") + frame('s', "idle") + frame('E', "oops") +
                  frame('h', "snap-shot 64x100");
  for (int row = 0; row < 100; row++) replies += frame('R', bytes(64, 'x'));
  ctl.send(replies + frame('r', "100 rows"));
  std::vector<std::string> rows = screen_rows(tmux.wait_for("(row_ctr = 100)"));
  ASSERT_GE(rows.size(), 6u);
  EXPECT_EQ("Command : g 1", rows.back());  // the half line, below everything
  const std::string screen = tmux.capture();
  for (const char *line : {"return['g']: a=1\n", "The state is return['s']: idle\n",
                           "Error: oops\n", "Got image row 9!\n"})
    EXPECT_NE(std::string::npos, screen.find(line)) << screen;
  // The rows' full stops and the last line share their row, as without editing.
  EXPECT_NE(std::string::npos, screen.find("\n" + std::string(20, '.') +
                                           "Got last line of image data return['r']: 100 "
                                           "rows (row_ctr = 100)\n"))
      << screen;
  EXPECT_NE(std::string::npos, screen.find("\n" + std::string(70, '.') + "\n")) << screen;
  EXPECT_EQ(1u, std::count(rows.begin(), rows.end(), "Command : g 1")) << screen;
  tmux.run({"send-keys", "-t", "edit", "-l", " 2"});
  tmux.run({"send-keys", "-t", "edit", "Enter"});
  EXPECT_EQ(frame('g', "1 2"), ctl.receive(8));  // the line typed, whole
  rows = screen_rows(tmux.wait_for("Command : g 1 2"));
  EXPECT_EQ("Command : g 1 2", rows.back());
}

}  // namespace
}  // namespace vqtest
