// Bad operator input: lines of every length, NUL bytes, binary junk and an
// input that ends anywhere. A model of the command-line rule says which
// frames must reach the controller.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "command_rule.h"
#include "test_support.h"

using namespace vqtest;

namespace {

bool waits_after(const bytes &f) {
  return f[4] != 'e' && f[4] != 'q' && f[4] != 'Q';
}

// Plays the controller for a client fed input: checks each frame in turn,
// answers those that wait, and closes after the final q.
void expect_frames_for(const bytes &input, bool close_stdin = true) {
  client_run run;
  ASSERT_TRUE(run.ctl.accept_client());
  ASSERT_EQ(open_session, run.ctl.receive(open_session.size()));
  run.client.write_stdin(input);
  if (close_stdin) run.client.close_stdin();
  const input_frames model = frames_for_input(input);
  const std::vector<bytes> &frames = model.frames;
  for (size_t i = 0; i < frames.size(); i++) {
    ASSERT_EQ(frames[i], run.ctl.receive(frames[i].size())) << "frame " << i;
    if (waits_after(frames[i])) run.ctl.send(frame('s', "ok"));
  }
  EXPECT_TRUE(run.ctl.sends_nothing_more(100ms));
  EXPECT_TRUE(run.client.out().wait_for("finished thread 1\n"));
  EXPECT_EQ(model.refused ? exit_usage : exit_ok, run.end_by_close());
  const std::string err = run.client.err().text();
  EXPECT_EQ(std::string::npos, err.find("not written")) << err;
  EXPECT_EQ(model.refused, err.find(" refused: at most 3071 fit") != std::string::npos)
      << err;
}

class LineLength : public testing::TestWithParam<int> {};

TEST_P(LineLength, IsSentWholeOrRefused) {
  const size_t n = static_cast<size_t>(GetParam());
  bytes line;
  for (size_t i = 0; i < n; i++) line += "gxyz"[i % 4];
  expect_frames_for(line + "\n" + line + "\ns\n");
}

INSTANTIATE_TEST_SUITE_P(Lengths, LineLength,
                         testing::Values(0, 1, 2, 3, 4, line_max - 2, line_max - 1,
                                         line_max, line_max + 1, line_max + 2,
                                         2 * line_max, 10000));

TEST(OperatorInput, NulBytesAnywhere) {
  expect_frames_for(bytes("\0\n", 2) + bytes("s\0x\n", 4) + bytes("g 1\0 2\n", 7) +
                    bytes("e 3\0\0\0\n", 7) + bytes("\0q\n", 3) + bytes("i\0", 2) +
                    bytes(3000, '\0') + "s\n");
}

// Pseudo-random bytes with a newline now and then (each waiting command costs
// a 100 ms step of the console, so the lines are few).
TEST(OperatorInput, BinaryJunk) {
  unsigned seed = 12345;
  for (int round = 0; round < 3; round++) {
    bytes junk;
    for (int i = 0; i < 2000; i++) {
      seed = seed * 1103515245u + 12345u;
      unsigned char c = static_cast<unsigned char>(seed >> 16);
      if (c == 'q' || c == 'H' || c == 'h') c = 'Q';  // keep the run going to the end
      junk += static_cast<char>(c % 53 == 0 ? '\n' : c);
    }
    SCOPED_TRACE(round);
    expect_frames_for(junk);
  }
}

// Standard input ends after every prefix of a session script.
class InputEnds : public testing::TestWithParam<int> {};

TEST_P(InputEnds, AtThisPointActsAsQuit) {
  const bytes script = "s\ng 1\nE x\nh\n\nq\n";
  expect_frames_for(script.substr(0, static_cast<size_t>(GetParam())));
}

INSTANTIATE_TEST_SUITE_P(EveryOffset, InputEnds, testing::Range(0, 17));

}  // namespace
