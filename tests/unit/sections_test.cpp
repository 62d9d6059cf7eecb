// Stream reading (es) and the section edges' judgement (sections): where a
// packet's payload starts, the PES header a payload unit opens with, and for
// each kind of edge which audio chunks a scan leaves out or carries, on
// chunks made here.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "es.h"
#include "sections.h"

namespace {

using Chunk = std::vector<unsigned char>;

constexpr int kVideo = 0x100, kAudio = 0x101;

// A chunk on pid: a 4-byte prefix, then a packet that starts a payload unit
// with a PES header of streamId (and pts) when given, adaptation bytes first.
Chunk MakeChunk(int pid, std::optional<int> streamId = std::nullopt, std::optional<uint64_t> pts = std::nullopt,
                int adaptation = -1, unsigned char byte3Extra = 0) {
  Chunk c(192, 0xFF);
  unsigned char* p = c.data() + 4;
  p[0] = 0x47;
  p[1] = static_cast<unsigned char>((streamId ? 0x40 : 0) | (pid >> 8));
  p[2] = static_cast<unsigned char>(pid);
  p[3] = static_cast<unsigned char>(0x10 | byte3Extra | (adaptation >= 0 ? 0x20 : 0));
  size_t at = 4;
  if (adaptation >= 0) {
    p[4] = static_cast<unsigned char>(adaptation);
    at = 5 + static_cast<size_t>(adaptation);
  }
  if (streamId && at + 14 <= 188) {
    const unsigned char head[] = {0, 0, 1, static_cast<unsigned char>(*streamId), 0, 0, 0x80,
                                  static_cast<unsigned char>(pts ? 0x80 : 0), static_cast<unsigned char>(pts ? 5 : 0)};
    std::copy(head, head + sizeof head, p + at);
    if (pts) {
      uint64_t t = *pts;
      unsigned char* f = p + at + 9;
      f[0] = static_cast<unsigned char>(0x21 | ((t >> 29) & 0x0E));
      f[1] = static_cast<unsigned char>(t >> 22);
      f[2] = static_cast<unsigned char>((t >> 14) | 1);
      f[3] = static_cast<unsigned char>(t >> 7);
      f[4] = static_cast<unsigned char>((t << 1) | 1);
    }
  }
  return c;
}

TEST(StreamReading, PayloadStartsBehindTheHeaderAndTheAdaptationField) {
  EXPECT_EQ(4, PayloadOffset(MakeChunk(kAudio).data() + 4));
  EXPECT_EQ(5 + 7, PayloadOffset(MakeChunk(kAudio, std::nullopt, std::nullopt, 7).data() + 4));
  Chunk noPayload = MakeChunk(kAudio, std::nullopt, std::nullopt, 183);
  noPayload[7] = 0x20;
  EXPECT_EQ(-1, PayloadOffset(noPayload.data() + 4));
  EXPECT_EQ(-1, PayloadOffset(MakeChunk(kAudio, std::nullopt, std::nullopt, 200).data() + 4));
  EXPECT_EQ(kAudio, ChunkPID(MakeChunk(kAudio).data()));
  EXPECT_EQ(0x1FFF, ChunkPID(MakeChunk(0x1FFF).data()));
}

TEST(StreamReading, PESHeadersAreReadWhereThePacketHoldsThem) {
  struct Case {
    const char* name;
    Chunk chunk;
    bool read;
    int streamId;
    bool hasPts;
    uint32_t pts;
  };
  Chunk errored = MakeChunk(kAudio, 0xC0, 1234);
  errored[5] |= 0x80;
  Chunk shortHeader = MakeChunk(kAudio, 0xC0, 1234);
  shortHeader[4 + 4 + 8] = 3;  // optional fields too short for the PTS's 5 bytes
  const std::vector<Case> cases = {
      {"audio with its PTS", MakeChunk(kAudio, 0xC0, 90000), true, 0xC0, true, 90000},
      {"the 33rd bit: the low 32 kept", MakeChunk(kAudio, 0xC1, (uint64_t{1} << 32) + 7), true, 0xC1, true, 7},
      {"video without PTS", MakeChunk(kVideo, 0xE0), true, 0xE0, false, 0},
      {"padding: no flags", MakeChunk(kAudio, 0xBE, 5), true, 0xBE, false, 0},
      {"behind an adaptation field", MakeChunk(kAudio, 0xBD, 777, 20), true, 0xBD, true, 777},
      {"PTS flagged, optional fields too short for it", shortHeader, true, 0xC0, false, 0},
      {"no unit start", MakeChunk(kAudio), false, 0, false, 0},
      {"the error bit", errored, false, 0, false, 0},
      {"scrambled", MakeChunk(kAudio, 0xC0, 5, -1, 0x80), false, 0, false, 0},
      {"a table, no start code", [] {
         Chunk c = MakeChunk(0, 0xC0, 5);
         c[8] = 0, c[9] = 0x02, c[10] = 0xB0;
         return c;
       }(), false, 0, false, 0},
      {"PES header past the packet", [] {
         Chunk c = MakeChunk(kAudio, 0xC0, 5, 176);  // payload: the last 7 bytes
         const unsigned char head[] = {0, 0, 1, 0xC0, 0, 0, 0x80};
         std::copy(head, head + sizeof head, c.data() + 4 + 181);
         return c;
       }(), false, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PESHeader header = {-1, 0, false, 0};
    EXPECT_EQ(c.read, PacketPESHeader(c.chunk.data() + 4, &header));
    if (!c.read) {
      EXPECT_EQ(-1, header.streamId);
      continue;
    }
    EXPECT_EQ(c.streamId, header.streamId);
    EXPECT_EQ(c.hasPts, header.hasPts);
    EXPECT_EQ(c.pts, header.pts);
  }
  const unsigned char field[] = {0x21 | 0x0E, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ((uint64_t{1} << 33) - 1, ReadTimeStamp(field));
  EXPECT_TRUE(IsAudioStreamId(0xC0) && IsAudioStreamId(0xDF) && !IsAudioStreamId(0xE0) && !IsAudioStreamId(0xBD));
  EXPECT_TRUE(IsVideoStreamId(0xE0) && IsVideoStreamId(0xEF) && !IsVideoStreamId(0xF0));
}

// One edge scanned over a row of chunks: what each chunk becomes. Chunks are
// described as 'V' video, 'a' audio continuation, or a PES start on the audio
// PID at a time (in frames of 3600 ticks from the section's first picture,
// which shows at kFirst). The section's pictures: frames 0 to 9 (its last
// picture ends at 10).
constexpr uint32_t kFirst = 900000, kFrame = 3600;

struct Row {
  std::vector<std::optional<int>> pes;  // nullopt: continuation; a value: PES at that frame
};

Chunk AudioChunk(const std::optional<int>& at) {
  if (!at) return MakeChunk(kAudio);
  return MakeChunk(kAudio, 0xC0, kFirst + static_cast<int64_t>(*at) * kFrame);
}

// Scans the row as the start of a section whose bytes begin at 0, and says of
// each chunk 'x' (left out) or '.'.
std::string JudgeStart(const Row& row, bool afterCut) {
  StartSectionsInput(kVideo, kAudio);
  std::vector<Chunk> chunks;
  for (const auto& p : row.pes) chunks.push_back(AudioChunk(p));
  if (StartSectionEdge(kFirst, 0, 0, false, afterCut)) {
    for (size_t k = 0; k < chunks.size() && !EdgeScanKnown(); ++k) ScanEdgeChunk(chunks[k].data(), off_t(192 * k));
    EndEdgeScan(off_t(192 * chunks.size()), true);
  }
  std::string out;
  for (size_t k = 0; k < chunks.size(); ++k) out += LeftOutAtSectionEdge(chunks[k].data(), off_t(192 * (k + 1))) ? 'x' : '.';
  return out;
}

// The same section of 10 frames, its bytes (its last span) ending after
// chunk `inside`; its end scanned from chunk 0 through the chunks behind it:
// 'x' left out (inside), 'c' carried (behind), '.' kept inside or not
// carried behind.
std::string JudgeEnd(const Row& row, size_t inside, bool beforeCut) {
  StartSectionsInput(kVideo, kAudio);
  std::vector<Chunk> chunks;
  for (const auto& p : row.pes) chunks.push_back(AudioChunk(p));
  // The start's scan from the section's first byte, as the copier makes it.
  if (StartSectionEdge(kFirst, 0, 0, false, false)) {
    size_t k = 0;
    for (; k < chunks.size() && !EdgeScanKnown(); ++k) ScanEdgeChunk(chunks[k].data(), off_t(192 * k));
    EndEdgeScan(off_t(192 * k), k == chunks.size());
  }
  for (int f = 0; f < 10; ++f) SectionFrameKept(kFirst + uint32_t(f) * kFrame);
  const off_t bytesEnd = off_t(192 * inside);
  if (StartSectionEnd(0, bytesEnd, kFirst, beforeCut)) {
    size_t k = 0;
    for (; k < chunks.size() && !EdgeScanKnown(); ++k) ScanEdgeChunk(chunks[k].data(), off_t(192 * k));
    EndEdgeScan(off_t(192 * k), k == chunks.size());
  }
  std::string out;
  for (size_t k = 0; k < chunks.size(); ++k) {
    if (k < inside) {
      out += LeftOutAtSectionEdge(chunks[k].data(), off_t(192 * (k + 1))) ? 'x' : '.';
    } else {
      out += CarriedBehindEnd(chunks[k].data(), off_t(192 * k)) ? 'c' : '.';
    }
  }
  return out;
}

TEST(SectionEdges, AStartAfterACutKeepsTheFirstPESAtOrAfterItsFirstPicture) {
  // A piece of a PES begun before, PES at -3, -2 (straddling 0), 1, 2.
  const Row row{{std::nullopt, -3, std::nullopt, -1, std::nullopt, 1, std::nullopt, 2}};
  EXPECT_EQ("xxxxx...", JudgeStart(row, true));
  // At an input's start only what plays wholly before: the PES at -1 plays
  // on to 1, and is kept.
  EXPECT_EQ("xxx.....", JudgeStart(row, false));
  // A PES that starts exactly at the first picture: the one before it ends there.
  const Row exact{{-2, std::nullopt, 0, std::nullopt}};
  EXPECT_EQ("xx..", JudgeStart(exact, true));
  EXPECT_EQ("xx..", JudgeStart(exact, false));
  // Audio already at or after the picture: nothing left out but, after a cut,
  // the piece begun before.
  const Row late{{std::nullopt, 3, 4}};
  EXPECT_EQ("x..", JudgeStart(late, true));
  EXPECT_EQ("...", JudgeStart(late, false));
  // Audio on another clock (6 s before the picture): not judged.
  const Row far{{-150, std::nullopt, -149}};
  EXPECT_EQ("...", JudgeStart(far, true));
  // A PID that starts no PES in all the stream scanned: not judged either.
  const Row headless{{std::nullopt, std::nullopt, std::nullopt}};
  EXPECT_EQ("...", JudgeStart(headless, true));
  EXPECT_EQ("...", JudgeEnd(headless, 1, true));
}

TEST(SectionEdges, AnEndBeforeACutKeepsThePESThatEndByItsLastPicture) {
  // Inside: PES at 6 and 8; behind the last span: a piece of the PES at 8, then
  // PES at 9 (ends at 10.5, past the picture's end at 10), 10.5 and 12.
  const Row behind{{6, std::nullopt, 8, std::nullopt, std::nullopt, 9, std::nullopt, 11, 12}};
  // The PES at 8 ends at 9 and is kept: its piece behind is carried; the one
  // at 9 ends at 11, past 10: it and all after stay behind.
  EXPECT_EQ("....c....", JudgeEnd(behind, 4, true));
  // Where the input ends, every PES that begins before 10 is carried.
  EXPECT_EQ("....ccc..", JudgeEnd(behind, 4, false));
  // Audio multiplexed ahead: inside, PES at 9 (to 11) and 11: left out before a cut.
  const Row ahead{{8, std::nullopt, 9, std::nullopt, 11, std::nullopt, 13}};
  EXPECT_EQ("..xxxx.", JudgeEnd(ahead, 6, true));
  // At the input's end only the one wholly after the picture.
  EXPECT_EQ("....xx.", JudgeEnd(ahead, 6, false));
  // A PES whose end the scan does not reach is not carried before a cut.
  const Row open{{8, std::nullopt, 9, std::nullopt}};
  EXPECT_EQ("..x.", JudgeEnd(open, 3, true));
  // Audio so far behind that the start's scan found no PES of the section's
  // own: those wholly before its first picture are left out, and as what
  // lies behind its end may be older still, nothing is carried.
  const Row lagging{{-8, std::nullopt, -6, std::nullopt, -4, std::nullopt}};
  EXPECT_EQ("xx....", JudgeEnd(lagging, 2, true));
}

}  // namespace
