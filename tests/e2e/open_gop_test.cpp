// Open GOPs at the starts of an output's sections, on real MPEG-2 streams
// that ffmpeg makes: a stream parser reads every GOP header of the output;
// broken_link is set in the GOP header ahead of each section's first picture
// exactly where that GOP is open, and nowhere else; no other byte differs
// from the copy the reference model works out; and every decoded picture but
// the leading B-pictures of a section is the source's. Closed MPEG-2 GOPs and
// H.264 are left as they are.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e.h"
#include "fixture.h"
#include "model.h"
#include "real_streams_support.h"

namespace fixture {
namespace {

using realstreams::Clip;

// One GOP header of a stream: the file offset of its flags byte, and its flags.
struct Gop {
  uint64_t flagsAt;
  bool closed, broken;
};

// The GOP headers of the video PID's elementary stream in a 192-byte stream:
// packet headers, adaptation fields and PES headers skipped, the stream's
// bytes joined across packets.
std::vector<Gop> ReadGops(const Bytes& ts, unsigned pid) {
  std::vector<uint8_t> es;
  std::vector<uint64_t> at;  // file offset of each byte of es
  for (size_t c = 0; c + 192 <= ts.size(); c += 192) {
    const uint8_t* p = ts.data() + c + 4;
    if (p[0] != 0x47 || ((p[1] & 0x1Fu) << 8 | p[2]) != pid || !(p[3] & 0x10)) continue;
    size_t a = 4 + ((p[3] & 0x20) ? 1 + p[4] : 0);
    if ((p[1] & 0x40) && a + 9 <= 188 && p[a] == 0 && p[a + 1] == 0 && p[a + 2] == 1) a += 9 + p[a + 8];
    for (; a < 188; ++a) {
      es.push_back(p[a]);
      at.push_back(c + 4 + a);
    }
  }
  std::vector<Gop> gops;
  for (size_t i = 0; i + 8 <= es.size(); ++i) {
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && es[i + 3] == 0xB8)
      gops.push_back({at[i + 7], (es[i + 7] & 0x40) != 0, (es[i + 7] & 0x20) != 0});
  }
  return gops;
}

// A recording as the reference model takes it: the imported files' bytes.
Recording Loaded(const std::string& base) {
  Recording rec;
  Bytes hmt = ReadFile(base + ".hmt");
  rec.hd = hmt[hmt::kHDFlag] == kHDMark;
  rec.header.size = hmt.size();
  rec.header.patches = {{0, hmt}};
  rec.entries = ReadIndex(base + ".nts", rec.hd);
  rec.stream = ReadFile(base + ".ts");
  return rec;
}

struct Library {
  std::string missing, failure;
  std::unique_ptr<TempDir> dir;
  std::map<std::string, Recording> recordings;
  std::map<std::string, std::map<int64_t, std::string>> pictures;  // recording -> PTS -> checksum
};
Library* g_gops = nullptr;

class OpenGops : public E2E {
 protected:
  static void SetUpTestSuite() {
    if (g_gops) return;
    g_gops = new Library;
    g_gops->missing = realstreams::MissingPrograms();
    if (!g_gops->missing.empty()) return;
    g_gops->dir = std::make_unique<TempDir>("trimwell-open-gops");
    g_gops->failure = Make(*g_gops);
  }

  static std::string Make(Library& lib) {
    const std::string dir = lib.dir->path();
    auto path = [&](const std::string& name) { return dir + "/" + name; };
    std::string why;
    Clip open{false, 6, 12, 2, 100, false};
    Clip other{false, 6, 12, 2, 400, false};
    Clip closed{false, 4, 12, 2, 200, false};
    closed.closedGops = true;
    Clip h264{true, 4, 25, 3, 300, false};
    for (auto [name, clip] : {std::pair<std::string, Clip>{"open.m2ts", open}, {"other.m2ts", other}, {"closed.m2ts", closed}, {"h264.m2ts", h264}})
      if (why.empty()) why = realstreams::MakeClip(clip, path(name));
    if (!why.empty()) return why;
    // From the middle of another open stream (time stamps of its own): its
    // first GOP, once imported, is open.
    Bytes ts = ReadFile(path("other.m2ts"));
    realstreams::KeepChunks(path("other.m2ts"), path("mid.m2ts"), ts.size() / 192 / 2, ts.size() / 192);
    for (const char* name : {"open", "closed", "h264", "mid"}) {
      RunResult r = fixture::RunTool("trimwell-import", {std::string(name) + ".m2ts", name}, "", dir);
      if (r.status != 0) return "import of " + std::string(name) + ": " + r.out;
      lib.recordings[name] = Loaded(path(name));
      const std::string source = std::string(name) == "mid" ? "other.m2ts" : std::string(name) + ".m2ts";
      for (const realstreams::Shown& s : realstreams::DecodeChecksums(path(source))) lib.pictures[name][s.pts] = s.checksum;
    }
    return "";
  }

  void SetUp() override {
    if (!g_gops->missing.empty()) {
      if (std::getenv("CI")) FAIL() << "no real streams: missing " << g_gops->missing;
      GTEST_SKIP() << "no real streams: missing " << g_gops->missing;
    }
    ASSERT_EQ("", g_gops->failure);
  }
};

struct Job {
  const char* name;
  std::vector<std::string> inputs;
  std::vector<model::Cut> cuts;
  bool stripEPG = true;
  int marked = 0;  // section starts whose open GOP gets broken_link
};

TEST_F(OpenGops, AreMarkedBrokenAtSectionStartsAndNothingElseChanges) {
  const Job jobs[] = {
      {"open GOPs copied whole: the first GOP is closed", {"open"}, {}, true, 0},
      {"open GOPs cut", {"open"}, {{40, 100, false}}, true, 1},
      {"open GOPs cut twice", {"open"}, {{30, 60, false}, {100, 120, false}}, true, 2},
      {"starting with an open GOP", {"mid"}, {}, true, 1},
      {"joined behind a cut one", {"open", "mid"}, {{20, 50, false}}, true, 2},
      {"EPG kept: the kernel's way", {"open", "mid"}, {{40, 100, false}}, false, 2},
      {"closed GOPs cut", {"closed"}, {{30, 60, false}}, true, 0},
      {"H.264 cut", {"h264"}, {{30, 60, false}}, true, 0},
  };
  for (const Job& j : jobs) {
    SCOPED_TRACE(j.name);
    std::vector<Recording> recs;
    for (const std::string& in : j.inputs) recs.push_back(g_gops->recordings.at(in));
    model::Job job = model::JobOf(recs);
    job.cuts = j.cuts;
    job.stripEPG = j.stripEPG;
    for (const model::Input& in : job.inputs) in.rec->Write(Path(in.name));
    RunResult r = Run(job.Args());
    ASSERT_EQ(0, r.status) << r.out;
    const Bytes got = ReadFile(Path("out.ts"));
    const Bytes want = model::Expect(job).TsBytes(job);
    ASSERT_EQ(want.size(), got.size());
    if (!j.stripEPG && TRIMWELL_RING_BINARY[0] != '\0') {
      // The ring's copy of the same job holds the same bytes.
      model::Job onRing = job;
      onRing.outName = "ring";
      RunResult ring = RunAs(TRIMWELL_RING_BINARY, onRing.Args());
      ASSERT_EQ(0, ring.status);
      EXPECT_TRUE(SameBytes(got, ReadFile(Path("ring.ts"))));
    }

    // The output's sections, from its index: runs of consecutive input frames.
    const unsigned pid = Le16(ReadFile(Path("in0.hmt")), hmt::kVideoPID);
    std::map<uint32_t, std::pair<int, int>> origin;
    for (int k = 0; k < int(recs.size()); ++k)
      for (int f = 0; f < int(recs[size_t(k)].entries.size()); ++f)
        origin[recs[size_t(k)].entries[size_t(f)].PESTimeStamp] = {k, f};
    const std::vector<Entry> out = ReadIndex(Path("out.nts"), recs[0].hd);
    std::vector<std::pair<uint64_t, uint64_t>> firstFrames;  // span of each section's first frame
    std::vector<std::pair<size_t, int64_t>> leading;          // each section's first entry and PTS
    for (size_t k = 0; k < out.size(); ++k) {
      auto o = origin.at(out[k].PESTimeStamp);
      if (k > 0 && origin.at(out[k - 1].PESTimeStamp) == std::make_pair(o.first, o.second - 1)) continue;
      firstFrames.push_back({out[k].position, k + 1 < out.size() ? out[k + 1].position : got.size()});
      leading.push_back({k, out[k].PESTimeStamp});
    }

    // broken_link where a section's first GOP is open, nowhere else.
    int marked = 0;
    for (const Gop& g : ReadGops(got, pid)) {
      bool first = false;
      for (auto [begin, end] : firstFrames) first = first || (begin <= g.flagsAt && g.flagsAt < end);
      EXPECT_EQ(first && !g.closed, g.broken) << "GOP header at " << g.flagsAt;
      marked += g.broken;
    }
    EXPECT_EQ(j.marked, marked);
    // Every other byte is the copy's.
    int other = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      if (got[i] == want[i]) continue;
      if ((got[i] ^ want[i]) != 0x20) ++other;
    }
    EXPECT_EQ(0, other);
    EXPECT_EQ(marked, [&] {
      int n = 0;
      for (size_t i = 0; i < got.size(); ++i) n += got[i] != want[i];
      return n;
    }());

    // The decoded pictures: the source's, but for the B-pictures that lead a
    // section (they refer to a picture ahead of it).
    int differ = 0;
    std::map<int64_t, size_t> entryOfPts;
    for (size_t k = 0; k < out.size(); ++k) entryOfPts[out[k].PESTimeStamp] = k;
    for (const realstreams::Shown& s : realstreams::DecodeChecksums(Path("out.ts"))) {
      if (!entryOfPts.count(s.pts)) continue;
      size_t k = entryOfPts[s.pts];
      auto o = origin.at(out[k].PESTimeStamp);
      const auto& pictures = g_gops->pictures.at(j.inputs[size_t(o.first)]);
      if (pictures.count(s.pts) && pictures.at(s.pts) == s.checksum) continue;
      // Leading: a B-picture shown before its section's first picture.
      int64_t sectionPts = -1;
      for (auto [entry, pts] : leading)
        if (entry <= k) sectionPts = pts;
      if (out[k].type == kB && s.pts < sectionPts) continue;
      ++differ;
    }
    EXPECT_EQ(0, differ);
  }
}

// ---- GOP headers laid out by hand ----

// A section start whose picture's headers are spread over several packets:
// in a regular recording (video PID 0x100, no EPG) the chunks from the one
// where I-frame 96 begins are rewritten to carry its PES header, a sequence
// header and its extension, user data, an open GOP header and a picture
// header, as payloads that a broadcast spreads over packets, with packets of
// other PIDs between them. The job cuts frames 40 to 95, so frame 96 opens a
// section: the copy is the model's but for broken_link, set in that GOP
// header and nowhere else.
struct LaidOut {
  const char* what;
  std::vector<std::pair<uint16_t, Bytes>> packets;  // PID and payload, from frame 96's chunk on
  size_t flagsPacket, flagsAt;                      // the GOP header's flags byte: packet, payload byte
};

Bytes Join(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

const Bytes kPes = {0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x80, 0x80, 0x05, 0x21, 0x00, 0x01, 0x00, 0x01};
const Bytes kSequence = {0x00, 0x00, 0x01, 0xB3, 0x2D, 0x02, 0x40, 0x33, 0xFF, 0xFF, 0xE0, 0x18};
const Bytes kExtension = {0x00, 0x00, 0x01, 0xB5, 0x14, 0x8A, 0x00, 0x01, 0x00, 0x00};
const Bytes kUserData = {0x00, 0x00, 0x01, 0xB2, 0x47, 0x41, 0x39, 0x34};
const Bytes kOpenGop = {0x00, 0x00, 0x01, 0xB8, 0x08, 0x00, 0x00, 0x00};  // flags 0: open
const Bytes kPicture = {0x00, 0x00, 0x01, 0x00, 0x00, 0x0F, 0xFF, 0xF8};
// Audio whose bytes look like an open GOP header: no part of the video.
const Bytes kAudio = Join({{0xFF, 0xFD}, kOpenGop, kPicture});

// Payload bytes up to n, filled with 0xFF (user data, stuffing).
Bytes Filled(const Bytes& head, size_t n = 184) {
  Bytes b = head;
  b.resize(n, 0xFF);
  return b;
}

std::vector<LaidOut> LaidOutCases() {
  const Bytes headers = Join({kPes, kSequence, kExtension, kUserData});
  // The start code 00 00 01 B8 split after its second byte, and the GOP
  // header split before its flags byte.
  Bytes splitCode = Filled(headers, 182);
  splitCode.insert(splitCode.end(), {0x00, 0x00});
  Bytes splitFlags = Filled(headers, 178);
  splitFlags.insert(splitFlags.end(), kOpenGop.begin(), kOpenGop.begin() + 6);
  return {
      {"the GOP header six packets on, audio packets between",
       {{0x100, Filled(headers)},
        {0x101, Filled(kAudio)}, {0x101, Filled(kAudio)}, {0x101, Filled(kAudio)}, {0x101, Filled(kAudio)},
        {0x101, Filled(kAudio)},
        {0x100, Filled(Join({{0xFF, 0xFF, 0xFF}, kOpenGop, kPicture}))}},
       6, 3 + 7},
      {"its start code split over two packets",
       {{0x100, splitCode}, {0x101, Filled(kAudio)}, {0x100, Filled(Join({{0x01, 0xB8, 0x08, 0x00, 0x00, 0x00}, kPicture}))}},
       2, 5},
      {"its flags byte in the next packet",
       {{0x100, splitFlags}, {0x101, Filled(kAudio)}, {0x100, Filled(Join({{0x00, 0x00}, kPicture}))}},
       2, 1},
  };
}

using GopHeadersLaidOut = E2E;

TEST_F(GopHeadersLaidOut, AreFoundAcrossPacketsAndMarked) {
  for (const LaidOut& c : LaidOutCases()) {
    for (bool strip : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (strip ? "" : ", EPG kept"));
      RegularPlan plan;
      plan.frames = 150;
      plan.minFrameSize = 2000;
      plan.maxFrameSize = 3000;
      plan.seed = 41;
      Recording rec = MakeRegular(plan);
      const uint64_t first = rec.entries[96].position / kChunkSize * kChunkSize;
      ASSERT_LT(first + c.packets.size() * kChunkSize, rec.entries[97].position);
      for (size_t k = 0; k < c.packets.size(); ++k) {
        uint8_t* chunk = &rec.stream[size_t(first - rec.streamBase) + k * kChunkSize];
        const auto& [pid, payload] = c.packets[k];
        ASSERT_EQ(184u, payload.size());
        chunk[4] = 0x47;
        chunk[5] = uint8_t((k == 0 ? 0x40 : 0) | pid >> 8);
        chunk[6] = uint8_t(pid);
        chunk[7] = 0x10;
        std::copy(payload.begin(), payload.end(), chunk + 8);
      }
      rec.Write(Path("in0"));
      model::Job job = model::JobOf(rec);
      job.cuts = {{40, 96, false}};
      job.align = false;
      job.stripEPG = strip;
      RunResult r = Run(job.Args());
      ASSERT_EQ(0, r.status) << r.out;
      model::Expected want = model::Expect(job);
      Bytes expected = want.TsBytes(job);
      auto copy = std::find_if(want.copies.begin(), want.copies.end(),
                               [](const model::FrameCopy& f) { return f.frame == 96; });
      ASSERT_NE(want.copies.end(), copy);
      const size_t flags = size_t(copy->outBegin) + c.flagsPacket * kChunkSize + 8 + c.flagsAt;
      ASSERT_EQ(0, expected[flags]);
      expected[flags] |= 0x20;  // broken_link
      EXPECT_EQ("", FirstStreamDifference(expected, ReadFile(Path("out.ts"))));
    }
  }
}

}  // namespace
}  // namespace fixture
