// EPG stripping in the batched copy path. The copier hands each run of kept
// chunks over in one piece and drops EPG chunks by leaving them out of the
// write; these cases prove that it drops exactly the chunks that the rule for a
// single chunk drops: a whole chunk of a span, on the stream's chunk grid, with
// PID 18. The expected stream comes from the reference model, which copies
// chunk by chunk, span by span; the recordings whose EPG chunks sit where the batching could go wrong: on
// frame boundaries, at span starts and ends on the grid, on both sides of the
// boundary between two block reads, in the lead-in, beyond the last frame, in
// stretches longer than the copier's staging ring, and in runs too many for one
// write to keep apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "e2e.h"
#include "fixture.h"
#include "model.h"
#include "model_test.h"

namespace {

using fixture::Bytes;
using fixture::Entry;
using fixture::Recording;

constexpr uint64_t kChunk = fixture::kChunkSize;
constexpr uint64_t kLeadIn = uint64_t(model::kLeadIn);
constexpr uint64_t kBlock = uint64_t(model::kBlock);  // bytes of one block read of a span
constexpr uint16_t kVideo = 0x100;

uint64_t Down(uint64_t v) { return v / kChunk * kChunk; }

// A recording laid out by hand: frame k starts at positions[k] and the last
// one is lastSize bytes long; the stream has `chunks` chunks, those numbered
// in epg carrying PID 18. Chunk serials are tag << 24 | chunk number, so every
// chunk that reaches the output names its origin.
struct Layout {
  std::vector<uint64_t> positions;
  uint32_t lastSize = 1000;
  uint64_t chunks = 0;
  std::set<uint64_t> epg;
};

Recording Build(const Layout& layout, uint8_t tag, bool hd) {
  Recording rec;
  rec.hd = hd;
  const size_t n = layout.positions.size();
  for (size_t k = 0; k < n; ++k) {
    Entry e;
    e.type = fixture::kI;  // every frame an I-frame: cuts stay where they are put
    e.position = layout.positions[k];
    e.size = k + 1 < n && layout.positions[k + 1] > layout.positions[k]
                 ? uint32_t(layout.positions[k + 1] - layout.positions[k])
                 : (k + 1 < n ? 500 : layout.lastSize);
    e.playTime = 100000 + 40 * uint32_t(k);
    e.PESTimeStamp = 0x10000 + 3600 * uint32_t(k);
    rec.entries.push_back(e);
  }
  for (uint64_t c = 0; c < layout.chunks; ++c) {
    Bytes chunk = fixture::MakeChunk(layout.epg.count(c) ? fixture::kEpgPid : kVideo,
                                     uint32_t(tag) << 24 | uint32_t(c));
    rec.stream.insert(rec.stream.end(), chunk.begin(), chunk.end());
  }
  rec.header.duration = uint32_t(n * 40 / 1000);
  rec.header.endTime = rec.header.startTime + rec.header.duration;
  if (hd) rec.header.hdMark = fixture::kHDMark;
  return rec;
}

struct BatchCase {
  const char* name;
  std::vector<Layout> inputs;
  std::vector<std::pair<int, int>> cuts;  // frame numbers, given with -noAlignCuts
  bool strip = true;
  bool hd = false;
};

std::ostream& operator<<(std::ostream& os, const BatchCase& c) { return os << c.name; }

// Frames back to back from first on, sizes cycling through sizes, in a stream
// long enough for them and a few chunks more.
Layout BackToBack(uint64_t first, const std::vector<uint32_t>& sizes, int frames) {
  Layout l;
  uint64_t at = first;
  for (int k = 0; k < frames; ++k) {
    l.positions.push_back(at);
    at += sizes[size_t(k) % sizes.size()];
  }
  l.lastSize = sizes[size_t(frames - 1) % sizes.size()];
  l.chunks = at / kChunk + 4;
  return l;
}

// Chunk number holding byte `at`.
uint64_t ChunkOf(uint64_t at) { return at / kChunk; }

Layout FrameBoundaries() {
  // Frames off the grid: the chunk holding each frame boundary belongs to two
  // spans and is never dropped; chunks wholly inside a frame are.
  Layout l = BackToBack(7000, {1500, 2300, 999, 4100}, 40);
  for (size_t k = 1; k < l.positions.size(); k += 3) l.epg.insert(ChunkOf(l.positions[k]));
  for (size_t k = 2; k < l.positions.size(); k += 3) l.epg.insert(ChunkOf(l.positions[k]) + 2);
  return l;
}

Layout GridSpans() {
  // Every frame starts on the grid: a span's first and last chunks are whole,
  // so EPG chunks right at both ends of a span go.
  Layout l = BackToBack(40 * kChunk, {10 * kChunk, 3 * kChunk, kChunk, 7 * kChunk}, 30);
  for (uint64_t p : l.positions) {
    l.epg.insert(ChunkOf(p));
    if (p > 0) l.epg.insert(ChunkOf(p) - 1);
  }
  return l;
}

Layout BlockBoundaries() {
  // Frames longer than one block read of 1000 chunks. Around each span's
  // block boundaries (counted from its first chunk on the grid) EPG chunks end
  // and start blocks; each span's short last piece lies in a chunk with PID 18
  // that must stay, as its rest starts the next span.
  Layout l;
  const uint64_t size = 3 * kBlock + 250;
  for (int k = 0; k < 4; ++k) l.positions.push_back(40 * kChunk + 92 + uint64_t(k) * size);
  l.lastSize = uint32_t(size);
  l.chunks = (l.positions.back() + size) / kChunk + 4;
  for (size_t k = 0; k < 4; ++k) {
    const uint64_t begin = k == 0 ? Down(l.positions[0] - kLeadIn) : l.positions[k];
    const uint64_t firstChunk = (begin + kChunk - 1) / kChunk;
    for (uint64_t step : {0, 1, 998, 999, 1000, 1001, 1999, 2000, 2999, 3000})
      l.epg.insert(firstChunk + step);
    l.epg.insert(ChunkOf(l.positions[k] + size - 1));
  }
  return l;
}

Layout LeadInAndTail() {
  // EPG in the lead-in (from byte 0, as frame 0 lies less than 6144 bytes in),
  // and the last frame ending on the grid: its span takes one whole chunk more,
  // an EPG chunk that goes.
  Layout l = BackToBack(5000, {2000, 1750}, 20);
  l.lastSize = uint32_t(Down(l.positions.back() + 4 * kChunk) - l.positions.back());
  l.chunks = (l.positions.back() + l.lastSize) / kChunk + 3;
  for (uint64_t c : {0, 1, 2, 10, 25}) l.epg.insert(c);
  l.epg.insert((l.positions.back() + l.lastSize) / kChunk);
  return l;
}

Layout LongEpgStretch() {
  // 8000 EPG chunks in a row (1.5 MB, more than the staging ring holds) inside
  // a frame, and shorter stretches around: nothing of them reaches the output.
  Layout l;
  l.positions = {7000, 20000, 20000 + 8100 * kChunk, 20000 + 8200 * kChunk, 20000 + 9000 * kChunk};
  l.lastSize = 5000;
  l.chunks = (l.positions.back() + 5000) / kChunk + 4;
  for (uint64_t c = ChunkOf(20000) + 50; c < ChunkOf(20000) + 8050; ++c) l.epg.insert(c);
  for (uint64_t c = ChunkOf(l.positions[3]) + 5; c < ChunkOf(l.positions[3]) + 700; c += 1) l.epg.insert(c);
  return l;
}

Layout ManyRuns() {
  // Every second chunk is EPG for 6000 chunks: one write of 256 KiB gathers
  // more runs than the copier keeps apart, so they are moved together first.
  Layout l = BackToBack(7000, {60000, 90001, 30011}, 25);
  for (uint64_t c = 40; c < 12000; c += 2) l.epg.insert(c);
  for (uint64_t c = 12000; c < l.chunks; c += 7) l.epg.insert(c);
  return l;
}

Layout Irregular() {
  // A damaged index: a frame stored before the one ahead of it (its
  // predecessor's span is empty and it is read again from further back), and
  // two frames at one position (an empty span).
  Layout l;
  l.positions = {9000, 12000, 15000, 15000, 14000, 22000, 30000};
  l.lastSize = 3000;
  l.chunks = 40000 / kChunk;
  for (uint64_t at : {12100, 14100, 15050, 16000, 22500, 31000}) l.epg.insert(ChunkOf(at));
  return l;
}

Layout Second(uint64_t first) {
  Layout l = BackToBack(first, {3333, 47000, 150001}, 30);
  for (uint64_t c = 5; c < l.chunks; c += 37) l.epg.insert(c);
  return l;
}

class EpgBatch : public fixture::ModelTest, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(EpgBatch, DropsExactlyTheChunksTheSingleChunkRuleDrops) {
  const BatchCase& c = GetParam();
  std::vector<Recording> recs;
  for (size_t k = 0; k < c.inputs.size(); ++k) recs.push_back(Build(c.inputs[k], uint8_t(k + 1), c.hd));
  model::Job job = model::JobOf(recs);
  for (auto [out, in] : c.cuts) job.cuts.push_back({out, in});
  job.align = false;
  job.stripEPG = c.strip;
  EXPECT_EQ(0, RunJob(job).status);
}

INSTANTIATE_TEST_SUITE_P(
    , EpgBatch,
    ::testing::Values(
        BatchCase{"FrameBoundaries", {FrameBoundaries()}, {}},
        BatchCase{"FrameBoundariesKeptWithoutStripping", {FrameBoundaries()}, {}, false},
        BatchCase{"GridSpans", {GridSpans()}, {}},
        BatchCase{"GridSpansAroundCuts", {GridSpans()}, {{3, 5}, {9, 10}, {20, 27}}},
        BatchCase{"BlockBoundaries", {BlockBoundaries()}, {}, true, true},
        BatchCase{"BlockBoundariesAroundACut", {BlockBoundaries()}, {{1, 2}}, true, true},
        BatchCase{"LeadInAndTail", {LeadInAndTail()}, {}},
        BatchCase{"LongEpgStretch", {LongEpgStretch()}, {}},
        BatchCase{"ManyRuns", {ManyRuns()}, {}},
        BatchCase{"ManyRunsKeptWithoutStripping", {ManyRuns()}, {}, false},
        BatchCase{"Irregular", {Irregular()}, {}},
        BatchCase{"JoinOfThree", {ManyRuns(), Second(100), Second(7000)}, {{2, 4}}}),
    [](const ::testing::TestParamInfo<BatchCase>& info) { return std::string(info.param.name); });

}  // namespace
