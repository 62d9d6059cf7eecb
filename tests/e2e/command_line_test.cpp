// The mistakes a person makes at the command line, refused before any file is
// created or changed: words that are no number or time, words the scan can't
// place, cuts that end before they start or start after the end. And the time
// words a person types (1:00, 1:02:03.5, -0:30) and base names typed with an
// ending, each against the plain form it stands for: the same files, byte for
// byte, and the same lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e.h"
#include "fixture.h"
#include "lines.h"

namespace fixture {
namespace {

namespace fs = std::filesystem;

// Frames of Film: 3000 of 40 ms, 1:59.96 from the first to the last.
constexpr int kFilmFrames = 3000;
// The literal has to follow kFilmFrames: 2999 steps of 40 ms are 119.96 s, and the expected text
// drops the last digit to give 0:01:59.9, where rounding would give 0:02:00.0.
const char kFilmLength[] = "(input 0:01:59.9, 3000 frames)";

// Frames of at most 600 bytes keep even 3000 of them under about 1.8 MB, which matters because the
// tests read the whole directory again after nearly every run.
Recording Small(int frames, uint32_t seed) {
  RegularPlan plan;
  plan.frames = frames;
  plan.seed = seed;
  plan.minFrameSize = 200;
  plan.maxFrameSize = 600;
  plan.bookmarks = {10, 70};
  return MakeRegular(plan);
}

// Every file of dir by name.
std::map<std::string, Bytes> Files(const std::string& dir) {
  // Keyed by name, so two snapshots compare alike whatever order the directory is listed in.
  // Contents are held in memory, so a snapshot outlives the removal of its files.
  std::map<std::string, Bytes> files;
  for (const auto& entry : fs::directory_iterator(dir))
    files[entry.path().filename().string()] = ReadFile(entry.path().string());
  return files;
}

class CommandLine : public E2E {
 protected:
  // Runs anew for each test, so no test sees files another one left.
  void SetUp() override {
    film_ = Small(kFilmFrames, 3);
    film_.Write(Path("Film"));
    Small(100, 4).Write(Path("Film2"));
  }
  // Kept because the header lines expected before a cut refusal are built from it.
  Recording film_;
};

struct Refusal {
  const char* what;
  std::vector<std::string> args;
  // Compared exactly, so it carries its own newline and, for words the scan can't place, the usage
  // text as well.
  std::string line;  // the line that ends the run
  // True for the cut checks, which need the length of the first input; false where the words alone
  // are enough to refuse the job.
  bool afterHeader;  // printed after the first input's header lines
};

TEST_F(CommandLine, MistakesAreRefusedBeforeAnyFileWithALineThatNamesThem) {
  const std::string usage = kUsageLine;
  const std::string film = kFilmLength;
  const std::vector<std::string> job = {"-in", "Film", "-out", "Cut"};
  // Puts the case's words after the common ones. Cases that need another input name, or no -out,
  // spell out their whole command instead.
  auto Job = [&](std::vector<std::string> more) {
    std::vector<std::string> all = job;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  // Plain -cut numbers are tenths of a second: 1200 is 120 s, just after the last frame at 119.96
  // s. Some reversed cuts also start after the end, such as -cut 1200 600 and -cutframes 3000
  // 1500, and the expected line still speaks of the reversal, so that check has to come first. An
  // option takes its argument words whatever they look like: in -cut -in Film2 the word -in is a
  // bad time. Left-over words split on the dash: 3 is unexpected, -5 is an unknown option.
  const std::vector<Refusal> cases = {
      // Words that are no number or time.
      {"a time with a unit", Job({"-cut", "60s", "120"}), "Bad time for -cut: 60s\n", false},
      {"a fraction of a plain number", Job({"-cut", "1.5", "120"}), "Bad time for -cut: 1.5\n", false},
      {"a time in words", Job({"-cut", "abc", "100"}), "Bad time for -cut: abc\n", false},
      {"the second time", Job({"-cut", "100", "2:00x"}), "Bad time for -cut: 2:00x\n", false},
      {"seconds of 60", Job({"-cut", "1:60", "2:00"}), "Bad time for -cut: 1:60\n", false},
      {"one digit after a colon", Job({"-cut", "1:7", "2:00"}), "Bad time for -cut: 1:7\n", false},
      {"three colons", Job({"-cut", "0:01:00:00", "2:00"}), "Bad time for -cut: 0:01:00:00\n", false},
      {"an empty fraction", Job({"-cut", "1:00.", "2:00"}), "Bad time for -cut: 1:00.\n", false},
      {"the option named as the table has it", Job({"-CUT", "x", "1"}), "Bad time for -cut: x\n", false},
      {"a frame with letters", Job({"-cutframes", "10x", "20"}), "Bad number for -cutframes: 10x\n", false},
      {"a frame as a time", Job({"-cutframes", "1:00", "20"}), "Bad number for -cutframes: 1:00\n", false},
      {"a bookmark in words", Job({"-addBookMark", "ten"}), "Bad time for -addBookMark: ten\n", false},
      {"a negative bookmark", Job({"-addBookMark", "-5"}), "Bad time for -addBookMark: -5\n", false},
      {"a section in words", Job({"-TSR", "x"}), "Bad number for -TSR: x\n", false},
      {"in an index job too", {"-in", "Film", "-cut", "60s", "1"}, "Bad time for -cut: 60s\n", false},
      // Words the scan can't place.
      {"a misspelt option", Job({"-cutt", "600", "900"}), "Unknown option: -cutt\n" + usage, false},
      {"two dashes", Job({"--cut", "600", "900"}), "Unknown option: --cut\n" + usage, false},
      {"--out", {"-in", "Film", "--out", "X"}, "Unknown option: --out\n" + usage, false},
      {"a forgotten -in", {"-in", "Film", "Film2", "-out", "X"}, "Unexpected word: Film2\n" + usage, false},
      {"a number in no argument's place", Job({"-cut", "1", "2", "3"}), "Unexpected word: 3\n" + usage, false},
      {"a negative number in no argument's place", Job({"-5"}), "Unknown option: -5\n" + usage, false},
      {"an option as a time", Job({"-cut", "-in", "Film2"}), "Bad time for -cut: -in\n", false},
      // Cuts checked against the first input before any output file.
      {"a reversed time cut", Job({"-cut", "1200", "600"}),
       "Cut ends before it starts: -cut 1200 600 " + film + "\n", true},
      {"a reversed frame cut", Job({"-cutframes", "3000", "1500"}),
       "Cut ends before it starts: -cutframes 3000 1500 " + film + "\n", true},
      {"reversed in time words, named as typed", Job({"-Cut", "1:00", "0:30.5"}),
       "Cut ends before it starts: -Cut 1:00 0:30.5 " + film + "\n", true},
      {"reversed once counted back", Job({"-cut", "-0:30", "-1:00"}),
       "Cut ends before it starts: -cut -0:30 -1:00 " + film + "\n", true},
      {"reversed frames once counted back", Job({"-cutframes", "2990", "-100"}),
       "Cut ends before it starts: -cutframes 2990 -100 " + film + "\n", true},
      {"a time cut after the end", Job({"-cut", "3000", "3600"}),
       "Cut starts after the end: -cut 3000 3600 " + film + "\n", true},
      {"a time cut just after the last frame", Job({"-cut", "2:00", "2:30"}),
       "Cut starts after the end: -cut 2:00 2:30 " + film + "\n", true},
      {"a frame cut after the end", Job({"-cutframes", "3000", "3100"}),
       "Cut starts after the end: -cutframes 3000 3100 " + film + "\n", true},
      {"the later of two cuts", Job({"-cut", "0", "100", "-cutframes", "50", "40"}),
       "Cut ends before it starts: -cutframes 50 40 " + film + "\n", true},
      {"a base name typed with its ending", {"-in", "Film.ts", "-out", "Cut", "-cut", "2", "1"},
       "Cut ends before it starts: -cut 2 1 " + film + "\n", true},
      {"with bookmark cuts too", Job({"-cutBookMarks", "-cut", "2", "1"}),
       "Cut ends before it starts: -cut 2 1 " + film + "\n", true},
  };
  // Taken once, before the loop, so that damage to an input by any case shows up.
  const std::map<std::string, Bytes> before = Files(Dir());
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult r = Run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, (c.afterHeader ? HeaderLines(film_) : "") + c.line);
    EXPECT_EQ(r.err, "");
    std::map<std::string, Bytes> after = Files(Dir());
    // A new file is reported and then removed, or every later case would be blamed for it too,
    // since the snapshot in before stays as it was.
    for (const auto& [name, bytes] : after) {
      if (before.count(name) != 0) continue;
      ADD_FAILURE() << "the run created " << name;
      fs::remove(Path(name));
    }
    // Indexing after with a missing name yields empty bytes, so an input that was deleted fails
    // here just like one that was changed.
    for (const auto& [name, bytes] : before) EXPECT_TRUE(SameBytes(bytes, after[name])) << name;
  }
}

// The near side of the limits: 1199 is 119.9 s, still before the last frame at 119.96 s, and frame
// 2999 is the last when counting from 0. A cut whose start equals its end, as in 600 600, is
// accepted; a refusal needs the end to be strictly smaller.
TEST_F(CommandLine, CutsThatEndPastTheEndOrStartAtItRunAsBefore) {
  // Ending past the end runs to the end; starting on the last frame is no
  // start after the end; with -stdin the recording may still grow.
  const std::vector<std::vector<std::string>> accepted = {
      {"-cut", "1:50", "99:00:00"},
      {"-cut", "1199", "1200"},
      {"-cutframes", "2999", "5000"},
      {"-cutframes", "-1", "-1"},
      {"-cut", "600", "600"},
  };
  // Only the exit status is checked, and the Cut files of one run stay in place for the next.
  for (const auto& cut : accepted) {
    std::vector<std::string> args = {"-in", "Film", "-out", "Cut"};
    args.insert(args.end(), cut.begin(), cut.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 0) << cut[0] << " " << cut[1] << " " << cut[2] << "\n" << r.out;
  }
  // The first test has this same cut refused without -stdin.
  RunResult r = Run({"-in", "Film", "-out", "Cut", "-stdin", "-cut", "3000", "3600"}, "-endFrame 100\n");
  EXPECT_EQ(r.status, 0) << r.out;
}

struct SameAs {
  const char* what;
  std::vector<std::string> typed;  // run first, its output to Cut unless it names one
  std::vector<std::string> plain;  // run to Cut
  // Empty by default, so that cases without standard input can leave both out.
  std::string typedStdin = "", plainStdin = "";
};

TEST_F(CommandLine, TimeWordsAndEndingsGiveWhatTheirPlainFormsGive) {
  // Units differ by option: 1:30 is 900 for -cut, in tenths, but 90 for -addBookMark, in whole
  // seconds. Further digits are cut off, not rounded: 1:30.99 is 90.9 s, so 909 and not 910. The
  // minus sign must survive a leading zero: -0:00.5 is -5.
  const std::vector<SameAs> cases = {
      {"M:SS", {"-cut", "1:00", "1:30"}, {"-cut", "600", "900"}},
      {"H:MM:SS", {"-cut", "0:01:00", "00:01:30"}, {"-cut", "600", "900"}},
      {"fractions, further digits dropped", {"-cut", "1:00.5", "1:30.99"}, {"-cut", "605", "909"}},
      {"a leading field of any size", {"-cut", "0:10", "90:00"}, {"-cut", "100", "54000"}},
      {"blanks and a plus sign", {"-cut", " +1:00", "+1:30"}, {"-cut", "600", "900"}},
      {"counting back", {"-cut", "-0:30", "-0:00.5"}, {"-cut", "-300", "-5"}},
      {"two cuts", {"-cut", "0:05", "0:10", "-cut", "1:00", "1:20.3"},
       {"-cut", "50", "100", "-cut", "600", "803"}},
      {"a bookmark in M:SS", {"-addBookMark", "1:30"}, {"-addBookMark", "90"}},
      {"a bookmark in H:MM:SS, the fraction dropped", {"-addBookMark", "0:01:30.9"}, {"-addBookMark", "90"}},
      {"bookmarks made into cuts", {"-addBookMark", "1:40", "-addBookMark", "1:50", "-cutBookMarks"},
       {"-addBookMark", "100", "-addBookMark", "110", "-cutBookMarks"}},
      {"an input typed with .ts", {"-in", "Film.ts"}, {"-in", "Film"}},
      {"an output typed with .HMT", {"-in", "Film", "-out", "Cut.HMT"}, {"-in", "Film"}},
      {"a second input typed with .nts", {"-in", "Film", "-in", "Film2.nts"}, {"-in", "Film", "-in", "Film2"}},
      {"standard-input times", {"-stdin"}, {"-stdin"}, "-chkpt 0:20\n-cut 1:00 1:30.5\n-end 1:50\n",
       "-chkpt 200\n-cut 600 905\n-end 1100\n"},
      {"standard-input lines ending in CR LF", {"-stdin"}, {"-stdin"},
       "-chkptFrame 700\r\n-cutFrames 800 900\r\n-endFrame 2000\r\n",
       "-chkptFrame 700\n-cutFrames 800 900\n-endFrame 2000\n"},
  };
  for (const SameAs& c : cases) {
    SCOPED_TRACE(c.what);
    // Adds the usual input in front and the usual output behind, each only when the words don't
    // name one: -cut 1:00 1:30 becomes -in Film -cut 1:00 1:30 -out Cut.
    auto Args = [](std::vector<std::string> words) {
      bool hasIn = false, hasOut = false;
      for (const std::string& w : words) hasIn = hasIn || w == "-in", hasOut = hasOut || w == "-out";
      std::vector<std::string> all;
      if (!hasIn) all = {"-in", "Film"};
      all.insert(all.end(), words.begin(), words.end());
      if (!hasOut) all.insert(all.end(), {"-out", "Cut"});
      return all;
    };
    RunResult typed = Run(Args(c.typed), c.typedStdin);
    ASSERT_EQ(typed.status, 0) << typed.out;
    std::map<std::string, Bytes> typedFiles = Files(Dir());
    // The second run has to start from the same directory as the first and write the same names,
    // or neither the files nor the printed lines could be compared. Removing a file that isn't
    // there is no error.
    for (const char* ext : {".ts", ".nts", ".hmt"}) fs::remove(Path(std::string("Cut") + ext));
    RunResult plain = Run(Args(c.plain), c.plainStdin);
    ASSERT_EQ(plain.status, 0) << plain.out;
    EXPECT_EQ(typed.out, plain.out);
    std::map<std::string, Bytes> plainFiles = Files(Dir());
    // Equal counts first, because the loop below walks only the plain run's names and would miss
    // an extra file from the typed run.
    ASSERT_EQ(typedFiles.size(), plainFiles.size());
    for (const auto& [name, bytes] : plainFiles) EXPECT_TRUE(SameBytes(bytes, typedFiles[name])) << name;
    // Two runs that both wrote nothing would agree as well. With the comparison above, this also
    // shows that -out Cut.HMT wrote Cut.ts.
    EXPECT_TRUE(fs::exists(Path("Cut.ts")));
    // Leaves only the recordings for the next case.
    for (const char* ext : {".ts", ".nts", ".hmt"}) fs::remove(Path(std::string("Cut") + ext));
  }
}

}  // namespace
}  // namespace fixture
