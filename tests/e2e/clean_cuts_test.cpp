// Cuts and joins of real recordings judged as a viewer would: ffmpeg decodes
// every picture of the output, and each one must be the picture the untouched
// source gives for the same time stamp. The sources are what recordings look
// like off the air: long H.264 GOPs, open MPEG-2 GOPs, a recording that starts
// in the middle of a PES packet, EIT packets close ahead of I-frames, a
// recording split into parts inside a picture, and a multiplex of two
// programmes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e.h"
#include "fixture.h"
#include "real_streams_support.h"

namespace fixture {
namespace {

using realstreams::Clip;
using realstreams::Shown;

constexpr unsigned kVideoPid = 0x1011;  // ffmpeg's first video PID in a one-programme stream
constexpr int kFrameMs = 1000 / realstreams::kFramesPerSecond;

std::string LastLine(const std::string& text) {
  std::string t = text;
  if (!t.empty() && t.back() == '\n') t.pop_back();
  size_t nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

unsigned ChunkPid(const Bytes& ts, size_t chunk) { return (ts[chunk * 192 + 5] & 0x1Fu) << 8 | ts[chunk * 192 + 6]; }
bool ChunkStartsUnit(const Bytes& ts, size_t chunk) { return (ts[chunk * 192 + 5] & 0x40) != 0; }

// The recordings of the table, made once per run in a directory of their own:
// each source clip, and the recordings trimwell-import makes of it (or of a
// stream cut out of it). Each recording names the source whose decoded
// pictures it is judged by, and the programme of that source.
struct Recording {
  std::string source;
  int programme = 0;
  bool hd = false;
  std::string importOut;  // what trimwell-import printed
};
struct Library {
  std::string missing;
  std::string failure;  // why the library could not be made
  std::unique_ptr<TempDir> dir;
  std::map<std::string, Recording> recordings;
  std::map<std::string, std::vector<Entry>> indexes;
  std::map<std::string, std::map<int64_t, std::string>> pictures;  // source -> PTS -> checksum
  size_t splitChunk = 0, midChunk = 0;
  std::string Path(const std::string& name) const { return *dir / name; }
};
Library* g_library = nullptr;

class CleanCuts : public E2E {
 protected:
  static void SetUpTestSuite() {
    if (g_library) return;
    g_library = new Library;
    std::string missing = realstreams::MissingPrograms();
    if (!missing.empty()) {
      g_library->missing = "missing " + missing + " (Debian package ffmpeg, listed in scripts/packages.txt)";
      return;
    }
    g_library->dir = std::make_unique<TempDir>("trimwell-clean-cuts");
    g_library->failure = Make(*g_library);
  }

  void SetUp() override {
    if (!g_library->missing.empty()) {
      if (std::getenv("CI")) FAIL() << "no real streams: " << g_library->missing;
      GTEST_SKIP() << "no real streams: " << g_library->missing;
    }
    ASSERT_EQ("", g_library->failure);
  }

  // Copies a recording of the library into the test's directory.
  void Take(const std::string& name) {
    for (const char* ext : {".ts", ".nts", ".hmt"}) {
      WriteFile(Path(name + ext), ReadFile(g_library->Path(name + ext)));
    }
  }

  static std::string Import(Library& lib, const std::string& stream, const std::string& name,
                            const std::string& source, int programme = 0) {
    std::vector<std::string> args = {stream, name};
    if (programme) args.insert(args.end(), {"-program", std::to_string(programme)});
    RunResult r = fixture::RunTool("trimwell-import", args, "", lib.dir->path());
    if (r.status != 0) return "import of " + stream + ": " + r.out;
    Bytes hmt = ReadFile(lib.Path(name + ".hmt"));
    Recording rec{source, programme, hmt[hmt::kHDFlag] == kHDMark, r.out};
    lib.recordings[name] = rec;
    lib.indexes[name] = ReadIndex(lib.Path(name + ".nts"), rec.hd);
    return "";
  }

  static std::string Decode(Library& lib, const std::string& source, int programme) {
    std::string key = source + "#" + std::to_string(programme);
    if (lib.pictures.count(key)) return "";
    for (const Shown& s : realstreams::DecodeChecksums(lib.Path(source), programme)) {
      lib.pictures[key][s.pts] = s.checksum;
    }
    return lib.pictures[key].empty() ? "ffmpeg decodes nothing of " + source : "";
  }

  static std::string Make(Library& lib) {
    std::string why;
    auto clip = [&](const std::string& name, const Clip& c) {
      if (why.empty()) why = realstreams::MakeClip(c, lib.Path(name));
    };
    // Long closed H.264 GOPs: I-frames 120 frames apart.
    clip("long.m2ts", {true, 10, 120, 3, 0, false});
    clip("short.m2ts", {true, 4, 50, 3, 400, false});
    // Open MPEG-2 GOPs of 12, and a second source of 15 for the derived streams.
    clip("open.m2ts", {false, 8, 12, 2, 100, false});
    clip("base.m2ts", {false, 8, 15, 2, 200, false});
    clip("two.ts", {false, 4, 12, 2, 300, true});
    if (!why.empty()) return why;
    for (auto [name, source] : {std::pair<const char*, const char*>{"long", "long.m2ts"},
                                {"short", "short.m2ts"}, {"open", "open.m2ts"}, {"base", "base.m2ts"}}) {
      if (!(why = Import(lib, source, name, source)).empty()) return why;
    }
    const std::vector<Entry>& base = lib.indexes["base"];
    Bytes ts = ReadFile(lib.Path("base.m2ts"));
    const size_t chunks = ts.size() / 192;

    // Starting in the middle of a video PES packet, as a recording that began
    // in the middle of a broadcast does.
    size_t mid = 300;
    while (mid < chunks && (ChunkPid(ts, mid) != kVideoPid || ChunkStartsUnit(ts, mid))) ++mid;
    lib.midChunk = mid;
    realstreams::KeepChunks(lib.Path("base.m2ts"), lib.Path("mid.m2ts"), mid, chunks);
    // The same for H.264, from the middle of its first GOP.
    Bytes longTs = ReadFile(lib.Path("long.m2ts"));
    size_t longMid = longTs.size() / 192 / 4;
    while (longMid < longTs.size() / 192 && (ChunkPid(longTs, longMid) != kVideoPid || ChunkStartsUnit(longTs, longMid)))
      ++longMid;
    realstreams::KeepChunks(lib.Path("long.m2ts"), lib.Path("longmid.m2ts"), longMid, longTs.size() / 192);

    // EIT chunks right ahead of every I-frame, and 3 and 10 chunks ahead.
    std::vector<size_t> eit;
    for (const Entry& e : base) {
      if (e.type != kI) continue;
      for (size_t back : {0, 3, 10}) {
        if (e.position / 192 >= back) eit.push_back(e.position / 192 - back);
      }
    }
    realstreams::InsertEpgChunksBefore(lib.Path("base.m2ts"), lib.Path("eit.m2ts"), eit);

    // Split at a chunk boundary inside a P-frame past the middle; the second
    // part's tables come only after its first I-frame has begun.
    size_t k = base.size() / 2;
    while (k + 1 < base.size() && (base[k].type != kP || base[k + 1].position - base[k].position < 8 * 192)) ++k;
    size_t split = base[k].position / 192 + 4;
    lib.splitChunk = split;
    size_t firstI = k;
    while (firstI < base.size() && base[firstI].type != kI) ++firstI;
    if (firstI == base.size()) return "no I-frame behind the split";
    realstreams::KeepChunks(lib.Path("base.m2ts"), lib.Path("part1.m2ts"), 0, split);
    realstreams::KeepChunks(lib.Path("base.m2ts"), lib.Path("part2-raw.m2ts"), split, chunks);
    int pmtPid = realstreams::ProbeIds(lib.Path("base.m2ts")).pmtPid;
    realstreams::DropPidsBefore(lib.Path("part2-raw.m2ts"), lib.Path("part2.m2ts"), {0, unsigned(pmtPid)},
                                base[firstI].position / 192 - split + 2);

    if (!(why = Import(lib, "longmid.m2ts", "longmid", "long.m2ts")).empty()) return why;
    for (auto [name, stream] : {std::pair<const char*, const char*>{"mid", "mid.m2ts"},
                                {"eit", "eit.m2ts"}, {"part1", "part1.m2ts"}, {"part2", "part2.m2ts"}}) {
      if (!(why = Import(lib, stream, name, "base.m2ts")).empty()) return why;
    }
    if (!(why = Import(lib, "two.ts", "prog1", "two.ts", 1)).empty()) return why;
    if (!(why = Import(lib, "two.ts", "prog2", "two.ts", 2)).empty()) return why;
    for (const auto& [name, rec] : lib.recordings) {
      if (!(why = Decode(lib, rec.source, rec.programme)).empty()) return why;
    }
    return "";
  }

  // The decoded pictures of a recording's source, by PTS.
  static const std::map<int64_t, std::string>& SourcePictures(const std::string& recording) {
    const Recording& rec = g_library->recordings[recording];
    return g_library->pictures[rec.source + "#" + std::to_string(rec.programme)];
  }
};

// ---- the import ------------------------------------------------------------

TEST_F(CleanCuts, ImportIndexesFromTheFirstIFrameAndOnlyWholePictures) {
  const std::vector<Entry>& base = g_library->indexes["base"];
  const std::vector<Entry>& part1 = g_library->indexes["part1"];
  const std::vector<Entry>& part2 = g_library->indexes["part2"];
  const uint64_t split = g_library->splitChunk * 192;
  // The first part ends with the last picture whose end lies before the split.
  size_t cutInto = 0;
  while (cutInto + 1 < base.size() && base[cutInto + 1].position <= split) ++cutInto;
  ASSERT_EQ(cutInto, part1.size());
  for (size_t i = 0; i < part1.size(); ++i) EXPECT_EQ(base[i].PESTimeStamp, part1[i].PESTimeStamp) << i;
  EXPECT_NE(std::string::npos, g_library->recordings["part1"].importOut.find("Left out the last frame"));
  // The second part starts with the first I-frame behind the split, though
  // its tables only come after that frame has begun.
  size_t firstI = cutInto + 1;
  while (base[firstI].type != kI) ++firstI;
  ASSERT_FALSE(part2.empty());
  EXPECT_EQ(base[firstI].PESTimeStamp, part2[0].PESTimeStamp);
  EXPECT_EQ(base.size() - firstI, part2.size());
  // A recording that starts inside a PES packet starts with its first I-frame.
  const std::vector<Entry>& mid = g_library->indexes["mid"];
  size_t midI = 0;
  while (base[midI].position < g_library->midChunk * 192 || base[midI].type != kI) ++midI;
  EXPECT_EQ(base[midI].PESTimeStamp, mid[0].PESTimeStamp);
}

TEST_F(CleanCuts, ImportKeepsTheChosenProgrammeAlone) {
  Library& lib = *g_library;
  Bytes source = ReadFile(lib.Path("two.ts"));
  const size_t sourcePackets = source.size() / 188;
  for (int programme : {1, 2}) {
    SCOPED_TRACE("programme " + std::to_string(programme));
    std::string name = "prog" + std::to_string(programme);
    realstreams::Pat pat = realstreams::ReadPat(lib.Path(name + ".ts"));
    EXPECT_TRUE(pat.crcHolds);
    ASSERT_EQ(1u, pat.programmes.size());
    EXPECT_EQ(programme, pat.programmes[0].first);
    Bytes hmt = ReadFile(lib.Path(name + ".hmt"));
    EXPECT_EQ(pat.programmes[0].second, Le16(hmt, hmt::kPMTPID));
    // Only the programme's own PIDs and the service, event and time tables.
    unsigned video = Le16(hmt, hmt::kVideoPID), audio = Le16(hmt, hmt::kAudioPID);
    std::vector<unsigned> allowed = {0, unsigned(pat.programmes[0].second), video, audio, 17, 18, 20};
    for (unsigned pid : realstreams::PidsOf(lib.Path(name + ".ts"))) {
      EXPECT_NE(allowed.end(), std::find(allowed.begin(), allowed.end(), pid)) << "PID " << pid;
    }
    // ffmpeg decodes the first video stream it finds to that programme's pictures.
    std::vector<Shown> shown = realstreams::DecodeChecksums(lib.Path(name + ".ts"));
    const std::map<int64_t, std::string>& want = SourcePictures(name);
    ASSERT_FALSE(shown.empty());
    int differ = 0;
    for (const Shown& s : shown) differ += !want.count(s.pts) || want.at(s.pts) != s.checksum;
    EXPECT_EQ(0, differ);
    // The summary line counts the packets left out: those of the other
    // programme (the video of the last picture, whose end does not show, is
    // left out too, but not counted there).
    size_t kept = FileSize(lib.Path(name + ".ts")) / 192;
    size_t lastPicture = realstreams::LastPictureChunks(lib.Path("two.ts"), video, 188);
    std::string count = "; " + std::to_string(sourcePackets - kept - lastPicture) + " packets outside programme " +
                        std::to_string(programme) + " left out\n";
    const std::string& out = lib.recordings[name].importOut;
    EXPECT_EQ(count, out.substr(out.size() - std::min(out.size(), count.size())));
  }
}

// ---- cuts and joins ---------------------------------------------------------

// What one output shows against its sources.
struct Judgement {
  int pictures = 0;          // output entries
  int differ = 0;            // entries whose picture is missing or not the source's
  int sections = 0;
  int sectionsNotOnI = 0;    // sections whose first entry is no I-frame
  int readerFails = 0;       // section starts a reader cannot decode from
  int tailFrames = 0;        // frames kept within the last 3 s after "-cut -30 -1"
  bool consistent = false;   // trimwell-verify
  int inconsistent = 0;      // outputs it finds not consistent (in the total)
  std::string verifyLine;
};

TEST_F(CleanCuts, EveryPictureOfEveryCutAndJoinIsTheSourcesPicture) {
  struct Job {
    const char* stream;
    const char* job;
    std::vector<std::string> inputs;
    std::vector<std::string> args;
  };
  const std::vector<Job> jobs = {
      {"H.264, GOP 120", "copied whole", {"long"}, {}},
      {"H.264, GOP 120", "cut with no I-frame within 49 frames of its end", {"long"}, {"-cutframes", "30", "175"}},
      {"H.264, GOP 120", "cut by time with no I-frame within 49 frames", {"long"}, {"-cut", "68", "74"}},
      {"H.264, GOP 120", "the last 75 frames cut", {"long"}, {"-cutframes", "-75", "-1"}},
      {"H.264, GOP 120", "cut from 5 s to the end", {"long"}, {"-cut", "50", "99999"}},
      {"H.264, GOP 120", "the last 3 s cut", {"long"}, {"-cut", "-30", "-1"}},
      {"H.264, GOP 120, starting mid-PES", "joined behind another", {"short", "longmid"}, {}},
      {"H.264, GOP 120, starting mid-PES", "joined behind a cut one", {"short", "longmid"}, {"-cutframes", "20", "60"}},
      {"MPEG-2, open GOP", "copied whole", {"open"}, {}},
      {"MPEG-2, open GOP", "cut from the middle", {"open"}, {"-cutframes", "40", "100"}},
      {"MPEG-2, open GOP", "the last 75 frames cut", {"open"}, {"-cutframes", "-75", "-1"}},
      {"MPEG-2, open GOP", "cut from 5 s to the end", {"open"}, {"-cut", "50", "99999"}},
      {"MPEG-2, open GOP", "the last 3 s cut", {"open"}, {"-cut", "-30", "-1"}},
      {"MPEG-2, starting mid-PES", "copied whole", {"mid"}, {}},
      {"MPEG-2, starting mid-PES", "joined behind another", {"open", "mid"}, {}},
      {"MPEG-2, starting mid-PES", "joined behind a cut one", {"open", "mid"}, {"-cutframes", "100", "150"}},
      {"MPEG-2, EIT near I-frames", "copied whole", {"eit"}, {}},
      {"MPEG-2, EIT near I-frames", "cut from the start", {"eit"}, {"-cutframes", "0", "40"}},
      {"MPEG-2, EIT near I-frames", "joined behind another", {"open", "eit"}, {}},
      {"MPEG-2, EIT near I-frames", "EPG kept, joined behind another", {"open", "eit"}, {"-noStripEPG"}},
      {"MPEG-2, split inside a picture", "first part copied whole", {"part1"}, {}},
      {"MPEG-2, split inside a picture", "second part copied whole", {"part2"}, {}},
      {"MPEG-2, split inside a picture", "the parts joined", {"part1", "part2"}, {}},
      {"two programmes", "programme 1 copied whole", {"prog1"}, {}},
      {"two programmes", "programme 2 copied whole", {"prog2"}, {}},
      {"two programmes", "programme 2 cut from the middle", {"prog2"}, {"-cutframes", "30", "60"}},
  };
  std::ostringstream table;
  Judgement total;
  for (const Job& job : jobs) {
    std::string name = std::string(job.stream) + ": " + job.job;
    SCOPED_TRACE(name);
    std::vector<std::string> args;
    for (const std::string& in : job.inputs) {
      Take(in);
      args.insert(args.end(), {"-in", in});
    }
    args.insert(args.end(), {"-out", "out"});
    args.insert(args.end(), job.args.begin(), job.args.end());
    RunResult r = Run(args);
    ASSERT_EQ(0, r.status) << r.out;

    Judgement j;
    RunResult v = RunTool("trimwell-verify", {"out"});
    j.consistent = v.status == 0 && LastLine(v.out) == "consistent";
    j.verifyLine = LastLine(v.out);

    // Each output entry is the input entry with the same PTS; the inputs
    // never share one.
    const bool hd = g_library->recordings[job.inputs[0]].hd;
    struct Origin {
      int input, entry;
    };
    std::map<uint32_t, Origin> origin;
    size_t inputEntries = 0;
    for (int in = 0; in < int(job.inputs.size()); ++in) {
      const std::vector<Entry>& e = g_library->indexes[job.inputs[size_t(in)]];
      for (int i = 0; i < int(e.size()); ++i) origin[e[size_t(i)].PESTimeStamp] = {in, i};
      inputEntries += e.size();
    }
    std::vector<Entry> out = ReadIndex(Path("out.nts"), hd);
    j.pictures = int(out.size());
    std::multimap<int64_t, std::string> shown;
    for (const Shown& s : realstreams::DecodeChecksums(Path("out.ts"))) shown.insert({s.pts, s.checksum});
    Bytes ts = ReadFile(Path("out.ts"));
    Bytes hmt = ReadFile(Path("out.hmt"));
    // The tables a reader of the recording knows before it starts anywhere.
    Bytes tables;
    for (unsigned pid : {0u, unsigned(Le16(hmt, hmt::kPMTPID))}) {
      for (size_t k = 0; k * 192 < ts.size(); ++k) {
        if (ChunkPid(ts, k) == pid) {
          tables.insert(tables.end(), ts.begin() + k * 192, ts.begin() + k * 192 + 192);
          break;
        }
      }
    }

    int sectionStart = -1;
    bool leading = false;  // within the B-pictures that lead an open-GOP section
    for (size_t k = 0; k < out.size(); ++k) {
      ASSERT_TRUE(origin.count(out[k].PESTimeStamp)) << "output entry " << k << " is no input entry";
      Origin o = origin[out[k].PESTimeStamp];
      const std::vector<Entry>& in = g_library->indexes[job.inputs[size_t(o.input)]];
      bool starts = k == 0 || origin[out[k - 1].PESTimeStamp].input != o.input ||
                    origin[out[k - 1].PESTimeStamp].entry + 1 != o.entry;
      if (starts) {
        sectionStart = int(k);
        leading = true;
        ++j.sections;
        if (out[k].type != kI) ++j.sectionsNotOnI;
        // A reader that starts at the entry, knowing the programme's tables.
        uint64_t end = k + 1 < out.size() ? out[k + 1].position : ts.size();
        Bytes piece = tables;
        if (out[k].position < end && end <= ts.size()) piece.insert(piece.end(), ts.begin() + out[k].position, ts.begin() + end);
        WriteFile(Path("piece.ts"), piece);
        bool decoded = false;
        const std::map<int64_t, std::string>& want = SourcePictures(job.inputs[size_t(o.input)]);
        for (const Shown& s : realstreams::DecodeChecksums(Path("piece.ts"))) {
          decoded |= s.pts == out[k].PESTimeStamp && want.count(s.pts) && want.at(s.pts) == s.checksum;
        }
        j.readerFails += !decoded;
      } else if (out[k].type != kB || out[k].PESTimeStamp > out[size_t(sectionStart)].PESTimeStamp) {
        leading = false;
      }
      // The picture, against the source's picture of the same time stamp.
      const std::map<int64_t, std::string>& want = SourcePictures(job.inputs[size_t(o.input)]);
      auto range = shown.equal_range(out[k].PESTimeStamp);
      bool right = range.first != range.second && want.count(out[k].PESTimeStamp);
      for (auto it = range.first; it != range.second && right; ++it) right = it->second == want.at(it->first);
      bool excused = !starts && leading;  // refers to a picture ahead of the section
      if (!right && !excused) ++j.differ;
      if (o.input == 0 && in[size_t(o.entry)].playTime + 3000 >= in.back().playTime) ++j.tailFrames;
    }
    // A job without cuts keeps every frame; one with cuts leaves some out.
    if (job.args.empty() || job.args[0] == "-noStripEPG") {
      EXPECT_EQ(inputEntries, out.size());
    } else {
      EXPECT_GT(inputEntries, out.size());
    }
    bool tailJob = job.args.size() == 3 && job.args[1] == "-30";
    if (!tailJob) j.tailFrames = 0;

    EXPECT_TRUE(j.consistent) << v.out;
    EXPECT_EQ(0, j.differ);
    EXPECT_EQ(0, j.sectionsNotOnI);
    EXPECT_EQ(0, j.readerFails);
    EXPECT_EQ(0, j.tailFrames);
    table << std::left << std::setw(68) << name << std::right << std::setw(6) << j.pictures << std::setw(7)
          << j.differ << std::setw(5) << j.sectionsNotOnI << "/" << std::left << std::setw(3) << j.sections
          << std::right << std::setw(5) << j.readerFails << std::setw(7) << std::fixed << std::setprecision(2)
          << j.tailFrames * kFrameMs / 1000.0 << "  " << (j.consistent ? "consistent" : j.verifyLine) << "\n";
    total.pictures += j.pictures;
    total.differ += j.differ;
    total.sections += j.sections;
    total.sectionsNotOnI += j.sectionsNotOnI;
    total.readerFails += j.readerFails;
    total.tailFrames += j.tailFrames;
    total.inconsistent += !j.consistent;
  }
  std::cout << std::left << std::setw(68) << "stream: job" << std::right << std::setw(6) << "shown" << std::setw(7)
            << "differ" << std::setw(9) << "notI/sec" << std::setw(5) << "read" << std::setw(7) << "tail s"
            << "  verify\n"
            << table.str() << "total: " << total.pictures << " pictures, " << total.differ << " differ, "
            << total.sectionsNotOnI << " of " << total.sections << " sections not on an I-frame, "
            << total.readerFails << " section starts unreadable, tail " << total.tailFrames * kFrameMs / 1000.0
            << " s, " << total.inconsistent << " outputs not consistent\n";
}

}  // namespace
}  // namespace fixture
