// The status tables of the reference (docs/reference.md) and the manual page
// are the words of the client's own table of endings: each status with its
// meaning.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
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
    return std::to_string(vq_ending::exit_status(row.what, SIGHUP)) + ", " +
           std::to_string(vq_ending::exit_status(row.what, SIGINT)) + ", " +
           std::to_string(vq_ending::exit_status(row.what, SIGTERM));
  return std::to_string(row.exit_status);
}

TEST(EndingDocs, ReferenceTableIsTheClientsTable) {
  const std::string reference = read_file(VQ_REFERENCE);
  int count = 0;
  const vq_ending::ending_row *p_rows = vq_ending::all_rows(count);
  for (int i = 0; i < count; i++) {
    const std::string line =
        "| " + status_text(p_rows[i]) + " | " + p_rows[i].meaning + " |\n";
    EXPECT_NE(std::string::npos, reference.find(line)) << line;
  }
}

// Which ending wins when several apply: the reference and the manual give the
// rule's own order.
TEST(EndingDocs, BothGiveTheOrderOfTheRule) {
  const std::string sentence = vq_ending::precedence_sentence();
  EXPECT_NE(std::string::npos, read_file(VQ_REFERENCE).find(sentence)) << sentence;
  EXPECT_NE(std::string::npos,
            plain_manual(read_file(VQ_MANUAL)).find(plain_manual(sentence)))
      << sentence;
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

namespace {

// The long option names in text: --name, with roff's \- read as -.
std::set<std::string> long_options_in(std::string text) {
  text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
  std::set<std::string> names;
  const std::regex option(R"(--([a-z][a-z0-9]*(-[a-z0-9]+)*))");
  for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it)
    names.insert((*it)[1]);
  return names;
}

std::string between(const std::string &text, const std::string &from,
                    const std::string &to) {
  const size_t start = text.find(from);
  if (start == std::string::npos) return "";
  const size_t stop = text.find(to, start + from.size());
  return text.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
}

std::string help_of(const char *p_program) {
  std::string text;
  FILE *p_help = popen((std::string(p_program) + " --help").c_str(), "r");
  if (p_help == nullptr) return text;
  char chunk[4096];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, p_help)) > 0;) text.append(chunk, n);
  pclose(p_help);
  return text;
}

// --help, the manual's OPTIONS and the reference's table of options name the
// same options: none added to one and forgotten in another.
TEST(OptionDocs, HelpManualAndReferenceNameTheSameOptions) {
  const std::set<std::string> help = long_options_in(help_of(VQ_CLIENT_PATH));
  ASSERT_GE(help.size(), 20u);  // the help was read
  const std::set<std::string> manual =
      long_options_in(between(read_file(VQ_MANUAL), ".SH OPTIONS", "\n.SH "));
  std::string table;
  std::stringstream reference(read_file(VQ_REFERENCE));
  for (std::string line; std::getline(reference, line);)
    if (line.starts_with("| `-")) table += line.substr(0, line.find("` |") + 1) + "\n";
  const std::set<std::string> reference_options = long_options_in(table);
  for (const std::string &name : help) {
    EXPECT_TRUE(manual.count(name)) << "--" << name << " is not in the manual's OPTIONS";
    EXPECT_TRUE(reference_options.count(name))
        << "--" << name << " is not in the reference's table";
  }
  for (const std::string &name : manual)
    EXPECT_TRUE(help.count(name)) << "the manual's --" << name << " is not in --help";
  for (const std::string &name : reference_options)
    EXPECT_TRUE(help.count(name)) << "the reference's --" << name << " is not in --help";
}

// The simulator's manual names every option of its --help in the SYNOPSIS
// and describes it under OPTIONS.
TEST(OptionDocs, SimulatorSynopsisNamesEveryOption) {
  const std::set<std::string> help = long_options_in(help_of(VQ_SIM_PATH));
  ASSERT_GE(help.size(), 15u);  // the help was read
  const std::string manual = read_file(VQ_SIM_MANUAL);
  const std::set<std::string> synopsis =
      long_options_in(between(manual, ".SH SYNOPSIS", "\n.SH "));
  const std::set<std::string> options =
      long_options_in(between(manual, ".SH OPTIONS", "\n.SH "));
  for (const std::string &name : help) {
    if (name == "help" || name == "version") continue;
    EXPECT_TRUE(synopsis.count(name)) << "--" << name << " is not in the SYNOPSIS";
    EXPECT_TRUE(options.count(name)) << "--" << name << " is not under OPTIONS";
  }
}

}  // namespace
