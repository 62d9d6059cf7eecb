// EPG stripping in the batched copy path. The copier hands each run of kept
// chunks over in one piece and drops EPG chunks by leaving them out of the
// write; these cases prove that it drops exactly the chunks that the rule for a
// single chunk drops: a whole chunk of a span, on the stream's chunk grid, with
// PID 18. The expected stream is worked out here chunk by chunk, span by span,
// from recordings whose EPG chunks sit where the batching could go wrong: on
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

namespace {

using fixture::Bytes;
using fixture::Entry;
using fixture::Recording;

constexpr uint64_t kChunk = 192;
constexpr uint64_t kLeadIn = 6144;
constexpr uint64_t kBlock = 192000;  // bytes of one block read of a span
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

// What the output must hold: the stream, the entries' positions and sizes,
// and the number of chunks dropped.
struct Reference {
  Bytes stream;
  std::vector<uint64_t> positions;
  std::vector<uint32_t> sizes;
  int dropped = 0;
};

// Appends one span [begin, end) of rec's stream the way the single-chunk rule
// copies it: the piece up to the chunk grid, then chunk by chunk, a chunk
// dropped only when it is whole and carries PID 18. Returns the chunks dropped.
int CopySpan(const Recording& rec, uint64_t begin, uint64_t end, bool strip, Bytes& out) {
  if (end <= begin) return 0;
  int dropped = 0;
  uint64_t at = std::min(end, (begin + kChunk - 1) / kChunk * kChunk);
  out.insert(out.end(), rec.stream.begin() + long(begin), rec.stream.begin() + long(at));
  for (; at < end; at += kChunk) {
    uint64_t stop = std::min(end, at + kChunk);
    if (strip && stop - at == kChunk && fixture::ChunkPid(&rec.stream[at]) == fixture::kEpgPid) {
      ++dropped;
      continue;
    }
    out.insert(out.end(), rec.stream.begin() + long(at), rec.stream.begin() + long(stop));
  }
  return dropped;
}

// Copies one input's kept frames, span by span, as the recorder's cutter
// lays them out: a lead-in before the input's first kept frame, a section
// start on the chunk grid after each cut, a span that ends one chunk boundary
// past the frame before a cut and past the last frame. Cuts are [out, in) of
// frame numbers and apply to input 0 only. Pads the input's part to whole
// chunks.
void CopyInput(const Recording& rec, const std::vector<std::pair<int, int>>& cuts, bool strip,
               Reference& ref) {
  auto cut = [&](size_t k) {
    for (auto [out, in] : cuts)
      if (int(k) >= out && int(k) < in) return true;
    return false;
  };
  const uint64_t base = ref.stream.size();
  const size_t n = rec.entries.size();
  bool sectionStart = true;
  bool anyCopied = false;
  for (size_t k = 0; k < n; ++k) {
    if (cut(k)) {
      sectionStart = true;
      continue;
    }
    const Entry& e = rec.entries[k];
    uint64_t begin = e.position;
    uint64_t end = k + 1 == n || cut(k + 1) ? Down(e.position + e.size) + kChunk
                                            : rec.entries[k + 1].position;
    if (sectionStart)
      begin = anyCopied ? Down(e.position) : Down(e.position < kLeadIn ? 0 : e.position - kLeadIn);
    const uint64_t outBegin = ref.stream.size() - base;
    int dropped = CopySpan(rec, begin, end, strip, ref.stream);
    ref.dropped += dropped;
    ref.positions.push_back(base + outBegin + (e.position - begin));
    ref.sizes.push_back(e.size - uint32_t(kChunk) * uint32_t(dropped));
    sectionStart = false;
    anyCopied = true;
  }
  ref.stream.resize(base + (ref.stream.size() - base + kChunk - 1) / kChunk * kChunk, 0);
}

// The job's summary line for that many entries and dropped chunks.
std::string SummaryLine(size_t entries, int dropped) {
  return "Wrote " + std::to_string(entries) + " entries to out. Stripped " +
         std::to_string(dropped) + " packets (" + std::to_string(int64_t(dropped) * 192 / 1024) +
         "k) of EPG data\n";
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

class EpgBatch : public fixture::E2E, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(EpgBatch, DropsExactlyTheChunksTheSingleChunkRuleDrops) {
  const BatchCase& c = GetParam();
  std::vector<Recording> recs;
  std::vector<std::string> args;
  Reference want;
  for (size_t k = 0; k < c.inputs.size(); ++k) {
    recs.push_back(Build(c.inputs[k], uint8_t(k + 1), c.hd));
    const std::string name = "in" + std::to_string(k);
    recs.back().Write(Path(name));
    args.insert(args.end(), {"-in", name});
  }
  for (size_t k = 0; k < recs.size(); ++k)
    CopyInput(recs[k], k == 0 ? c.cuts : std::vector<std::pair<int, int>>{}, c.strip, want);
  args.insert(args.end(), {"-out", "out", "-noAlignCuts"});
  for (auto [out, in] : c.cuts)
    args.insert(args.end(), {"-cutframes", std::to_string(out), std::to_string(in)});
  if (!c.strip) args.push_back("-noStripEPG");

  fixture::RunResult got = Run(args);
  ASSERT_EQ(0, got.status) << got.out;
  EXPECT_TRUE(fixture::SameStream(want.stream, fixture::ReadFile(Path("out.ts"))));
  const std::vector<Entry> entries = fixture::ReadIndex(Path("out.nts"), c.hd);
  ASSERT_EQ(want.positions.size(), entries.size());
  for (size_t k = 0; k < entries.size(); ++k) {
    EXPECT_EQ(want.positions[k], entries[k].position) << "entry " << k;
    EXPECT_EQ(want.sizes[k], entries[k].size) << "entry " << k;
  }
  const std::string summary = SummaryLine(entries.size(), want.dropped);
  EXPECT_NE(std::string::npos, got.out.find(summary)) << got.out;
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
