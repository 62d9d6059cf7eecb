// Timeslip recordings end to end: one section of a time-shift buffer
// recording taken with "-TSR", and a timeslip index brought into step with
// its stream before it is copied. Every run's whole standard output and every
// byte of the output .ts, .nts and .hmt are checked.
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "e2e.h"
#include "fixture.h"

namespace {

using fixture::Bytes;
using fixture::Entry;
using fixture::Header;
using fixture::Recording;
using fixture::RegularPlan;

constexpr int64_t kChunk = 192;
constexpr int64_t kLeadIn = 6144;

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char buf[512];
  va_list args;
  va_start(args, format);
  vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  return buf;
}

int64_t ChunkDown(int64_t value) { return value / kChunk * kChunk; }

// ---- what a job must produce ------------------------------------------------

// One input of a job as the copy takes it.
struct Source {
  const Recording* rec;
  int count;                               // entries the job uses
  std::vector<std::pair<int, int>> cuts;   // the cut list after alignment
  int64_t offset = 0;                      // the timeslip offset found for it
};

// The output of the copy of some inputs: the stream, the entries, and for
// each output entry the input position its frame was taken from.
struct Copy {
  Bytes ts;
  std::vector<Entry> entries;
  std::vector<int64_t> takenFrom;   // byte of the input .ts, input by input
  std::vector<int> takenFromInput;
  std::vector<std::string> marks;   // the progress marks of each input
  uint32_t length = 0;              // the final header length, in seconds
  uint32_t refreshed = 0;           // the length written at the last "+" mark
};

// Frames of each input from 0 up to its count, those inside a cut left out
// (first input only). A section's span starts on the chunk at or below its
// first frame, the input's first section 6144 bytes earlier still (never below
// the start of the file); a frame's span ends where the next frame is stored,
// or on the chunk boundary above its end before a cut or at the count.
Copy ExpectedCopy(const std::vector<Source>& sources) {
  Copy copy;
  int64_t totalWrote = 0;
  uint32_t removedPlayTime = 0, startPlayTime = 0, prevFilePlayTime = 0;
  for (size_t n = 0; n < sources.size(); ++n) {
    const Source& src = sources[n];
    const std::vector<Entry>& in = src.rec->entries;
    auto cut = [&](int frame) {
      if (n > 0) return false;
      for (const auto& [out, into] : src.cuts)
        if (out <= frame && frame < into) return true;
      return false;
    };
    auto stored = [&](int frame) { return int64_t(in[size_t(frame)].position) - src.offset; };
    int64_t wrote = 0;
    bool prevCut = true, anyCut = false;
    long lastOut = -1;  // the output entry made last for this input
    int written = 0;
    const int every = src.count / 80;
    std::string marks;
    for (int i = 0; i < src.count; ++i) {
      const bool isCut = cut(i);
      if (isCut) {
        anyCut = true;
      } else {
        const Entry& frame = in[size_t(i)];
        const int64_t at = stored(i);
        const int64_t end = i + 1 == src.count || cut(i + 1)
                                ? ChunkDown(at + int64_t(frame.size)) + kChunk
                                : stored(i + 1);
        int64_t from = at;
        if (prevCut) {
          from = written == 0 ? ChunkDown(at < kLeadIn ? 0 : at - kLeadIn) : ChunkDown(at);
          if (i > 0)
            removedPlayTime = in[size_t(i) - 1].playTime -
                              (lastOut >= 0 ? copy.entries[size_t(lastOut)].playTime : 0);
          else if (src.offset > 0)
            removedPlayTime = in[0].playTime;
        }
        Bytes span = src.rec->StreamBytes(uint64_t(from), uint64_t(end));
        copy.ts.insert(copy.ts.end(), span.begin(), span.end());
        Entry out = frame;
        out.e7 = 0;
        out.position = uint64_t(at - (from - wrote) + (n > 0 ? totalWrote : 0));
        if (n > 0) {
          out.playTime = frame.playTime + prevFilePlayTime - in[0].playTime;
        } else {
          out.playTime = frame.playTime - removedPlayTime;
          if (copy.entries.empty()) startPlayTime = out.playTime;
        }
        wrote += int64_t(span.size());
        copy.entries.push_back(out);
        copy.takenFrom.push_back(at);
        copy.takenFromInput.push_back(int(n));
        lastOut = long(copy.entries.size()) - 1;
        ++written;
      }
      prevCut = isCut;
      if (every > 0 && i % every == every - 1) {
        marks += anyCut ? "-" : "+";
        if (!anyCut && lastOut >= 0)
          copy.refreshed = (copy.entries[size_t(lastOut)].playTime - startPlayTime) / 1000;
        anyCut = false;
      }
    }
    if (lastOut >= 0) prevFilePlayTime = copy.entries[size_t(lastOut)].playTime;
    while (wrote % kChunk != 0) {
      copy.ts.push_back(0);
      ++wrote;
    }
    totalWrote += wrote;
    copy.marks.push_back(marks);
  }
  copy.length = (prevFilePlayTime - startPlayTime) / 1000;
  return copy;
}

// The first input's header as the output header, written with length.
Bytes ExpectedHeader(const Header& first, uint32_t length) {
  Bytes h = fixture::EncodeHeader(first);
  fixture::PutLe32(h, fixture::hmt::kResume, 0);
  fixture::PutLe16(h, fixture::hmt::kBookmarkCount, 0);
  h[fixture::hmt::kFlags1] |= 2;
  h[fixture::hmt::kFlags3] |= 2;
  h[fixture::hmt::kShrunk] = 'E';
  fixture::PutLe32(h, fixture::hmt::kEndTime, first.startTime + length);
  fixture::PutLe32(h, fixture::hmt::kDuration, length);
  return h;
}

std::string LengthLine(const Recording& rec) {
  return Format("progLen = %ds, 0 bookmarks, HD = %d\n",
                int(rec.header.endTime - rec.header.startTime), rec.hd ? 1 : 0);
}

std::string Summary(const Copy& copy) {
  return Format("Wrote %zu entries to out. Stripped 0 packets (0k) of EPG data\n",
                copy.entries.size()) +
         Format("New Program Length = %us\n", copy.length);
}

const char kSyncLine[] = "Timeslip recording detected - attempting to sync .nts and .ts\n";

class Timeslip : public fixture::E2E {
 protected:
  // The output files hold the copy: the stream byte for byte, one entry per
  // copied frame whose position finds the frame's bytes in the output, and
  // the header with the given length.
  void ExpectOutput(const Copy& want, const std::vector<const Recording*>& inputs,
                    uint32_t length, bool indexWritten = true) {
    const bool hd = inputs[0]->hd;
    fixture::RecordingFiles got = fixture::ReadRecording(Path("out"), hd);
    EXPECT_TRUE(fixture::SameStream(want.ts, got.stream));
    const Bytes index = indexWritten ? fixture::EncodeIndex(want.entries, hd) : Bytes();
    EXPECT_TRUE(fixture::SameEntries(fixture::DecodeIndex(index, hd), got.entries));
    EXPECT_EQ(index.size(), got.index.size());
    EXPECT_TRUE(fixture::SameBytes(ExpectedHeader(inputs[0]->header, length), got.header));
    for (size_t k = 0; k < want.entries.size() && k < got.entries.size(); ++k) {
      const Recording& rec = *inputs[size_t(want.takenFromInput[k])];
      const uint64_t at = uint64_t(want.takenFrom[k]);
      const uint64_t size = std::min<uint64_t>(got.entries[k].size, 64);
      const uint64_t pos = got.entries[k].position;
      ASSERT_LE(pos + size, got.stream.size()) << "entry " << k;
      ASSERT_TRUE(fixture::SameBytes(rec.StreamBytes(at, at + size),
                                     Bytes(got.stream.begin() + long(pos),
                                           got.stream.begin() + long(pos + size))))
          << "entry " << k;
    }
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

struct TsrCase {
  const char* name;
  TsrPlan plan;
  int section;
  std::vector<std::string> options;
  int count;                                // the entries the job uses
  std::string lines;                        // what the section setup prints
  std::vector<std::pair<int, int>> cuts;    // the cut list after alignment
};

void PrintTo(const TsrCase& c, std::ostream* os) { *os << c.name; }

class TsrSections : public Timeslip, public testing::WithParamInterface<TsrCase> {};

// I-frames are the entries 0, 12, 24, ...; a section start moves onto the
// nearest, the later one first at equal distance.
const TsrCase kTsrCases[] = {
    {"Section0EndsBeforeTheFirstBoundary", ThreeSections(), 0, {}, 999,
     EndLine(0, 999, 80001) + StartLine(0, 0), {{0, 0}}},
    {"Section0CountsFramesBackFromItsEnd", ThreeSections(), 0, {"-cutframes", "-100", "-50"}, 999,
     EndLine(0, 999, 80001) + StartLine(0, 0), {{900, 948}, {0, 0}}},
    {"Section1StartsAHundredEntriesIn", ThreeSections(), 1, {}, 1999,
     EndLine(1, 1999, -80001) + EndLine(0, 999, 80001) + StartLine(1, 1100), {{0, 1104}}},
    {"OverwrittenEntriesMoveTheStart", With(ThreeSections(), {{1000, 10}}), 1, {}, 1999,
     EndLine(1, 1999, -80001) + EndLine(0, 999, 80001) + StartLine(1, 1110), {{0, 1116}}},
    {"UnalignedStartWithNoAlignCuts", With(ThreeSections(), {{1000, 5}}), 1, {"-noAlignCuts"}, 1999,
     EndLine(1, 1999, -80001) + EndLine(0, 999, 80001) + StartLine(1, 1105), {{0, 1105}}},
    {"HDSection1", With(ThreeSections(), {{1000, 3}}, true), 1, {}, 1999,
     EndLine(1, 1999, -80001) + EndLine(0, 999, 80001) + StartLine(1, 1103), {{0, 1104}}},
    {"Section2RunsToTheEndOfTheIndex", With(ThreeSections(), {{2000, 8}}), 2, {}, 3000,
     EndLine(1, 1999, -80001) + StartLine(2, 2108), {{0, 2112}}},
    {"Section3IsNotInTheIndex", ThreeSections(), 3, {}, 3000, StartLine(3, 3000), {{0, 3000}}},
    {"NegativeSection", ThreeSections(), -1, {}, 3000, StartLine(-1, 3000), {{0, 3000}}},
    {"BoundaryAfterEntry0", Small(100, {{0, 100000}}), 0, {}, 0,
     EndLine(0, 0, 100000) + StartLine(0, 0), {{0, 0}}},
    {"StartBeyondTheSectionsEnd", Small(400, {{199, 200000}, {259, 200000}}), 1, {}, 259,
     EndLine(1, 259, 200000) + EndLine(0, 199, 200000) + StartLine(1, 300), {{0, 300}}},
    {"SectionOverwrittenToTheEndOfTheIndex", Small(300, {{199, 200000}}, {{200, 100}}), 1, {}, 300,
     EndLine(0, 199, 200000) + StartLine(1, 300), {{0, 300}}},
    {"SectionOverwrittenToItsLastEntry",
     Small(400, {{199, 200000}, {299, uint32_t(-200000)}}, {{200, 100}}), 1, {}, 299,
     EndLine(1, 299, -200000) + EndLine(0, 199, 200000) + StartLine(1, 299), {{0, 299}}},
};

TEST_P(TsrSections, CopiesTheChosenSection) {
  const TsrCase& c = GetParam();
  const Recording rec = MakeTsr(c.plan);
  rec.Write(Path("in"));
  std::vector<std::string> args = {"-in", "in", "-out", "out", "-TSR", std::to_string(c.section)};
  args.insert(args.end(), c.options.begin(), c.options.end());
  fixture::RunResult got = Run(args);

  const Copy want = ExpectedCopy({{&rec, c.count, c.cuts}});
  EXPECT_EQ(0, got.status);
  EXPECT_EQ(LengthLine(rec) + c.lines + want.marks[0] + "\n" + Summary(want), got.out);
  EXPECT_EQ("", got.err);
  ExpectOutput(want, {&rec}, want.length);
  // The entries copied are those of the section from its aligned start on.
  const int first = c.cuts.back().second;
  const size_t kept = size_t(std::max(0, c.count - first));
  if (c.cuts.size() == 1) {
    ASSERT_EQ(kept, want.entries.size());
  }
  if (kept > 0) {
    EXPECT_EQ(rec.entries[size_t(first)].PESTimeStamp, want.entries[0].PESTimeStamp);
  }
}

INSTANTIATE_TEST_SUITE_P(, TsrSections, testing::ValuesIn(kTsrCases),
                         [](const testing::TestParamInfo<TsrCase>& info) {
                           return std::string(info.param.name);
                         });

// A section that ends at entry 0 leaves no entry to convert a cut time on.
TEST_F(Timeslip, ACutTimeInAnEmptySectionEndsTheRun) {
  const Recording rec = MakeTsr(Small(100, {{0, 100000}}));
  rec.Write(Path("in"));
  fixture::RunResult got = Run({"-in", "in", "-out", "out", "-TSR", "0", "-cut", "0", "10"});
  EXPECT_EQ(1, got.status);
  EXPECT_EQ(LengthLine(rec) + EndLine(0, 0, 100000) +
                "cut at 0.0 seconds =GetFrameDataIn called with invalid data\n",
            got.out);
  ExpectOutput(Copy(), {&rec}, 0);
}

// A second input: sections 0-299, 300-599 and 600-899, its own boundaries.
TsrPlan SecondInput() {
  TsrPlan plan = Small(900, {{299, 200000}, {599, uint32_t(-300000)}});
  plan.tag = 1;
  return plan;
}

TEST_F(Timeslip, EveryInputIsCutShortAtTheEndOfItsSection) {
  const Recording first = MakeTsr(ThreeSections());
  const Recording second = MakeTsr(SecondInput());
  first.Write(Path("in0"));
  second.Write(Path("in1"));
  fixture::RunResult got = Run({"-in", "in0", "-in", "in1", "-out", "out", "-TSR", "1"});

  // The second input's section cut joins the list but is not applied: its
  // frames from 0 to the end of its section 1 follow the first's section 1.
  const Copy want = ExpectedCopy({{&first, 1999, {{0, 1104}}}, {&second, 599, {}}});
  EXPECT_EQ(0, got.status);
  EXPECT_EQ(LengthLine(first) + EndLine(1, 1999, -80001) + EndLine(0, 999, 80001) +
                StartLine(1, 1100) + want.marks[0] + "\n" + EndLine(1, 599, -300000) +
                LengthLine(second) + EndLine(0, 299, 200000) + StartLine(1, 400) +
                want.marks[1] + "\n" + Summary(want),
            got.out);
  ExpectOutput(want, {&first, &second}, want.length);
}

TEST_F(Timeslip, EachInputsSectionCutCountsAgainstTheCutLimit) {
  const Recording first = MakeTsr(ThreeSections());
  const Recording second = MakeTsr(SecondInput());
  first.Write(Path("in0"));
  second.Write(Path("in1"));
  struct Case {
    int cuts;  // "-cutframes 0 0" given so many times
    std::vector<std::string> inputs;
  } cases[] = {{32, {"in0"}}, {31, {"in0", "in1"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cuts);
    std::vector<std::string> args;
    for (const std::string& in : c.inputs) args.insert(args.end(), {"-in", in});
    args.insert(args.end(), {"-out", "out", "-TSR", "1"});
    for (int k = 0; k < c.cuts; ++k) args.insert(args.end(), {"-cutframes", "0", "0"});
    fixture::RunResult got = Run(args);

    // The run stops where the section cut would be the 33rd, before that
    // input's section start is looked for; what was copied before stays, the
    // output index entries still staged are not written.
    std::string want = LengthLine(first) + EndLine(1, 1999, -80001);
    Copy copied;
    if (c.inputs.size() == 2) {
      std::vector<std::pair<int, int>> cuts(31, {0, 0});
      cuts.push_back({0, 1104});
      copied = ExpectedCopy({{&first, 1999, cuts}});
      want += EndLine(0, 999, 80001) + StartLine(1, 1100) + copied.marks[0] + "\n" +
              EndLine(1, 599, -300000) + LengthLine(second);
    }
    want += "Too many cut points\n";
    EXPECT_EQ(1, got.status);
    EXPECT_EQ(want, got.out);
    ExpectOutput(copied, {&first}, copied.refreshed, false);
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

SyncPlan Plan(std::vector<uint32_t> frames, std::vector<uint32_t> decoys, int64_t shift,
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
    {"PositiveOffset", Plan(kFrames, kDecoys, 0x5000), 0, 4},
    {"NegativeOffset", Plan(kFrames, kDecoys, -0x1A40), 0, 4},
    // Entries 0 and 1 are stored 20 and 17 chunks apart, but their chunks
    // start no payload: the runs of index starts 0 and 1 fail.
    {"MatchFromTheThirdEntry",
     Unmarked(Plan(Walk(20, {20, 17, 9, 13, 7, 11, 8, 10, 12}), Walk(57, {9, 13, 7, 11, 8, 10, 12}),
                   0x800)),
     2, 0},
    // Frames unmarked; candidate distances 8, 14, 7, 10, 9, 10 against index
    // distances 9, 13, 7, 11, 8, 10: the sixth pair is the last exact one.
    {"DistancesWithinOneChunk",
     Unmarked(Plan(kFrames, {40, 48, 62, 69, 79, 88, 98, 200, 300}, 0x1800)), 0, 0},
    {"SevenEntries", Plan(Walk(40, {9, 13, 7, 11, 8, 10}), {200, 300}, 0x2000), 0, 0},
    // 42 decoys two chunks apart, then the eight frames: the 50th candidate
    // is the last chunk of the file, and the run from candidate 42 is the
    // last one tried.
    {"FiftiethCandidateEndsTheStream",
     Plan(Walk(100, {9, 13, 7, 11, 8, 10, 12}), Every(0, 84, 2), 0x3000, 171), 0, 42},
    {"EighthCandidateInTheLastChunkScanned",
     Plan(Join(Walk(0, {9, 13, 7, 11, 8, 10}), {9999}), {}, 0x3000, 10000), 0, 0},
};

void PrintTo(const SyncCase& c, std::ostream* os) { *os << c.name; }

class SyncedCopy : public Timeslip, public testing::WithParamInterface<SyncCase> {};

TEST_P(SyncedCopy, CopiesFromTheMatchingPositions) {
  const SyncCase& c = GetParam();
  const Recording rec = MakeSync(c.plan);
  rec.Write(Path("in"));
  fixture::RunResult got = Run({"-in", "in", "-out", "out"});

  const SyncTrace trace = TraceSync(rec, 0x0100);
  ASSERT_TRUE(trace.matched);
  EXPECT_EQ(c.ntsIndex, trace.ntsIndex);
  EXPECT_EQ(c.start, trace.start);
  EXPECT_EQ(c.plan.shift, trace.offset);
  const Copy want = ExpectedCopy({{&rec, int(rec.entries.size()), {}, trace.offset}});
  EXPECT_EQ(0, got.status);
  EXPECT_EQ(LengthLine(rec) + kSyncLine + trace.out + want.marks[0] + "\n" + Summary(want),
            got.out);
  ExpectOutput(want, {&rec}, want.length);
  // Every output entry finds its frame's own first chunk.
  for (size_t k = 0; k < want.entries.size(); ++k)
    EXPECT_EQ(uint64_t(kChunk) * c.plan.frames[k], uint64_t(want.takenFrom[k]));
  // The play times start at 0 when the offset is positive.
  EXPECT_EQ(c.plan.shift > 0 ? 0u : rec.entries[0].playTime, want.entries[0].playTime);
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
  const Recording rec = fixture::MakeRegular(plan);
  rec.Write(Path("in"));
  fixture::RunResult got = Run({"-in", "in", "-out", "out"});

  const SyncTrace trace = TraceSync(rec, plan.videoPid);
  ASSERT_TRUE(trace.matched);
  EXPECT_LE(50000, trace.offset);
  EXPECT_GT(50000 + kChunk, trace.offset);
  const Copy want = ExpectedCopy({{&rec, int(rec.entries.size()), {}, trace.offset}});
  EXPECT_EQ(0, got.status);
  EXPECT_EQ(LengthLine(rec) + kSyncLine + trace.out + want.marks[0] + "\n" + Summary(want),
            got.out);
  ExpectOutput(want, {&rec}, want.length);
}

// e7 of entry 0 decides; the other entries' e7 are only cleared.
TEST_F(Timeslip, NoSyncWhenTheFirstEntryHasNoTimeslipMark) {
  RegularPlan plan;
  Recording rec = fixture::MakeRegular(plan);
  for (size_t k = 1; k < rec.entries.size(); ++k) rec.entries[k].e7 = 9;
  rec.Write(Path("in"));
  fixture::RunResult got = Run({"-in", "in", "-out", "out"});

  const Copy want = ExpectedCopy({{&rec, int(rec.entries.size()), {}}});
  EXPECT_EQ(0, got.status);
  EXPECT_EQ(LengthLine(rec) + want.marks[0] + "\n" + Summary(want), got.out);
  ExpectOutput(want, {&rec}, want.length);
}

// Each input is synchronised by its own first entry, against the first
// input's video PID: the timeslip input's own header names another.
TEST_F(Timeslip, EachInputIsSynchronisedOnItsOwn) {
  RegularPlan regularPlan;
  regularPlan.streamTag = 1;
  const Recording regular = fixture::MakeRegular(regularPlan);
  SyncPlan syncPlan = Plan(kFrames, kDecoys, 0x5000);
  syncPlan.tag = 2;
  const Recording timeslipFirstHeader = MakeSync(syncPlan);
  syncPlan.headerPid = 0x0200;
  const Recording timeslipOtherPid = MakeSync(syncPlan);
  const SyncTrace trace = TraceSync(timeslipFirstHeader, 0x0100);
  ASSERT_TRUE(trace.matched);
  ASSERT_EQ(0x5000, trace.offset);

  for (bool timeslipFirst : {false, true}) {
    SCOPED_TRACE(timeslipFirst ? "timeslip input first" : "timeslip input second");
    const Recording& timeslip = timeslipFirst ? timeslipFirstHeader : timeslipOtherPid;
    const Recording& a = timeslipFirst ? timeslip : regular;
    const Recording& b = timeslipFirst ? regular : timeslip;
    a.Write(Path("in0"));
    b.Write(Path("in1"));
    fixture::RunResult got = Run({"-in", "in0", "-in", "in1", "-out", "out"});

    const Copy want = ExpectedCopy({{&a, int(a.entries.size()), {}, timeslipFirst ? 0x5000 : 0},
                                    {&b, int(b.entries.size()), {}, timeslipFirst ? 0 : 0x5000}});
    const std::string sync = std::string(kSyncLine) + trace.out;
    EXPECT_EQ(0, got.status);
    EXPECT_EQ(LengthLine(a) + (timeslipFirst ? sync : "") + want.marks[0] + "\n" + LengthLine(b) +
                  (timeslipFirst ? "" : sync) + want.marks[1] + "\n" + Summary(want),
              got.out);
    ExpectOutput(want, {&a, &b}, want.length);
  }
}

// With "-TSR" the timeslip mark of entry 0 starts no sync (the section tests
// above all have it); without it, a sync that finds nothing ends the run
// before anything is copied.
const SyncCase kFailedSyncCases[] = {
    {"StreamShorterThan10000Chunks", Plan(Walk(0, {9, 13, 7, 11, 8, 10}), {}, 0, 9999), -1, -1},
    {"SevenCandidates", Plan(Walk(0, {9, 13, 7, 11, 8, 10}), {}, 0, 10000), -1, -1},
    {"EighthCandidatePastThe10000thChunk",
     Plan(Join(Walk(0, {9, 13, 7, 11, 8, 10}), {10000}), {}, 0, 10001), -1, -1},
    // 43 decoys, then the frames: the run that matches would end on the 50th
    // candidate.
    {"RunEndingOnTheFiftiethCandidate",
     Plan(Walk(100, {9, 13, 7, 11, 8, 10, 12}), Every(0, 85, 2), 0), -1, -1},
    // Entries 1-6 match candidates 0-6 but for the sixth distance, which needs
    // an entry 7 the index does not have (read as position 0 it would match).
    {"RunNeedingAMissingEntry",
     Unmarked(
         Plan(Walk(0, {20, 7, 9, 11, 13, 8}), {0, 7, 16, 27, 40, 48, 63, 1000}, kBelowFourGiB)),
     -1, -1},
    // Every candidate distance is 3 chunks, every index distance 10.
    {"NoDistanceAgrees", Unmarked(Plan(Every(0, 300, 10), Every(1000, 1150, 3), 0)), -1, -1},
};

class FailedSync : public Timeslip, public testing::WithParamInterface<SyncCase> {};

TEST_P(FailedSync, EndsTheRunBeforeCopying) {
  const SyncCase& c = GetParam();
  const Recording rec = MakeSync(c.plan);
  rec.Write(Path("in"));
  fixture::RunResult got = Run({"-in", "in", "-out", "out"});

  const SyncTrace trace = TraceSync(rec, 0x0100);
  ASSERT_FALSE(trace.matched);
  EXPECT_EQ(1, got.status);
  EXPECT_EQ(LengthLine(rec) + kSyncLine + trace.out, got.out);
  ExpectOutput(Copy(), {&rec}, 0);
}

INSTANTIATE_TEST_SUITE_P(, FailedSync, testing::ValuesIn(kFailedSyncCases),
                         [](const testing::TestParamInfo<SyncCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
