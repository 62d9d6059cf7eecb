// Help and version: what a user on the recorder types first. "-h", "-help",
// "--help" and "-?" anywhere on trimwell's line (any case) print the help text,
// "--version" the version line; either ends with status 0 and does nothing
// else. The companion tools answer "-h", "--help" and "--version" alike. The
// manual pages render without a warning and name every option.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e.h"
#include "lines.h"

namespace fixture {
namespace {

namespace fs = std::filesystem;

// The build's version comes from the VERSION file through the build system.
std::string VersionLine(const std::string& program) {
  return program + " " + TRIMWELL_VERSION + "\n";
}

// Every option trimwell may know: those of the usage line, the one that
// prints a job's plan, those of the cut lists, the advert-break options, the preview, and the help words. Which of them a build knows is
// asked of the build (KnowsOption).
const std::vector<std::string> kCandidateOptions = {
    "-in",         "-out",        "-cut",   "-cutframes", "-cutBookMarks", "-noAlignCuts",
    "-addBookMark", "-dump",      "-noStripEPG", "-TSR",  "-DebugOutput", "-stdin",
    "-plan",       "-cutList",    "-saveCuts", "-breaks",   "-cutBreaks",    "-markBreaks",
    "-preview",    "-h",          "-help",     "--help",    "-?",            "--version"};
const std::vector<std::string> kStdinCommands = {"-cutFrames", "-chkptFrame", "-endFrame",
                                                 "-cut",       "-chkpt",      "-end"};
const std::vector<std::string> kImportOptions = {"-program", "-sd",   "-hd",    "-start", "-title",
                                                 "-bookmark", "-h", "--help", "--version"};
const std::vector<std::string> kVerifyOptions = {"-h", "--help", "--version"};

// The text with its words spaced as in the help's option column: the name, then
// a blank or the end of the line.
bool Names(const std::string& text, const std::string& option) {
  for (size_t at = text.find(option); at != std::string::npos; at = text.find(option, at + 1)) {
    bool starts = at == 0 || text[at - 1] == ' ' || text[at - 1] == '\n' || text[at - 1] == '[' ||
                  text[at - 1] == '|';
    char after = at + option.size() < text.size() ? text[at + option.size()] : '\n';
    if (starts && (after == ' ' || after == '\n' || after == ',' || after == ']' || after == ':'))
      return true;
  }
  return false;
}

struct InfoCase {
  std::string what;
  std::vector<std::string> args;
  int status;
  std::string out;  // "HELP" for the help text
};

class HelpAndVersion : public E2E {
 protected:
  // Whether this build takes option as an option (it may lack its arguments).
  bool KnowsOption(const std::string& option) {
    RunResult r = Run({"-in", "missing", option});
    return r.out.rfind("Unknown option", 0) != 0;
  }
  void ExpectNoFile(const std::string& what) {
    EXPECT_TRUE(fs::is_empty(Dir())) << what << ": a file was made";
  }
};

TEST_F(HelpAndVersion, TrimwellAnswersAnywhereAndDoesNothingElse) {
  const std::string help = Run({"--help"}).out;
  const std::vector<InfoCase> cases = {
      {"--help", {"--help"}, 0, "HELP"},
      {"-h", {"-h"}, 0, "HELP"},
      {"-help", {"-help"}, 0, "HELP"},
      {"-?", {"-?"}, 0, "HELP"},
      {"any case", {"-HELP"}, 0, "HELP"},
      {"--Help", {"--Help"}, 0, "HELP"},
      {"after a job's words", {"-in", "missing", "-out", "x", "-cut", "1", "2", "-h"}, 0, "HELP"},
      {"after a word it refuses", {"-in", "missing", "-cutt", "-?"}, 0, "HELP"},
      {"as an option's word", {"-in", "--help"}, 0, "HELP"},
      {"--version", {"--version"}, 0, VersionLine("trimwell")},
      {"--VERSION", {"--VERSION"}, 0, VersionLine("trimwell")},
      {"--version anywhere", {"-in", "missing", "-out", "x", "--version"}, 0, VersionLine("trimwell")},
      {"the first of them counts", {"--version", "-h"}, 0, VersionLine("trimwell")},
      {"the first of them counts: help", {"-h", "--version"}, 0, "HELP"},
      {"whole words only", {"--versions"}, 1, "Unknown option: --versions\n" + kUsageLine},
      {"one dash is no version", {"-version"}, 1, "Unknown option: -version\n" + kUsageLine},
      {"-hh", {"-in", "missing", "-hh"}, 1, "Unknown option: -hh\n" + kUsageLine},
  };
  for (const InfoCase& c : cases) {
    RunResult r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.out, c.out == "HELP" ? help : c.out) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
    ExpectNoFile(c.what);
  }
}

TEST_F(HelpAndVersion, TrimwellsHelpNamesEveryOptionItsUnitsTheTimeFormsAndTheStatus) {
  const std::string help = Run({"-h"}).out;
  ASSERT_EQ(help.rfind(kUsageLine, 0), 0u) << "the usage line comes first";
  for (const std::string& option : kCandidateOptions) {
    if (KnowsOption(option)) {
      EXPECT_TRUE(Names(help, option)) << option;
    }
  }
  // The plan option is named ahead of its arrival in every build.
  EXPECT_TRUE(Names(help, "-plan"));
  for (const char* part : {"tenths of a second", "seconds", "frames", "M:SS", "H:MM:SS", "1:02:03.5",
                           "counts back", "Examples:", "trimwell -in", "Exit status: 0"})
    EXPECT_NE(help.find(part), std::string::npos) << part;
  EXPECT_EQ(help.back(), '\n');
}

TEST_F(HelpAndVersion, TheToolsAnswerHelpAndVersion) {
  for (const std::string tool : {"trimwell-import", "trimwell-verify", "trimwell-fixture"}) {
    for (const std::string word : {"-h", "--help"}) {
      RunResult r = RunTool(tool, {word});
      EXPECT_EQ(r.status, 0) << tool << " " << word;
      EXPECT_EQ(r.out.rfind("Usage: " + tool + " ", 0), 0u) << tool << " " << word << ":\n" << r.out;
      EXPECT_NE(r.out.find("--version"), std::string::npos) << tool << " " << word;
      EXPECT_EQ(r.err, "") << tool << " " << word;
    }
    RunResult r = RunTool(tool, {"--version"});
    EXPECT_EQ(r.status, 0) << tool;
    EXPECT_EQ(r.out, VersionLine(tool)) << tool;
    EXPECT_EQ(r.err, "") << tool;
    // Anywhere on the line, before any file is looked at.
    r = RunTool(tool, {"missing", "--help"});
    EXPECT_EQ(r.status, 0) << tool;
    EXPECT_EQ(r.out, RunTool(tool, {"-h"}).out) << tool;
    ExpectNoFile(tool);
  }
  for (const std::string& option : kImportOptions)
    EXPECT_TRUE(Names(RunTool("trimwell-import", {"-h"}).out, option)) << option;
}

// ---- Manual pages -------------------------------------------------------------

std::string ManPage(const std::string& name) {
  return (fs::path(__FILE__).parent_path().parent_path().parent_path() / "man" / (name + ".1")).string();
}

// The page rendered as text, without emphasis.
RunResult Render(const std::string& page, bool plain) {
  std::vector<std::string> command = {"groff", "-man", "-ww", "-Tutf8"};
  if (plain) command.push_back("-P-cbou");
  command.push_back(page);
  return RunProgram(command);
}

TEST_F(HelpAndVersion, ManualPagesRenderCleanAndNameEveryOption) {
  std::vector<std::string> trimwellOptions;
  for (const std::string& option : kCandidateOptions)
    if (KnowsOption(option)) trimwellOptions.push_back(option);
  trimwellOptions.push_back("-plan");
  trimwellOptions.insert(trimwellOptions.end(), kStdinCommands.begin(), kStdinCommands.end());
  struct Page {
    std::string name;
    std::vector<std::string> options;
  };
  const std::vector<Page> pages = {{"trimwell", trimwellOptions},
                                   {"trimwell-import", kImportOptions},
                                   {"trimwell-verify", kVerifyOptions}};
  for (const Page& page : pages) {
    SCOPED_TRACE(page.name);
    ASSERT_TRUE(fs::exists(ManPage(page.name)));
    RunResult r = Render(ManPage(page.name), false);
    ASSERT_EQ(r.status, 0) << "groff: " << r.err;
    EXPECT_EQ(r.err, "") << "groff warns";
    std::string text = Render(ManPage(page.name), true).out;
    EXPECT_NE(text.find(page.name + " -"), std::string::npos) << "its NAME line";
    for (const std::string& option : page.options) EXPECT_TRUE(Names(text, option)) << option;
  }
}

}  // namespace
}  // namespace fixture
