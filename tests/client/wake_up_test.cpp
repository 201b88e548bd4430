// The console's waits end through their wake-up, not at the end of a step:
// with the run's step far longer than any wait here, a wake-up that was lost
// shows as a step that ran out. Each case is shown in both orders: the other
// thread acts before the console waits, and while it sleeps in poll. And a
// write that nobody takes is ended by its cut, on a socket and a terminal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "named_cases.h"
#include "test_support.h"
#include "vq_tamsil_console.h"
#include "vq_write_watch.h"

namespace {

using vqtest::PrintTo;

using namespace std::chrono_literals;

constexpr int long_step_ms = 20000;  // far beyond the time any wait here takes
constexpr auto console_limit = std::chrono::milliseconds(long_step_ms) + vqtest::deadline;

// True while the thread tid sleeps in poll (or ppoll).
bool sleeps_in_poll(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  in >> number;
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
#ifdef SYS_ppoll_time64
  if (number == SYS_ppoll_time64) return true;
#endif
  return number == SYS_ppoll;
}

// One connection's console parts, with the run's step made long.
struct console_bench {
  vq_run::run_control control;
  std::unique_ptr<vq_run::run_state> p_run;
  std::unique_ptr<vq_output::output> p_out = vq_output::make_plain_output(false, true);
  vq_console::console_input input;
  std::unique_ptr<vq_console::console_context> p_ctx;
  vqtest::fd_pair keys = vqtest::socket_pair(SOCK_STREAM);  // nothing is typed
  vqtest::fd_pair link = vqtest::socket_pair(SOCK_STREAM);  // the controller's end: b

  console_bench() {
    vqtest::require(control.open_wake_ups());
    control.pace.step_ms = long_step_ms;
    p_run = std::make_unique<vq_run::run_state>(control);
    p_ctx = std::make_unique<vq_console::console_context>(*p_run, *p_out, input);
    p_ctx->lines.fd = keys.a.get();
    p_ctx->sock = link.a.get();
  }
};

enum class order { before_the_wait, while_it_sleeps };

// Runs wait in a thread of its own; act runs before it starts or once the
// thread sleeps in poll. Returns what wait returned.
template <class Wait, class Act>
auto run_in_order(order when, Wait wait, Act act) {
  std::atomic<pid_t> tid{0};
  std::atomic<bool> go{when == order::before_the_wait ? false : true};
  auto result = std::async(std::launch::async, [&] {
    tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
    while (!go.load()) std::this_thread::yield();
    return wait();
  });
  if (when == order::before_the_wait) {
    act();
    go.store(true);
  } else {
    EXPECT_TRUE(
        vqtest::wait_until([&] { return tid.load() != 0 && sleeps_in_poll(tid); }));
    act();
  }
  if (result.wait_for(console_limit) != std::future_status::ready) {
    ADD_FAILURE() << "the console's wait did not end";
    std::abort();  // its thread holds the test's objects
  }
  return result.get();
}

const order both_orders[] = {order::before_the_wait, order::while_it_sleeps};

// What ends the console's wait for a reply, and what the wait returns.
struct reply_wait_case {
  const char *name;
  void (*act)(vq_run::run_state &run);
  bool goes_on;   // console_wait_reply's result
  bool answered;  // the command in flight is taken for answered
};

const reply_wait_case reply_wait_cases[] = {
    {"AReplyThatEndsTheWait", [](vq_run::run_state &run) { run.end_wait(); }, true, true},
    {"ACancellation", [](vq_run::run_state &run) { run.cancel_console(); }, false, false},
    {"ALoss", [](vq_run::run_state &run) { run.receiver_ends(true, false); }, false,
     false},
    {"AStopSignal", [](vq_run::run_state &run) { run.control.on_signal(SIGTERM); }, true,
     false},
};

class ReplyWait : public testing::TestWithParam<reply_wait_case> {};

TEST_P(ReplyWait, EndsThroughItsWakeUpInEitherOrder) {
  for (order when : both_orders) {
    console_bench bench;
    bench.p_run->begin_wait(true, 1);
    bench.input.in_flight = 1;
    const bool goes_on = run_in_order(
        when, [&] { return vq_console::console_wait_reply(*bench.p_ctx); },
        [&] { GetParam().act(*bench.p_run); });
    const bool woken = when == order::while_it_sleeps;
    EXPECT_EQ(GetParam().goes_on, goes_on) << "woken in poll: " << woken;
    EXPECT_EQ(GetParam().answered, bench.input.in_flight == 0)
        << "woken in poll: " << woken;
    EXPECT_EQ(0, bench.control.pace.steps_over.load()) << "woken in poll: " << woken;
  }
}

INSTANTIATE_TEST_SUITE_P(WakeUps, ReplyWait, testing::ValuesIn(reply_wait_cases),
                         vqtest::by_name);

// What ends the console's wait for a line at the prompt.
struct prompt_wait_case {
  const char *name;
  void (*act)(vq_run::run_state &run);
  vq_console::step_result result;
};

const prompt_wait_case prompt_wait_cases[] = {
    {"ACancellation", [](vq_run::run_state &run) { run.cancel_console(); },
     vq_console::step_result::cancelled},
    {"ALoss", [](vq_run::run_state &run) { run.receiver_ends(true, false); },
     vq_console::step_result::cancelled},
    {"AStopSignal", [](vq_run::run_state &run) { run.control.on_signal(SIGTERM); },
     vq_console::step_result::handled},
};

class PromptWait : public testing::TestWithParam<prompt_wait_case> {};

TEST_P(PromptWait, EndsThroughItsWakeUpInEitherOrder) {
  for (order when : both_orders) {
    console_bench bench;
    bench.p_run->wait_out.store(vq_run::reply_wait::session_open);
    const vq_console::step_result got = run_in_order(
        when, [&] { return vq_console::console_step(*bench.p_ctx); },
        [&] { GetParam().act(*bench.p_run); });
    const bool woken = when == order::while_it_sleeps;
    EXPECT_EQ(GetParam().result, got) << "woken in poll: " << woken;
    EXPECT_EQ(0, bench.control.pace.steps_over.load()) << "woken in poll: " << woken;
  }
}

INSTANTIATE_TEST_SUITE_P(WakeUps, PromptWait, testing::ValuesIn(prompt_wait_cases),
                         vqtest::by_name);

// A descriptor written by the watch (a) and its unread other end (b).
struct written_end {
  const char *name;
  vqtest::fd_pair (*make)();
};

const written_end written_ends[] = {
    {"Socket", [] { return vqtest::socket_pair(SOCK_STREAM); }},
    {"Terminal",
     [] {
       vqtest::pseudo_terminal pty;
       return vqtest::fd_pair{std::move(pty.slave), std::move(pty.master)};
     }},
};

class BlockedWrite : public testing::TestWithParam<written_end> {};

// Written in pieces with a poll before each, a write that the other end
// stops taking waits in poll, where the cut ends it; one written whole
// after a single poll would block in write, beyond the cut's reach.
TEST_P(BlockedWrite, IsEndedByTheCut) {
  vqtest::fd_pair ends = GetParam().make();
  vq_watch::write_watch watch;
  ASSERT_TRUE(watch.open());
  constexpr auto point = vq_watch::write_point::standard_output;
  const std::string big(size_t{1} << 20, 'x');  // far more than either end holds
  auto writing = std::async(std::launch::async, [&] {
    return watch.write_all(point, ends.a.get(), big.data(), big.size());
  });
  EXPECT_TRUE(vqtest::wait_until([&] { return watch.blocked_since(point) >= 0; }));
  watch.cut(point);
  if (writing.wait_for(vqtest::deadline) != std::future_status::ready) {
    ADD_FAILURE() << "the cut did not end the write";
    vqtest::output_collector drain(ends.b.release(), false);  // lets the write end
    writing.wait();
    ends.a.reset();  // the drain ends at the close
  }
  EXPECT_FALSE(writing.get());
}

INSTANTIATE_TEST_SUITE_P(Ends, BlockedWrite, testing::ValuesIn(written_ends),
                         vqtest::by_name);

}  // namespace
