// The edges of a section on recordings laid out chunk by chunk, with PES
// headers put into chunks: audio whose time stamps lie behind or ahead of the
// pictures it is multiplexed with, a second audio PID, audio on another clock
// or scrambled, and pictures in a lead-in. Every job is checked byte for byte
// against the reference model, and each output against the rules themselves:
// where an edge meets a cut no audio PES of the output plays sound of the cut
// stretch, every PES that plays wholly with kept pictures reaches the output,
// and a lead-in holds no picture ahead of its first frame.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fixture.h"
#include "model.h"
#include "model_test.h"

namespace {

using fixture::Bytes;
using fixture::Entry;
using fixture::Recording;
using fixture::RegularPlan;

constexpr uint16_t kVideo = 0x0100, kAudio = 0x0101, kSecondAudio = 0x0102;
constexpr uint32_t kFrameTicks = 3600;  // a frame's time stamp step in the fixture
constexpr size_t kSerialAt = 24;        // where PutPes keeps the chunk's fixture serial

// Puts a PES header into chunk `chunk` of a stream: a payload unit start on
// pid, the stream id and, when given, a PTS; scrambled sets the scrambling bits.
void PutPes(Bytes& stream, size_t chunk, uint16_t pid, uint8_t streamId, std::optional<uint32_t> pts,
            bool scrambled = false) {
  uint8_t* c = &stream[chunk * 192];
  const uint32_t serial = fixture::ChunkSerial(c);
  c[4] = 0x47;
  c[5] = uint8_t(0x40 | (pid >> 8));
  c[6] = uint8_t(pid);
  c[7] = uint8_t((scrambled ? 0x80 : 0) | 0x10 | (chunk & 15));
  const uint8_t header[] = {0, 0, 1, streamId, 0, 0, 0x80, uint8_t(pts ? 0x80 : 0), uint8_t(pts ? 5 : 0)};
  std::copy(header, header + sizeof header, c + 8);
  if (pts) {
    const uint64_t t = *pts;
    const uint8_t field[] = {uint8_t(0x21 | ((t >> 29) & 0x0E)), uint8_t(t >> 22), uint8_t((t >> 14) | 1),
                             uint8_t(t >> 7), uint8_t((t << 1) | 1)};
    std::copy(field, field + 5, c + 17);
  }
  for (int b = 0; b < 4; ++b) c[kSerialAt + size_t(b)] = uint8_t(serial >> (8 * b));
}

uint32_t SerialBehindHeader(const uint8_t* c) {
  return uint32_t(c[kSerialAt]) | uint32_t(c[kSerialAt + 1]) << 8 | uint32_t(c[kSerialAt + 2]) << 16 |
         uint32_t(c[kSerialAt + 3]) << 24;
}

// The PES headers of a 192-byte stream: chunk, PID, stream id, PTS.
struct Pes {
  size_t chunk;
  uint16_t pid;
  int streamId;
  std::optional<uint32_t> pts;
};
std::vector<Pes> PesHeaders(const Bytes& ts) {
  std::vector<Pes> found;
  for (size_t k = 0; k * 192 + 192 <= ts.size(); ++k) {
    const uint8_t* p = ts.data() + k * 192 + 4;
    if (!(p[1] & 0x40) || (p[3] & 0xC0) || p[4] != 0 || p[5] != 0 || p[6] != 1) continue;
    std::optional<uint32_t> pts;
    if (p[11] & 0x80) {
      const uint8_t* t = p + 13;
      pts = uint32_t(uint64_t((t[0] >> 1) & 7) << 30 | uint64_t(t[1]) << 22 | uint64_t(t[2] >> 1) << 15 |
                     uint64_t(t[3]) << 7 | uint64_t(t[4] >> 1));
    }
    found.push_back({k, uint16_t((p[1] & 0x1F) << 8 | p[2]), p[7], pts});
  }
  return found;
}

// The frame whose bytes hold chunk `chunk`.
size_t FrameOfChunk(const Recording& rec, size_t chunk) {
  size_t k = 0;
  while (k + 1 < rec.entries.size() && rec.entries[k + 1].position <= chunk * 192) ++k;
  return k;
}

// How a recording's audio is laid out: an audio PES in every chunk number
// that is `first` modulo `every` (and no frame starts in), each followed by one
// continuation chunk. The stream's time at a chunk runs evenly through each
// frame's bytes from the frame's time stamp to the next frame's; a PES's PTS
// is the time at its chunk plus lagFrames frames (negative: the audio is
// multiplexed behind its pictures).
struct AudioPlan {
  int every = 6;
  int first = 3;  // the first chunk number of the pattern
  int lagFrames = -5;
  uint16_t pid = kAudio;
  uint8_t streamId = 0xC0;
  bool onOtherClock = false;  // PTS 10 s away from the pictures
  bool scrambled = false;
};
AudioPlan Lag(int frames) {
  AudioPlan a;
  a.lagFrames = frames;
  return a;
}

void LayAudio(Recording& rec, const AudioPlan& a) {
  std::vector<bool> frameStart(rec.stream.size() / 192, false);
  for (const Entry& e : rec.entries) frameStart[e.position / 192] = true;
  for (size_t k = size_t(a.first); k + 1 < frameStart.size(); k += size_t(a.every)) {
    if (frameStart[k] || frameStart[k + 1] || k * 192 < rec.entries[0].position) continue;
    const size_t f = FrameOfChunk(rec, k);
    const Entry& e = rec.entries[f];
    const uint64_t into = k * 192 - e.position;
    uint32_t pts = e.PESTimeStamp + uint32_t(into * kFrameTicks / std::max<uint64_t>(e.size, 1)) +
                   uint32_t(a.lagFrames * int(kFrameTicks));
    if (a.onOtherClock) pts += 900000;
    PutPes(rec.stream, k, a.pid, a.streamId, pts, a.scrambled);
    fixture::SetChunkPid(rec.stream, k + 1, a.pid);
  }
}

// Video PES headers on the first chunk of every frame, with its time stamp.
void LayPictures(Recording& rec) {
  for (const Entry& e : rec.entries) PutPes(rec.stream, e.position / 192, kVideo, 0xE0, e.PESTimeStamp);
}

RegularPlan Plan(int frames, uint32_t seed, uint8_t tag) {
  RegularPlan plan;
  plan.frames = frames;
  plan.seed = seed;
  plan.streamTag = tag;
  plan.minFrameSize = 300;
  plan.maxFrameSize = 2500;
  plan.trailingChunks = 60;  // audio behind the last frame
  return plan;
}

// What the rules say of an output. PES play from their PTS to the next PES's
// of their PID. Each audio PES of an input belongs to the stretch of kept
// frames whose bytes, up to the next stretch's first frame, hold it; where
// the stretch meets a cut the output holds none that plays outside its
// pictures, where it starts or ends its input none that plays wholly outside
// them, and it holds every one that plays wholly within them. The output's
// video PES are the kept frames' own: no lead-in carries another picture.
struct Verdict {
  int cutSound = 0;       // output PES that play into a cut stretch
  int outside = 0;        // output PES wholly before an input's first or after its last picture
  int keptMissing = 0;    // PES that play wholly with kept pictures, not in the output
  int leadInPictures = 0;
  int leftOutInside = 0;  // audio PES among kept frames' bytes not in the output
  int carriedBehind = 0;  // output audio PES from behind a stretch's last frame
  std::string notes;      // the PES behind the first counts above
};

Verdict Judge(const std::vector<const Recording*>& inputs, const Bytes& out, const std::vector<Entry>& outIndex) {
  Verdict v;
  // The kept stretches: input, entries, [first frame's PTS, last picture's end).
  struct Stretch {
    size_t input, firstEntry, lastEntry;
    uint32_t from, to;
    bool afterCut, beforeCut;
  };
  std::vector<Stretch> stretches;
  for (size_t k = 0, in = 0; k < outIndex.size();) {
    // Inputs never share a frame's place in their order: find the entry.
    size_t first = 0;
    while (true) {
      const std::vector<Entry>& e = inputs[in]->entries;
      first = 0;
      while (first < e.size() && e[first].PESTimeStamp != outIndex[k].PESTimeStamp) ++first;
      if (first < e.size() && (stretches.empty() || stretches.back().input != in ||
                               first > stretches.back().lastEntry))
        break;
      ++in;
    }
    const std::vector<Entry>& e = inputs[in]->entries;
    size_t last = first, n = k;
    uint32_t latest = 0;
    while (n < outIndex.size() && last < e.size() && outIndex[n].PESTimeStamp == e[last].PESTimeStamp) {
      latest = std::max(latest, e[last].PESTimeStamp);
      ++n, ++last;
    }
    stretches.push_back({in, first, last - 1, e[first].PESTimeStamp, latest + kFrameTicks, first > 0, last < e.size()});
    k = n;
  }
  // The output's audio PES by their origin (input, chunk), from the serial
  // that PutPes leaves behind the header.
  std::map<std::pair<size_t, size_t>, bool> present;
  for (size_t k = 0; k * 192 + 192 <= out.size(); ++k) {
    const uint8_t* c = &out[k * 192];
    const uint16_t pid = fixture::ChunkPid(c);
    if ((pid == kAudio || pid == kSecondAudio) && fixture::ChunkPayloadStart(c))
      present[{SerialBehindHeader(c) >> 24, SerialBehindHeader(c) & 0xFFFFFF}] = true;
  }
  for (size_t s = 0; s < stretches.size(); ++s) {
    const Stretch& st = stretches[s];
    const Recording& rec = *inputs[st.input];
    const bool firstOfInput = s == 0 || stretches[s - 1].input != st.input;
    const bool lastOfInput = s + 1 == stretches.size() || stretches[s + 1].input != st.input;
    const uint64_t regionBegin = firstOfInput ? 0 : rec.entries[st.firstEntry].position / 192 * 192;
    const uint64_t regionEnd = lastOfInput ? UINT64_MAX : rec.entries[stretches[s + 1].firstEntry].position / 192 * 192;
    const Entry& lastFrame = rec.entries[st.lastEntry];
    const uint64_t framesBegin = rec.entries[st.firstEntry].position;
    const uint64_t framesEnd = lastFrame.position + lastFrame.size;
    std::vector<Pes> pes = PesHeaders(rec.stream);
    for (size_t j = 0; j < pes.size(); ++j) {
      const Pes& p = pes[j];
      if ((p.pid != kAudio && p.pid != kSecondAudio) || !p.pts) continue;
      const uint64_t at = p.chunk * 192;
      if (at < regionBegin || at >= regionEnd) continue;
      size_t next = j + 1;
      while (next < pes.size() && pes[next].pid != p.pid) ++next;
      if (next == pes.size() || !pes[next].pts) continue;  // its end is not known
      const uint32_t from = *p.pts, to = *pes[next].pts;
      // Signed distances on the 32-bit clock; audio 5 s off the stretch runs on another clock.
      auto before = [](uint32_t a, uint32_t b) { return int32_t(a - b) < 0; };
      if (int32_t(st.from - from) > 450000 || int32_t(from - st.to) > 450000) continue;
      const bool in = present.count({st.input, p.chunk}) > 0;
      auto note = [&](const char* what) {
        if (v.notes.size() < 2000)
          v.notes += std::string(what) + ": input " + std::to_string(st.input) + " chunk " + std::to_string(p.chunk) +
                     " PID " + std::to_string(p.pid) + " plays " + std::to_string(from) + " to " + std::to_string(to) +
                     ", stretch " + std::to_string(st.firstEntry) + "-" + std::to_string(st.lastEntry) + " shows " +
                     std::to_string(st.from) + " to " + std::to_string(st.to) + "\n";
      };
      if (in && ((st.afterCut && before(from, st.from)) || (st.beforeCut && before(st.to, to))))
        ++v.cutSound, note("cut sound");
      if (in && ((!st.afterCut && !before(st.from, to)) || (!st.beforeCut && !before(from, st.to))))
        ++v.outside, note("outside");
      if (!in && !before(from, st.from) && !before(st.to, to)) ++v.keptMissing, note("missing");
      if (!in && at >= framesBegin && at + 192 <= framesEnd) ++v.leftOutInside;
      if (in && at >= (framesEnd + 191) / 192 * 192) ++v.carriedBehind;
    }
  }
  // Pictures: video PES whose PTS is no kept frame's.
  for (const Pes& p : PesHeaders(out)) {
    if (p.pid != kVideo || !p.pts) continue;
    bool kept = false;
    for (const Entry& e : outIndex) kept = kept || e.PESTimeStamp == *p.pts;
    v.leadInPictures += !kept;
  }
  return v;
}

using SectionEdges = fixture::ModelTest;

struct EdgeCase {
  const char* name;
  std::vector<AudioPlan> audio;
  std::vector<model::Cut> cuts;
  int inputs = 1;
  bool pictures = false;  // video PES headers on every frame
  bool keepEPG = false;
  // What the edges must have done: audio left out or carried at all.
  bool leftOut, carried;
};

TEST_F(SectionEdges, LeaveOutTheCutStretchsSoundAndKeepTheKeptOnes) {
  const model::Cut middle{60, 120, false}, start{0, 60, false}, toEnd{120, 240, false};
  AudioPlan second = Lag(-3);
  second.every = 6, second.first = 5, second.pid = kSecondAudio, second.streamId = 0xC1;
  AudioPlan otherClock = Lag(-5), scrambled = Lag(-5);
  otherClock.onOtherClock = true;
  scrambled.scrambled = true;
  // Cuts on I-frames (GOP 12), longer than the audio's lag.
  const std::vector<EdgeCase> cases = {
      {"audio behind, a cut in the middle", {Lag(-5)}, {middle}, 1, false, false, true, true},
      {"audio behind, EPG kept (the direct way)", {Lag(-5)}, {middle}, 1, false, true, true, true},
      {"audio behind, the start cut", {Lag(-5)}, {start}, 1, false, false, true, true},
      {"audio behind, cut to the end", {Lag(-5)}, {toEnd}, 1, false, false, true, true},
      {"audio behind, no cut", {Lag(-5)}, {}, 1, false, false, true, true},
      {"audio behind by 30 frames, two cuts", {Lag(-30)}, {{24, 84, false}, {156, 204, false}}, 1, false, false,
       true, true},
      {"audio ahead", {Lag(5)}, {middle}, 1, false, false, true, false},
      {"audio ahead, no cut", {Lag(5)}, {}, 1, false, false, true, false},
      {"two audio PIDs", {Lag(-5), second}, {middle}, 1, false, false, true, true},
      {"audio on another clock", {otherClock}, {middle}, 1, false, false, false, false},
      {"scrambled audio", {scrambled}, {middle}, 1, false, false, false, false},
      {"pictures in the lead-in, the start cut", {Lag(-5)}, {start}, 1, true, false, true, true},
      {"a join, pictures and audio behind", {Lag(-5)}, {middle}, 2, true, false, true, true},
  };
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Recording> recs;
    for (int k = 0; k < c.inputs; ++k) {
      recs.push_back(fixture::MakeRegular(Plan(240, uint32_t(70 + k), uint8_t(k))));
      for (const AudioPlan& a : c.audio) LayAudio(recs.back(), a);
      if (c.pictures) LayPictures(recs.back());
    }
    model::Job job = model::JobOf(recs);
    job.cuts = c.cuts;
    job.stripEPG = !c.keepEPG;
    const model::Expected want = RunJob(job);
    ASSERT_EQ(0, want.status);
    // Against the rules.
    std::vector<const Recording*> inputs;
    for (const Recording& r : recs) inputs.push_back(&r);
    const Bytes out = fixture::ReadFile(Path("out.ts"));
    const Verdict v = Judge(inputs, out, fixture::ReadIndex(Path("out.nts"), false));
    EXPECT_EQ(0, v.cutSound) << v.notes;
    EXPECT_EQ(0, v.outside) << v.notes;
    EXPECT_EQ(0, v.keptMissing) << v.notes;
    EXPECT_EQ(0, v.leadInPictures);
    // The edges acted where the case says: audio left out of the kept
    // frames' own bytes, audio carried from behind a stretch's last frame.
    EXPECT_EQ(c.leftOut, v.leftOutInside > 0);
    EXPECT_EQ(c.carried, v.carriedBehind > 0);
  }
}

}  // namespace
