// Timeslip recordings: finding the sections of a time-shift buffer index by
// the jumps of its time stamps, the first entry of a section that the recorder
// had not overwritten, and the offset between a timeslip index and its stream.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "checks.h"
#include "format.h"
#include "cuts.h"
#include "header.h"
#include "index.h"
#include "timeslip.h"

namespace {

using fixture::Bytes;
using fixture::Entry;

constexpr uint16_t kVideo = 0x0100;

class TimeslipTest : public fixture::TempDirTest {
 protected:
  void SetUp() override {
    ResetIndex();
    g_bTSR = true;
    g_bDebugOutput = false;
    ResetCuts();
    g_header[kVideoPID] = kVideo & 0xFF;
    g_header[kVideoPID + 1] = kVideo >> 8;
  }
  void TearDown() override {
    CloseInputIndex();
    if (stream_ != nullptr) fclose(stream_);
    stream_ = nullptr;
    SetInputEntryCount(0);
    g_bTSR = false;
    fixture::TempDirTest::TearDown();
  }

  // Opens entries as the input index; the job uses the first count of them
  // (all when count is negative).
  void OpenIndex(const std::vector<Entry>& entries, int count = -1) {
    fixture::WriteIndex(Path("in.nts"), entries, false, g_bTSR);
    OpenInputIndex(Path("in.nts").c_str());
    SetInputEntryCount(count < 0 ? static_cast<int>(entries.size()) : count);
  }

  // Opens the input index again, with an empty window.
  void Reopen() {
    CloseInputIndex();
    OpenInputIndex(Path("in.nts").c_str());
  }

  // Opens a stream of `chunks` chunks in which the listed chunks start a
  // video payload; every other chunk carries video without a payload start.
  // rawBytes replaces bytes 4 to 6 (sync byte and PID bytes) of some chunks.
  FILE* OpenStream(size_t chunks, const std::set<uint32_t>& videoStarts,
                   const std::map<uint32_t, std::array<uint8_t, 3>>& rawBytes = {}) {
    Bytes stream;
    stream.reserve(chunks * fixture::kChunkSize);
    for (uint32_t c = 0; c < chunks; c++) {
      Bytes chunk = fixture::MakeChunk(kVideo, c, videoStarts.count(c) > 0);
      auto raw = rawBytes.find(c);
      if (raw != rawBytes.end()) std::copy(raw->second.begin(), raw->second.end(), &chunk[4]);
      stream.insert(stream.end(), chunk.begin(), chunk.end());
    }
    fixture::WriteFile(Path("in.ts"), stream);
    stream_ = fopen(Path("in.ts").c_str(), "rb");
    return stream_;
  }

  FILE* stream_ = nullptr;
};

// Sends this process's standard output to /dev/null: a run that ends inside a
// death test prints its lines there.
void QuietStdout() {
  fflush(stdout);
  int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  close(null);
}

// --- Sections -------------------------------------------------------------

// An index of `count` entries, each 1000 bytes behind the one before, whose
// time stamps step by 3600 except where `steps` says otherwise (the step from
// entry k to entry k + 1).
std::vector<Entry> SectionIndex(int count, const std::map<int, uint32_t>& steps,
                                uint32_t firstPES = 0x10000) {
  std::vector<Entry> entries(static_cast<size_t>(count));
  uint32_t pes = firstPES;
  for (int k = 0; k < count; k++) {
    entries[k].PESTimeStamp = pes;
    entries[k].position = 1000u * static_cast<uint64_t>(k);
    entries[k].size = 1000;
    auto step = steps.find(k);
    pes += step == steps.end() ? 3600u : step->second;
  }
  return entries;
}

std::string EndLine(int section, int frame, int timedif) {
  return "End of tsr section " + std::to_string(section) + " found at frame: " +
         std::to_string(frame) + ", " + std::to_string(timedif) + "\n";
}

std::string StartLine(int section, int frame) {
  return "Start of tsr section " + std::to_string(section) + " found at frame: " +
         std::to_string(frame) + "\n";
}

TEST_F(TimeslipTest, SectionsEndWhereTheTimeStampsJumpByMoreThan80000) {
  struct Case {
    const char* what;
    int fileEntries;
    int count;
    std::map<int, uint32_t> steps;
    uint32_t firstPES;
    int section;
    int end;
    std::string out;
  } cases[] = {
      {"exactly +80000 is no boundary", 10, 10, {{4, 80000}}, 0x10000, 0, 10, ""},
      {"exactly -80000 is no boundary", 10, 10, {{4, uint32_t(-80000)}}, 0x10000, 0, 10, ""},
      {"+80001 is a boundary", 10, 10, {{4, 80001}}, 0x10000, 0, 4, EndLine(0, 4, 80001)},
      {"-80001 is a boundary", 10, 10, {{4, uint32_t(-80001)}}, 0x10000, 0, 4,
       EndLine(0, 4, -80001)},
      {"the second boundary ends section 1", 10, 10, {{2, 90000}, {6, uint32_t(-90000)}},
       0x10000, 1, 6, EndLine(1, 6, -90000)},
      {"the last section has no end", 10, 10, {{2, 90000}, {6, 90000}}, 0x10000, 2, 10, ""},
      {"a section beyond the boundaries", 10, 10, {{2, 90000}}, 0x10000, 5, 10, ""},
      {"a negative section", 10, 10, {{2, 90000}}, 0x10000, -1, 10, ""},
      {"a boundary between the last two entries", 10, 10, {{8, 100000}}, 0x10000, 0, 8,
       EndLine(0, 8, 100000)},
      {"a boundary after the last entry counted", 12, 10, {{9, 100000}}, 0x10000, 0, 10, ""},
      {"time stamps that wrap around 2^32", 10, 10, {}, 0xFFFFE000u, 0, 10, ""},
      {"a jump of 2^32 - 65536 is a step back of 65536", 10, 10, {{3, 0xFFFF0000u}}, 0x10000,
       0, 10, ""},
      {"a jump of 2^31 is a step back", 10, 10, {{3, 0x80000000u}}, 0x10000, 0, 3,
       EndLine(0, 3, INT32_MIN)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OpenIndex(SectionIndex(c.fileEntries, c.steps, c.firstPES), c.count);
    int end = -2;
    std::string out = fixture::CaptureStdout([&] { end = FindTSREnd(c.section); });
    EXPECT_EQ(end, c.end);
    EXPECT_EQ(out, c.out);
    CloseInputIndex();
  }
}

TEST_F(TimeslipTest, SectionStartSkipsTheOverwrittenEntriesAndAHundredMore) {
  // Section 0 is entries 0-199, section 1 entries 200-399 (and 400-499 in the
  // file, where a count of 400 leaves them out).
  const std::map<int, uint32_t> oneBoundary = {{199, 500000}};
  const uint64_t end199 = 199000 + 1000;  // where entry 199's frame ends
  struct Case {
    const char* what;
    std::map<int, uint32_t> steps;
    int fileEntries, count;
    std::map<int, uint64_t> positions;  // entries stored elsewhere than 1000 k
    std::map<int, uint32_t> sizes;
    int section;
    int start;
    std::string out;
  } cases[] = {
      {"section 0 starts at entry 0", oneBoundary, 400, 400, {}, {}, 0, 0, StartLine(0, 0)},
      {"an entry stored right at the previous frame's end is not overwritten", oneBoundary, 400,
       400, {}, {}, 1, 300, EndLine(0, 199, 500000) + StartLine(1, 300)},
      {"entries stored below the previous frame's end are skipped", oneBoundary, 400, 400,
       {{200, 5000}, {201, 198000}, {202, 150000}, {203, 0}, {204, end199 - 1}}, {}, 1, 305,
       EndLine(0, 199, 500000) + StartLine(1, 305)},
      {"the end of the previous frame is reckoned in 64 bits", oneBoundary, 400, 400,
       {{199, 0xFFFFFF00u}, {200, 0xFFFFFF80u}, {201, 0x100000100u}}, {{199, 0x200}}, 1, 301,
       EndLine(0, 199, 500000) + StartLine(1, 301)},
      {"the previous frame's size is unsigned", oneBoundary, 400, 400,
       {{199, 0x10000}, {200, 0x10000 + 0x7FFFFFFFull}, {201, 0x10000 + 0x80000000ull}},
       {{199, 0x80000000u}}, 1, 301, EndLine(0, 199, 500000) + StartLine(1, 301)},
      {"a section overwritten to its last entry starts at the entry count", oneBoundary, 400,
       400, {}, {{199, 10000000}}, 1, 400, EndLine(0, 199, 500000) + StartLine(1, 400)},
      {"the scan does not go past the entries counted", oneBoundary, 500, 400, {},
       {{199, 401000 - 199000}}, 1, 400, EndLine(0, 199, 500000) + StartLine(1, 400)},
      {"a start beyond a short section is still reported", oneBoundary, 250, 250, {}, {}, 1,
       300, EndLine(0, 199, 500000) + StartLine(1, 300)},
      {"section 2 of an index with one boundary", oneBoundary, 400, 400, {}, {}, 2, 400,
       StartLine(2, 400)},
      {"section -1", oneBoundary, 400, 400, {}, {}, -1, 400, StartLine(-1, 400)},
      {"section 1 of an index without boundaries", {}, 400, 400, {}, {}, 1, 400,
       StartLine(1, 400)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Entry> entries = SectionIndex(c.fileEntries, c.steps);
    for (const auto& [k, position] : c.positions) entries[k].position = position;
    for (const auto& [k, size] : c.sizes) entries[k].size = size;
    OpenIndex(entries, c.count);
    int start = -2;
    std::string out = fixture::CaptureStdout([&] { start = FindTSRStart(c.section); });
    EXPECT_EQ(start, c.start);
    EXPECT_EQ(out, c.out);
    CloseInputIndex();
  }
}

// The entries of a section the job keeps, worked out quietly before any output
// exists, are those the setup keeps: from its start up to its end, as the two
// searches find them one after the other.
TEST_F(TimeslipTest, TheSectionsEntriesAreThoseTheSetupKeeps) {
  struct Case {
    const char* what;
    std::map<int, uint32_t> steps;
    std::map<int, uint32_t> sizes;
    int section;
    int kept;
  } cases[] = {
      {"section 0 up to the first boundary", {{199, 500000}}, {}, 0, 199},
      {"section 1 from a hundred entries in to the end", {{199, 500000}}, {}, 1, 100},
      {"section 1 between two boundaries", {{99, 500000}, {299, 500000}}, {}, 1, 99},
      {"a section shorter than the hundred entries skipped", {{199, 500000}, {259, 500000}}, {}, 1, 0},
      {"a section overwritten to its last entry", {{199, 500000}}, {{199, 10000000}}, 1, 0},
      {"a section beyond the boundaries", {{199, 500000}}, {}, 2, 0},
      {"a negative section", {{199, 500000}}, {}, -1, 0},
      {"section 0 ending at entry 0", {{0, 500000}}, {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Entry> entries = SectionIndex(400, c.steps);
    for (const auto& [k, size] : c.sizes) entries[k].size = size;
    OpenIndex(entries);
    int kept = -2;
    EXPECT_EQ("", fixture::CaptureStdout([&] { kept = TSRSectionFrames(c.section); }));
    EXPECT_EQ(c.kept, kept);
    EXPECT_EQ(400, InputEntryCount());
    // The setup's own way, with its lines.
    int end = 0, start = 0;
    fixture::CaptureStdout([&] {
      end = FindTSREnd(c.section);
      SetInputEntryCount(end);
      start = FindTSRStart(c.section);
    });
    EXPECT_EQ(std::max(0, end - start), kept);
    CloseInputIndex();
  }
}

TEST_F(TimeslipTest, TheSectionSearchReadsPastTheTimeslipHeader) {
  OpenIndex(SectionIndex(400, {{199, 500000}}));
  int start = -2;
  EXPECT_EQ(fixture::CaptureStdout([&] { start = FindTSRStart(1); }),
            EndLine(0, 199, 500000) + StartLine(1, 300));
  EXPECT_EQ(start, 300);
}

// --- Offset synchronisation -------------------------------------------------

// Index entries stored at the given chunks of the stream, shifted by shift
// bytes.
std::vector<Entry> EntriesAtChunks(const std::vector<uint32_t>& chunks, int64_t shift) {
  std::vector<Entry> entries;
  for (uint32_t c : chunks) {
    Entry e;
    e.position = static_cast<uint64_t>(int64_t{192} * c + shift);
    e.size = 300;
    e.e7 = 1;
    entries.push_back(e);
  }
  return entries;
}

// Chunk numbers from first on, each the given distance (in chunks) after the
// one before.
std::vector<uint32_t> Walk(uint32_t first, const std::vector<uint32_t>& distances) {
  std::vector<uint32_t> chunks = {first};
  for (uint32_t d : distances) chunks.push_back(chunks.back() + d);
  return chunks;
}

std::set<uint32_t> Set(const std::vector<uint32_t>& chunks) {
  return std::set<uint32_t>(chunks.begin(), chunks.end());
}

class SyncTest : public TimeslipTest {
 protected:
  void SetUp() override {
    TimeslipTest::SetUp();
    g_bTSR = false;
  }
  // The offset found with the stream and index given; the run's lines go to
  // out.
  off_t Sync(FILE* stream, std::string* out = nullptr) {
    off_t offset = -1;
    std::string text = fixture::CaptureStdout([&] { offset = FindMatchingOffset(stream, "in.ts"); });
    if (out != nullptr) *out = text;
    return offset;
  }
};

TEST_F(SyncTest, PrintsEveryCandidateEveryDistanceAndTheOffset) {
  const std::vector<uint32_t> chunks = {0, 10, 25, 27, 40, 41, 60, 70};
  OpenIndex(EntriesAtChunks(chunks, 0x1000));
  std::string out;
  EXPECT_EQ(Sync(OpenStream(10000, Set(chunks)), &out), 0x1000);
  EXPECT_EQ(out,
            "frame = 0, Chunk = 0, Offset = 0 Span = 0\n"
            "frame = 1, Chunk = 10, Offset = 780 Span = 780\n"
            "frame = 2, Chunk = 25, Offset = 12C0 Span = B40\n"
            "frame = 3, Chunk = 27, Offset = 1440 Span = 180\n"
            "frame = 4, Chunk = 40, Offset = 1E00 Span = 9C0\n"
            "frame = 5, Chunk = 41, Offset = 1EC0 Span = C0\n"
            "frame = 6, Chunk = 60, Offset = 2D00 Span = E40\n"
            "frame = 7, Chunk = 70, Offset = 3480 Span = 780\n"
            "0 0 0 - a:a\nfound potential offset: 1000\n"
            "0 0 1 - f:f\nfound potential offset: 1000\n"
            "0 0 2 - 2:2\nfound potential offset: 1000\n"
            "0 0 3 - d:d\nfound potential offset: 1000\n"
            "0 0 4 - 1:1\nfound potential offset: 1000\n"
            "0 0 5 - 13:13\nfound potential offset: 1000\n"
            "Offset=1000\n");
}

TEST_F(SyncTest, CandidatesStartAVideoPayloadWhateverTheErrorAndPriorityBits) {
  // Chunk 0 carries the PID bytes under test; chunks 10, 20, ... 80 are plain
  // candidates that match the index with or without chunk 0.
  const std::vector<uint32_t> real = Walk(10, {10, 10, 10, 10, 10, 10, 10});
  struct Case {
    uint8_t sync, byte5, byte6;
    bool candidate;
  } cases[] = {
      {0x47, 0x41, 0x00, true},   // payload start, video PID
      {0x47, 0xC1, 0x00, true},   // with the transport error bit
      {0x47, 0x61, 0x00, true},   // with the priority bit
      {0x47, 0xE1, 0x00, true},
      {0x00, 0x41, 0x00, true},   // the sync byte is not looked at
      {0x47, 0x01, 0x00, false},  // no payload start
      {0x47, 0x81, 0x00, false},
      {0x47, 0x43, 0x00, false},  // another PID
      {0x47, 0x41, 0x01, false},
      {0x47, 0x40, 0x00, false},
  };
  OpenIndex(EntriesAtChunks(real, 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "bytes " << int(c.sync) << " "
                                    << int(c.byte5) << " " << int(c.byte6));
    Reopen();
    std::string out;
    off_t offset = Sync(OpenStream(10000, Set(real), {{0, {c.sync, c.byte5, c.byte6}}}), &out);
    // Chunk 0 as the first candidate starts a run of distances 10 as well,
    // ending one candidate earlier.
    EXPECT_EQ(offset, c.candidate ? 192 * 10 : 0);
    EXPECT_EQ(out.rfind(c.candidate ? "frame = 0, Chunk = 0," : "frame = 0, Chunk = 10,", 0), 0u)
        << out.substr(0, 80);
    fclose(stream_);
    stream_ = nullptr;
  }
}

TEST_F(SyncTest, TheVideoPIDComesFromTheFirstHeader) {
  const std::vector<uint32_t> real = Walk(0, {9, 9, 9, 9, 9, 9, 9});
  OpenIndex(EntriesAtChunks(real, 0x4000));
  g_header[kVideoPID] = 0x00;
  g_header[kVideoPID + 1] = 0x02;
  std::map<uint32_t, std::array<uint8_t, 3>> pid0200;
  for (uint32_t c : real) pid0200[c] = {0x47, 0x42, 0x00};
  EXPECT_EQ(Sync(OpenStream(10000, {}, pid0200)), 0x4000);
}

TEST_F(SyncTest, DistancesMatchWithinOneChunkAndTheLastExactPairGivesTheOffset) {
  // Index distances 40, 5, 6, 38, 5, 6, then 3s; entries at chunks 100, 140,
  // 145, 151, 189, 194, 200, ...
  const std::vector<uint32_t> index = Walk(100, {40, 5, 6, 38, 5, 6, 3, 3, 3, 3});
  struct Case {
    const char* what;
    int64_t shift;  // of the stored positions
    std::vector<uint32_t> candidates;
    int64_t offset;
  } cases[] = {
      // Candidates 0-2 start no run; from candidate 3 the distances are 40, 5,
      // 7, 38, 5, 6: entry 5 and candidate 8 are the last exact pair.
      {"a distance one chunk longer", 0x2000, {0, 2, 4, 10, 50, 55, 62, 100, 105, 111, 114, 117},
       0x2000 + 192 * (194 - 105)},
      // Distances 41, 4, 7, 37, 6, 5: every one a chunk off, none exact.
      {"no distance exact", 0x2000, {0, 41, 45, 52, 89, 95, 100, 200, 300}, 0},
      // Distances 40, 6, 7, 37, 6, 5.
      {"only the first distance exact", 0x2000, {0, 40, 46, 53, 90, 96, 101, 200, 300},
       0x2000 + 192 * 100},
      // From candidate 0 the fourth distance is 36, two chunks short: that run
      // fails there, and the run from candidate 4 matches exactly.
      {"two chunks off ends the run", 0x2000,
       {0, 40, 45, 51, 87, 127, 132, 138, 176, 181, 187, 190, 193}, 0x2000 + 192 * (194 - 181)},
      // Stored positions below the stream's.
      {"a negative offset", -0x1A40, {150, 190, 195, 201, 239, 244, 250, 253}, -0x1A40 - 192 * 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OpenIndex(EntriesAtChunks(index, c.shift));
    std::set<uint32_t> candidates(c.candidates.begin(), c.candidates.end());
    EXPECT_EQ(Sync(OpenStream(10000, candidates)), c.offset);
    fclose(stream_);
    stream_ = nullptr;
    CloseInputIndex();
  }
}

TEST_F(SyncTest, EveryStreamStartOfAnIndexStartIsTriedBeforeTheNextIndexStart) {
  // From entry 1 the index distances are 5, 6, 38, 5, 6, 3: candidates 0-6
  // match them, but the run of entry 0 from candidate 7 is tried first.
  const std::vector<uint32_t> index = Walk(100, {40, 5, 6, 38, 5, 6, 3, 3, 3, 3});
  OpenIndex(EntriesAtChunks(index, 0x2000));
  std::set<uint32_t> candidates = {0,   5,   11,  49,  54,  60,  63, 100,
                                   140, 145, 151, 189, 194, 200, 203};
  EXPECT_EQ(Sync(OpenStream(10000, candidates)), 0x2000);
}

TEST_F(SyncTest, CandidateOffsetsCountFromWhereTheStreamStands) {
  const std::vector<uint32_t> index = Walk(0, {9, 13, 7, 11, 8, 10, 12});
  OpenIndex(EntriesAtChunks(index, 0x1000));
  // The stream holds the candidates 5 chunks further on, and one before them.
  std::set<uint32_t> candidates = {2};
  for (uint32_t c : index) candidates.insert(c + 5);
  FILE* stream = OpenStream(10005, candidates);
  fseeko(stream, 5 * 192, SEEK_SET);
  EXPECT_EQ(Sync(stream), 0x1000);
}

TEST_F(SyncTest, TheScanStopsAtTheFiftiethCandidateOrTheTenThousandthChunk) {
  // 42 candidates two chunks apart, then the 8 entries; the file ends in the
  // chunk of the 50th candidate.
  const std::vector<uint32_t> entries = Walk(100, {9, 13, 7, 11, 8, 10, 12});
  std::set<uint32_t> fifty(entries.begin(), entries.end());
  for (uint32_t c = 0; c < 84; c += 2) fifty.insert(c);
  ASSERT_EQ(fifty.size(), 50u);
  OpenIndex(EntriesAtChunks(entries, 0x3000));
  EXPECT_EQ(Sync(OpenStream(entries.back() + 1, fifty)), 0x3000);
  fclose(stream_);
  stream_ = nullptr;
  CloseInputIndex();

  // Seven candidates early on, the eighth in the last chunk the scan reads.
  std::vector<uint32_t> spread = Walk(0, {9, 13, 7, 11, 8, 10});
  spread.push_back(9999);
  OpenIndex(EntriesAtChunks(spread, 0x3000));
  EXPECT_EQ(Sync(OpenStream(10000, Set(spread))), 0x3000);
}

TEST_F(SyncTest, WithoutAMatchingRunTheRunEnds) {
  const std::vector<uint32_t> seven = Walk(0, {9, 13, 7, 11, 8, 10});
  std::vector<uint32_t> eighthTooLate = seven;
  eighthTooLate.push_back(10000);
  // Entry 1 on has the distances 7, 9, 11, 13, 8; a missing entry 7 read as
  // position 0 would give 15 more, as candidates 0-6 have, since entry 6 is
  // stored 15 chunks below 2^32.
  const std::vector<uint32_t> shortIndex = Walk(0, {20, 7, 9, 11, 13, 8});
  const std::vector<uint32_t> shortCandidates = {0, 7, 16, 27, 40, 48, 63, 1000};
  const int64_t belowFourGiB = (int64_t{1} << 32) - 192 * (68 + 15);
  // With entry 7 in the file but beyond the entries counted.
  std::vector<uint32_t> beyondCount = shortIndex;
  beyondCount.push_back(68 + 15);
  // 43 candidates two chunks apart, then the 8 entries: the one run that
  // matches would start at candidate 43 and end on the last candidate.
  const std::vector<uint32_t> late = Walk(100, {9, 13, 7, 11, 8, 10, 12});
  std::set<uint32_t> lateCandidates(late.begin(), late.end());
  for (uint32_t c = 0; c <= 84; c += 2) lateCandidates.insert(c);
  struct Case {
    const char* what;
    std::vector<uint32_t> entries;
    int64_t shift;
    int count;
    size_t chunks;
    std::set<uint32_t> candidates;
  } cases[] = {
      {"seven candidates in 10000 chunks", seven, 0, -1, 10000, {seven.begin(), seven.end()}},
      {"the eighth candidate past the 10000th chunk", eighthTooLate, 0, -1, 10001,
       {eighthTooLate.begin(), eighthTooLate.end()}},
      {"a stream that ends before 10000 chunks", seven, 0, -1, 9999, {seven.begin(), seven.end()}},
      {"the run that needs a missing entry", shortIndex, belowFourGiB, -1, 10000,
       {shortCandidates.begin(), shortCandidates.end()}},
      {"the run that needs an entry not counted", beyondCount, 0x1000, 7, 10000,
       {shortCandidates.begin(), shortCandidates.end()}},
      {"the run that ends on the fiftieth candidate", late, 0, -1, 10000, lateCandidates},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OpenIndex(EntriesAtChunks(c.entries, c.shift), c.count);
    FILE* stream = OpenStream(c.chunks, c.candidates);
    EXPECT_EXIT(
        {
          QuietStdout();
          FindMatchingOffset(stream, "in.ts");
        },
        testing::ExitedWithCode(1), "");
    fclose(stream_);
    stream_ = nullptr;
    CloseInputIndex();
  }
}

}  // namespace
