// Cutting jobs end to end: one to ten SD and HD recordings cut and joined,
// every byte of the output .ts, .nts and .hmt and the whole standard output
// checked against the reference model.
#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "e2e.h"
#include "fixture.h"
#include "lines.h"
#include "model.h"
#include "model_test.h"

namespace {

using fixture::Entry;
using fixture::Recording;
using fixture::RegularPlan;
using model::Cut;

Cut Frames(int out, int in) { return {out, in, false}; }
Cut Tenths(int out, int in) { return {out, in, true}; }

// Recordings with an EPG chunk every 7 chunks.
const fixture::Plans Plan{7};
RegularPlan HD(int frames, uint32_t seed, const std::function<void(RegularPlan&)>& tweak = {}) {
  return Plan(frames, seed, [&](RegularPlan& s) {
    s.hd = true;
    if (tweak) tweak(s);
  });
}

using CuttingJob = fixture::ModelTest;

// ---- a table of jobs over regular recordings ----

struct JobCase {
  const char* name;
  std::vector<RegularPlan> inputs;
  std::vector<Cut> cuts;
  std::function<void(model::Job&)> switches;
  // 1: a job that would keep no frame, refused before any output file.
  int status = 0;
};

void NoAlign(model::Job& job) { job.align = false; }
void KeepEPG(model::Job& job) { job.stripEPG = false; }
void Dump(model::Job& job) { job.dump = true; }
void Debug(model::Job& job) { job.debug = true; }
void BookmarkCuts(model::Job& job) { job.bookmarkCuts = true; }

std::vector<RegularPlan> TenInputs() {
  std::vector<RegularPlan> plans;
  for (int k = 0; k < 10; ++k)
    plans.push_back(Plan(30 + 17 * k, uint32_t(40 + k), [k](RegularPlan& s) { s.firstPosition = 1000 + 997 * k; }));
  return plans;
}

// About 5 GiB, on the chunk grid: every stored position needs its high word.
const uint64_t kFiveGiB = 192ull * 28000000;

const JobCase kJobs[] = {
    {"SdWhole", {Plan(250, 1)}, {}, {}},
    {"HdWhole", {HD(250, 2, [](RegularPlan& s) { s.epgEvery = 5; })}, {}, {}},
    {"SdFrameCuts", {Plan(250, 3)}, {Frames(30, 60), Frames(100, 130)}, {}},
    {"HdFrameCutsNotAligned", {HD(250, 4)}, {Frames(31, 62), Frames(100, 130)}, NoAlign},
    {"KeepEPG", {Plan(250, 5, [](RegularPlan& s) { s.epgEvery = 3; })}, {Frames(40, 90)}, KeepEPG},
    {"TimeCuts", {Plan(250, 6)}, {Tenths(20, 45), Tenths(80, 95)}, {}},
    {"TimeCutsNotAligned", {HD(250, 7)}, {Tenths(21, 47)}, NoAlign},
    {"NegativeFrameCut", {Plan(250, 8)}, {Frames(-100, -1)}, {}},
    {"NegativeTimeCut", {Plan(250, 9)}, {Tenths(-30, -1)}, {}},
    {"BeginsWithCut", {Plan(250, 10)}, {Frames(0, 40)}, {}},
    {"BeginsWithCutNotAligned", {Plan(250, 11)}, {Frames(0, 41)}, NoAlign},
    {"EndsWithCuts", {Plan(250, 12)}, {Frames(200, 250), Frames(220, 1000)}, {}},
    {"OverlappingEmptyAndOneFrameCuts", {Plan(250, 13)}, {Frames(50, 100), Frames(80, 150), Frames(200, 201), Frames(210, 210)}, {}},
    {"EverythingCut", {Plan(120, 14)}, {Frames(0, 1000)}, {}, 1},
    // The later input is copied whole: the job keeps its frames.
    {"EverythingOfTheFirstOfTwoCut", {Plan(120, 64), Plan(100, 65)}, {Frames(0, 1000)}, {}},
    {"EmptyFirstOfTwo", {Plan(0, 66), Plan(100, 67)}, {}, {}},
    {"CutOfTheLastFrame", {Plan(250, 59)}, {Frames(249, 1000)}, {}},  // 249 is a B-frame: the end accepts it
    {"NoIFrameWithin49", {Plan(300, 60, [](RegularPlan& s) { s.gop = fixture::GopPattern(120); })}, {Frames(170, 190)}, {}},
    {"NoIFrameAtAll", {Plan(250, 61, [](RegularPlan& s) { s.gop = "PBB"; })}, {Frames(20, 30), Frames(200, 210)}, Debug},
    {"LeadInFromFileStart", {Plan(250, 15, [](RegularPlan& s) { s.firstPosition = 3001; })}, {}, {}},
    {"LeadInFrameAt6143", {Plan(250, 16, [](RegularPlan& s) { s.firstPosition = 6143; })}, {}, {}},
    {"LeadInFrameAt6144", {Plan(250, 17, [](RegularPlan& s) { s.firstPosition = 6144; })}, {}, {}},
    {"LeadInFrameAt6337", {Plan(250, 18, [](RegularPlan& s) { s.firstPosition = 6144 + 193; })}, {}, {}},
    {"LeadInAfterCutNearStart", {Plan(250, 19, [](RegularPlan& s) { s.firstPosition = 200; })}, {Frames(0, 2)}, NoAlign},
    {"FewerThan80Entries", {Plan(60, 20)}, {Frames(10, 20)}, {}},
    {"LengthOfExactlyOneSecond", {Plan(26, 58)}, {}, {}},  // 25 steps of 40 ms from the first entry
    {"Join2SdFirstSmall", {Plan(100, 21), Plan(300, 22)}, {Frames(20, 50)}, {}},
    {"Join3Hd", {HD(150, 23), HD(200, 24), HD(90, 25)}, {Frames(10, 40), Tenths(40, 50)}, {}},
    {"Join10Sd", TenInputs(), {Frames(5, 12)}, {}},
    {"JoinMoreThan4096Out",
     {Plan(100, 26), Plan(5000, 27, [](RegularPlan& s) { s.minFrameSize = 200; s.maxFrameSize = 700; })},
     {Frames(-30, -1)}, {}},
    {"JoinKeepEPGNotAligned", {Plan(150, 28), Plan(0, 0), Plan(140, 29)}, {Frames(7, 33)}, [](model::Job& j) { j.align = false; j.stripEPG = false; }},
    {"Above4GiB", {Plan(250, 30, [](RegularPlan& s) { s.streamBase = kFiveGiB; })}, {Frames(50, 80)}, {}},
    {"Above4GiBJoinHd",
     {HD(120, 31, [](RegularPlan& s) { s.streamBase = kFiveGiB; }), HD(130, 32, [](RegularPlan& s) { s.streamBase = kFiveGiB + 192 * 1000; })},
     {Frames(0, 25)}, {}},
    {"Dump", {Plan(90, 33), Plan(85, 34)}, {Frames(20, 40)}, Dump},
    {"DumpHd", {HD(90, 35)}, {Tenths(5, 10)}, Dump},
    {"Debug", {Plan(150, 36), Plan(100, 37)}, {Frames(20, 40), Frames(70, 71)}, Debug},
    {"DebugHdDumpOver4096",
     {HD(4200, 38, [](RegularPlan& s) { s.minFrameSize = 192; s.maxFrameSize = 400; })},
     {Frames(100, 130)}, [](model::Job& j) { j.debug = true; j.dump = true; }},
    {"BookmarksOdd", {Plan(250, 39, [](RegularPlan& s) { s.bookmarks = {2, 4, 7}; })}, {}, BookmarkCuts},
    {"BookmarksReplaceCuts", {Plan(250, 40, [](RegularPlan& s) { s.bookmarks = {1, 3, 5, 8}; })}, {Frames(10, 20), Tenths(5, 9)}, BookmarkCuts},
    {"BookmarksNotAligned", {HD(250, 41, [](RegularPlan& s) { s.bookmarks = {3, 6}; })}, {}, [](model::Job& j) { j.bookmarkCuts = true; j.align = false; }},
    {"BookmarksWithAddedOnes", {Plan(250, 42, [](RegularPlan& s) { s.bookmarks = {1, 3, 5}; })}, {},
     [](model::Job& j) { j.bookmarkCuts = true; j.addBookmarks = {8}; }},
    {"BookmarksJoin", {Plan(250, 43, [](RegularPlan& s) { s.bookmarks = {2, 6}; }), Plan(150, 44, [](RegularPlan& s) { s.bookmarks = {1}; }), Plan(100, 45)},
     {}, BookmarkCuts},
    {"AddedBookmarksOnly", {Plan(150, 46, [](RegularPlan& s) { s.bookmarks = {4}; })}, {}, [](model::Job& j) { j.addBookmarks = {9, 2}; }},
    {"EmptyTitleHd", {HD(80, 47, [](RegularPlan& s) { s.title = ""; })}, {}, {}},
    {"EmptyTitleSd", {Plan(80, 48, [](RegularPlan& s) { s.title = ""; })}, {}, {}},
};

void PrintTo(const JobCase& c, std::ostream* os) { *os << c.name; }

class CuttingJobs : public CuttingJob, public ::testing::WithParamInterface<JobCase> {};

TEST_P(CuttingJobs, MatchTheModel) {
  const JobCase& c = GetParam();
  std::vector<Recording> recordings;
  for (const RegularPlan& plan : c.inputs) recordings.push_back(fixture::MakeRegular(plan));
  model::Job job = model::JobOf(recordings);
  job.cuts = c.cuts;
  if (c.switches) c.switches(job);
  model::Expected want = RunJob(job);
  EXPECT_EQ(c.status, want.status);
  EXPECT_EQ(c.status == 0, want.filesCreated);
}

INSTANTIATE_TEST_SUITE_P(Table, CuttingJobs, ::testing::ValuesIn(kJobs),
                         [](const ::testing::TestParamInfo<JobCase>& info) { return std::string(info.param.name); });

// ---- facts worked out by hand, beside the model ----

TEST_F(CuttingJob, LeadInStartsOnTheChunkGridUpTo6144BytesBeforeTheFirstKeptFrame) {
  struct Case {
    uint64_t firstPosition;
    int cutTo;           // frames [0, cutTo) cut, not aligned
    int64_t leadInStart; // -1: 6144 bytes before the first kept frame, rounded down
  };
  const Case cases[] = {
      {7000, 0, 768}, {6143, 0, 0}, {6144, 0, 0}, {6144 + 193, 0, 192}, {3001, 0, 0}, {7000, 40, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "first frame at " << c.firstPosition << ", cut to " << c.cutTo);
    Recording rec = fixture::MakeRegular(Plan(120, 50, [&](RegularPlan& s) {
      s.firstPosition = c.firstPosition;
      s.epgEvery = 0;
    }));
    model::Job job = model::JobOf(rec);
    job.align = false;
    if (c.cutTo > 0) job.cuts = {Frames(0, c.cutTo)};
    const uint64_t kept = rec.entries[size_t(c.cutTo)].position;
    const uint64_t start = c.leadInStart >= 0 ? uint64_t(c.leadInStart) : (kept - 6144) / 192 * 192;
    RunJob(job);
    EXPECT_TRUE(fixture::SameStream(rec.StreamBytes(start, start + 192), fixture::ReadFileRange(Path("out.ts"), 0, 192)));
    std::vector<Entry> got = fixture::ReadIndex(Path("out.nts"), false);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(kept - start, got[0].position);
  }
}

// A later input's lead-in (chunks 4 to 35 ahead of frame 0 at 7000, in chunk
// 36) keeps, PID by PID, only what starts after that PID's first payload unit
// start, and no video at all; the first input's lead-in is kept whole.
TEST_F(CuttingJob, ALaterInputsLeadInCarriesNothingBegunBeforeIt) {
  struct Mark {
    size_t chunk;
    uint16_t pid;
    bool unitStart;
  };
  const std::vector<Mark> marks = {
      {6, 0x101, false},  // audio continuing from before: left out
      {8, 0x000, true},   // a PAT: kept
      {10, 0x101, true},  // the audio's first start: kept
      {12, 0x101, false}, // and what follows it: kept
      {20, 0x1FFF, false}, // a null packet: left out
      {30, fixture::kEpgPid, true},  // EPG: kept only with -noStripEPG
  };
  for (bool strip : {true, false}) {
    SCOPED_TRACE(strip ? "EPG stripped" : "EPG kept");
    std::vector<Recording> recs = {fixture::MakeRegular(Plan(40, 81, [](RegularPlan& s) { s.epgEvery = 0; })),
                                   fixture::MakeRegular(Plan(40, 82, [](RegularPlan& s) { s.epgEvery = 0; }))};
    for (Recording& rec : recs)
      for (const Mark& m : marks) fixture::SetChunkPid(rec.stream, m.chunk, m.pid, m.unitStart);
    ASSERT_EQ(7000u, recs[1].entries[0].position);
    model::Job job = model::JobOf(recs);
    job.stripEPG = strip;
    RunJob(job);
    // The second part: the kept chunks of the lead-in, then frame 0's chunk.
    std::vector<Entry> got = fixture::ReadIndex(Path("out.nts"), false);
    ASSERT_EQ(80u, got.size());
    const uint64_t part = got[40].position - 88 - (strip ? 3 : 4) * 192;
    std::vector<uint32_t> serials;
    for (size_t k = 0; k < (strip ? 4u : 5u); ++k) {
      serials.push_back(fixture::ChunkSerial(fixture::ReadFileRange(Path("out.ts"), part + 192 * k, 192).data()) &
                        0xFFFFFF);
    }
    const std::vector<uint32_t> kept = strip ? std::vector<uint32_t>{8, 10, 12, 36}
                                             : std::vector<uint32_t>{8, 10, 12, 30, 36};
    EXPECT_EQ(kept, serials);
    // The first input's lead-in starts at 768 with all of its chunks.
    EXPECT_EQ(7000u - 768u - (strip ? 192u : 0u), got[0].position);
  }
}

TEST_F(CuttingJob, EPGChunksAreDroppedOnlyWhenWholeInsideOneSpan) {
  Recording rec = fixture::MakeRegular(Plan(60, 51, [](RegularPlan& s) { s.epgEvery = 0; }));
  auto pos = [&](int k) { return rec.entries[size_t(k)].position; };
  ASSERT_NE(0u, pos(5) % 192);
  const size_t leadIn = 10;                       // inside [768, 7000)
  const size_t shared = pos(5) / 192;             // frame 4 ends in it, frame 5 starts in it
  const size_t inside = (pos(8) + 191) / 192;     // wholly inside frame 8
  const size_t beforeCut = pos(20) / 192;         // frame 19's last chunk, frame 20 is cut
  const size_t afterCut = pos(30) / 192;          // the first chunk of the section after the cut
  for (size_t chunk : {leadIn, shared, beforeCut, afterCut}) fixture::SetChunkPid(rec.stream, chunk, fixture::kEpgPid);
  // The PID is the low 5 bits of byte 5 and byte 6: the payload start, error
  // and priority bits above it do not matter.
  fixture::SetChunkPid(rec.stream, inside, fixture::kEpgPid, true);
  const size_t flagged = (pos(12) + 191) / 192;
  fixture::SetChunkPid(rec.stream, flagged, fixture::kEpgPid);
  rec.stream[flagged * 192 + 5] |= 0xA0;
  model::Job job = model::JobOf(rec);
  job.align = false;
  job.cuts = {Frames(20, 30)};
  model::Expected want = RunJob(job);
  EXPECT_EQ(5, want.chunksRemoved);
  std::vector<Entry> got = fixture::ReadIndex(Path("out.nts"), false);
  ASSERT_EQ(50u, got.size());
  auto out = [&](int frame) { return got[size_t(frame < 20 ? frame : frame - 10)]; };
  EXPECT_EQ(rec.entries[0].size, out(0).size);
  EXPECT_EQ(7000u - 768u - 192u, out(0).position);  // a drop in the lead-in brings the frame forward
  EXPECT_EQ(rec.entries[4].size, out(4).size);
  EXPECT_EQ(rec.entries[5].size, out(5).size);
  EXPECT_EQ(pos(5) - 768 - 192, out(5).position);
  EXPECT_EQ(rec.entries[8].size - 192, out(8).size);
  EXPECT_EQ(pos(9) - 768 - 2 * 192, out(9).position);
  EXPECT_EQ(rec.entries[12].size - 192, out(12).size);
  EXPECT_EQ(rec.entries[19].size - 192, out(19).size);
  EXPECT_EQ(rec.entries[30].size - 192, out(30).size);
  EXPECT_NE(std::string::npos, ran_.out.find("Stripped 5 packets (0k) of EPG data\n"));
}

TEST_F(CuttingJob, SpansBeforeACutAndAtTheEndStopOnTheChunkGrid) {
  // When the frame's end is itself a multiple of 192 the span takes one more chunk.
  for (bool onGrid : {true, false}) {
    SCOPED_TRACE(onGrid ? "frame ends on a chunk boundary" : "frame ends inside a chunk");
    Recording rec = fixture::MakeRegular(Plan(60, 52, [](RegularPlan& s) {
      s.trailingChunks = 4;
      s.epgEvery = 0;
    }));
    for (int k : {19, 59}) {
      Entry& e = rec.entries[size_t(k)];
      e.size = uint32_t((e.position + 300 + 191) / 192 * 192 - e.position) + (onGrid ? 0 : 1);
    }
    model::Job job = model::JobOf(rec);
    job.align = false;
    job.cuts = {Frames(20, 30)};
    model::Expected want = RunJob(job);
    for (int k : {19, 59}) {
      const Entry& e = rec.entries[size_t(k)];
      const uint64_t end = (e.position + e.size) / 192 * 192 + 192;
      auto copy = std::find_if(want.copies.begin(), want.copies.end(), [k](const model::FrameCopy& c) { return c.frame == k; });
      ASSERT_NE(want.copies.end(), copy);
      EXPECT_EQ(end - e.position, copy->outEnd - copy->outBegin);
    }
  }
}

TEST_F(CuttingJob, NegativeCutTimesCountBackFromThePlayTimeTheIndexSpans) {
  // Frames of 400 ms: the index spans 1599 x 400 ms = 639.6 s, while the
  // header says 600 s from a start time that is not 0. "-cut -300 -1" is the
  // times 6096 to 6395 tenths: frames 1524 and 1599, the last.
  Recording rec = fixture::MakeRegular(Plan(1600, 53, [](RegularPlan& s) {
    s.minFrameSize = 192;
    s.maxFrameSize = 300;
  }));
  for (size_t k = 0; k < rec.entries.size(); ++k) rec.entries[k].playTime = 100000 + 400 * uint32_t(k);
  rec.header.startTime = 1234567;
  rec.header.endTime = 1234567 + 600;
  rec.header.duration = 600;
  struct Case {
    bool align;
    Cut cut;  // as the copy uses it
  };
  // Aligned: 1524 is an I-frame; 1599, a P-frame, is no end for the cut,
  // which runs on to the end of the recording. Not aligned, the last frame
  // would be kept alone after the cut: the cut runs to the end too.
  for (const Case& c : {Case{false, Frames(1524, 1600)}, Case{true, Frames(1524, 1600)}}) {
    SCOPED_TRACE(c.align ? "aligned" : "not aligned");
    model::Job job = model::JobOf(rec);
    job.cuts = {Tenths(-300, -1)};
    job.align = c.align;
    model::Expected want = RunJob(job);
    ASSERT_EQ(1u, want.cutsForFirstInput.size());
    EXPECT_EQ(c.cut, want.cutsForFirstInput[0]);
    EXPECT_NE(std::string::npos, ran_.out.find("cut at 609.6 seconds = frame 1524 (709600)\n"
                                               "cut at 639.5 seconds = frame 1599 (739600)\n"));
    EXPECT_EQ(size_t(1600 - (c.cut.in - c.cut.out)), fixture::ReadIndex(Path("out.nts"), false).size());
  }
}

TEST_F(CuttingJob, BookmarkCutsTakeTheFirst32OfMoreBookmarks) {
  // 40 bookmarks at 1 s, 2 s, ... 40 s (25 frames each); the first 32 give 17
  // cuts: [0, 25), [50, 75), ..., [750, 775) and [800, N).
  Recording rec = fixture::MakeRegular(Plan(1100, 54, [](RegularPlan& s) {
    s.minFrameSize = 192;
    s.maxFrameSize = 300;
    for (uint32_t b = 1; b <= 40; ++b) s.bookmarks.push_back(b);
  }));
  model::Job job = model::JobOf(rec);
  job.bookmarkCuts = true;
  job.align = false;
  model::Expected want = RunJob(job);
  std::vector<Cut> cuts = {Frames(0, 25)};
  for (int k = 1; k < 16; ++k) cuts.push_back(Frames(50 * k, 50 * k + 25));
  cuts.push_back(Frames(800, 1100));
  EXPECT_EQ(cuts, want.cutsForFirstInput);
  EXPECT_EQ(0u, ran_.out.find("Found bookmark at - 1\nExceeded max bookmarksprogLen = 44s, 40 bookmarks, HD = 0\n"));
  EXPECT_EQ(std::string::npos, ran_.out.find("cut at 33.0 seconds"));
  EXPECT_EQ(size_t(16 * 25), fixture::ReadIndex(Path("out.nts"), false).size());
}

TEST_F(CuttingJob, TheShrunkByteTellsWhetherEPGWasStripped) {
  Recording rec = fixture::MakeRegular(Plan(100, 55, [](RegularPlan& s) { s.epgEvery = 4; }));
  for (bool strip : {true, false}) {
    model::Job job = model::JobOf(rec);
    job.stripEPG = strip;
    RunJob(job);
    fixture::Bytes header = fixture::ReadFile(Path("out.hmt"));
    ASSERT_GT(header.size(), fixture::hmt::kShrunk);
    EXPECT_EQ(strip ? 'E' : 'e', header[fixture::hmt::kShrunk]);
  }
}

TEST_F(CuttingJob, AnInputOfFewerThan80EntriesShowsNoProgressMarks) {
  std::vector<Recording> recs = {fixture::MakeRegular(Plan(79, 56)), fixture::MakeRegular(Plan(80, 57))};
  model::Job job = model::JobOf(recs);
  RunJob(job);
  // The first input's line is empty; the second's has a mark after every frame.
  EXPECT_NE(std::string::npos,
            ran_.out.find("HD = 0\n\nprogLen = 3s, 0 bookmarks, HD = 0\n" + std::string(80, '+') + "\nWrote 159 entries"));
}

}  // namespace
