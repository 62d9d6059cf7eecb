// The option scan: every option in any case, arguments that are options in
// their own turn, accumulation and replacement, time words and base names
// typed with an ending, and what ends the run during the scan: the limits,
// missing and bad arguments, and words it can't place.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "cuts.h"
#include "options.h"
#include "header.h"

namespace {

// Everything the scan can set, taken from the settings, the cut list and the
// queued bookmarks after a scan.
struct Scanned {
  std::vector<std::string> inputs;
  std::string out;
  // These initial values are the result expected of a scan with no words, and the "nothing" row
  // compares them with the real defaults. The other rows start from them too, so a changed default
  // in the settings has to be changed here as well.
  bool output = false, dump = false, alignCuts = true, cutsBookMarks = false;
  bool stripEPG = true, debug = false, endStdin = true, tsr = false;
  int tsrSection = 0;
  // The flag is true for cuts from -cut, whose numbers are tenths of a second, and false for frame
  // numbers from -cutframes. So "-cut 1:00 ..." stores 600 as its first number.
  std::vector<std::tuple<int, int, bool>> cuts;  // out, in, seconds
  std::vector<uint32_t> bookmarks;               // the stored ones
  int bookmarkCount = 0;                         // all of them

  // A field missing from either list would let a wrong value pass unseen. A new setting therefore
  // needs a place in both lists, in the same order, in the printing below and in Current().
  bool operator==(const Scanned& o) const {
    return std::tie(inputs, out, output, dump, alignCuts, cutsBookMarks, stripEPG, debug, endStdin,
                    tsr, tsrSection, cuts, bookmarks, bookmarkCount) ==
           std::tie(o.inputs, o.out, o.output, o.dump, o.alignCuts, o.cutsBookMarks, o.stripEPG,
                    o.debug, o.endStdin, o.tsr, o.tsrSection, o.cuts, o.bookmarks,
                    o.bookmarkCount);
  }
};

// GoogleTest finds this operator through the namespace of Scanned and uses it to print both sides
// of a failed comparison. The brackets make an empty name visible, as "[]".
std::ostream& operator<<(std::ostream& os, const Scanned& s) {
  os << "{in:";
  for (const auto& name : s.inputs) os << " [" << name << "]";
  os << "; out [" << s.out << "] " << s.output << "; dump " << s.dump << "; align " << s.alignCuts
     << "; cutBookMarks " << s.cutsBookMarks << "; stripEPG " << s.stripEPG << "; debug "
     << s.debug << "; endStdin " << s.endStdin << "; tsr " << s.tsr << " " << s.tsrSection
     << "; cuts:";
  for (const auto& [out, in, seconds] : s.cuts) os << " (" << out << "," << in << "," << seconds << ")";
  os << "; bookmarks " << s.bookmarkCount << ":";
  for (uint32_t b : s.bookmarks) os << " " << b;
  return os << "}";
}

// Copies names and numbers into a value of its own, so that a later scan can't change a result
// already taken.
Scanned Current() {
  const RunSettings& run = Settings();
  Scanned s;
  for (int i = 0; i < run.numInputFiles; i++) s.inputs.push_back(run.inName[i]);
  s.out = run.outName;
  s.output = run.bOutput;
  s.dump = run.bOutputFrameInfo;
  s.alignCuts = run.bAlignCuts;
  s.cutsBookMarks = run.bCutsBookMarks;
  s.stripEPG = run.bStripEPG;
  s.debug = g_bDebugOutput;
  // The sense is turned round here: pending commands mean that -stdin was given, and endStdin is
  // then false.
  s.endStdin = !run.bCommandsPending;
  s.tsr = g_bTSR;
  s.tsrSection = run.tsrSection;
  for (int i = 0; i < CutCount(); i++)
    s.cuts.emplace_back(CutAt(i).out, CutAt(i).in, CutAt(i).seconds);
  const uint32_t* marks = nullptr;
  s.bookmarkCount = QueuedBookMarks(&marks);
  // The count includes bookmarks that weren't stored, so it can't bound the reading alone. With 40
  // queued, the second condition stops the loop at the last stored one.
  for (int i = 0; i < s.bookmarkCount && i < kMaxBookMarks; i++) s.bookmarks.push_back(marks[i]);
  return s;
}

class OptionScan : public ::testing::Test {
 protected:
  // Puts back state kept outside the run settings, so that a comparison sees just what the latest
  // scan did. The table test also calls it by hand between rows.
  void SetUp() override {
    // The scan starts the run settings from their defaults itself.
    g_bDebugOutput = g_bTSR = false;
    ResetCuts();
    ResetHeader();
  }

  // Scans words as the words after the program name.
  static void Scan(std::vector<std::string> words) {
    // Both vectors are static so that the words and the pointers to them stay valid after Scan
    // returns, until the next call replaces them.
    static std::vector<std::string> storage;
    static std::vector<char*> argv;
    storage = std::move(words);
    // The program name has to go in before any pointer is taken, because inserting at the front
    // moves the strings and may reallocate the vector.
    storage.insert(storage.begin(), "trimwell");
    argv.clear();
    for (auto& word : storage) argv.push_back(word.data());
    // The list ends with a null pointer as in main, but the count leaves it out: {"-in", "a"}
    // gives a count of 3 and four entries.
    argv.push_back(nullptr);
    ScanOptions(static_cast<int>(storage.size()), argv.data());
  }

  static std::vector<std::string> Repeat(int times, const std::vector<std::string>& words) {
    std::vector<std::string> all;
    for (int i = 0; i < times; i++) all.insert(all.end(), words.begin(), words.end());
    return all;
  }
};

struct ScanCase {
  const char* what;
  std::vector<std::string> words;
  // Gets a Scanned with the defaults and sets only what the row should change. As the whole struct
  // is compared, an option that also touches another setting fails its row.
  std::function<void(Scanned&)> expect;  // changes from the defaults
};

TEST_F(OptionScan, SetsEachSettingAndNothingElse) {
  using T = std::tuple<int, int, bool>;
  // Time words are worked out in tenths for cuts: "1:02:03.5" is 3723.5 seconds, so 37235, and
  // "-0:00.1" keeps its sign as -1. A bookmark is in whole seconds and drops the fraction, so
  // "1:00:05.9" gives 3605. Frame numbers too large for an int end up at INT_MAX or INT_MIN.
  const ScanCase cases[] = {
      {"nothing", {}, [](Scanned&) {}},
      {"-in", {"-in", "a"}, [](Scanned& s) { s.inputs = {"a"}; }},
      {"-in any case", {"-IN", "a", "-In", "b"}, [](Scanned& s) { s.inputs = {"a", "b"}; }},
      {"-out", {"-OUT", "x"}, [](Scanned& s) { s.out = "x"; s.output = true; }},
      {"second -out wins", {"-out", "x", "-out", "y"}, [](Scanned& s) { s.out = "y"; s.output = true; }},
      {"-dump", {"-DUMP"}, [](Scanned& s) { s.dump = true; }},
      {"-cutBookMarks", {"-cutbookmarks"}, [](Scanned& s) { s.cutsBookMarks = true; }},
      {"-noAlignCuts", {"-NOALIGNCUTS"}, [](Scanned& s) { s.alignCuts = false; }},
      {"-noStripEPG", {"-nostripepg"}, [](Scanned& s) { s.stripEPG = false; }},
      {"-DebugOutput", {"-debugoutput"}, [](Scanned& s) { s.debug = true; }},
      {"-stdin", {"-Stdin"}, [](Scanned& s) { s.endStdin = false; }},
      {"flags stay", {"-dump", "-dump", "-stdin", "-stdin"},
       [](Scanned& s) { s.dump = true; s.endStdin = false; }},
      {"-TSR", {"-tsr", "3"}, [](Scanned& s) { s.tsr = true; s.tsrSection = 3; }},
      {"second -TSR wins", {"-TSR", "1", "-TSR", "4"}, [](Scanned& s) { s.tsr = true; s.tsrSection = 4; }},
      {"-cut in tenths", {"-Cut", "10", "20"}, [](Scanned& s) { s.cuts = {T{10, 20, true}}; }},
      {"-cutframes in frames", {"-CUTFRAMES", "5", "-3"}, [](Scanned& s) { s.cuts = {T{5, -3, false}}; }},
      {"cuts accumulate in order",
       {"-cutframes", "7", "9", "-cut", "1", "2", "-cutframes", "3", "4"},
       [](Scanned& s) { s.cuts = {T{7, 9, false}, T{1, 2, true}, T{3, 4, false}}; }},
      {"blanks and a plus sign", {"-cut", " 7", "+8", "-TSR", "+2"},
       [](Scanned& s) { s.cuts = {T{7, 8, true}}; s.tsr = true; s.tsrSection = 2; }},
      {"time words in tenths", {"-cut", "1:00", "1:02:03.5", "-cut", "-2:00", "-0:00.1"},
       [](Scanned& s) { s.cuts = {T{600, 37235, true}, T{-1200, -1, true}}; }},
      {"numbers of any size", {"-cutframes", "99999999999999", "-99999999999999"},
       [](Scanned& s) { s.cuts = {T{INT_MAX, INT_MIN, false}}; }},
      {"-addBookMark", {"-addBookMark", "100", "-ADDBOOKMARK", "1:00:05.9"},
       [](Scanned& s) { s.bookmarks = {100, 3605}; s.bookmarkCount = 2; }},
      {"base names typed with an ending",
       {"-in", "a.ts", "-in", "b.NTS", "-in", "c.Hmt", "-in", "d.txt", "-in", "e.ts.ts", "-in", ".ts",
        "-out", "x.hmt"},
       [](Scanned& s) {
         // One known ending is taken off, in any case, and just once: "e.ts.ts" becomes "e.ts". An
         // unknown ending such as ".txt" stays, and so does ".ts" alone, which would otherwise
         // leave an empty name.
         s.inputs = {"a", "b", "c", "d.txt", "e.ts", ".ts"};
         s.out = "x";
         s.output = true;
       }},
      // An option's arguments are compared as options in their own turn.
      {"-in -dump", {"-in", "-dump"}, [](Scanned& s) { s.inputs = {"-dump"}; s.dump = true; }},
      {"-in -in x", {"-in", "-in", "x"}, [](Scanned& s) { s.inputs = {"-in", "x"}; }},
      {"-out -in x", {"-out", "-in", "x"},
       [](Scanned& s) { s.out = "-in"; s.output = true; s.inputs = {"x"}; }},
      {"-in -cut 1 2", {"-in", "-cut", "1", "2"},
       [](Scanned& s) { s.inputs = {"-cut"}; s.cuts = {T{1, 2, true}}; }},
      {"negative numbers are arguments", {"-in", "-5", "-cutframes", "-100", "-1"},
       [](Scanned& s) { s.inputs = {"-5"}; s.cuts = {T{-100, -1, false}}; }},
      {"an empty name", {"-in", ""}, [](Scanned& s) { s.inputs = {""}; }},
  };
  for (const ScanCase& c : cases) {
    // GoogleTest runs SetUp once for the whole test, not for each row, and cuts accumulate, so the
    // state is reset here before every scan.
    SetUp();
    Scan(c.words);
    Scanned want;
    c.expect(want);
    EXPECT_EQ(Current(), want) << c.what;
  }
}

TEST_F(OptionScan, TakesTenInputsAndThirtyTwoCuts) {
  std::vector<std::string> words;
  for (int i = 0; i < kMaxInputFiles; i++) words.insert(words.end(), {"-in", "in" + std::to_string(i)});
  // Odd numbers use -cut and even ones -cutframes, so both kinds fill the same list. The last
  // pass, 31, gives (31, 32, true) and the first gives (0, 1, false).
  for (int i = 0; i < kMaxCuts; i++)
    words.insert(words.end(), {i % 2 ? "-cut" : "-cutframes", std::to_string(i), std::to_string(i + 1)});
  Scan(words);
  Scanned s = Current();
  // ASSERT rather than EXPECT, since back() on an empty vector is undefined.
  ASSERT_EQ(s.inputs.size(), size_t(kMaxInputFiles));
  EXPECT_EQ(s.inputs.back(), "in9");
  ASSERT_EQ(s.cuts.size(), size_t(kMaxCuts));
  EXPECT_EQ(s.cuts.back(), std::make_tuple(31, 32, true));
  EXPECT_EQ(s.cuts.front(), std::make_tuple(0, 1, false));
}

TEST_F(OptionScan, KeepsThirtyTwoBookmarksAndCountsTheRest) {
  std::vector<std::string> words;
  // Unlike a surplus input or cut, a surplus bookmark doesn't end the run. The values go from 10
  // to 400.
  for (int i = 1; i <= 40; i++) words.insert(words.end(), {"-addBookMark", std::to_string(i * 10)});
  // The scan goes on behind the surplus.
  words.insert(words.end(), {"-in", "a"});
  Scan(words);
  const uint32_t* marks = nullptr;
  // This call also sets marks, so it has to come before the loop that reads through it.
  EXPECT_EQ(QueuedBookMarks(&marks), 40);
  // The first ones are kept: entry 0 is 10 and entry 31 is 320, while 330 to 400 are only counted.
  for (int i = 0; i < kMaxBookMarks; i++) EXPECT_EQ(marks[i], uint32_t(i + 1) * 10) << i;
  ASSERT_EQ(Settings().numInputFiles, 1);
  EXPECT_STREQ(Settings().inName[0], "a");
}

TEST_F(OptionScan, TakesBaseNamesUpToTheLongestThatFits) {
  // 507 characters, 4 for the ending and 1 for the terminator make 512.
  const std::string longest(kMaxPath - 5, 'n');  // 507: room for ".hmt" and the terminator
  Scan({"-in", longest, "-out", longest});
  EXPECT_EQ(std::string(Settings().inName[0]), longest);
  EXPECT_EQ(std::string(Settings().outName), longest);
}

struct FatalCase {
  const char* what;
  std::vector<std::string> words;
};

// The lines of these are checked end to end; here: the run ends with status 1
// and nothing is written past a buffer on the way.
TEST_F(OptionScan, EndsTheRunOnLimitsMissingArgumentsLongNamesAndWordsItCantPlace) {
  // One more than the longest name that fits: 508 + 4 + 1 is 513.
  const std::string tooLong(kMaxPath - 4, 'n');  // 508
  const std::vector<FatalCase> cases = {
      {"11th -in", Repeat(11, {"-in", "a"})},
      {"11th -in without argument", [] {
         auto w = Repeat(10, {"-in", "a"});
         w.push_back("-in");
         return w;
       }()},
      {"33rd cut", Repeat(33, {"-cut", "1", "2"})},
      {"33rd cut mixed", [] {
         // 16 and 17 make 33 cuts although neither kind passes 32 by itself, which shows that the
         // limit is on both together.
         auto w = Repeat(16, {"-cut", "1", "2"});
         auto f = Repeat(17, {"-CUTFRAMES", "3", "4"});
         w.insert(w.end(), f.begin(), f.end());
         return w;
       }()},
      {"-in at the end", {"-in"}},
      {"-out at the end", {"-in", "a", "-out"}},
      {"-cut with one word", {"-in", "a", "-cut", "5"}},
      {"-cutframes with no word", {"-in", "a", "-cutframes"}},
      {"-addBookMark at the end", {"-addBookMark"}},
      {"-TSR at the end", {"-in", "a", "-tsr"}},
      {"long -in", {"-in", tooLong}},
      {"long -out", {"-in", "a", "-out", tooLong}},
      {"very long -in", {"-in", std::string(2000, 'x')}},
      {"long name with an ending", {"-in", tooLong + ".ts"}},
      // Words the scan can't place, and words that are no number or time.
      {"unknown option", {"-verbose", "-in", "a"}},
      {"two dashes", {"-in", "a", "--in", "b"}},
      {"option with =", {"-in=b"}},
      {"a dash alone", {"-in", "a", "-"}},
      {"a second name", {"-in", "a", "b"}},
      {"an empty word", {"", "-in", "a"}},
      {"a negative number in no argument's place", {"-in", "a", "-5"}},
      {"an option as a time", {"-cut", "-in", "a"}},
      {"an option as a frame", {"-cutframes", "-cutframes", "1", "2"}},
      {"an option as a section", {"-TSR", "-DebugOutput"}},
      {"an option as a bookmark", {"-addBookMark", "-stdin"}},
      {"a time with a unit", {"-in", "a", "-cut", "60s", "120"}},
      {"a fraction of a plain number", {"-in", "a", "-cut", "1.5", "120"}},
      {"a frame with a time", {"-in", "a", "-cutframes", "1:00", "120"}},
      {"a frame with letters", {"-in", "a", "-cutframes", "10x", "20"}},
      {"a negative bookmark", {"-in", "a", "-addBookMark", "-5"}},
      {"a bookmark in words", {"-in", "a", "-addBookMark", "ten"}},
      {"a section in words", {"-in", "a", "-TSR", "junk"}},
  };
  for (const FatalCase& c : cases) {
    // The scan runs in a child process, so its changes don't reach this one and no reset is needed
    // between rows. A normal return, a crash or another status fails the row; the empty pattern
    // accepts any error text.
    EXPECT_EXIT(Scan(c.words), ::testing::ExitedWithCode(1), "") << c.what;
  }
}

}  // namespace
