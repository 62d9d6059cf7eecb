// The cut list: which frames a cut covers, times and negative numbers turned
// into entry numbers, bookmarks turned into cuts, and cuts moved onto I-frames.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "checks.h"
#include "cuts.h"
#include "fixture.h"
#include "header.h"
#include "index.h"

namespace {

using fixture::Entry;

// An SD index of count entries, 40 ms apart from firstPlayTime, I-frames
// where listed and P-frames elsewhere, opened as the input index.
class CutsTest : public fixture::TempDirTest {
 protected:
  void SetUp() override {
    ResetIndex();
    g_bTSR = false;
    g_bDebugOutput = false;
    ResetCuts();
    ResetHeader();
  }
  void TearDown() override {
    CloseInputIndex();
    SetInputEntryCount(0);
    fixture::TempDirTest::TearDown();
  }
  void OpenIndex(int count, const std::vector<int>& iFrames = {}, uint32_t firstPlayTime = 0) {
    std::vector<Entry> entries(static_cast<size_t>(count));
    for (int k = 0; k < count; k++) {
      entries[k].type = fixture::kP;
      entries[k].playTime = firstPlayTime + 40u * static_cast<uint32_t>(k);
      entries[k].position = 192u * static_cast<uint64_t>(k);
    }
    for (int k : iFrames) entries[k].type = fixture::kI;
    fixture::WriteIndex(Path("in.nts"), entries, false);
    OpenInputIndex(Path("in.nts").c_str());
    SetInputEntryCount(count);
  }
  static Cut Only(int out, int in) { return Cut{out, in, false}; }
  // Reads h as the first input's header, what it prints captured.
  void ReadHeaderFile(const fixture::Header& h) {
    fixture::WriteHeader(Path("in.hmt"), h);
    fixture::CaptureStdout([&] { ReadFirstHeader(Path("in").c_str()); });
  }
};

std::string Captured() {
  // Empties stdio's buffer so that the captured text is complete. A call must be paired with an
  // earlier CaptureStdout, because GoogleTest allows one capture of stdout at a time.
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// A cut covers out but not in: 100 to 200 takes frames 100 to 199. When in is not above out, as in
// 300 to 250, no frame is covered. Overlapping cuts add up, so 250 falls to the second one, and a
// negative out still covers the frames from 0 up to in.
TEST_F(CutsTest, SnippedCoversTheUnionOfHalfOpenRanges) {
  struct Case {
    std::vector<Cut> cuts;
    int frame;
    bool snipped;
  } cases[] = {
      {{Only(100, 200)}, 99, false},  {{Only(100, 200)}, 100, true},
      {{Only(100, 200)}, 199, true},  {{Only(100, 200)}, 200, false},
      {{Only(300, 300)}, 300, false}, {{Only(300, 250)}, 280, false},
      {{Only(100, 200), Only(150, 300)}, 250, true},
      {{Only(100, 200), Only(150, 300)}, 300, false},
      {{Only(-5, 3)}, 0, true},
  };
  for (const Case& c : cases) {
    ResetCuts();
    // The third argument says whether out and in are times in tenths of a second, the fourth
    // whether the ends move to I-frames at once. With both off the numbers enter the list as
    // given.
    for (const Cut& cut : c.cuts) AppendCut(cut.out, cut.in, false, false);
    EXPECT_EQ(Snipped(c.frame), c.snipped) << "frame " << c.frame;
  }
}

TEST_F(CutsTest, TheThirtyThirdCutEndsTheRun) {
  for (int i = 0; i < kMaxCuts; i++) AppendCut(i, i + 1, false, false);
  EXPECT_EQ(CutCount(), kMaxCuts);
  // EXPECT_EXIT runs the statement in a child process, so the exit status can be checked and the
  // full list in this process stays as it was.
  EXPECT_EXIT(AppendCut(0, 1, false, false), testing::ExitedWithCode(1), "");
}

TEST_F(CutsTest, NegativeFrameNumbersCountBackFromTheEntryCount) {
  OpenIndex(1000);
  // With 1000 entries, -100 becomes 900 and -1 becomes 999, the last entry. As in is the first
  // frame after the cut, that last entry is kept.
  AppendCut(-100, -1, false, false);
  AppendCut(10, 20, false, false);
  CutPointsToFrames();
  EXPECT_EQ(CutAt(0).out, 900);
  EXPECT_EQ(CutAt(0).in, 999);
  EXPECT_EQ(CutAt(1).out, 10);
  EXPECT_EQ(CutAt(1).in, 20);
}

TEST_F(CutsTest, NegativeTimesCountBackFromThePlayTimeTheIndexSpans) {
  // The index spans 14999 x 40 ms = 599.96 s, whatever the header's 590 s
  // say: 5999 whole tenths. -300 and -1 tenths are 5699 and 5998 tenths, that
  // is 569.9 s (frame 14248, the first at or after 569900 ms) and 599.8 s
  // (frame 14995).
  OpenIndex(15000, {}, 5000);
  fixture::Header h;
  // If the length came from the header, -300 would mean 5900 - 300 = 5600 tenths, or 560.0 s, and
  // the frames below would not match.
  h.endTime = h.startTime + 590;
  ReadHeaderFile(h);
  AppendCut(-300, -1, true, false);
  testing::internal::CaptureStdout();
  CutPointsToFrames();
  // The number in parentheses is the play time stored in the frame's entry, including the start
  // value: 5000 + 40 x 14248 = 574920.
  EXPECT_EQ(Captured(),
            "cut at 569.9 seconds = frame 14248 (574920)\n"
            "cut at 599.8 seconds = frame 14995 (604800)\n");
  EXPECT_EQ(CutAt(0).out, 14248);
  EXPECT_EQ(CutAt(0).in, 14995);
  // Once converted, the pair holds frame numbers; a flag left set would have them read as tenths
  // of a second.
  EXPECT_FALSE(CutAt(0).seconds);
}

TEST_F(CutsTest, FrameFromTimeFindsTheFirstFrameThatHasReachedTheTime) {
  // Times count from the first entry's play time, 7000. One tenth is 100 ms: frame 2 is at 80 ms
  // and frame 3 at 120 ms, so the answer is 3. Forty tenths would be frame 100, one past the end,
  // and gives the last frame, 99.
  OpenIndex(100, {}, 7000);
  struct Case {
    uint32_t tenths;
    uint32_t frame;
  } cases[] = {{0, 0}, {1, 3}, {4, 10}, {39, 98}, {40, 99}, {41, 99}, {100000, 99}};
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(FrameFromTime(c.tenths), c.frame) << c.tenths;
    char line[80];
    snprintf(line, sizeof line, "cut at %.1f seconds = frame %u (%u)\n",
             static_cast<double>(c.tenths) / 10, c.frame, 7000 + 40 * c.frame);
    EXPECT_EQ(Captured(), line);
  }
}

TEST_F(CutsTest, FrameFromTimeXSearchesFromTheFrameGivenAndPrintsNothing) {
  // The time is not measured from the start frame: 24 tenths are 2400 ms, which is frame 60 at 40
  // ms a frame, even when the search begins at 50.
  OpenIndex(100);
  testing::internal::CaptureStdout();
  EXPECT_EQ(FrameFromTimeX(4, 50), 50u);   // already passed: the start itself
  EXPECT_EQ(FrameFromTimeX(24, 50), 60u);
  EXPECT_EQ(FrameFromTimeX(999, 50), 99u);  // past the end: the last entry
  EXPECT_EQ(Captured(), "");
}

TEST_F(CutsTest, ConvertingATimeOnAnEmptyIndexEndsTheRun) {
  OpenIndex(0);
  EXPECT_EXIT(FrameFromTime(10), testing::ExitedWithCode(1), "");
}

class BookMarkCutsTest : public CutsTest {
 protected:
  // The first header holds these bookmarks, and counts count of them (all
  // when count is negative).
  void SetBookMarks(const std::vector<uint32_t>& seconds, int count = -1) {
    fixture::Header h;
    h.bookmarks = seconds;
    // The count is stored apart from the table, so a header can claim more bookmarks than it
    // holds.
    if (count >= 0) h.bookmarkCount = uint16_t(count);
    ReadHeaderFile(h);
  }
  std::vector<std::pair<int, int>> Cuts() {
    std::vector<std::pair<int, int>> cuts;
    for (int i = 0; i < CutCount(); i++) cuts.push_back({CutAt(i).out, CutAt(i).in});
    return cuts;
  }
};

// The first bookmark of a pair starts a kept stretch and the second ends it. For 100, 200 and 300
// s the cuts are 0 to 2500 and 5000 to 7500, and the unpaired last bookmark keeps everything after
// it. A bookmark at 0 still yields a first cut, the empty one from 0 to 0.
TEST_F(BookMarkCutsTest, BookMarkPairsAreKeptEverythingElseIsCut) {
  OpenIndex(10000);  // frame k plays at 40 k ms: s seconds is frame 25 s
  using Cuts_ = std::vector<std::pair<int, int>>;
  struct Case {
    std::vector<uint32_t> bookmarks;
    Cuts_ cuts;
  } cases[] = {
      {{100}, {{0, 2500}}},
      {{100, 200}, {{0, 2500}, {5000, 10000}}},
      {{100, 200, 300}, {{0, 2500}, {5000, 7500}}},
      {{10, 20, 30, 40}, {{0, 250}, {500, 750}, {1000, 10000}}},
      {{0, 20}, {{0, 0}, {500, 10000}}},
  };
  // The list is not reset between cases, so the cuts of the previous case must be replaced as
  // well.
  for (const Case& c : cases) {
    SetBookMarks(c.bookmarks);
    AppendCut(1, 2, false, false);  // discarded by the bookmark cuts
    testing::internal::CaptureStdout();
    BookMarksToCutPoints();
    // Drops the text and ends the capture; the next round could not start its own otherwise.
    Captured();
    EXPECT_EQ(Cuts(), c.cuts) << c.bookmarks.size() << " bookmarks";
  }
}

TEST_F(BookMarkCutsTest, AHeaderCountingMoreThanItsTableUsesTheFirst32) {
  OpenIndex(10000);
  std::vector<uint32_t> table;
  for (uint32_t k = 1; k <= kMaxBookMarks; k++) table.push_back(k);
  SetBookMarks(table, 40);
  testing::internal::CaptureStdout();
  BookMarksToCutPoints();
  Captured();
  // The 32 bookmarks form 16 kept pairs: one cut before the first pair, 15 between pairs and one
  // after the last, 17 in total. The last cut starts at bookmark 32, that is 32 s or frame 800.
  ASSERT_EQ(CutCount(), 17);
  EXPECT_EQ(CutAt(16).out, 25 * 32);
  EXPECT_EQ(CutAt(16).in, 10000);
}

TEST_F(BookMarkCutsTest, NoBookMarksEndsTheRun) {
  OpenIndex(10);
  SetBookMarks({});
  EXPECT_EXIT(BookMarksToCutPoints(), testing::ExitedWithCode(1), "");
}

// Alignment: each case an index of n entries with its I-frames, a cut, and
// where its ends land.
TEST_F(CutsTest, AlignmentMovesEachEndToTheNearestIFrameAtAnyDistance) {
  // With I-frames 96 and 104, point 100 is 4 away from both: out goes down to 96 and in up to 104.
  // With 30 and 200 the distances are 70 and 100, so both ends land on 30 and the cut becomes
  // empty.
  struct Case {
    const char* what;
    int n;
    std::vector<int> iFrames;
    Cut cut;
    int out, in;
  } cases[] = {
      {"ties widen the cut", 300, {90, 120}, Only(100, 110), 90, 120},
      {"out takes the earlier, in the later", 300, {96, 104}, Only(100, 100), 96, 104},
      {"entry 0 qualifies whatever its type", 300, {}, Only(30, 30), 0, 0},
      {"a point already on an I-frame stays", 300, {150}, Only(150, 150), 150, 150},
      {"distance 49", 300, {151}, Only(102, 200), 151, 151},
      {"distance 50 and on", 300, {152}, Only(102, 102), 152, 152},
      {"a tie past distance 49 widens the cut", 300, {40, 160}, Only(100, 100), 40, 160},
      {"past distance 49 the nearer side wins", 300, {30, 200}, Only(100, 100), 30, 30},
      {"ends at or past the last entry stay", 300, {}, Only(299, 400), 299, 400},
      {"out settles on the last entry, in only past it", 300, {}, Only(260, 260), 299, 300},
      {"in settles on the last entry when it is an I-frame", 300, {299}, Only(250, 280), 299, 299},
      {"a cut ending on the last B- or P-frame runs to the end", 300, {100}, Only(100, 299), 100, 300},
      {"a cut to the end keeps its end", 300, {120}, Only(110, 300), 120, 300},
      {"a negative out stays", 300, {}, Only(-7, 10), -7, 0},
  };
  for (const Case& c : cases) {
    OpenIndex(c.n, c.iFrames);
    ResetCuts();
    // Alignment happens while the cut is appended, so the list can be read straight away.
    AppendCut(c.cut.out, c.cut.in, false, true);
    EXPECT_EQ(CutAt(0).out, c.out) << c.what;
    EXPECT_EQ(CutAt(0).in, c.in) << c.what;
    // The next round writes a different index to the same path, so this one is closed first.
    CloseInputIndex();
  }
}

TEST_F(CutsTest, AlignmentPrintsEachSettledEndWithDebugOutput) {
  OpenIndex(300, {90, 120});
  g_bDebugOutput = true;
  // Appended without alignment, so that the two AlignCuts calls below do the moving and the
  // printing under capture.
  AppendCut(100, 110, false, false);
  AppendCut(120, 0, false, false);
  testing::internal::CaptureStdout();
  AlignCuts(0);
  AlignCuts(1);
  std::string out = Captured();
  g_bDebugOutput = false;
  // Looks for single lines rather than comparing the whole text, because reading index entries
  // prints debug lines of its own.
  EXPECT_NE(out.find("Adjusted cut 0.out down from 100 to 90\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Adjusted cut 0.in up from 110 to 120\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Adjusted cut 1.out down from 120 to 120\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Adjusted cut 1.in down from 0 to 0\n"), std::string::npos) << out;
}

// The end of the first input: an index of 300 entries 40 ms apart (the last
// plays 11.96 s after the first), the cuts as aligned, and the cuts and the
// line once the last frames have been looked at.
TEST_F(CutsTest, AStretchUnderASecondAfterACutAtTheEndGoesWithTheCut) {
  const char* none = "";
  struct Case {
    const char* what;
    std::vector<Cut> cuts;
    std::vector<Cut> after;
    const char* line;
  } cases[] = {
      {"the last frame alone", {Only(100, 299)}, {Only(100, 300)},
       "Cut runs to the end: frames 299 to 299 (0:00:11.9 to 0:00:11.9) are under a second after it\n"},
      {"the first of them 960 ms before the last", {Only(100, 275)}, {Only(100, 300)},
       "Cut runs to the end: frames 275 to 299 (0:00:11.0 to 0:00:11.9) are under a second after it\n"},
      {"a second and more stays", {Only(100, 274)}, {Only(100, 274)}, none},
      {"the cut that ends where they start, not the one before it", {Only(10, 20), Only(200, 290)},
       {Only(10, 20), Only(200, 300)},
       "Cut runs to the end: frames 290 to 299 (0:00:11.6 to 0:00:11.9) are under a second after it\n"},
      {"overlapping cuts that end there both go on", {Only(200, 290), Only(250, 295), Only(280, 295)},
       {Only(200, 290), Only(250, 300), Only(280, 300)},
       "Cut runs to the end: frames 295 to 299 (0:00:11.8 to 0:00:11.9) are under a second after it\n"},
      {"the last frame cut", {Only(100, 300)}, {Only(100, 300)}, none},
      {"no cut before the end", {}, {}, none},
      {"only a cut of nothing", {Only(295, 295)}, {Only(295, 295)}, none},
  };
  OpenIndex(300);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetCuts();
    for (const Cut& cut : c.cuts) AppendCut(cut.out, cut.in, false, false);
    testing::internal::CaptureStdout();
    CutShortEnd();
    EXPECT_EQ(Captured(), c.line);
    ASSERT_EQ(CutCount(), int(c.after.size()));
    for (int i = 0; i < CutCount(); i++) {
      EXPECT_EQ(CutAt(i).out, c.after[size_t(i)].out) << "cut " << i;
      EXPECT_EQ(CutAt(i).in, c.after[size_t(i)].in) << "cut " << i;
    }
  }
}

// A whole recording under a second long: no cut, nothing to do; with a cut
// at its start the rest is less than a second and goes too.
TEST_F(CutsTest, AShortRecordingKeepsItsEndUnlessACutComesFirst) {
  OpenIndex(20);
  CutShortEnd();
  EXPECT_EQ(CutCount(), 0);
  AppendCut(0, 5, false, false);
  testing::internal::CaptureStdout();
  CutShortEnd();
  Captured();
  EXPECT_EQ(CutAt(0).in, 20);
}

TEST_F(CutsTest, AlignmentOfANegativeInEndsTheRun) {
  OpenIndex(300);
  // A negative out is left alone by alignment, but a negative in is refused. Such numbers have to
  // go through CutPointsToFrames first.
  AppendCut(10, -20, false, false);
  EXPECT_EXIT(AlignCuts(0), testing::ExitedWithCode(1), "");
}

}  // namespace

// One forward scan for many times finds what one scan per time finds, also on
// an index whose play times jump back, stand still and wrap around 2^32.
class OneScanTest : public BookMarkCutsTest {
 protected:
  void OpenIrregularIndex() {
    std::vector<Entry> entries(3000);
    uint32_t playTime = 0xFFFF0000u;  // wraps after about 65 s
    for (size_t k = 0; k < entries.size(); k++) {
      entries[k].type = k % 12 == 0 ? fixture::kI : fixture::kP;
      entries[k].position = 192u * k;
      if (k % 500 == 250) playTime -= 30000;  // a step back of 30 s
      else if (k % 700 != 3) playTime += 40;  // entry 3, 703, ... repeat a time
      entries[k].playTime = playTime;
    }
    fixture::WriteIndex(Path("in.nts"), entries, false);
    OpenInputIndex(Path("in.nts").c_str());
    SetInputEntryCount(static_cast<int>(entries.size()));
  }
  // Runs what the setup converts, one way or the other; returns what it
  // printed and leaves the cuts in place.
  std::string Setup(bool oneScan, const std::vector<Cut>& cuts, bool bookmarks) {
    ResetCuts();
    for (const Cut& c : cuts) AppendCut(c.out, c.in, c.seconds, false);
    testing::internal::CaptureStdout();
    if (oneScan) {
      ConvertSetupTimes(bookmarks);
    } else {
      CutPointsToFrames();
      if (bookmarks) BookMarksToCutPoints();
    }
    return Captured();
  }
};

TEST_F(OneScanTest, ManyTimesFromOneFrameAsEachOnItsOwn) {
  OpenIrregularIndex();
  // Out of order on purpose, with 30 twice and values far past the end: the results must come back
  // in the caller's order, one for each time.
  const std::vector<uint32_t> times = {0, 1, 5, 30, 30, 29, 600, 655, 656, 1200, 100, 999999, 4000, 7};
  // 249 and 250 lie on either side of the first step back, and 2999 is the last entry, where
  // nothing is left to scan.
  for (int from : {0, 1, 249, 250, 2999}) {
    std::vector<uint32_t> frames(times.size());
    FramesFromTimesX(times.data(), static_cast<int>(times.size()), from, frames.data());
    for (size_t k = 0; k < times.size(); k++)
      EXPECT_EQ(frames[k], FrameFromTimeX(times[k], from)) << "time " << times[k] << " from " << from;
  }
}

TEST_F(OneScanTest, TheSetupPrintsAndCutsAsTheScansFromEntryZero) {
  OpenIrregularIndex();
  fixture::Header h;
  h.endTime = h.startTime + 120;
  h.bookmarks = {3, 20, 70, 1, 65, 66, 2000};
  ReadHeaderFile(h);
  // Mixes a cut whose out is after its in, negative times, plain frame numbers and negative frame
  // numbers, so that converted and untouched cuts stand side by side in one list.
  const std::vector<Cut> cuts = {{100, 30, true}, {-50, -1, true}, {10, 20, false}, {655, 656, true},
                                 {-3, -1, false}};
  for (bool bookmarks : {false, true}) {
    SCOPED_TRACE(bookmarks ? "with bookmarks" : "without bookmarks");
    std::string want = Setup(false, cuts, bookmarks);
    // Taken before the second Setup call, which resets the list.
    std::vector<std::pair<int, int>> wantCuts = Cuts();
    EXPECT_EQ(Setup(true, cuts, bookmarks), want);
    EXPECT_EQ(Cuts(), wantCuts);
  }
}
