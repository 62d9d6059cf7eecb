// What a viewer sees and hears at the edges of a cut, on real streams that
// ffmpeg makes and decodes: low-bitrate H.264 whose lead-ins hold whole
// pictures before the first kept frame, an owner's test-card recording with
// a programme's tone and an advert's (audio one frame a PES as broadcasts
// send it, ffmpeg's packing of five, and audio multiplexed further behind or
// ahead of its pictures), the broadcast-like recordings, and joins of
// recordings with other PIDs. Each output is decoded: no more decoder errors
// than its input, every picture the source's, no sound of a cut stretch, and
// of the kept stretches' sound no more lost than a cut edge's one PES.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cut_streams_support.h"
#include "e2e.h"
#include "fixture.h"
#include "real_streams_support.h"

namespace fixture {
namespace {

constexpr unsigned kAudioPid = 0x1100;  // ffmpeg's audio PID in a one-programme stream

std::string LastLine(const std::string& text) {
  std::string t = text;
  if (!t.empty() && t.back() == '\n') t.pop_back();
  size_t nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

// The recordings, made once per run: each source stream and its import.
struct Library {
  std::string missing;
  std::unique_ptr<TempDir> dir;
  std::map<std::string, bool> hd;
  std::map<std::string, std::vector<Entry>> indexes;
  std::map<std::string, std::map<int64_t, std::string>> pictures;  // recording -> PTS -> checksum
  std::string Path(const std::string& name) const { return *dir / name; }
};
Library* g_library = nullptr;

class CutStreams : public E2E {
 protected:
  static void SetUpTestSuite() {
    if (g_library) return;
    g_library = new Library;
    std::string missing = realstreams::MissingPrograms();
    if (!missing.empty()) {
      g_library->missing = "missing " + missing + " (Debian package ffmpeg, listed in scripts/packages.txt)";
      return;
    }
    g_library->dir = std::make_unique<TempDir>("trimwell-cut-streams");
  }

  static void TearDownTestSuite() {
    delete g_library;
    g_library = nullptr;
  }

  void SetUp() override {
    if (!g_library->missing.empty()) {
      if (std::getenv("CI")) FAIL() << "no real streams: " << g_library->missing;
      GTEST_SKIP() << "no real streams: " << g_library->missing;
    }
  }

  static std::string Import(Library& lib, const std::string& stream, const std::string& name) {
    RunResult r = fixture::RunTool("trimwell-import", {stream, name}, "", lib.dir->path());
    if (r.status != 0) return "import of " + stream + ": " + r.out;
    Bytes hmt = ReadFile(lib.Path(name + ".hmt"));
    lib.hd[name] = hmt[hmt::kHDFlag] == kHDMark;
    lib.indexes[name] = ReadIndex(lib.Path(name + ".nts"), lib.hd[name]);
    for (const realstreams::Shown& s : realstreams::DecodeChecksums(lib.Path(name + ".ts")))
      lib.pictures[name][s.pts] = s.checksum;
    return lib.pictures[name].empty() ? "ffmpeg decodes nothing of " + name : "";
  }

  // Makes the recordings a test needs, each once per run (a test runs in a
  // process of its own under CTest).
  static std::string Make(Library& lib, const std::string& name) {
    if (lib.indexes.count(name)) return "";
    std::string made;
    if (name == "low") made = cutstreams::MakeLowBitrate(lib.Path("low.m2ts"), 8);
    if (name == "other") made = cutstreams::MakeLowBitrate(lib.Path("other.m2ts"), 4, 0x200, 100);
    if (name == "same") made = cutstreams::MakeLowBitrate(lib.Path("same.m2ts"), 4, 0, 100);
    cutstreams::Owner owner;
    if (name == "owner") made = cutstreams::MakeOwnerRecording(owner, lib.Path("owner.m2ts"));
    if (name == "packed") {
      cutstreams::Owner packed;
      packed.oneFramePerPES = false;
      made = cutstreams::MakeOwnerRecording(packed, lib.Path("packed.m2ts"));
    }
    if (name == "behind" || name == "ahead") {
      // The audio 0.6 s of stream (at the stream's mean rate) further behind
      // its pictures, or ahead.
      if (!(made = Make(lib, "owner")).empty()) return made;
      const int shift = int(FileSize(lib.Path("owner.m2ts")) * 6 / 10 / (3 * owner.seconds) / 192);
      cutstreams::MoveChunksOfPid(lib.Path("owner.m2ts"), lib.Path(name + ".m2ts"), kAudioPid,
                                  name == "behind" ? shift : -shift);
    }
    if (name == "sd") made = realstreams::MakeStream(realstreams::Kind::kSD, lib.Path("sd.m2ts"));
    if (name == "hd") made = realstreams::MakeStream(realstreams::Kind::kHD, lib.Path("hd.m2ts"));
    if (!made.empty()) return name + ": " + made;
    return Import(lib, lib.Path(name + ".m2ts"), name);
  }

  // The recordings of a test, copied into its directory.
  void Need(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      ASSERT_EQ("", Make(*g_library, name));
      Take(name);
    }
  }

  void Take(const std::string& name) {
    for (const char* ext : {".ts", ".nts", ".hmt"}) WriteFile(Path(name + ext), ReadFile(g_library->Path(name + ext)));
  }

  // Runs the job on input and judges its output; returns what it measured.
  struct Judged {
    int errors = 0, inputErrors = 0, pictures = 0, differ = 0, foreignPictures = 0;
    bool consistent = false;
    std::string verifyLine;
    cutstreams::EdgeSound sound;
    int cutEdges = 0;
  };
  Judged Judge(const std::string& input, const std::vector<std::string>& cut) {
    std::vector<std::string> args = {"-in", input, "-out", "out"};
    args.insert(args.end(), cut.begin(), cut.end());
    RunResult r = Run(args);
    EXPECT_EQ(0, r.status) << r.out;
    Judged j;
    RunResult v = RunTool("trimwell-verify", {"out"});
    j.consistent = v.status == 0 && LastLine(v.out) == "consistent";
    j.verifyLine = LastLine(v.out);
    j.errors = cutstreams::DecoderErrors(Path("out.ts"));
    j.inputErrors = cutstreams::DecoderErrors(Path(input + ".ts"));
    const std::vector<Entry> out = ReadIndex(Path("out.nts"), g_library->hd[input]);
    const std::vector<Entry>& in = g_library->indexes[input];
    // Every picture the output shows is the source's of its time stamp, but
    // the B-pictures that lead a section's first GOP: they refer to a
    // picture that was cut (an open MPEG-2 GOP, marked broken).
    std::set<uint32_t> leading;
    for (size_t k = 0; k < out.size(); ++k) {
      bool starts = k == 0;
      for (size_t e = 0; !starts && e + 1 < in.size(); ++e)
        if (in[e + 1].PESTimeStamp == out[k].PESTimeStamp) starts = in[e].PESTimeStamp != out[k - 1].PESTimeStamp;
      for (size_t b = k + 1; starts && b < out.size() && b < k + 4; ++b)
        if (out[b].type == kB && out[b].PESTimeStamp < out[k].PESTimeStamp) leading.insert(out[b].PESTimeStamp);
    }
    const std::map<int64_t, std::string>& want = g_library->pictures[input];
    for (const realstreams::Shown& s : realstreams::DecodeChecksums(Path("out.ts"))) {
      ++j.pictures;
      const bool right = want.count(s.pts) && want.at(s.pts) == s.checksum;
      j.differ += !right && !leading.count(uint32_t(s.pts));
    }
    // No lead-in carries a picture that is not one of the output's frames.
    std::set<uint32_t> kept;
    for (const Entry& e : out) kept.insert(e.PESTimeStamp);
    Bytes hmt = ReadFile(Path("out.hmt"));
    for (uint32_t t : cutstreams::VideoPESTimes(Path("out.ts"), Le16(hmt, hmt::kVideoPID))) j.foreignPictures += !kept.count(t);
    j.sound = cutstreams::MeasureEdges(in, cutstreams::ProbeAudio(Path(input + ".ts")), out,
                                       cutstreams::ProbeAudio(Path("out.ts")));
    // Edges that meet a cut: both of each inner cut, one of a cut at either end.
    j.cutEdges = 2 * (j.sound.stretches - 1);
    if (!out.empty() && out.front().PESTimeStamp != in.front().PESTimeStamp) ++j.cutEdges;
    if (!out.empty() && out.back().PESTimeStamp != in.back().PESTimeStamp) ++j.cutEdges;
    return j;
  }
};

// Frames in a lead-in of low-bitrate H.264: the pictures before the first
// kept frame (P-frames of a few hundred bytes) are left out, so the decoder
// meets none whose parameter sets it lacks.
TEST_F(CutStreams, LeadInsCarryNoPictureBeforeTheFirstKeptFrame) {
  Need({"low"});
  const std::vector<std::vector<std::string>> jobs = {
      {"-cutframes", "0", "45"}, {"-cut", "0", "18"}, {"-cutframes", "60", "110"}, {}, {"-cut", "-30", "-1"}};
  for (const std::vector<std::string>& cut : jobs) {
    std::string name;
    for (const std::string& w : cut) name += w + " ";
    SCOPED_TRACE("low-bitrate H.264: " + (name.empty() ? std::string("copied whole") : name));
    Judged j = Judge("low", cut);
    EXPECT_TRUE(j.consistent) << j.verifyLine;
    EXPECT_LE(j.errors, j.inputErrors);
    EXPECT_GT(j.pictures, 0);
    EXPECT_EQ(0, j.differ);
    EXPECT_EQ(0, j.foreignPictures);
    EXPECT_EQ(0, j.sound.cutSoundMs);
    std::cout << std::left << std::setw(40) << ("low-bitrate " + name) << " errors " << j.errors << " (input "
              << j.inputErrors << "), cut sound " << j.sound.cutSoundMs << " ms, kept lost " << j.sound.keptLostMs
              << " ms\n";
  }
}

// The owner's cuts: the advert cut out, or the advert alone kept. Neither
// tone of a cut stretch is heard (decoded, window by window), no audio frame
// of a cut stretch is in the output (by time stamps), and the kept sound
// lost is at most the one PES of each edge that meets a cut.
TEST_F(CutStreams, AnOwnerHearsNothingOfWhatWasCut) {
  Need({"owner", "packed", "behind", "ahead"});
  struct Variant {
    const char* recording;
    const char* what;
    bool boundLoss;  // audio multiplexed ahead loses its lead at a section's start
  };
  const std::vector<Variant> variants = {{"owner", "one frame a PES", true},
                                         {"packed", "ffmpeg's PES of five frames", true},
                                         {"behind", "audio 0.6 s further behind", true},
                                         {"ahead", "audio 0.6 s ahead", false}};
  struct Job {
    const char* what;
    std::vector<std::string> cut;
    bool advertKept;
  };
  const std::vector<Job> jobs = {{"advert cut", {"-cut", "40", "80"}, false},
                                 {"advert kept alone", {"-cut", "0", "40", "-cut", "80", "120"}, true}};
  std::ostringstream table;
  for (const Variant& v : variants) {
    const double pes = cutstreams::LongestPESMs(g_library->Path(std::string(v.recording) + ".ts"), kAudioPid);
    for (const Job& job : jobs) {
      SCOPED_TRACE(std::string(v.what) + ", " + job.what);
      Judged j = Judge(v.recording, job.cut);
      cutstreams::Heard heard = cutstreams::Hear(Path("out.ts"), 440, 1000);
      EXPECT_TRUE(j.consistent) << j.verifyLine;
      EXPECT_LE(j.errors, j.inputErrors);
      EXPECT_EQ(0, j.differ);
      EXPECT_EQ(0, job.advertKept ? heard.programmeMs : heard.advertMs) << heard.runs;
      EXPECT_EQ(0, j.sound.cutSoundMs);
      if (v.boundLoss) {
        EXPECT_LE(j.sound.keptLostMs, j.cutEdges * pes + 1) << j.cutEdges << " edges, PES " << pes;
      }
      table << std::left << std::setw(30) << v.what << std::setw(20) << job.what << " heard: programme "
            << heard.programmeMs << " ms, advert " << heard.advertMs << " ms; cut sound " << j.sound.cutSoundMs
            << " ms, kept lost " << j.sound.keptLostMs << " ms (" << j.cutEdges << " edges, PES up to " << pes
            << " ms), errors " << j.errors << "\n";
    }
  }
  std::cout << table.str();
}

// The broadcast-like recordings (SD MPEG-2 with MPEG audio, HD H.264 with
// AAC, ffmpeg's packing): no sound of a cut stretch, the kept sound lost at
// most a PES per edge that meets a cut.
TEST_F(CutStreams, BroadcastLikeCutsPlayNoSoundOfACutStretch) {
  Need({"sd", "hd"});
  const std::vector<std::vector<std::string>> jobs = {
      {"-cut", "20", "40"}, {"-cut", "0", "30"}, {"-cut", "50", "99999"}, {"-cut", "10", "20", "-cut", "40", "50"}};
  for (const char* recording : {"sd", "hd"}) {
    const double pes = cutstreams::LongestPESMs(g_library->Path(std::string(recording) + ".ts"), kAudioPid);
    for (const std::vector<std::string>& cut : jobs) {
      std::string name = recording;
      for (const std::string& w : cut) name += " " + w;
      SCOPED_TRACE(name);
      Judged j = Judge(recording, cut);
      EXPECT_TRUE(j.consistent) << j.verifyLine;
      EXPECT_LE(j.errors, j.inputErrors);
      EXPECT_EQ(0, j.differ);
      EXPECT_EQ(0, j.foreignPictures);
      EXPECT_EQ(0, j.sound.cutSoundMs);
      EXPECT_LE(j.sound.keptLostMs, j.cutEdges * pes + 1) << j.cutEdges << " edges, PES " << pes;
      std::cout << std::left << std::setw(30) << name << " cut sound " << j.sound.cutSoundMs << " ms, kept lost "
                << j.sound.keptLostMs << " ms (" << j.cutEdges << " edges, PES up to " << pes << " ms), errors "
                << j.errors << "\n";
    }
  }
}

// Recordings of other programmes (their PIDs differ) are not joined; those of
// one channel are.
TEST_F(CutStreams, OnlyRecordingsOfOneProgrammeJoin) {
  Need({"low", "other", "same"});
  RunResult refused = Run({"-in", "low", "-in", "other", "-out", "out"});
  EXPECT_EQ(1, refused.status);
  EXPECT_EQ("Can't join recordings with different PIDs: low (video 4113, audio 4352) and other (video 512, audio 513)",
            LastLine(refused.out));
  for (const char* ext : {"out.ts", "out.nts", "out.hmt"}) EXPECT_FALSE(FileExists(Path(ext))) << ext;
  RunResult joined = Run({"-in", "low", "-in", "same", "-out", "out"});
  EXPECT_EQ(0, joined.status) << joined.out;
  RunResult v = RunTool("trimwell-verify", {"out"});
  EXPECT_EQ("consistent", LastLine(v.out)) << v.out;
  EXPECT_LE(cutstreams::DecoderErrors(Path("out.ts")), cutstreams::DecoderErrors(Path("low.ts")) +
                                                           cutstreams::DecoderErrors(Path("same.ts")));
}

}  // namespace
}  // namespace fixture
