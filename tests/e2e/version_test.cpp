// "--version" and "--help": what a user on the recorder types first to see
// which build is there. As the first word they print one line and end with
// status 0, touching no file; anywhere else, or misspelt, they are unknown
// words like any other and change nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e.h"

namespace fixture {
namespace {

const std::string kUsageLine =
    "Usage: -in infile [-in infile] [-out outfile] [-cut time1 time2] [-cutframes cutframe1 "
    "cutframe2]|[-cutBookMarks] [-noAlignCuts] [-addBookMark pos] [-dump] [-noStripEPG] [-TSR "
    "section] [-DebugOutput] [-stdin]\n";
// The build's version comes from the VERSION file through the build system.
const std::string kVersionLine = std::string("trimwell ") + TRIMWELL_VERSION + "\n";

struct InfoCase {
  std::string what;
  std::vector<std::string> args;
  int status;
  std::string out;
};

class VersionAndHelp : public E2E {};

TEST_F(VersionAndHelp, AnswerAsTheFirstWordOnlyAndChangeNoOtherWord) {
  const std::vector<InfoCase> cases = {
      {"--version", {"--version"}, 0, kVersionLine},
      {"--help", {"--help"}, 0, kUsageLine},
      {"any case, as every option", {"--VERSION"}, 0, kVersionLine},
      {"--Help", {"--Help"}, 0, kUsageLine},
      {"words after it are not read", {"--version", "-in", "missing", "-out", "x"}, 0, kVersionLine},
      {"--help before a job", {"--help", "-in", "missing"}, 0, kUsageLine},
      {"after another word it is an unknown word", {"-in", "missing", "--version"}, 1,
       "Can't open missing.hmt\n"},
      {"--help as a name", {"-in", "--help"}, 1, "Can't open --help.hmt\n"},
      {"whole words only", {"--versions"}, 1, "No input files\n"},
      {"one dash is not the option", {"-version"}, 1, "No input files\n"},
      {"-help", {"-help"}, 1, "No input files\n"},
  };
  for (const InfoCase& c : cases) {
    RunResult r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_TRUE(std::filesystem::is_empty(Dir())) << c.what << ": a file was made";
  }
}

}  // namespace
}  // namespace fixture
