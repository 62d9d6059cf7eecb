// The test fixtures themselves: the bytes they write must be the recorder's
// layout, the regular recording must be self-consistent, and the runner must
// never hang a test.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "checks.h"
#include "fixture.h"
#include "runner.h"

namespace fixture {
namespace {

// Every field of an entry at its offset, little-endian, with a value whose
// bytes all differ so that a swapped or shifted field shows.
struct FieldCase {
  const char* name;
  size_t offset;
  int width;  // bytes
  uint64_t value;
  std::function<void(Entry&, uint64_t)> set;
};

// The two position cases fill both halves of the 64-bit value: with v = 1 the high case stores 1
// << 32 | 0x10, so bytes 8 to 11 must read 1 and not 0x10. Halves written in the wrong order would
// show in either case.
std::vector<FieldCase> EntryFieldCases() {
  return {
      {"frameInfo", 0, 4, 0x02ABCDEF, [](Entry& e, uint64_t v) { e.setFrameInfo(uint32_t(v)); }},
      {"sdFlag", 4, 1, 0xA5, [](Entry& e, uint64_t v) { e.sdFlag = uint8_t(v); }},
      {"picSeqCount", 5, 1, 0x5A, [](Entry& e, uint64_t v) { e.picSeqCount = uint8_t(v); }},
      {"seqheaderOffsetFirstFrame", 6, 2, 0xBEEF,
       [](Entry& e, uint64_t v) { e.seqheaderOffsetFirstFrame = uint16_t(v); }},
      {"positionH", 8, 4, 0x00000001, [](Entry& e, uint64_t v) { e.position = v << 32 | 0x10; }},
      {"positionL", 12, 4, 0x00000010, [](Entry& e, uint64_t v) { e.position = 1ull << 32 | v; }},
      {"PESTimeStamp", 16, 4, 0x11223344, [](Entry& e, uint64_t v) { e.PESTimeStamp = uint32_t(v); }},
      {"size", 20, 4, 0x55667788, [](Entry& e, uint64_t v) { e.size = uint32_t(v); }},
      {"playTime", 24, 4, 0x99AABBCC, [](Entry& e, uint64_t v) { e.playTime = uint32_t(v); }},
      {"e7", 28, 4, 0xDDEEFF01, [](Entry& e, uint64_t v) { e.e7 = uint32_t(v); }},
      {"headerEndSize", 32, 4, 0x02030405, [](Entry& e, uint64_t v) { e.headerEndSize = uint32_t(v); }},
      {"extDistance", 36, 4, 0x06070809, [](Entry& e, uint64_t v) { e.extDistance = uint32_t(v); }},
      {"e10", 40, 4, 0x10101010, [](Entry& e, uint64_t v) { e.e10 = uint32_t(v); }},
      {"e15", 60, 4, 0x15151515, [](Entry& e, uint64_t v) { e.e15 = uint32_t(v); }},
  };
}

// Goes from the highest byte down, shifting what it has by eight bits each time: EF BE with width
// 2 gives 0xBE, then 0xBEEF. A field that reaches past the encoded bytes makes at() throw instead
// of reading beyond them.
uint64_t LittleEndian(const Bytes& bytes, size_t offset, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = v << 8 | bytes.at(offset + size_t(i));
  return v;
}

TEST(IndexEncoding, EveryFieldLandsAtItsOffsetAndDecodesBack) {
  for (const FieldCase& c : EntryFieldCases()) {
    SCOPED_TRACE(c.name);
    Entry e;
    c.set(e, c.value);
    // Fields that begin within the SD size are tested in the short layout, those behind it in the
    // HD one, so the table exercises both.
    const bool hd = c.offset >= kEntrySizeSD;
    Bytes b = EncodeEntry(e, hd);
    EXPECT_EQ(c.value, LittleEndian(b, c.offset, c.width));
    // Compares the whole entry, so the fields left at their defaults must survive the round trip
    // too.
    EXPECT_EQ(e, DecodeEntry(b.data(), hd));
  }
}

TEST(IndexEncoding, SDEntriesLeaveTheHDFieldsOut) {
  Entry e;
  e.headerEndSize = 7;
  e.e15 = 9;
  ASSERT_EQ(kEntrySizeSD, EncodeEntry(e, false).size());
  // The 9 set above is not among the SD bytes, so decoding has to give 0. The temporary Bytes
  // lives until the end of the full expression, which keeps data() valid during the call.
  EXPECT_EQ(0u, DecodeEntry(EncodeEntry(e, false).data(), false).e15);
}

TEST(IndexEncoding, TimeslipHeaderComesFirstAndPartialEntriesAreIgnored) {
  std::vector<Entry> entries(3);
  for (size_t i = 0; i < entries.size(); ++i) entries[i].position = 1000 * i;
  Bytes file = EncodeIndex(entries, true, true);
  ASSERT_EQ(kTimeslipHeaderSize + 3 * kEntrySizeHD, file.size());
  EXPECT_EQ("timeslip", std::string(file.begin(), file.begin() + 8));
  EXPECT_EQ(1000u, Le32(file, kTimeslipHeaderSize + 64 + 12));  // entry 1's positionL
  // Ten zero bytes are less than one 64-byte HD entry, like an index whose last entry is only
  // partly written; decoding must still give three entries.
  file.resize(file.size() + 10);
  EXPECT_TRUE(SameEntries(entries, DecodeIndex(file, true, true)));
}

TEST(HeaderEncoding, FieldsAtTheirOffsetsAndFillerElsewhere) {
  Header h;
  h.startTime = 1000000;
  h.endTime = 1003600;
  h.duration = 3600;
  h.flags1 = 0x81;
  h.flags3 = 0x41;
  h.resume = 0xCAFE;
  // The 0 in the middle counts as a bookmark like the others: the count must be 3 and the 300 must
  // land in the third slot, 8 bytes into the table.
  h.bookmarks = {100, 0, 300};
  h.title = "News";
  h.altTitle = "Alt";
  h.videoPid = 0x1234;
  h.hdMark = kHDMark;
  h.shrunk = 'x';
  Bytes b = EncodeHeader(h);
  ASSERT_EQ(h.size, b.size());
  EXPECT_EQ(1000000u, Le32(b, hmt::kStartTime));
  EXPECT_EQ(1003600u, Le32(b, hmt::kEndTime));
  EXPECT_EQ(3600u, Le32(b, hmt::kDuration));
  EXPECT_EQ(0x81, b[hmt::kFlags1]);
  EXPECT_EQ(0x41, b[hmt::kFlags3]);
  EXPECT_EQ(0xCAFEu, Le32(b, hmt::kResume));
  EXPECT_EQ(3, Le16(b, hmt::kBookmarkCount));
  EXPECT_EQ(300u, Le32(b, hmt::kBookmarks + 8));
  // The slot behind the last bookmark keeps its filler: the encoder writes only the listed
  // bookmarks and does not clear the rest of the table.
  EXPECT_EQ(HeaderFiller(hmt::kBookmarks + 12), b[hmt::kBookmarks + 12]);
  EXPECT_EQ(std::string("News") + std::string(44, '\0'),
            std::string(b.begin() + hmt::kTitle, b.begin() + hmt::kTitle + hmt::kTitleLen));
  // The length 4 keeps the terminating NUL in the expected string; without it the constructor
  // would stop at "Alt" and the comparison would be one byte short.
  EXPECT_EQ(std::string("Alt\0", 4), std::string(b.begin() + hmt::kAltTitle, b.begin() + 1307));
  EXPECT_EQ(0x1234, Le16(b, hmt::kVideoPID));
  EXPECT_EQ(kHDMark, b[hmt::kHDFlag]);
  EXPECT_EQ('x', b[hmt::kShrunk]);
  for (size_t untouched : {0, 655, 1170, 2000, 4095})
    EXPECT_EQ(HeaderFiller(untouched), b[untouched]) << "byte " << untouched;
  // Were the filler zero everywhere, the loop above could not tell an untouched byte from one that
  // was cleared.
  EXPECT_NE(0, HeaderFiller(250));
}

TEST(HeaderEncoding, SizeCutsTheImageAndCountCanDisagreeWithTable) {
  Header h;
  h.bookmarks = {50};
  // Overrides the count that would follow from the list, giving a header that claims 40 bookmarks
  // and holds one.
  h.bookmarkCount = 40;
  // The patch lies beyond the first size, 1800, and must neither show nor lengthen the image; with
  // size 2000 the same patch appears at byte 1900.
  h.patches = {{1900, {0xEE}}};
  h.size = 1800;
  Bytes b = EncodeHeader(h);
  ASSERT_EQ(1800u, b.size());
  EXPECT_EQ(40, Le16(b, hmt::kBookmarkCount));
  h.size = 2000;
  EXPECT_EQ(0xEE, EncodeHeader(h).at(1900));
  h.size = 0;
  EXPECT_TRUE(EncodeHeader(h).empty());
}

TEST(Chunks, PidPayloadStartAndSerialAreWhereThePacketHoldsThem) {
  // The serial takes bytes 0 to 3, so the packet begins at byte 4. Byte 5 holds the payload start
  // bit 0x40 and the PID's upper five bits, byte 6 the lower eight: PID 0x1FFF with a payload
  // start gives 0x5F 0xFF.
  struct Case { uint16_t pid; bool pusi; uint8_t byte5, byte6; };
  for (const Case& c : {Case{18, false, 0x00, 0x12}, Case{0x100, true, 0x41, 0x00},
                        Case{0x1FFF, true, 0x5F, 0xFF}}) {
    Bytes chunk = MakeChunk(c.pid, 0x01000007, c.pusi);
    ASSERT_EQ(kChunkSize, chunk.size());
    EXPECT_EQ(0x47, chunk[4]);
    EXPECT_EQ(c.byte5, chunk[5]);
    EXPECT_EQ(c.byte6, chunk[6]);
    EXPECT_EQ(c.pid, ChunkPid(chunk.data()));
    EXPECT_EQ(c.pusi, ChunkPayloadStart(chunk.data()));
    EXPECT_EQ(0x01000007u, ChunkSerial(chunk.data()));
    EXPECT_EQ(0x01000007u, Le32(chunk, 0));
  }
  EXPECT_NE(MakeChunk(0x100, 1), MakeChunk(0x100, 2));
}

// Checks that a regular recording is what it claims to be.
void ExpectConsistent(const Recording& rec, const RegularPlan& plan) {
  // These two ASSERTs guard the indexing below. A failing ASSERT leaves only this function; the
  // calling test goes on.
  ASSERT_EQ(size_t(plan.frames), rec.entries.size());
  ASSERT_EQ(0u, rec.stream.size() % kChunkSize);
  const uint64_t streamEnd = rec.streamBase + rec.stream.size();
  std::vector<bool> frameStart(rec.stream.size() / kChunkSize, false);
  for (size_t k = 0; k < rec.entries.size(); ++k) {
    SCOPED_TRACE("frame " + std::to_string(k));
    const Entry& e = rec.entries[k];
    // Stored positions are the true ones plus storedShift, so the shift is taken off before a
    // position is used to find a place in the stream.
    const uint64_t pos = e.position - uint64_t(plan.storedShift);
    if (k + 1 < rec.entries.size())
      EXPECT_EQ(pos + e.size, rec.entries[k + 1].position - uint64_t(plan.storedShift));
    else  // the last frame's span, up to the chunk above its end, is in the file
      EXPECT_LE((pos + e.size) / kChunkSize * kChunkSize + kChunkSize, streamEnd);
    // A frame never fills whole chunks exactly, so the next one begins at another offset within
    // its chunk.
    EXPECT_NE(0u, e.size % kChunkSize);
    EXPECT_EQ(plan.firstPlayTime + 40 * k, e.playTime);
    // Types 1, 2 and 3 stand for I, P and B, and the pattern repeats over the frames; a type 0
    // would give a blank and fail.
    EXPECT_EQ(plan.gop[k % plan.gop.size()], " IPB"[e.type]);
    // rec.stream holds only the bytes from streamBase on, so the base is subtracted before the
    // chunk is looked up.
    const size_t chunk = size_t((pos - rec.streamBase) / kChunkSize);
    frameStart.at(chunk) = true;
    EXPECT_TRUE(ChunkPayloadStart(&rec.stream[chunk * kChunkSize]));
    EXPECT_EQ(plan.videoPid, ChunkPid(&rec.stream[chunk * kChunkSize]));
  }
  for (size_t n = 0; n < frameStart.size(); ++n) {
    const uint8_t* chunk = &rec.stream[n * kChunkSize];
    // With epgEvery 5 the slots are chunks 4, 9, 14 and so on; with 0 there are none, and the test
    // for > 0 also keeps the modulo from dividing by zero.
    const bool epgSlot = plan.epgEvery > 0 && n % size_t(plan.epgEvery) == size_t(plan.epgEvery) - 1;
    // Works in both directions: a frame's chunk must have the payload start bit, and a chunk where
    // no frame begins must not.
    EXPECT_EQ(frameStart[n], ChunkPayloadStart(chunk)) << "chunk " << n;
    // A slot that falls on a frame's first chunk stays video, since an EPG chunk there would
    // replace the start of the frame.
    EXPECT_EQ(epgSlot && !frameStart[n] ? kEpgPid : plan.videoPid, ChunkPid(chunk)) << "chunk " << n;
    // The tag is the top byte and the chunk number the rest: tag 2, chunk 5 gives 0x02000005. This
    // holds for streams of fewer than 2^24 chunks.
    EXPECT_EQ(uint32_t(plan.streamTag) << 24 | n, ChunkSerial(chunk)) << "chunk " << n;
  }
  EXPECT_EQ(plan.hd ? kHDMark : 0, rec.header.hdMark);
  EXPECT_EQ(plan.videoPid, rec.header.videoPid);
}

TEST(RegularRecording, IsConsistentInEveryShape) {
  RegularPlan sd;
  RegularPlan hdEpg;
  hdEpg.hd = true;
  hdEpg.epgEvery = 5;
  hdEpg.gop = GopPattern(15);
  hdEpg.streamTag = 2;
  hdEpg.minFrameSize = 192;
  hdEpg.maxFrameSize = 700;
  RegularPlan shifted;
  shifted.storedShift = 123456;
  shifted.firstPosition = 0;
  shifted.seed = 99;
  for (const RegularPlan& plan : {sd, hdEpg, shifted}) ExpectConsistent(MakeRegular(plan), plan);
}

TEST(RegularRecording, SameSeedSameRecordingOtherSeedOther) {
  RegularPlan plan;
  EXPECT_EQ(MakeRegular(plan).entries, MakeRegular(plan).entries);
  RegularPlan other = plan;
  other.seed = 2;
  EXPECT_NE(MakeRegular(plan).entries, MakeRegular(other).entries);
}

TEST(RegularRecording, SparseStreamPutsFramesAbove4GiB) {
  TempDir dir;
  RegularPlan plan;
  plan.frames = 20;
  // Rounded down to a whole chunk, 5368708992 rather than 5368709120, so that dividing a file
  // position by the chunk size still finds chunk starts.
  plan.streamBase = (5ull << 30) / kChunkSize * kChunkSize;
  Recording rec = MakeRegular(plan);
  ExpectConsistent(rec, plan);
  rec.Write(dir / "big");
  ASSERT_EQ(rec.streamBase + rec.stream.size(), FileSize(dir / "big.ts"));
  const Entry frame = ReadIndex(dir / "big.nts", false).at(7);
  ASSERT_GT(frame.position, 1ull << 32);
  const uint64_t chunkStart = frame.position / kChunkSize * kChunkSize;
  // Reads one chunk from its place rather than the whole file, which is over 5 GB long though
  // mostly a hole.
  Bytes chunk = ReadFileRange(dir / "big.ts", chunkStart, kChunkSize);
  EXPECT_TRUE(SameStream(rec.StreamBytes(chunkStart, chunkStart + kChunkSize), chunk));
  EXPECT_TRUE(ChunkPayloadStart(chunk.data()));
  EXPECT_EQ(0, ReadFileRange(dir / "big.ts", 1000, 1).at(0));  // the hole
}

TEST(RegularRecording, WritesTheThreeFilesOfABaseName) {
  TempDir dir;
  RegularPlan plan;
  plan.hd = true;
  plan.timeslipHeader = true;
  plan.e7 = 1;
  Recording rec = MakeRegular(plan);
  rec.Write(dir / "rec");
  EXPECT_TRUE(SameEntries(rec.entries, ReadIndex(dir / "rec.nts", true, true)));
  EXPECT_TRUE(SameStream(rec.stream, ReadFile(dir / "rec.ts")));
  EXPECT_TRUE(SameBytes(EncodeHeader(rec.header), ReadFile(dir / "rec.hmt")));
}

TEST(Differences, NameThePlaceWhereTheyPart) {
  Bytes a = Concat({MakeChunk(0x100, 0), MakeChunk(0x100, 1)});
  // Only the serial of chunk 1 differs. It is stored low byte first at the chunk's start, so 1
  // against 7 already shows at byte 192.
  Bytes b = Concat({MakeChunk(0x100, 0), MakeChunk(0x100, 7)});
  EXPECT_EQ("", FirstDifference(a, a));
  EXPECT_NE(std::string::npos, FirstStreamDifference(a, b).find("first difference at byte 192 (chunk 1"));
  EXPECT_NE(std::string::npos, FirstStreamDifference(a, b).find("actual chunk serial 0x7"));
  Bytes shorter(a.begin(), a.begin() + 100);
  EXPECT_NE(std::string::npos, FirstDifference(a, shorter).find("the first 100 bytes agree"));

  std::vector<Entry> want(2), got(2);
  got[1].playTime = 40;
  EXPECT_NE(std::string::npos, FirstDifference(want, got).find("entry 1 differs: playTime expected 0, got 40"));
  got.pop_back();
  EXPECT_NE(std::string::npos, FirstDifference(want, got).find("2 entries expected, 1 got"));
}

TEST(Runner, FeedsStdinAndKeepsTheOutputsApart) {
  RunResult r = RunProgram({"sh", "-c", "cat; echo oops >&2; exit 3"}, "line 1\nline 2\n");
  EXPECT_EQ(3, r.status);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ("line 1\nline 2\n", r.out);
  EXPECT_EQ("oops\n", r.err);
}

TEST(Runner, RunsInTheGivenDirectory) {
  TempDir dir;
  // pwd -P prints the path with symbolic links resolved, so this also needs TempDir to give its
  // path in that form.
  EXPECT_EQ(dir.path() + "\n", RunProgram({"sh", "-c", "pwd -P"}, "", dir.path()).out);
}

TEST(Runner, NeverHangs) {
  // A child that ignores a large input, and one that outlives the time-out.
  RunResult ignoring = RunProgram({"true"}, std::string(4 << 20, 'x'));
  // The input of 4 MiB is more than a pipe normally holds and the child exits without reading it,
  // so the runner must neither block on the write nor die of the broken pipe.
  EXPECT_EQ(0, ignoring.status);
  RunResult sleeping = RunProgram({"sleep", "30"}, "", "", 200);
  EXPECT_TRUE(sleeping.timedOut);
  RunResult missing = RunProgram({"/nonexistent/program"});
  // 127 is the status a shell gives for a command it cannot find; a program that cannot be started
  // is reported the same way, not as a time-out.
  EXPECT_EQ(127, missing.status);
}

TEST(Runner, ConversesLineByLine) {
  Process p({"sh", "-c", "while read line; do echo \"got $line\"; done; echo done"});
  ASSERT_TRUE(p.Write("one\n"));
  // Waiting here before the second line is sent shows that output can be read while the child
  // still runs and its input is open.
  ASSERT_TRUE(p.WaitForOutput("got one\n", 10000));
  ASSERT_TRUE(p.Write("two\n"));
  // The child's loop ends only when its input does, so "done" appears only if Finish closes that
  // input. The result holds the output from the start, including what WaitForOutput has already
  // seen.
  RunResult r = p.Finish();
  EXPECT_EQ("got one\ngot two\ndone\n", r.out);
  EXPECT_EQ(0, r.status);
}

TEST(Runner, CapturesThisProcessStdout) {
  EXPECT_EQ("frame 7\n", CaptureStdout([] { std::printf("frame %d\n", 7); }));
}

}  // namespace
}  // namespace fixture
