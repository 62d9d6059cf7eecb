// Timeslip recordings end to end: one section of a time-shift buffer
// recording taken with "-TSR", and a timeslip index brought into step with
// its stream before it is copied. Every run's whole standard output and every
// byte of the output .ts, .nts and .hmt are checked.
#include <algorithm>
#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "e2e.h"
#include "fixture.h"
#include "lines.h"
#include "model.h"
#include "model_test.h"

namespace {

using fixture::Bytes;
using fixture::Entry;
using fixture::Format;
using fixture::Recording;
using fixture::RegularPlan;

constexpr int64_t kChunk = model::kChunk;

const char kSyncLine[] = "Timeslip recording detected - attempting to sync .nts and .ts\n";

class Timeslip : public fixture::ModelTest {
 protected:
  // The job over the recordings, named in0, in1, ... (one alone: "in").
  model::Job JobOf(const std::vector<Recording>& recordings) {
    model::Job job = model::JobOf(recordings);
    if (recordings.size() == 1) job.inputs[0].name = "in";
    return job;
  }
  model::Job JobOf(std::vector<Recording>&&) = delete;

  // The job checked against the model, and each output entry's position
  // finding its own frame's bytes in the output.
  model::Expected RunJob(const model::Job& job) {
    const model::Expected want = ModelTest::RunJob(job);
    const bool hd = job.inputs[0].rec->hd;
    fixture::RecordingFiles files = fixture::ReadRecording(Path(job.outName), hd);
    for (size_t k = 0; k < want.copies.size() && k < files.entries.size(); ++k) {
      const model::FrameCopy& copy = want.copies[k];
      const Recording& rec = *job.inputs[size_t(copy.input)].rec;
      const uint64_t size = std::min<uint64_t>(files.entries[k].size, 64);
      const uint64_t pos = files.entries[k].position;
      EXPECT_LE(pos + size, files.stream.size()) << "entry " << k;
      if (pos + size > files.stream.size()) break;
      EXPECT_TRUE(fixture::SameBytes(rec.StreamBytes(copy.storedAt, copy.storedAt + size),
                                     Bytes(files.stream.begin() + long(pos),
                                           files.stream.begin() + long(pos + size))))
          << "entry " << k;
    }
    return want;
  }
};

// ---- timeslip sections ("-TSR") -------------------------------------------

// A timeslip recording: a regular one with the timeslip header before its
// index entries, e7 set in every entry, time stamps that step by `steps` (from
// entry k to k + 1) where given, and runs of entries stored below the end of
// the frame before them, as the recorder leaves a section's first entries when
// it has overwritten their stream.
struct TsrPlan {
  int frames = 3000;
  bool hd = false;
  std::map<int, uint32_t> steps;
  std::vector<std::pair<int, int>> overwritten;  // first entry, number of entries
  uint8_t tag = 0;
};

Recording MakeTsr(const TsrPlan& plan) {
  RegularPlan r;
  r.frames = plan.frames;
  r.hd = plan.hd;
  r.minFrameSize = 200;
  r.maxFrameSize = 600;
  r.seed = 7 + plan.tag;
  r.streamTag = plan.tag;
  r.timeslipHeader = true;
  r.e7 = 0x10;
  Recording rec = fixture::MakeRegular(r);
  uint32_t pes = 0x10000;
  for (int k = 0; k < plan.frames; ++k) {
    rec.entries[size_t(k)].PESTimeStamp = pes;
    auto step = plan.steps.find(k);
    pes += step == plan.steps.end() ? 3600u : step->second;
  }
  for (const auto& [first, count] : plan.overwritten) {
    const Entry& before = rec.entries[size_t(first) - 1];
    const uint64_t end = before.position + before.size;
    for (int m = 0; m < count; ++m)
      rec.entries[size_t(first + m)].position =
          m + 1 < count ? rec.entries[size_t(first - count + m)].position : end - 1;
  }
  return rec;
}

std::string EndLine(int section, int frame, int timedif) {
  return Format("End of tsr section %d found at frame: %d, %d\n", section, frame, timedif);
}
std::string StartLine(int section, int frame) {
  return Format("Start of tsr section %d found at frame: %d\n", section, frame);
}

// Three sections: entries 0-999, 1000-1999 and 2000-2999, the time stamps
// stepping exactly 80000 forwards inside the first and backwards inside the
// second, and 80001 at the two boundaries.
TsrPlan ThreeSections() {
  TsrPlan plan;
  plan.steps = {{499, 80000}, {999, 80001}, {1499, uint32_t(-80000)}, {1999, uint32_t(-80001)}};
  return plan;
}

TsrPlan With(TsrPlan plan, const std::vector<std::pair<int, int>>& overwritten, bool hd = false) {
  plan.overwritten = overwritten;
  plan.hd = hd;
  return plan;
}

TsrPlan Small(int frames, const std::map<int, uint32_t>& steps,
              const std::vector<std::pair<int, int>>& overwritten = {}) {
  TsrPlan plan;
  plan.frames = frames;
  plan.steps = steps;
  plan.overwritten = overwritten;
  return plan;
}

// What the section search finds in one input: the end of the section (the
// entries the job counts, endLines printed while counting) and its first
// frame (startLines printed when it is looked for).
model::Section Found(int count, const std::string& endLines, int start, const std::string& startLines) {
  model::Section section;
  section.count = count;
  section.start = start;
  section.endLines = endLines;
  section.startLines = startLines;
  return section;
}

struct TsrCase {
  const char* name;
  TsrPlan plan;
  int section;
  std::vector<model::Cut> cuts;             // from the command line
  bool align;
  model::Section found;
  std::vector<std::pair<int, int>> aligned;  // the cut list after alignment
};

void PrintTo(const TsrCase& c, std::ostream* os) { *os << c.name; }

class TsrSections : public Timeslip, public testing::WithParamInterface<TsrCase> {};

// I-frames are the entries 0, 12, 24, ...; a section start moves onto the
// nearest, the later one first at equal distance.
const TsrCase kTsrCases[] = {
    {"Section0EndsBeforeTheFirstBoundary", ThreeSections(), 0, {}, true,
     Found(999, EndLine(0, 999, 80001), 0, StartLine(0, 0)), {{0, 0}}},
    {"Section0CountsFramesBackFromItsEnd", ThreeSections(), 0, {{-100, -50}}, true,
     Found(999, EndLine(0, 999, 80001), 0, StartLine(0, 0)), {{900, 948}, {0, 0}}},
    {"Section1StartsAHundredEntriesIn", ThreeSections(), 1, {}, true,
     Found(1999, EndLine(1, 1999, -80001), 1100, EndLine(0, 999, 80001) + StartLine(1, 1100)), {{0, 1104}}},
    {"OverwrittenEntriesMoveTheStart", With(ThreeSections(), {{1000, 10}}), 1, {}, true,
     Found(1999, EndLine(1, 1999, -80001), 1110, EndLine(0, 999, 80001) + StartLine(1, 1110)), {{0, 1116}}},
    {"UnalignedStartWithNoAlignCuts", With(ThreeSections(), {{1000, 5}}), 1, {}, false,
     Found(1999, EndLine(1, 1999, -80001), 1105, EndLine(0, 999, 80001) + StartLine(1, 1105)), {{0, 1105}}},
    {"HDSection1", With(ThreeSections(), {{1000, 3}}, true), 1, {}, true,
     Found(1999, EndLine(1, 1999, -80001), 1103, EndLine(0, 999, 80001) + StartLine(1, 1103)), {{0, 1104}}},
    {"Section2RunsToTheEndOfTheIndex", With(ThreeSections(), {{2000, 8}}), 2, {}, true,
     Found(3000, "", 2108, EndLine(1, 1999, -80001) + StartLine(2, 2108)), {{0, 2112}}},
    {"Section3IsNotInTheIndex", ThreeSections(), 3, {}, true, Found(3000, "", 3000, StartLine(3, 3000)),
     {{0, 3000}}},
    {"NegativeSection", ThreeSections(), -1, {}, true, Found(3000, "", 3000, StartLine(-1, 3000)),
     {{0, 3000}}},
    {"BoundaryAfterEntry0", Small(100, {{0, 100000}}), 0, {}, true,
     Found(0, EndLine(0, 0, 100000), 0, StartLine(0, 0)), {{0, 0}}},
    {"StartBeyondTheSectionsEnd", Small(400, {{199, 200000}, {259, 200000}}), 1, {}, true,
     Found(259, EndLine(1, 259, 200000), 300, EndLine(0, 199, 200000) + StartLine(1, 300)), {{0, 300}}},
    {"SectionOverwrittenToTheEndOfTheIndex", Small(300, {{199, 200000}}, {{200, 100}}), 1, {}, true,
     Found(300, "", 300, EndLine(0, 199, 200000) + StartLine(1, 300)), {{0, 300}}},
    {"SectionOverwrittenToItsLastEntry",
     Small(400, {{199, 200000}, {299, uint32_t(-200000)}}, {{200, 100}}), 1, {}, true,
     Found(299, EndLine(1, 299, -200000), 299, EndLine(0, 199, 200000) + StartLine(1, 299)), {{0, 299}}},
};

TEST_P(TsrSections, CopiesTheChosenSection) {
  const TsrCase& c = GetParam();
  const std::vector<Recording> recs = {MakeTsr(c.plan)};
  model::Job job = JobOf(recs);
  job.tsr = c.section;
  job.cuts = c.cuts;
  job.align = c.align;
  job.inputs[0].section = c.found;
  const model::Expected want = RunJob(job);
  if (c.found.start >= c.found.count) {
    // The job would keep nothing of the section: refused before any output
    // file exists, with the first header's lines and the one line.
    EXPECT_EQ(1, want.status);
    EXPECT_EQ(fixture::HeaderLines(recs[0]) + Format("No tsr section %d in %s.nts\n", c.section,
                                                      job.inputs[0].name.c_str()),
              want.out);
    EXPECT_FALSE(want.filesCreated);
    return;
  }
  EXPECT_EQ(0, want.status);

  std::vector<std::pair<int, int>> aligned;
  for (const model::Cut& cut : want.cutsForFirstInput) aligned.push_back({cut.out, cut.in});
  EXPECT_EQ(c.aligned, aligned);
  // The entries copied are those of the section from its aligned start on.
  const int first = c.aligned.back().second;
  const size_t kept = size_t(std::max(0, c.found.count - first));
  if (c.aligned.size() == 1) {
    ASSERT_EQ(kept, want.entries.size());
  }
  if (kept > 0) {
    EXPECT_EQ(recs[0].entries[size_t(first)].PESTimeStamp, want.entries[0].PESTimeStamp);
  }
}

INSTANTIATE_TEST_SUITE_P(, TsrSections, testing::ValuesIn(kTsrCases),
                         [](const testing::TestParamInfo<TsrCase>& info) {
                           return std::string(info.param.name);
                         });

// A section that ends at entry 0 leaves no entry to convert a cut time on:
// the job is refused for the section before the time is looked at.
TEST_F(Timeslip, ACutTimeInAnEmptySectionEndsTheRun) {
  const std::vector<Recording> recs = {MakeTsr(Small(100, {{0, 100000}}))};
  model::Job job = JobOf(recs);
  job.tsr = 0;
  job.cuts = {{0, 10, true}};
  job.inputs[0].section = Found(0, EndLine(0, 0, 100000), 0, StartLine(0, 0));
  const model::Expected want = RunJob(job);
  EXPECT_EQ(1, want.status);
  EXPECT_EQ(fixture::HeaderLines(recs[0]) + "No tsr section 0 in " + job.inputs[0].name + ".nts\n", want.out);
  EXPECT_FALSE(want.filesCreated);
}

// A second input: sections 0-299, 300-599 and 600-899, its own boundaries.
TsrPlan SecondInput() {
  TsrPlan plan = Small(900, {{299, 200000}, {599, uint32_t(-300000)}});
  plan.tag = 1;
  return plan;
}

// What "-TSR 1" finds in the first and the second input.
const model::Section kFirstSection1 =
    Found(1999, EndLine(1, 1999, -80001), 1100, EndLine(0, 999, 80001) + StartLine(1, 1100));
const model::Section kSecondSection1 =
    Found(599, EndLine(1, 599, -300000), 400, EndLine(0, 299, 200000) + StartLine(1, 400));

TEST_F(Timeslip, EveryInputIsCutShortAtTheEndOfItsSection) {
  const std::vector<Recording> recs = {MakeTsr(ThreeSections()), MakeTsr(SecondInput())};
  model::Job job = JobOf(recs);
  job.tsr = 1;
  job.inputs[0].section = kFirstSection1;
  job.inputs[1].section = kSecondSection1;
  const model::Expected want = RunJob(job);
  EXPECT_EQ(0, want.status);
  // The second input's section cut joins the list but is not applied: its
  // frames from 0 to the end of its section 1 follow the first's section 1.
  ASSERT_EQ(size_t(1999 - 1104 + 599), want.entries.size());
  EXPECT_EQ(recs[1].entries[0].PESTimeStamp, want.entries[1999 - 1104].PESTimeStamp);
}

// "-TSR N" takes section N of every input: a later input without it is
// refused before any output file exists, its index named.
TEST_F(Timeslip, ALaterInputWithoutTheSectionIsRefused) {
  TsrPlan second = Small(300, {});
  second.tag = 2;
  const std::vector<Recording> recs = {MakeTsr(ThreeSections()), MakeTsr(second)};
  model::Job job = JobOf(recs);
  job.tsr = 1;
  job.inputs[0].section = kFirstSection1;
  job.inputs[1].section = Found(300, "", 300, StartLine(1, 300));
  const model::Expected want = RunJob(job);
  EXPECT_EQ(1, want.status);
  EXPECT_EQ(fixture::HeaderLines(recs[0]) + "No tsr section 1 in " + job.inputs[1].name + ".nts\n", want.out);
  EXPECT_FALSE(want.filesCreated);
}

TEST_F(Timeslip, EachInputsSectionCutCountsAgainstTheCutLimit) {
  const std::vector<Recording> recs = {MakeTsr(ThreeSections()), MakeTsr(SecondInput())};
  for (size_t inputs : {1, 2}) {
    // "-cutframes 0 0" given 32 times with one input, 31 times with two.
    const int cuts = inputs == 1 ? 32 : 31;
    SCOPED_TRACE(cuts);
    const std::vector<Recording> used(recs.begin(), recs.begin() + long(inputs));
    model::Job job = model::JobOf(used);
    job.tsr = 1;
    job.cuts.assign(size_t(cuts), model::Cut{0, 0});
    job.inputs[0].section = kFirstSection1;
    if (inputs == 2) job.inputs[1].section = kSecondSection1;
    const model::Expected want = RunJob(job);

    // The section cuts of all inputs would pass 32: the run stops before any
    // output file exists, with the first header's lines and the one line.
    EXPECT_EQ(1, want.status);
    EXPECT_EQ(fixture::HeaderLines(recs[0]) + "Too many cut points\n", want.out);
    EXPECT_FALSE(want.filesCreated);
    EXPECT_TRUE(want.entries.empty());
  }
}

// ---- offset synchronisation -------------------------------------------------

// A timeslip recording laid out chunk by chunk: each entry's frame starts on
// a chunk boundary, the entry stores that position plus shift, and the chunk
// starts a video payload; so do the decoy chunks, which start no frame. Every
// other chunk carries video without a payload start.
struct SyncPlan {
  std::vector<uint32_t> frames;   // chunk of each entry's frame
  std::vector<uint32_t> decoys;
  bool framesMarked = true;       // false: the frames' chunks start no payload
  size_t chunks = 10000;
  int64_t shift = 0;
  uint16_t streamPid = 0x0100;    // of the video chunks
  uint16_t headerPid = 0x0100;    // the header's video PID
  uint8_t tag = 0;
  uint32_t e7 = 0x55;             // of entry 0; the others have 0
};

Recording MakeSync(const SyncPlan& plan) {
  Recording rec;
  rec.header.title = "Timeslip recording";
  rec.header.videoPid = plan.headerPid;
  std::set<uint32_t> starts(plan.decoys.begin(), plan.decoys.end());
  if (plan.framesMarked) starts.insert(plan.frames.begin(), plan.frames.end());
  for (uint32_t c = 0; c < plan.chunks; ++c) {
    Bytes chunk =
        fixture::MakeChunk(plan.streamPid, uint32_t(plan.tag) << 24 | c, starts.count(c) > 0);
    rec.stream.insert(rec.stream.end(), chunk.begin(), chunk.end());
  }
  for (size_t k = 0; k < plan.frames.size(); ++k) {
    Entry e;
    e.type = k % 4 == 0 ? fixture::kI : fixture::kP;
    e.sdFlag = 1;
    e.picSeqCount = uint8_t(k);
    e.position = uint64_t(kChunk * plan.frames[k] + plan.shift);
    e.size = k + 1 < plan.frames.size()
                 ? uint32_t(kChunk * (plan.frames[k + 1] - plan.frames[k]) - 50)
                 : 100;
    e.PESTimeStamp = 0x20000 + 3600 * uint32_t(k);
    e.playTime = 200000 + 40 * uint32_t(k);
    e.e7 = k == 0 ? plan.e7 : 0;
    rec.entries.push_back(e);
  }
  return rec;
}

// Chunk numbers from first on, each the given distance after the one before.
std::vector<uint32_t> Walk(uint32_t first, const std::vector<uint32_t>& distances) {
  std::vector<uint32_t> chunks = {first};
  for (uint32_t d : distances) chunks.push_back(chunks.back() + d);
  return chunks;
}

std::vector<uint32_t> Every(uint32_t from, uint32_t to, uint32_t step) {
  std::vector<uint32_t> chunks;
  for (uint32_t c = from; c < to; c += step) chunks.push_back(c);
  return chunks;
}

// What the sync prints and finds for a recording whose first header has the
// video PID videoPid: the candidate chunks of the stream's first 10000
// (at most 50), then index start after index start and stream start after
// stream start the distances of six successive pairs, until a run agrees
// within one chunk everywhere.
struct SyncTrace {
  std::string out;
  bool matched = false;
  int64_t offset = 0;
  int ntsIndex = -1, start = -1;  // the run that matched
};

SyncTrace TraceSync(const Recording& rec, uint16_t videoPid) {
  SyncTrace trace;
  std::vector<uint32_t> found;
  uint32_t last = 0;
  const size_t chunks = rec.stream.size() / kChunk;
  for (uint32_t c = 0; c < 10000 && found.size() < 50; ++c) {
    if (c >= chunks) {
      trace.out += "Failure to read .ts in timeslip offset scan\n";
      return trace;
    }
    const uint8_t* chunk = &rec.stream[c * kChunk];
    if ((chunk[5] & 0x5F) != ((videoPid >> 8) | 0x40) || chunk[6] != (videoPid & 0xFF)) continue;
    const uint32_t offset = uint32_t(c * kChunk);
    trace.out += Format("frame = %zu, Chunk = %u, Offset = %X Span = %X\n", found.size(), c, offset,
                        offset - last);
    found.push_back(offset);
    last = offset;
  }
  const std::vector<Entry>& index = rec.entries;
  for (int n = 0; n < 20; ++n) {
    for (int i = 0; i + 7 < int(found.size()); ++i) {
      int64_t offset = 0;
      bool agree = true;
      for (int j = 0; j < 6 && agree; ++j) {
        if (size_t(n + j + 1) >= index.size()) {
          agree = false;
          break;
        }
        const uint32_t nts =
            uint32_t(index[size_t(n + j + 1)].position - index[size_t(n + j)].position) / 192;
        const uint32_t ts = (found[size_t(i + j + 1)] - found[size_t(i + j)]) / 192;
        trace.out += Format("%u %u %u - %x:%x\n", n, i, j, ts, nts);
        agree = ts == nts || ts == nts + 1 || ts == nts - 1;
        if (ts == nts) {
          offset = int64_t(index[size_t(n + j)].position) - int64_t(found[size_t(i + j)]);
          trace.out += Format("found potential offset: %llx\n", (unsigned long long)offset);
        }
      }
      if (agree) {
        trace.out += Format("Offset=%llx\n", (unsigned long long)offset);
        trace.matched = true;
        trace.offset = offset;
        trace.ntsIndex = n;
        trace.start = i;
        return trace;
      }
    }
  }
  trace.out += "Failed to find match between nts and ts for timeslip recording\n";
  return trace;
}

struct SyncCase {
  const char* name;
  SyncPlan plan;
  int ntsIndex, start;  // the run that must match
};

const int64_t kBelowFourGiB = (int64_t{1} << 32) - 192 * (68 + 15);

SyncPlan Layout(std::vector<uint32_t> frames, std::vector<uint32_t> decoys, int64_t shift,
              size_t chunks = 10000) {
  SyncPlan plan;
  plan.frames = std::move(frames);
  plan.decoys = std::move(decoys);
  plan.shift = shift;
  plan.chunks = chunks;
  return plan;
}

std::vector<uint32_t> Join(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

SyncPlan Unmarked(SyncPlan plan) {
  plan.framesMarked = false;
  return plan;
}

// Frames 9, 13, 7, 11, 8, 10, 12, 9, 14 chunks apart from chunk 40. Candidate
// 3 (chunk 30) is ten chunks before the first frame, within one chunk of the
// first distance: that run fails on the second.
const std::vector<uint32_t> kFrames = Walk(40, {9, 13, 7, 11, 8, 10, 12, 9, 14});
const std::vector<uint32_t> kDecoys = {3, 5, 7, 30};

const SyncCase kSyncCases[] = {
    {"PositiveOffset", Layout(kFrames, kDecoys, 0x5000), 0, 4},
    {"NegativeOffset", Layout(kFrames, kDecoys, -0x1A40), 0, 4},
    // Entries 0 and 1 are stored 20 and 17 chunks apart, but their chunks
    // start no payload: the runs of index starts 0 and 1 fail.
    {"MatchFromTheThirdEntry",
     Unmarked(Layout(Walk(20, {20, 17, 9, 13, 7, 11, 8, 10, 12}), Walk(57, {9, 13, 7, 11, 8, 10, 12}),
                   0x800)),
     2, 0},
    // Frames unmarked; candidate distances 8, 14, 7, 10, 9, 10 against index
    // distances 9, 13, 7, 11, 8, 10: the sixth pair is the last exact one.
    {"DistancesWithinOneChunk",
     Unmarked(Layout(kFrames, {40, 48, 62, 69, 79, 88, 98, 200, 300}, 0x1800)), 0, 0},
    {"SevenEntries", Layout(Walk(40, {9, 13, 7, 11, 8, 10}), {200, 300}, 0x2000), 0, 0},
    // 42 decoys two chunks apart, then the eight frames: the 50th candidate
    // is the last chunk of the file, and the run from candidate 42 is the
    // last one tried.
    {"FiftiethCandidateEndsTheStream",
     Layout(Walk(100, {9, 13, 7, 11, 8, 10, 12}), Every(0, 84, 2), 0x3000, 171), 0, 42},
    {"EighthCandidateInTheLastChunkScanned",
     Layout(Join(Walk(0, {9, 13, 7, 11, 8, 10}), {9999}), {}, 0x3000, 10000), 0, 0},
};

void PrintTo(const SyncCase& c, std::ostream* os) { *os << c.name; }

class SyncedCopy : public Timeslip, public testing::WithParamInterface<SyncCase> {};

TEST_P(SyncedCopy, CopiesFromTheMatchingPositions) {
  const SyncCase& c = GetParam();
  const std::vector<Recording> recs = {MakeSync(c.plan)};
  const SyncTrace trace = TraceSync(recs[0], 0x0100);
  ASSERT_TRUE(trace.matched);
  EXPECT_EQ(c.ntsIndex, trace.ntsIndex);
  EXPECT_EQ(c.start, trace.start);
  EXPECT_EQ(c.plan.shift, trace.offset);
  model::Job job = JobOf(recs);
  job.inputs[0].offset = trace.offset;
  job.inputs[0].scanLines = trace.out;
  const model::Expected want = RunJob(job);
  EXPECT_EQ(0, want.status);
  // Every output entry finds its frame's own first chunk.
  ASSERT_EQ(c.plan.frames.size(), want.copies.size());
  for (size_t k = 0; k < want.copies.size(); ++k)
    EXPECT_EQ(uint64_t(kChunk) * c.plan.frames[k], want.copies[k].storedAt);
  // The play times start at 0 when the offset is positive.
  EXPECT_EQ(c.plan.shift > 0 ? 0u : recs[0].entries[0].playTime, want.entries[0].playTime);
}

INSTANTIATE_TEST_SUITE_P(, SyncedCopy, testing::ValuesIn(kSyncCases),
                         [](const testing::TestParamInfo<SyncCase>& info) {
                           return std::string(info.param.name);
                         });

// Frames that do not start on chunk boundaries: the offset found is the
// shift plus where the last exactly matching frame lies in its chunk.
TEST_F(Timeslip, SyncOfARegularRecordingShiftedInItsIndex) {
  RegularPlan plan;
  plan.storedShift = 50000;
  plan.e7 = 5;
  const std::vector<Recording> recs = {fixture::MakeRegular(plan)};
  const SyncTrace trace = TraceSync(recs[0], plan.videoPid);
  ASSERT_TRUE(trace.matched);
  EXPECT_LE(50000, trace.offset);
  EXPECT_GT(50000 + kChunk, trace.offset);
  model::Job job = JobOf(recs);
  job.inputs[0].offset = trace.offset;
  job.inputs[0].scanLines = trace.out;
  EXPECT_EQ(0, RunJob(job).status);
}

// e7 of entry 0 decides; the other entries' e7 are only cleared.
TEST_F(Timeslip, NoSyncWhenTheFirstEntryHasNoTimeslipMark) {
  std::vector<Recording> recs = {fixture::MakeRegular(RegularPlan())};
  for (size_t k = 1; k < recs[0].entries.size(); ++k) recs[0].entries[k].e7 = 9;
  const model::Expected want = RunJob(JobOf(recs));
  EXPECT_EQ(0, want.status);
  EXPECT_EQ(std::string::npos, want.out.find(kSyncLine));
}

// Each input is synchronised by its own first entry, against the first
// input's video PID. A timeslip input whose own header names another video
// PID is another programme: a join with it is refused before any file.
TEST_F(Timeslip, EachInputIsSynchronisedOnItsOwn) {
  RegularPlan regularPlan;
  regularPlan.streamTag = 1;
  const Recording regular = fixture::MakeRegular(regularPlan);
  SyncPlan syncPlan = Layout(kFrames, kDecoys, 0x5000);
  syncPlan.tag = 2;
  const Recording timeslipFirstHeader = MakeSync(syncPlan);
  syncPlan.headerPid = 0x0200;
  const Recording timeslipOtherPid = MakeSync(syncPlan);
  const SyncTrace trace = TraceSync(timeslipFirstHeader, 0x0100);
  ASSERT_TRUE(trace.matched);
  ASSERT_EQ(0x5000, trace.offset);

  struct Case {
    const char* name;
    bool timeslipFirst;
    const Recording& timeslip;
    int status;
  };
  for (const Case& c : {Case{"timeslip-first", true, timeslipFirstHeader, 0},
                        Case{"timeslip-second", false, timeslipFirstHeader, 0},
                        Case{"timeslip-second-naming-another-pid", false, timeslipOtherPid, 1}}) {
    SCOPED_TRACE(c.name);
    const std::vector<Recording> recs = {c.timeslipFirst ? c.timeslip : regular,
                                         c.timeslipFirst ? regular : c.timeslip};
    model::Job job = JobOf(recs);
    job.outName = c.name;  // a refused job finds no output of the jobs before it
    model::Input& synced = job.inputs[c.timeslipFirst ? 0 : 1];
    synced.offset = 0x5000;
    synced.scanLines = trace.out;
    const model::Expected want = RunJob(job);
    EXPECT_EQ(c.status, want.status);
    if (c.status != 0) {
      EXPECT_EQ(want.outBeforeJob + "Can't join recordings with different PIDs: in0 (video 256, audio 257) and in1 "
                "(video 512, audio 257)\n", want.out);
    }
  }
}

// With "-TSR" the timeslip mark of entry 0 starts no sync (the section tests
// above all have it); without it, a sync that finds nothing ends the run
// before anything is copied.
const SyncCase kFailedSyncCases[] = {
    {"StreamShorterThan10000Chunks", Layout(Walk(0, {9, 13, 7, 11, 8, 10}), {}, 0, 9999), -1, -1},
    {"SevenCandidates", Layout(Walk(0, {9, 13, 7, 11, 8, 10}), {}, 0, 10000), -1, -1},
    {"EighthCandidatePastThe10000thChunk",
     Layout(Join(Walk(0, {9, 13, 7, 11, 8, 10}), {10000}), {}, 0, 10001), -1, -1},
    // 43 decoys, then the frames: the run that matches would end on the 50th
    // candidate.
    {"RunEndingOnTheFiftiethCandidate",
     Layout(Walk(100, {9, 13, 7, 11, 8, 10, 12}), Every(0, 85, 2), 0), -1, -1},
    // Entries 1-6 match candidates 0-6 but for the sixth distance, which needs
    // an entry 7 the index does not have (read as position 0 it would match).
    {"RunNeedingAMissingEntry",
     Unmarked(
         Layout(Walk(0, {20, 7, 9, 11, 13, 8}), {0, 7, 16, 27, 40, 48, 63, 1000}, kBelowFourGiB)),
     -1, -1},
    // Every candidate distance is 3 chunks, every index distance 10.
    {"NoDistanceAgrees", Unmarked(Layout(Every(0, 300, 10), Every(1000, 1150, 3), 0)), -1, -1},
};

class FailedSync : public Timeslip, public testing::WithParamInterface<SyncCase> {};

TEST_P(FailedSync, EndsTheRunBeforeCopying) {
  const SyncCase& c = GetParam();
  const std::vector<Recording> recs = {MakeSync(c.plan)};
  const SyncTrace trace = TraceSync(recs[0], 0x0100);
  ASSERT_FALSE(trace.matched);
  model::Job job = JobOf(recs);
  job.inputs[0].syncFails = true;
  job.inputs[0].scanLines = trace.out;
  const model::Expected want = RunJob(job);
  EXPECT_EQ(1, want.status);
  EXPECT_EQ(fixture::HeaderLines(recs[0]) + kSyncLine + trace.out, want.out);
}

INSTANTIATE_TEST_SUITE_P(, FailedSync, testing::ValuesIn(kFailedSyncCases),
                         [](const testing::TestParamInfo<SyncCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
