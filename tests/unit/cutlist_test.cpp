// Cut lists of other tools: each format's lines read or refused word by word,
// the time stamp of a video PES found in a chunk, whole list files turned
// into the cut list (what each cut is and which line it came from), and the
// stretches a cut list removes written out as an edit decision list.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "checks.h"
#include "cutlist.h"
#include "cuts.h"
#include "fixture.h"
#include "header.h"
#include "index.h"

namespace {

using fixture::Bytes;
using fixture::Entry;

// Decimals past the first are dropped, not rounded: 75.3999 gives 753 and 0.05 gives 0. A number
// too large for the range is held at kMaxCutListTenths instead of being refused, while signs,
// exponents, commas and a bare leading or trailing point refuse the whole word.
TEST(CutListLines, SecondsAreTenthsAsACutTimeIsRead) {
  const std::vector<std::tuple<const char*, bool, uint32_t>> cases = {
      {"0", true, 0},           {"75", true, 750},         {"75.36", true, 753},
      {"75.3999", true, 753},   {"0.05", true, 0},         {"007.5", true, 75},
      {"4294967.2", true, kMaxCutListTenths},              {"99999999999999999999", true, kMaxCutListTenths},
      {"12.", false, 0},        {".5", false, 0},          {"-1", false, 0},
      {"+1", false, 0},         {"1e3", false, 0},         {"1,5", false, 0},
      {"", false, 0},           {"1:00", false, 0},        {"1.5s", false, 0}};
  for (const auto& [word, read, tenths] : cases) {
    // The preset 12345 shows that a refused word leaves the caller's variable as it was.
    uint32_t got = 12345;
    EXPECT_EQ(ReadSecondsWord(word, &got), read) << word;
    EXPECT_EQ(got, read ? tenths : 12345u) << word;
  }
}

// The line reader checks form only. "30 20 2" is read although it ends before it starts, and
// actions 0 to 3 are handed back as they stand; which of them cut is settled when the whole list
// is read.
TEST(CutListLines, EditDecisionListLinesAreThreeWords) {
  struct Case {
    const char* line;
    bool read;
    uint32_t start, end;
    int action;
  };
  const Case cases[] = {
      {"10.5 20.25 3", true, 105, 202, 3},   {"10.5\t20.25\t0", true, 105, 202, 0},
      {"  1 2 1  ", true, 10, 20, 1},        {"30 20 2", true, 300, 200, 2},
      {"1 2", false, 0, 0, 0},               {"1 2 3 4", false, 0, 0, 0},
      {"1 2 4", false, 0, 0, 0},             {"1 2 -1", false, 0, 0, 0},
      {"1 2 x", false, 0, 0, 0},             {"a 2 3", false, 0, 0, 0},
      {"1 2 3.0", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    uint32_t start = 0, end = 0;
    int action = -1;
    // ASSERT rather than EXPECT, because the values below mean nothing if the line was wrongly
    // read or refused.
    ASSERT_EQ(ReadEdlLine(c.line, &start, &end, &action), c.read) << c.line;
    if (!c.read) continue;
    EXPECT_EQ(std::make_tuple(start, end, action), std::make_tuple(c.start, c.end, c.action)) << c.line;
  }
}

// What follows the point is a frame number, not a decimal fraction: "0:01:02.5" is frame 5, not
// half a second. A mark without it has frame 0. Hours may have more than two digits and are
// clamped when huge, but minutes and seconds need two digits below 60, and a frame has at most
// two.
TEST(CutListLines, MarksAreHoursMinutesSecondsAndAFrame) {
  struct Case {
    const char* line;
    bool read;
    uint32_t seconds, frame;
  };
  const Case cases[] = {
      {"0:01:02.13 start of the film", true, 62, 13}, {"1:00:00", true, 3600, 0},
      {"0:01:02.5", true, 62, 5},                     {"100:00:00.01", true, 360000, 1},
      {"\t0:00:09.25\tend", true, 9, 25},              {"99999999:00:00.00", true, kMaxCutListTenths / 10, 0},
      {"0:60:00", false, 0, 0},                       {"0:00:60", false, 0, 0},
      {"0:1:00", false, 0, 0},                        {"0:01:02.123", false, 0, 0},
      {"12:34", false, 0, 0},                         {"0:01:02.", false, 0, 0},
      {"-0:01:02", false, 0, 0},                      {"start 0:01:02", false, 0, 0},
  };
  for (const Case& c : cases) {
    uint32_t seconds = 0, frame = 0;
    ASSERT_EQ(ReadMarkLine(c.line, &seconds, &frame), c.read) << c.line;
    if (!c.read) continue;
    EXPECT_EQ(seconds, c.seconds) << c.line;
    EXPECT_EQ(frame, c.frame) << c.line;
  }
}

// The heading is matched without regard to case or to the number of blanks, yet needs both numbers
// and nothing behind them. A dash line is one unbroken run of dashes, with blanks allowed around
// it. A pair may run backwards, as "5 1" does, since order is not the line reader's concern.
TEST(CutListLines, AFrameListIsAHeadingDashesAndPairs) {
  EXPECT_TRUE(ReadFrameListHeading("FILE PROCESSING COMPLETE  53592 FRAMES AT  2500"));
  EXPECT_TRUE(ReadFrameListHeading("file processing complete 10 frames at 2997"));
  EXPECT_FALSE(ReadFrameListHeading("FILE PROCESSING COMPLETE 10 FRAMES"));
  EXPECT_FALSE(ReadFrameListHeading("FILE PROCESSING COMPLETE ten FRAMES AT 2500"));
  EXPECT_FALSE(ReadFrameListHeading("FILE PROCESSING COMPLETE 10 FRAMES AT 2500 more"));
  for (const char* dashes : {"-", "-------------", "  ---\t"}) EXPECT_TRUE(IsDashLine(dashes)) << dashes;
  for (const char* other : {"", "  ", "--x", "- -", "==="}) EXPECT_FALSE(IsDashLine(other)) << other;
  const std::vector<std::tuple<const char*, bool, int, int>> pairs = {
      {"100\t200", true, 100, 200}, {" 5 1 ", true, 5, 1},  {"100", false, 0, 0},
      {"1 2 3", false, 0, 0},       {"-5 10", false, 0, 0}, {"1.5 2", false, 0, 0}};
  for (const auto& [line, read, start, end] : pairs) {
    int from = -1, to = -1;
    ASSERT_EQ(ReadFramePair(line, &from, &to), read) << line;
    if (read) {
      EXPECT_EQ(std::make_pair(from, to), std::make_pair(start, end)) << line;
    }
  }
}

// Telling the format takes less than reading the line: "12" counts as an edit decision list and a
// bare "FILE PROCESSING COMPLETE" as a frame list, though ReadEdlLine and ReadFrameListHeading
// want more words. A time needs all three fields to pass for a mark, so "12:30 start" is no cut
// list.
TEST(CutListLines, TheFirstLineWithAWordTellsTheTextFormat) {
  const std::vector<std::pair<const char*, CutListFormat>> cases = {
      {"12.5 30 3", kEdl},
      {"12", kEdl},
      {"FILE PROCESSING COMPLETE 100 FRAMES AT 2500", kFrameList},
      {"FILE PROCESSING COMPLETE", kFrameList},
      {"0:00:10.01 start", kMarks},
      {"1:00:00", kMarks},
      {"# comment", kNotACutList},
      {"[Cuts]", kNotACutList},
      {"12:30 start", kNotACutList},
      {"", kNotACutList}};
  for (const auto& [line, format] : cases) EXPECT_EQ(TextFormatOf(line), format) << line;
}

TEST(CutListLines, ACueSheetHasNoTextInItsFirstRecordsType) {
  Bytes record = fixture::CueRecord(90000, kCueOut);
  EXPECT_TRUE(LooksLikeCueSheet(record.data(), record.size()));
  // One byte short of a whole record is too little to judge by.
  EXPECT_FALSE(LooksLikeCueSheet(record.data(), record.size() - 1));
  record[9] = 1;
  EXPECT_FALSE(LooksLikeCueSheet(record.data(), record.size()));
  const std::string text = "0:00:10.00 a mark\n";
  EXPECT_FALSE(LooksLikeCueSheet(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
  uint64_t stamp = 0;
  uint32_t type = 0;
  // Nearly every byte of the stamp and the type differs from its neighbours, so a swapped or
  // skipped byte would show in the values read back.
  Bytes big = fixture::CueRecord(0x0123456789ABCDEFull, 0x01020304u);
  ReadCueRecord(big.data(), &stamp, &type);
  EXPECT_EQ(stamp, 0x0123456789ABCDEFull);
  EXPECT_EQ(type, 0x01020304u);
}

// The stamps tick at 90 kHz, so a tenth of a second is 9000 ticks. Five seconds and 8999 ticks is
// still tenth 50, and one tick more makes 51. Across the wrap, from 4500 ticks before the top to
// 4500 after it, 9000 ticks have passed, which is tenth 1.
TEST(CutListLines, CueTimeStampsCountFromTheFirstFramesAcrossTheClocksWrap) {
  const uint64_t top = uint64_t{1} << 33;
  EXPECT_EQ(CueTenths(129600, 129600), 0u);
  EXPECT_EQ(CueTenths(129600 + 90000 * 5 + 8999, 129600), 50u);
  EXPECT_EQ(CueTenths(129600 + 90000 * 5 + 9000, 129600), 51u);
  // Past the wrap of the 33-bit clock.
  EXPECT_EQ(CueTenths(4500, top - 4500), 1u);
  // A stamp just before the first frame's is the start.
  EXPECT_EQ(CueTenths(129000, 129600), 0u);
  // Taken plainly modulo 2^33, a stamp one tick early would come out as almost the clock's full
  // range; it has to give 0 instead.
  EXPECT_EQ(CueTenths(top - 1, 0), 0u);
}

// A chunk whose packet starts a PES of PID pid with the given header bytes.
Bytes PesChunk(uint16_t pid, uint64_t pts) {
  // The third argument makes the packet start a payload unit, without which no PES header would be
  // looked for.
  Bytes stream = fixture::MakeChunk(pid, 7, true);
  fixture::SetChunkPts(stream, 0, pts);
  return stream;
}

TEST(CutListLines, TheVideoPesOfAChunkGivesItsTimeStamp) {
  struct Case {
    const char* what;
    std::function<void(Bytes&)> change;
    // 0 stands for any PID.
    int videoPID;
    bool found;
  };
  // The value uses bit 32, the top bit of a 33-bit time stamp, so a reader that keeps only 32 bits
  // fails here.
  const uint64_t pts = 0x1ABCDEF01ull;
  // Each change breaks one condition of a good chunk. The transport packet starts at byte 4 with
  // its sync byte; byte 5 holds the payload unit start bit and byte 7 says whether there is a
  // payload. The PES header starts at byte 8: start code in 8 to 10, stream id in 11, the PTS
  // flags in 15, and the PTS itself in 17 to 21, with a marker bit lowest in 21.
  const Case cases[] = {
      {"as made", [](Bytes&) {}, 0x100, true},
      {"any PID asked for", [](Bytes&) {}, 0, true},
      {"another PID", [](Bytes&) {}, 0x101, false},
      {"no payload unit start", [](Bytes& c) { c[5] &= 0xBF; }, 0x100, false},
      {"no sync byte", [](Bytes& c) { c[4] = 0x48; }, 0x100, false},
      {"no payload", [](Bytes& c) { c[7] = 0x20; }, 0x100, false},
      {"audio", [](Bytes& c) { c[11] = 0xC0; }, 0x100, false},
      {"no PTS", [](Bytes& c) { c[15] = 0x00; }, 0x100, false},
      {"a marker bit clear", [](Bytes& c) { c[21] &= 0xFE; }, 0x100, false},
      {"no start code", [](Bytes& c) { c[10] = 2; }, 0x100, false},
  };
  for (const Case& c : cases) {
    Bytes chunk = PesChunk(0x100, pts);
    c.change(chunk);
    uint64_t got = 0;
    EXPECT_EQ(ChunkVideoPts(chunk.data(), c.videoPID, &got), c.found) << c.what;
    if (c.found) {
      EXPECT_EQ(got, pts) << c.what;
    }
  }
  // Behind an adaptation field (a PCR, as muxers put ahead of a picture).
  Bytes chunk = fixture::MakeChunk(0x100, 7, true);
  Bytes shifted = PesChunk(0x100, pts);
  // 0x30 announces an adaptation field followed by a payload.
  chunk[7] = 0x30;
  // The length byte does not count itself, so the field fills bytes 8 to 15 and the payload starts
  // at byte 16.
  chunk[8] = 7;
  // The payload moves back by 8 bytes, and its last 8 are dropped to keep the chunk at its size.
  std::copy(shifted.begin() + 8, shifted.end() - 8, chunk.begin() + 16);
  uint64_t got = 0;
  EXPECT_TRUE(ChunkVideoPts(chunk.data(), 0x100, &got));
  EXPECT_EQ(got, pts);
  // An adaptation field that leaves no room for the header.
  chunk[8] = 180;
  // With length 180 the payload would start at byte 8 + 1 + 180 = 189, leaving 3 bytes of the 192,
  // too few for a PES header with a time stamp.
  EXPECT_FALSE(ChunkVideoPts(chunk.data(), 0x100, &got));
}

// ---- Whole lists ------------------------------------------------------------

// The first input's index: count entries 40 ms apart from play time 5000,
// positions 192 bytes apart; its stream's chunk 0 starts a video PES of PID
// 0x100 with PTS firstPts.
class CutListFile : public fixture::TempDirTest {
 protected:
  // The index, the cuts, the header and the two flags are global to the process, so what an
  // earlier test left in them is cleared first.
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
  // The default firstPts equals kFirst below, and the two must stay equal, because the cue sheets'
  // stamps are built from kFirst. Both files are written before the index is opened, and the entry
  // count is set last, since CutStretches works within it.
  void OpenIndex(int count, uint64_t firstPts = 0x1FFFF0000ull) {
    std::vector<Entry> entries(static_cast<size_t>(count));
    std::vector<Bytes> chunks;
    for (int k = 0; k < count; k++) {
      entries[size_t(k)].type = k % 12 == 0 ? fixture::kI : fixture::kP;
      entries[size_t(k)].playTime = 5000 + 40u * static_cast<uint32_t>(k);
      entries[size_t(k)].position = 192u * static_cast<uint64_t>(k);
      chunks.push_back(fixture::MakeChunk(0x100, uint32_t(k), true));
    }
    fixture::WriteIndex(Path("in.nts"), entries, false);
    Bytes stream = fixture::Concat(chunks);
    // Only chunk 0 is given this stamp; it is the zero point that cue times are counted from.
    fixture::SetChunkPts(stream, 0, firstPts);
    fixture::WriteFile(Path("in.ts"), stream);
    OpenInputIndex(Path("in.nts").c_str());
    SetInputEntryCount(count);
  }
  // The list's cuts as (out, in, seconds) and their lines.
  void Read(const Bytes& list) {
    fixture::WriteFile(Path("list"), list);
    // The output is captured only to keep it out of the test log. PID 0x100 is the one OpenIndex
    // gives its chunks.
    fixture::CaptureStdout([&] { ReadCutList(Path("list").c_str(), Path("in.ts").c_str(), 0x100); });
  }
  static std::vector<std::tuple<int, int, bool, int>> Cuts() {
    std::vector<std::tuple<int, int, bool, int>> cuts;
    for (int i = 0; i < CutCount(); i++)
      cuts.emplace_back(CutAt(i).out, CutAt(i).in, CutAt(i).seconds, CutListLine(i));
    return cuts;
  }
};

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A cue sheet is its records back to back, with no heading.
Bytes Cue(const std::vector<std::pair<uint64_t, uint32_t>>& records) {
  Bytes sheet;
  for (const auto& [stamp, type] : records) {
    Bytes record = fixture::CueRecord(stamp, type);
    sheet.insert(sheet.end(), record.begin(), record.end());
  }
  return sheet;
}

using ListCuts = std::vector<std::tuple<int, int, bool, int>>;
// The in point of a cut that runs to the end of the recording.
constexpr int kEnd = static_cast<int>(kMaxCutListTenths);
// The first frame's PTS in the index of CutListFile: cue times count from it,
// across the clock's wrap.
constexpr uint64_t kFirst = 0x1FFFF0000ull;
constexpr uint64_t kTicksPerSecond = 90000;
constexpr uint64_t kTop = uint64_t{1} << 33;
// kFirst lies 65536 ticks, about 0.73 seconds, below the wrap, so At(10) is already past it: 90000
// - 65536 = 24464.
uint64_t At(uint64_t tenths) { return (kFirst + tenths * kTicksPerSecond / 10) % kTop; }

TEST_F(CutListFile, EachFormatBecomesTheCutsItNames) {
  struct Case {
    const char* what;
    Bytes list;
    ListCuts cuts;
  };
  // Line numbers count headings, dashes and blank lines; in a cue sheet they count records. Marks
  // take turns starting and ending a kept part, and a cut bears the line of the mark it starts at,
  // or of the first mark if it starts at 0. Frames count from 1: "0:00:01.11" is 1000 + 10 * 40 =
  // 1400 ms, or 14 tenths. The two equal marks after it would enclose a cut of no length, which is
  // left out.
  const Case cases[] = {
      {"an EDL: actions 0 and 3 cut, 1 and 2 do not",
       Text("5.0 10.55 0\n12 13 1\n14 15 2\n20.25\t30.0\t3\n"),
       {{50, 105, true, 1}, {202, 300, true, 4}}},
      {"an EDL written elsewhere: a byte order mark, carriage returns, blank lines",
       Text("\xEF\xBB\xBF" "1 2 3\r\n\r\n  \n3 4 0\r\n"),
       {{10, 20, true, 1}, {30, 40, true, 4}}},
      {"an EDL's cut that ends before it starts is kept for the checks",
       Text("30 20 3\n"),
       {{300, 200, true, 1}}},
      {"a frame list",
       Text("FILE PROCESSING COMPLETE 200 FRAMES AT 2500\n-------------------\n1 50\n\n120\t180\n"),
       {{1, 50, false, 3}, {120, 180, false, 5}}},
      {"a frame list without breaks", Text("FILE PROCESSING COMPLETE 200 FRAMES AT 2500\n------\n"), {}},
      {"marks, an odd count: kept to the end",
       Text("0:00:01.00 start\n0:00:02.00 break\n0:00:03.00\n"),
       {{0, 10, true, 1}, {20, 30, true, 2}}},
      {"marks, an even count: cut to the end",
       Text("0:00:01.00\n0:00:02.00\n0:00:03.00\n0:00:04.00\n"),
       {{0, 10, true, 1}, {20, 30, true, 2}, {40, kEnd, true, 4}}},
      {"marks from the start: no cut ahead of them",
       Text("0:00:00.01\n0:00:02\n"),
       {{20, kEnd, true, 2}}},
      {"marks' frames count the second's frames from 1, 40 ms each",
       Text("0:00:01.11\n0:00:02.25\n0:00:02.25\n"),
       {{0, 14, true, 1}}},
      {"a cue sheet: kept from in to out",
       Cue({{At(10), kCueIn}, {At(20), kCueMark}, {At(30), kCueOut}, {At(35), kCueLastPosition},
            {At(50), kCueIn}}),
       {{0, 10, true, 1}, {30, 50, true, 3}}},
      {"a cue sheet that starts with an out keeps from the start, and cuts to the end",
       Cue({{At(10), kCueOut}, {At(20), kCueIn}, {At(30), kCueOut}}),
       {{10, 20, true, 1}, {30, kEnd, true, 3}}},
      {"a cue sheet: a second out or in changes nothing",
       Cue({{At(10), kCueOut}, {At(15), kCueOut}, {At(20), kCueIn}, {At(25), kCueIn}}),
       {{10, 20, true, 1}}},
      {"a cue sheet of marks only", Cue({{At(10), kCueMark}, {At(20), kCueLastPosition}}), {}},
      {"a cue sheet's in just before the first frame is the start",
       Cue({{kFirst - 900, kCueIn}, {At(10), kCueOut}}),
       {{10, kEnd, true, 2}}},
      {"an empty file", Bytes{}, {}},
      {"blank lines only", Text("\n  \n\t\n"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cuts are appended to those already there, and OpenIndex writes the index file anew, so both
    // the cuts and the open index of the case before must go first.
    ResetCuts();
    CloseInputIndex();
    OpenIndex(200);
    Read(c.list);
    EXPECT_EQ(Cuts(), c.cuts);
  }
}

TEST_F(CutListFile, ListCutsFollowTheTypedOnes) {
  OpenIndex(200);
  AppendCut(1, 2, false, false);
  AppendCut(30, 40, true, false);
  Read(Text("5 6 3\n"));
  EXPECT_EQ(Cuts(), (ListCuts{{1, 2, false, 0}, {30, 40, true, 0}, {50, 60, true, 1}}));
}

TEST_F(CutListFile, TheThirtyThirdCutEndsTheRun) {
  OpenIndex(200);
  std::string list;
  // Each cut touches the next, yet each takes a place of its own: joining happens in CutStretches,
  // not in the list.
  for (int k = 0; k < kMaxCuts; k++) list += std::to_string(k) + " " + std::to_string(k + 1) + " 3\n";
  Read(Text(list));
  EXPECT_EQ(CutCount(), kMaxCuts);
  ResetCuts();
  // One typed cut takes a place, so the same list that just fitted now has one cut too many.
  AppendCut(0, 1, false, false);
  fixture::WriteFile(Path("list"), Text(list));
  // Called directly instead of through Read, because the exit has to happen in the death test's
  // child process; the empty pattern accepts any message.
  EXPECT_EXIT(ReadCutList(Path("list").c_str(), Path("in.ts").c_str(), 0x100), testing::ExitedWithCode(1), "");
}

// ---- The stretches a job cuts -------------------------------------------------

TEST_F(CutListFile, StretchesAreTheCutsUnionWithinTheEntries) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> cuts;
    int count;  // the entries in force (of 200 in the index)
    std::vector<std::pair<uint32_t, uint32_t>> stretches;
  };
  const Case cases[] = {
      {"none", {}, 200, {}},
      {"in order of time", {{100, 150}, {10, 20}}, 200, {{400, 800}, {4000, 6000}}},
      {"overlapping and touching ones as one", {{10, 30}, {20, 40}, {40, 50}, {60, 61}}, 200,
       {{400, 2000}, {2400, 2440}}},
      {"none of no length", {{30, 30}, {40, 35}}, 200, {}},
      {"clipped to the entries: to the end, one frame past the last", {{190, 500}}, 200, {{7600, 8000}}},
      {"from the start", {{-5, 12}}, 200, {{0, 480}}},
      {"the entries past the count in force", {{0, 12}}, 150, {{0, 480}, {6000, 8000}}},
      {"joined to a cut up to the count in force", {{140, 150}}, 150, {{5600, 8000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetCuts();
    CloseInputIndex();
    OpenIndex(200);
    // Set after OpenIndex, which puts the count back to the full 200.
    SetInputEntryCount(c.count);
    for (const auto& [out, in] : c.cuts) AppendCut(out, in, false, false);
    // The caller supplies the array, which needs room for kMaxCutStretches; the return value says
    // how many are filled.
    CutStretch stretches[kMaxCutStretches];
    int count = CutStretches(stretches);
    std::vector<std::pair<uint32_t, uint32_t>> got;
    for (int k = 0; k < count; k++) got.emplace_back(stretches[k].fromMs, stretches[k].toMs);
    EXPECT_EQ(got, c.stretches);
  }
}

TEST_F(CutListFile, StretchesAreWrittenAsAnEditDecisionListOfBreaks) {
  // The second end is the largest 32-bit value, so the text must show 4294967.295 without a sign
  // or lost digits.
  const CutStretch stretches[] = {{0, 480}, {61234, 4294967295u}};
  std::string out = fixture::CaptureStdout([&] { WriteCutList(Path("saved.edl").c_str(), stretches, 2); });
  EXPECT_EQ(out, "Wrote 2 cuts to " + Path("saved.edl") + "\n");
  Bytes text = fixture::ReadFile(Path("saved.edl"));
  // Times have three decimals and the action is 3, which ReadCutList takes as a cut. Read back,
  // they drop to tenths: 0.480 becomes 4.
  EXPECT_EQ(std::string(text.begin(), text.end()), "0.000\t0.480\t3\n61.234\t4294967.295\t3\n");
  // An earlier file of that name is replaced; no stretch gives an empty list.
  fixture::CaptureStdout([&] { WriteCutList(Path("saved.edl").c_str(), stretches, 0); });
  EXPECT_EQ(fixture::FileSize(Path("saved.edl")), 0u);
  // The directory does not exist, so the file cannot be created, and that ends the run with status
  // 1.
  EXPECT_EXIT(WriteCutList(Path("missing/saved.edl").c_str(), stretches, 2), testing::ExitedWithCode(1), "");
}

}  // namespace
