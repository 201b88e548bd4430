// --reconnect against the real simulator, whose outage step closes every
// connection and refuses new ones for a while: a loss during a wait, during
// an image and at the prompt, an outage longer than the attempts, a signal
// and a q during the wait between attempts. The client runs on one CPU, so
// that its threads take turns. No command is ever sent twice.
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "named_cases.h"
#include "sim_fixture.h"
#include "vq_tamsil_ending.h"

namespace vqtest {
namespace {

using vq_ending::ending;
using vqtest::PrintTo;

constexpr auto reconnect_bound = 15s;

// What the test does while the client waits to reconnect.
// The input stays open unless it is closed at once (nothing) or after the
// next line (next_line): its end, with no line left, would end the run too.
enum class meanwhile { nothing, signal, quit, next_line, stay_open };

struct reconnect_case {
  const char *name;
  std::string scenario;
  std::vector<std::string> options;  // before the address; --json (--reconnect) added
  std::string first_lines;           // typed at the start; the input stays open
  meanwhile during = meanwhile::nothing;
  ending ends = ending::ended;
  int reconnects = 0, unanswered = 0, cut_images = 0;
  std::vector<std::string> err;        // lines standard error holds, in this order
  const char *sent_once = "";          // a command the simulator receives exactly once
  const char *out_has = "";            // what standard output holds
  std::vector<std::string> err_lacks;  // lines standard error never holds
  const char *announced = "reconnecting in 0.5 s (attempt 1";  // the wait's line
  std::vector<std::string> records;  // what the JSON lines hold, in this order
};

std::string counts(const reconnect_case &c) {
  return ",\"reconnects\":" + std::to_string(c.reconnects) +
         ",\"unanswered\":" + std::to_string(c.unanswered) +
         ",\"cut_images\":" + std::to_string(c.cut_images) + "}\n";
}

class Reconnect : public testing::TestWithParam<reconnect_case> {};

TEST_P(Reconnect, NeverSendsACommandTwice) {
  const reconnect_case &c = GetParam();
#ifndef VQ_IMAGE_FILES_BUILT
  if (std::find(c.options.begin(), c.options.end(), "--save-images") != c.options.end())
    GTEST_SKIP() << "this build writes no image files";
#endif
  temp_dir dir;
  const std::string scenario = dir.path() + "/outage.scn";
  FILE *p_file = fopen(scenario.c_str(), "w");
  ASSERT_NE(nullptr, p_file);
  fputs(c.scenario.c_str(), p_file);
  fclose(p_file);
  std::string address;
  auto sim = start_simulator(address, {"--scenario", scenario});
  ASSERT_TRUE(sim);
  std::vector<std::string> argv = {client_path, "--json"};
  bool limited = false;
  for (const std::string &option : c.options) {
    argv.push_back(option.starts_with("DIR") ? dir.path() + option.substr(3) : option);
    limited = limited || option.starts_with("--reconnect=");
  }
  if (!limited) argv.push_back("--reconnect");
  argv.push_back(address);
  child_process client(argv, {.one_cpu = true});
  client.write_stdin(c.first_lines);
  const std::string lost = c.announced;
  if (c.during != meanwhile::nothing && c.during != meanwhile::stay_open) {
    ASSERT_TRUE(client.err().wait_for(lost, reconnect_bound));
  }
  if (c.during == meanwhile::signal) kill(client.pid(), SIGINT);
  if (c.during == meanwhile::quit) client.write_stdin("q\n");
  if (c.during == meanwhile::next_line) {
    ASSERT_TRUE(client.err().wait_for("up again\n", reconnect_bound));
    client.write_stdin("s\n");
  }
  if (c.during == meanwhile::nothing || c.during == meanwhile::next_line)
    client.close_stdin();
  const vq_ending::ending_row &row = vq_ending::row_of(c.ends);
  EXPECT_EQ(vq_ending::exit_status(c.ends, SIGINT), client.wait_exit(reconnect_bound));
  const std::string err = client.err().text();
  size_t at = 0;
  for (const std::string &line : c.err) {
    at = err.find(line, at);
    EXPECT_NE(std::string::npos, at) << "no '" << line << "' in order in:\n" << err;
    if (at == std::string::npos) break;
  }
  for (const std::string &line : c.err_lacks)
    EXPECT_EQ(std::string::npos, err.find(line)) << "'" << line << "' in:\n" << err;
  const std::string out = client.out().text();
  EXPECT_NE(std::string::npos, out.find("\"end\":\"" + std::string(row.json_name) + "\""))
      << out;
  EXPECT_TRUE(out.ends_with(counts(c))) << out;
  EXPECT_NE(std::string::npos, out.find(c.out_has)) << out;
  at = 0;
  for (const std::string &record : c.records) {
    at = out.find(record, at);
    EXPECT_NE(std::string::npos, at) << "no '" << record << "' in order in:\n" << out;
    if (at == std::string::npos) break;
  }
  if (*c.sent_once) {
    sim->close_stdin();
    kill(sim->pid(), SIGINT);
    sim->wait_exit();
    EXPECT_EQ(1u, sim->err().count(std::string("receives type '") + c.sent_once + "'"))
        << sim->err().text();
  }
}

const char *const up_again = "up again\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, Reconnect,
    testing::Values(
        reconnect_case{
            .name = "LossDuringAWait",
            .scenario = "when z\n  send I \"moving\"\n  outage 300\n",
            .first_lines = "z ctl 120\ns\n",
            .ends = ending::unanswered,
            .reconnects = 1,
            .unanswered = 1,
            .err =
                {"command 1 'z ctl 120' got no answer: not sent again\n",
                 "lost (closed by the controller); reconnecting in 0.5 s (attempt 1)\n",
                 up_again, "commands that got no answer after a lost connection: 1\n"},
            .sent_once = "z",
            // The loss names its reason and the command it left unanswered;
            // the attempt after it says how it went.
            .records = {",\"connection\":1,\"lost\":true,\"reason\":\"closed by the "
                        "controller\",\"command\":1,\"line\":\"z ctl 120\"}\n",
                        ",\"reconnect_attempt\":1,\"delay\":0.500000,\"result\":"
                        "\"connected\"}\n",
                        ",\"connection\":2,\"up\":true}\n"}},
        reconnect_case{
            .name = "LossDuringAnImage",
            .scenario = "when i\n  send h \"img\"\n  send R \"ab\"\n  send R "
                        "\"cd\"\n  outage 300\n",
            .options = {"--save-images", "DIR"},
            .first_lines = "i\n",
            .during = meanwhile::next_line,
            .ends = ending::unanswered,
            .reconnects = 1,
            .unanswered = 1,
            .cut_images = 1,
            .err = {"command 1 'i' got no answer", up_again},
            .sent_once = "i",
            .out_has = "-001-partial.tif\",\"width\":2,\"height\":2,\"pixel\":\"u8\","
                       "\"partial\":true}\n{\"time\":"},
        // The command was answered; the image after it was cut: status 6
        // all the same, its page in the stack marked partial.
        reconnect_case{
            .name = "LossDuringALaterImage",
            .scenario = "when i\n  send h \"a\"\n  send R \"ab\"\n  send r \"1\"\n"
                        "  send h \"b\"\n  send R \"cd\"\n  outage 300\n",
            .options = {"--stack", "DIR/run.tif"},
            .first_lines = "i\n",
            .during = meanwhile::next_line,
            .ends = ending::images_cut,
            .reconnects = 1,
            .cut_images = 1,
            .err = {up_again,
                    "images cut by a lost connection: 1; partial stack pages: 1\n"},
            .sent_once = "i",
            .out_has =
                "/run.tif\",\"pages\":2,\"width\":2,\"height\":1,\"partial\":1}\n"},
        // -e and a loss: the E wins by the one order (7 before 6), and the
        // record keeps the other counts.
        reconnect_case{
            .name = "StopOnErrorAfterALoss",
            .scenario = "when z\n  send I \"moving\"\n  outage 300\n"
                        "when s\n  send E \"pin 3 busy\"\n",
            .options = {"-e"},
            .first_lines = "z ctl 120\ns\n",
            .ends = ending::command_error,
            .reconnects = 1,
            .unanswered = 1,
            .err = {"command 1 'z ctl 120' got no answer: not sent again\n", up_again,
                    "answered E after command 2 's': pin 3 busy",
                    "images: 0 whole, 0 cut; E replies: 1; reconnects: 1; commands "
                    "unanswered: 1\n"},
            .sent_once = "z",
            .out_has = ",\"whole_images\":0,\"errors\":1,\"end\":\"command_error\","
                       "\"exit_status\":7,"},
        // A night in miniature: a lapse, then an outage that cuts an image
        // and loses the rest; the run goes on, and ends short of its images
        // with the status of --expect-images and every count in the record.
        reconnect_case{
            .name = "OutageLosesPagesOfALapse",
            .scenario = "when i\n  timelapse 3 50\n  image 8 4\n  send h \"snap 8x4\"\n"
                        "  send R \"abcdefgh\"\n  outage 300\n",
            .options = {"--expect-images", "10"},
            .first_lines = "i\n",
            .during = meanwhile::next_line,
            .ends = ending::images_missing,
            .reconnects = 1,
            .cut_images = 1,
            .err = {up_again, "images cut by a lost connection: 1\n",
                    "whole images: 3 of 10 expected\n",
                    "images: 3 whole, 1 cut; E replies: 0; reconnects: 1; commands "
                    "unanswered: 0\n"},
            .sent_once = "i",
            .out_has = ",\"whole_images\":3,\"errors\":0,\"expected_images\":10,"
                       "\"end\":\"images_missing\",\"exit_status\":8,"},
        // The same night with its outage after the last page: every page came.
        reconnect_case{
            .name = "OutageAfterTheLastPageOfALapse",
            .scenario = "when i\n  timelapse 3 50\n  image 8 4\n  outage 300\n",
            .options = {"--expect-images", "3"},
            .first_lines = "i\n",
            .during = meanwhile::next_line,
            .ends = ending::ended,
            .reconnects = 1,
            .err = {up_again,
                    "images: 3 whole, 0 cut; E replies: 0; reconnects: 1; "
                    "commands unanswered: 0\n"},
            .sent_once = "i",
            .out_has = ",\"whole_images\":3,\"errors\":0,\"expected_images\":3,"
                       "\"end\":\"ended\",\"exit_status\":0,"},
        reconnect_case{.name = "LossAtThePrompt",
                       .scenario = "when e\n  outage 300\n",
                       .first_lines = "e 1 +\n",
                       .during = meanwhile::next_line,
                       .ends = ending::ended,
                       .reconnects = 1,
                       .err = {"lost (closed by the controller); reconnecting in 0.5 s "
                               "(attempt 1)\n",
                               up_again},
                       .sent_once = "e"},
        reconnect_case{
            .name = "OutageLongerThanTheAttempts",
            .scenario = "when e\n  outage 10000\n",
            .options = {"--reconnect=2"},
            .first_lines = "e 1 +\n",
            .during = meanwhile::stay_open,
            .ends = ending::lost,
            .err = {"lost (closed by the controller); reconnecting in 0.5 s "
                    "(attempt 1 of 2)\n",
                    "not made again; reconnecting in 1 s (attempt 2 of 2)\n",
                    "connection to "},
            .sent_once = "e",
            .records = {",\"connection\":1,\"lost\":true,\"reason\":\"closed "
                        "by the controller\",\"command\":null,\"line\":null}\n",
                        ",\"reconnect_attempt\":1,\"delay\":0.500000,"
                        "\"result\":\"failed\"}\n",
                        ",\"reconnect_attempt\":2,\"delay\":1.000000,"
                        "\"result\":\"failed\"}\n"}},
        reconnect_case{.name = "SignalWhileWaiting",
                       .scenario = "when e\n  outage 10000\n",
                       .first_lines = "e 1 +\n",
                       .during = meanwhile::signal,
                       .ends = ending::signal},
        reconnect_case{.name = "QuitWhileWaiting",
                       .scenario = "when e\n  outage 10000\n",
                       .first_lines = "e 1 +\n",
                       .during = meanwhile::quit,
                       .ends = ending::ended,
                       // The attempt that the q cut short, the first or a later one.
                       .records = {",\"result\":\"abandoned\"}\n"}},
        // A q ends a long wait at once: no attempt follows it, though the
        // controller would take one by the end of the wait.
        reconnect_case{.name = "QuitDuringALongWait",
                       .scenario = "when e\n  outage 300\n",
                       .options = {"--reconnect-delay", "5"},
                       .first_lines = "e 1 +\n",
                       .during = meanwhile::quit,
                       .ends = ending::ended,
                       .err_lacks = {up_again},
                       .announced = "reconnecting in 5 s (attempt 1)"}),
    by_name);

// Without the option the first loss ends the run, as it always did.
TEST(Reconnect, WithoutTheOptionALossEndsTheRun) {
  std::string address;
  temp_dir dir;
  const std::string scenario = dir.path() + "/outage.scn";
  FILE *p_file = fopen(scenario.c_str(), "w");
  ASSERT_NE(nullptr, p_file);
  fputs("when e\n  outage 300\n", p_file);
  fclose(p_file);
  auto sim = start_simulator(address, {"--scenario", scenario});
  ASSERT_TRUE(sim);
  child_process client({client_path, "--json", address});
  client.write_stdin("e 1 +\n");
  EXPECT_EQ(exit_lost, client.wait_exit(reconnect_bound));
  EXPECT_TRUE(client.out().text().ends_with(
      ",\"end\":\"lost\",\"exit_status\":3"
      ",\"reconnects\":0,\"unanswered\":0,\"cut_images\":0}\n"))
      << client.out().text();
}

// A controller that ends the run with 0xFF has not lost the connection:
// there is nothing to reconnect for.
TEST(Reconnect, NotAfterTheControllersEnd) {
  client_run run({"--json", "--reconnect=1"});
  ASSERT_TRUE(run.ctl.accept_client());
  ASSERT_EQ(open_session, run.ctl.receive(open_session.size()));
  run.ctl.send(frame(0xff));
  EXPECT_EQ(exit_lost, run.client.wait_exit(reconnect_bound));
  EXPECT_FALSE(run.ctl.accept_client(500ms));
  EXPECT_EQ(std::string::npos, run.client.err().text().find("reconnecting"))
      << run.client.err().text();
  EXPECT_TRUE(run.client.out().text().ends_with(counts({}))) << run.client.out().text();
}

// -t is named as it was given in every line that names it, also in the
// loss of a silent controller, which the run goes on from.
TEST(Reconnect, ASilentControllerIsNamedByTheTimeOutAsGiven) {
  client_run run({"--reconnect=1", "--reconnect-delay", "0.1", "-t", ".3"});
  run.open();
  run.client.write_stdin("s\n");
  ASSERT_EQ(frame('s'), run.ctl.receive(5));
  const std::string where = run.ctl.address() + ":8086";
  ASSERT_TRUE(run.client.err().wait_for("reconnecting in", reconnect_bound));
  ASSERT_TRUE(run.ctl.accept_client());  // the connection made again
  ASSERT_EQ(open_session, run.ctl.receive(open_session.size()));
  run.client.close_stdin();
  EXPECT_EQ(frame('q'), run.ctl.receive(5));
  run.ctl.close_connection();
  EXPECT_EQ(vq_ending::row_of(ending::unanswered).exit_status,
            run.client.wait_exit(reconnect_bound));
  const std::string err = run.client.err().text();
  for (const std::string &line :
       {std::string("vq_tamsil_external: no reply from the controller within .3 s\n"),
        "vq_tamsil_external: connection to " + where +
            " lost (no frame within .3 s); reconnecting in 0.1 s (attempt 1 of 1)\n"})
    EXPECT_NE(std::string::npos, err.find(line)) << line << " not in:\n" << err;
}

}  // namespace
}  // namespace vqtest
