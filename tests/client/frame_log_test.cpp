// The frame logs as the receiver and the console tell them: two logs on one
// list hear each event once, in order, the end of receiving in the reverse
// order; a log that holds output has every log flushed before a wait; a
// failed send follows its frame; the trace keeps the time a frame was read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"
#include "vq_record_writer.h"
#include "vq_tamsil_console.h"
#include "vq_tamsil_receiver.h"

namespace {

using journal = std::vector<std::string>;

// A log that notes each event, with its own name, in a journal it shares.
class journal_log final : public vq_log::frame_log {
 public:
  journal_log(journal &notes, char name, bool holds)
      : notes_(notes), name_(name), holds_(holds) {}
  void receiving_started() override { note("started"); }
  void received(const vq_log::incoming &f) override {
    const std::string type =
        f.type > ' ' ? std::string(1, static_cast<char>(f.type)) : std::to_string(f.type);
    note("received " + type + " " + std::to_string(f.len));
  }
  bool pending() const override { return holds_; }
  void flush() override { note("flush"); }
  void receiving_ended() override { note("ended"); }
  void sent(const vq_log::outgoing &f) override {
    note("sent " + std::string(1, static_cast<char>(f.type)) + " " +
         std::to_string(f.command));
  }
  void send_failed(int command) override { note("failed " + std::to_string(command)); }
  void console_reads(bool waiting) override { note(waiting ? "reads" : "has read"); }

 private:
  void note(const std::string &event) { notes_.push_back(name_ + (" " + event)); }
  journal &notes_;
  const char name_;
  const bool holds_;
};

// Logs a and b on one list; a holds output, so that the list flushes.
struct two_logs {
  journal notes;
  vq_log::frame_logs logs;
  two_logs() {
    logs.add(std::make_unique<journal_log>(notes, 'a', true));
    logs.add(std::make_unique<journal_log>(notes, 'b', false));
  }
};

// Each event of a, then b's.
journal both(const std::vector<std::string> &events) {
  journal out;
  for (const std::string &event : events) {
    out.push_back("a " + event);
    out.push_back("b " + event);
  }
  return out;
}

journal operator+(journal a, const journal &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(FrameLogs, HearEachFrameReceivedOnceInOrderAndTheEndInReverse) {
  vq_run::run_control control;
  ASSERT_TRUE(control.open_wake_ups() && control.writes.open());
  vq_run::run_state run(control);
  const auto p_out = vq_output::make_plain_output(false, true);
  two_logs two;
  vqtest::fd_pair link = vqtest::socket_pair(SOCK_STREAM);
  using vqtest::frame;
  // The whole stream waits in the socket: only before the close is no
  // frame left to read, and only there is what a holds flushed.
  vqtest::write_all(link.b.get(), frame('y', "s1") + frame('h', "img") +
                                      frame('R', "ab") + frame('r', "1"));
  link.b.reset();
  vq_receiver::receiver_context ctx{run, link.a.get(), *p_out, two.logs};
  vq_receiver::run_receiver(ctx);
  const journal end = {"b ended", "a ended"};
  EXPECT_EQ(two.notes, both({"started", "received y 2", "received h 3", "received R 2",
                             "received r 1", "flush", "received 0 0"}) +
                           end);
}

TEST(FrameLogs, HearAFailedSendAfterItsFrame) {
  vq_run::run_control control;
  ASSERT_TRUE(control.open_wake_ups() && control.writes.open());
  vq_run::run_state run(control);
  run.wait_out.store(vq_run::reply_wait::session_open);
  const auto p_out = vq_output::make_plain_output(false, true);
  two_logs two;
  vqtest::fd_pair link = vqtest::socket_pair(SOCK_STREAM);
  link.b.reset();  // the controller is gone: every write fails
  vq_console::console_input input;
  vq_console::console_context ctx(run, *p_out, input, two.logs);
  ctx.sock = link.a.get();
  vq_console::preload_lines(ctx.lines, {"e 3 +"});
  ASSERT_EQ(vq_console::console_step(ctx), vq_console::step_result::handled);
  EXPECT_EQ(two.notes, both({"has read", "sent e 1", "failed 1"}));
}

// The frame after the q is told once the console has ended, up to a
// second later; its trace line keeps the time the frame was read.
TEST(FrameLogs, TraceTheFrameAfterTheQAtItsReadNotAtItsTelling) {
  vq_run::run_control control;
  ASSERT_TRUE(control.open_wake_ups() && control.writes.open());
  vq_run::run_state run(control);
  run.quit_going_out();  // the console never ends: the receiver waits it out
  const auto p_out = vq_output::make_plain_output(false, true);
  vqtest::temp_dir dir;
  const std::string path = dir.path() + "/session.trace";
  vq_record::session_clock clock;
  clock.start();
  vq_watch::write_watch watch;
  ASSERT_TRUE(watch.open());
  vq_record::trace_file trace(clock, watch);
  std::string error;
  ASSERT_TRUE(trace.open(path.c_str(), false, error)) << error;
  vq_log::frame_logs logs;
  logs.add(vq_record::make_trace_log(trace));
  vqtest::fd_pair link = vqtest::socket_pair(SOCK_STREAM);
  vqtest::write_all(link.b.get(), vqtest::frame('y', "ok"));
  vq_receiver::receiver_context ctx{run, link.a.get(), *p_out, logs};
  vq_receiver::run_receiver(ctx);
  const double told_s = static_cast<double>(clock.elapsed_us()) / 1e6;
  trace.flush();
  vqtest::fd_guard fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const vqtest::bytes text = vqtest::read_to_end(fd.get());
  ASSERT_NE(std::string::npos, text.find(" y ")) << text;
  const double read_s = std::strtod(text.c_str(), nullptr);
  EXPECT_LE(read_s + 1.0, told_s) << text;  // the wait for the console is a second
}

}  // namespace
