// The status tables of the README and the manual page are the words of the
// client's own table of endings: each status with its meaning.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "vq_tamsil_ending.h"

namespace {

std::string read_file(const char *p_path) {
  std::ifstream in(p_path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The manual's text without roff: escapes undone, macro lines kept as their
// words, lines joined, in lower case.
std::string plain_manual(std::string text) {
  text = std::regex_replace(text, std::regex(R"(\\f[BIRP])"), "");
  text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
  text = std::regex_replace(text, std::regex(R"(\n\.(B|BR|I|IR|RB) )"), "\n");
  text = std::regex_replace(text, std::regex(R"(\s+)"), " ");
  for (char &c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string status_text(const vq_ending::ending_row &row) {
  if (row.what == vq_ending::ending::signal)
    return std::to_string(vq_ending::exit_status(row.what, SIGINT)) + ", " +
           std::to_string(vq_ending::exit_status(row.what, SIGTERM));
  return std::to_string(row.exit_status);
}

TEST(EndingDocs, ReadmeTableIsTheClientsTable) {
  const std::string readme = read_file(VQ_README);
  int count = 0;
  const vq_ending::ending_row *p_rows = vq_ending::all_rows(count);
  for (int i = 0; i < count; i++) {
    const std::string line =
        "| " + status_text(p_rows[i]) + " | " + p_rows[i].meaning + " |\n";
    EXPECT_NE(std::string::npos, readme.find(line)) << line;
  }
}

TEST(EndingDocs, ManualStatusesBeginWithTheClientsWords) {
  const std::string manual = plain_manual(read_file(VQ_MANUAL));
  const size_t section = manual.find(".sh \"exit status\"");
  ASSERT_NE(std::string::npos, section);
  int count = 0;
  const vq_ending::ending_row *p_rows = vq_ending::all_rows(count);
  for (int i = 0; i < count; i++) {
    std::string meaning = p_rows[i].meaning;
    for (char &c : meaning) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(std::string::npos, manual.find(meaning, section)) << meaning;
  }
}

}  // namespace
