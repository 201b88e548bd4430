// How a session the operator ends comes to its end, in every thread order:
// each way of ending (q typed, the end of input, -c, a first signal) against
// each controller (one that answers the q, closes on it, answers and closes,
// or stays silent), the client pinned to one CPU so that its threads take
// turns, and every row repeated.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "client_fixture.h"
#include "named_cases.h"
#include "test_support.h"
#include "vq_tamsil_ending.h"

using namespace vqtest;

namespace {

using vqtest::PrintTo;

constexpr int repeats = 12;  // runs of each row in each output mode

enum class operator_end { typed_q, end_of_input, command_option, first_signal };
enum class controller_end { answers, closes, answers_and_closes, silent };

struct ending_row {
  const char *name = "";
  operator_end how = operator_end::typed_q;
  controller_end ctl = controller_end::closes;
  int status = exit_ok;
  const char *json_end = "";  // the end record from "end" on
  std::string trace_last;     // the trace's last line after its time
  std::string out_end;        // the end of standard output
  std::string err;            // a line standard error holds; empty: none of ours
};

const bytes answer = frame('s', "ok");
const bytes goodbye = frame('s', "bye");
const std::string after_reply =
    "The state is return['s']: ok\nCommand : finished thread 1\n";
const std::string end_lines = "finished thread 0\nwe are finished!\n";
const std::string goodbye_line = "The state is return['s']: bye\n";
const std::string silence = "0.3";
const std::string silence_line =
    "vq_tamsil_external: no frame or close from the controller after the end of the "
    "session within 0.3 s\n";

std::vector<std::string> options_for(const ending_row &row, bool json,
                                     const std::string &trace) {
  std::vector<std::string> options = {"--trace", trace};
  if (json) options.push_back("--json");
  if (row.how == operator_end::command_option) options.insert(options.end(), {"-c", "s"});
  if (row.ctl == controller_end::silent) options.insert(options.end(), {"-t", silence});
  return options;
}

// The operator's part: a command, then the end of the session.
void operator_starts(const ending_row &row, client_run &run) {
  if (row.how == operator_end::typed_q) run.client.write_stdin("s\nq\n");
  if (row.how == operator_end::end_of_input) {
    run.client.write_stdin("s\n");
    run.client.close_stdin();
  }
  if (row.how == operator_end::first_signal) run.client.write_stdin("s\n");
}

// A signal once the reply was handled: the second prompt, or its JSON line.
void operator_signals(const ending_row &row, client_run &run, bool json) {
  if (row.how != operator_end::first_signal) return;
  ASSERT_TRUE(json ? run.client.out().wait_for("\"payload\":\"ok\"")
                   : run.prompt_comes(2));
  kill(run.client.pid(), SIGINT);
}

void controller_ends(const ending_row &row, client_run &run) {
  if (row.ctl == controller_end::answers || row.ctl == controller_end::answers_and_closes)
    run.ctl.send(goodbye);
  if (row.ctl == controller_end::closes || row.ctl == controller_end::answers_and_closes)
    run.ctl.close_connection();
}

std::string last_line(const std::string &text) {
  const size_t end = text.ends_with('\n') ? text.size() - 1 : text.size();
  const size_t start = text.rfind('\n', end - 1);
  return text.substr(start == std::string::npos ? 0 : start + 1,
                     end - (start == std::string::npos ? 0 : start + 1));
}

class EndingTable : public testing::TestWithParam<ending_row> {};

void play_once(const ending_row &row, bool json) {
  temp_path trace;
  client_run run(options_for(row, json, trace.path()), {.one_cpu = true});
  ASSERT_TRUE(run.ctl.accept_client());
  ASSERT_EQ(open_session, run.ctl.receive(open_session.size()));
  operator_starts(row, run);
  ASSERT_EQ(frame('s'), run.ctl.receive(5));
  run.ctl.send(answer);
  operator_signals(row, run, json);
  ASSERT_EQ(frame('q'), run.ctl.receive(5));
  controller_ends(row, run);
  ASSERT_EQ(row.status, run.client.wait_exit());
  const std::string out = run.client.out().text();
  if (json) {
    EXPECT_TRUE(last_line(out).ends_with(row.json_end)) << out;
  } else {
    EXPECT_TRUE(out.ends_with(row.out_end)) << out;
  }
  const std::string last = last_line(trace.contents());
  EXPECT_TRUE(last.ends_with(row.trace_last)) << trace.contents();
  const std::string err = run.client.err().text();
  if (row.err.empty()) {
    EXPECT_EQ(std::string::npos, err.find("vq_tamsil_external: ")) << err;
  } else {
    EXPECT_NE(std::string::npos, err.find(row.err)) << err;
  }
}

TEST_P(EndingTable, EndsTheSameInEveryThreadOrder) {
  for (int i = 0; i < repeats && !HasFailure(); i++) {
    play_once(GetParam(), false);
    play_once(GetParam(), true);
  }
}

using vq_ending::ending;

// The end of the JSON end record of an ending, from the client's table.
std::string json_end_of(ending what) {
  const int status = vq_ending::exit_status(what, SIGINT);
  std::string end = "\"end\":\"" + std::string(vq_ending::row_of(what).json_name) +
                    "\",\"exit_status\":" + std::to_string(status);
  if (what == ending::signal) end += ",\"signal\":" + std::to_string(SIGINT);
  return end + ",\"reconnects\":0,\"unanswered\":0,\"cut_images\":0}";
}

const std::string timeout_json = json_end_of(ending::timed_out);

// One row for each pair of an operator's end and a controller's end.
std::vector<ending_row> rows() {
  struct how_named {
    const char *name;
    operator_end how;
  };
  const how_named hows[] = {{"TypedQ", operator_end::typed_q},
                            {"EndOfInput", operator_end::end_of_input},
                            {"CommandOption", operator_end::command_option},
                            {"FirstSignal", operator_end::first_signal}};
  static std::vector<std::string> names;
  std::vector<ending_row> table;
  names.reserve(32);
  for (const how_named &h : hows) {
    const bool signal = h.how == operator_end::first_signal;
    const ending ends = signal ? ending::signal : ending::ended;
    const int ended = vq_ending::exit_status(ends, SIGINT);
    names.push_back(json_end_of(ends));
    const char *ended_json = names.back().c_str();
    const ending_row per_controller[] = {
        {.name = "Answers",
         .ctl = controller_end::answers,
         .status = ended,
         .json_end = ended_json,
         .trace_last = " < s 3 bye",
         .out_end = after_reply + goodbye_line + end_lines},
        {.name = "ClosesOnQ",
         .ctl = controller_end::closes,
         .status = ended,
         .json_end = ended_json,
         .trace_last = " < closed",
         .out_end = after_reply + end_lines},
        {.name = "AnswersAndCloses",
         .ctl = controller_end::answers_and_closes,
         .status = ended,
         .json_end = ended_json,
         .trace_last = " < s 3 bye",
         .out_end = after_reply + goodbye_line + end_lines},
        {.name = "StaysSilent",
         .ctl = controller_end::silent,
         .status = signal ? ended : vq_ending::exit_status(ending::timed_out, 0),
         .json_end = signal ? ended_json : timeout_json.c_str(),
         .trace_last = " < closed",
         .out_end = after_reply + end_lines,
         .err = silence_line},
    };
    for (ending_row row : per_controller) {
      names.push_back(std::string(h.name) + row.name);
      row.name = names.back().c_str();
      row.how = h.how;
      table.push_back(row);
    }
  }
  return table;
}

INSTANTIATE_TEST_SUITE_P(Rows, EndingTable, testing::ValuesIn(rows()), by_name);

}  // namespace
