// Real streams from ffmpeg brought onto the recorder with trimwell-import,
// checked with trimwell-verify, cut and joined with trimwell, and judged by
// what ffprobe and ffmpeg make of the results.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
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

using realstreams::Decoded;
using realstreams::Kind;

// The cutting and joining tests count the chunks on this PID to tell whether trimwell dropped the
// EPG or kept it.
constexpr unsigned kEpgPid = 18;
// EPG chunks are put into the sources after every this many chunks.
constexpr int kEpgEvery = 150;
constexpr double kFrameSeconds = 1.0 / realstreams::kFramesPerSecond;

// Takes off one closing newline, then returns what follows the last one left: "a\nb\n" gives "b".
// Text without a newline comes back whole, and empty text stays empty.
std::string LastLine(const std::string& text) {
  std::string t = text;
  if (!t.empty() && t.back() == '\n') t.pop_back();
  size_t nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

// The sources, each made when a test first asks for it and kept for the rest
// of the run.
struct Sources {
  std::string missing;  // programs not found
  std::unique_ptr<TempDir> dir;
  std::map<std::string, std::string> made;  // name -> "" or why it could not be made
  std::string Path(const std::string& name) const { return *dir / name; }
};
Sources* g_sources = nullptr;

// SetUpTestSuite prepares the shared store of sources, SetUp decides before each test whether it
// can run at all, and Source makes a stream on first request and copies it into the test's own
// directory. Tests then go through Import or Imported to get a recording, and through
// ExpectConsistent to have it checked by the verifier.
class RealStreams : public E2E {
 protected:
  static void SetUpTestSuite() {
    // googletest calls this again when the tests are repeated in one process. The store must
    // survive that, or every stream would be encoded anew.
    if (g_sources) return;
    g_sources = new Sources;
    std::string missing = realstreams::MissingPrograms();
    if (!missing.empty()) {
      // Only noted here; SetUp turns it into a skip or a failure for each test.
      g_sources->missing = "missing " + missing + " (Debian package ffmpeg, listed in scripts/packages.txt)";
    }
    g_sources->dir = std::make_unique<TempDir>("trimwell-streams");
  }

  // A developer's machine without the programs skips these tests, while a CI run, recognised by
  // the environment variable CI being set to whatever value, fails. Otherwise a broken CI image
  // would pass without having checked anything. Both macros return from SetUp, and googletest then
  // does not run the test body.
  void SetUp() override {
    if (g_sources->missing.empty()) return;
    if (std::getenv("CI")) FAIL() << "no real streams: " << g_sources->missing;
    GTEST_SKIP() << "no real streams: " << g_sources->missing;
  }

  // A source stream, copied into the test's directory under the same name.
  std::string Source(const std::string& name) {
    Sources& s = *g_sources;
    // A failed attempt is recorded too, so it is not retried: each later test that asks for the
    // stream fails at once with the same reason.
    if (!s.made.count(name)) {
      // The name asked for must be one of these four. packets188 chooses plain 188-byte packets
      // instead of the recorder's 192-byte chunks, and epg asks for EPG chunks to be mixed in.
      struct Make {
        const char* name;
        Kind kind;
        bool packets188;
        bool epg;
      } makes[] = {{"sd.m2ts", Kind::kSD, false, true},
                   {"hd.m2ts", Kind::kHD, false, true},
                   {"sd188.ts", Kind::kSD, true, false},
                   {"mpeg4.ts", Kind::kMPEG4, true, false}};
      for (const Make& m : makes) {
        if (name != m.name) continue;
        // With EPG the encoder's output is only an intermediate file: for "sd.m2ts" it goes to
        // "raw-sd.m2ts", and the finished source is written from that under its real name.
        std::string raw = s.Path(m.epg ? "raw-" + name : name);
        s.made[name] = realstreams::MakeStream(m.kind, raw, m.packets188);
        // Runs only after the encoder succeeded, since the raw file is its input.
        if (m.epg && s.made[name].empty()) realstreams::InsertEpgChunks(raw, s.Path(name), kEpgEvery);
      }
    }
    // An EXPECT and not an ASSERT, because googletest's fatal assertions work only in functions
    // returning void. A failure is therefore recorded and the function goes on.
    EXPECT_EQ("", s.made[name]) << name;
    WriteFile(Path(name), ReadFile(s.Path(name)));
    // The bare name, without a directory, is what tests hand to the tool and what they look for in
    // its messages.
    return name;
  }

  RunResult Import(const std::vector<std::string>& args) { return RunTool("trimwell-import", args); }
  RunResult Verify(const std::string& base) { return RunTool("trimwell-verify", {base}); }

  // Imports a source into base and checks that it went through.
  std::vector<Entry> Imported(const std::string& source, const std::string& base, bool hd) {
    RunResult r = Import({Source(source), base});
    EXPECT_EQ(0, r.status) << r.out;
    // The hd flag must suit how the recording was imported, because SD and HD indexes are read
    // with different entry layouts.
    return ReadIndex(Path(base + ".nts"), hd);
  }

  // Wants both exit status 0 and a last line that is exactly "consistent"; lines printed before it
  // appear only in the failure message.
  void ExpectConsistent(const std::string& base) {
    RunResult v = Verify(base);
    EXPECT_EQ(0, v.status) << base << ": " << v.out;
    EXPECT_EQ("consistent", LastLine(v.out)) << base;
  }
};

// ---- import --------------------------------------------------------------

TEST_F(RealStreams, ImportIndexesEveryFrameAsFfprobeSeesIt) {
  struct Case {
    const char* source;
    bool hd;
    const char* codec;
  } cases[] = {{"sd.m2ts", false, "MPEG-2"}, {"hd.m2ts", true, "H.264"}, {"sd188.ts", false, "MPEG-2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    std::string src = Source(c.source);
    RunResult r = Import({src, "rec"});
    ASSERT_EQ(0, r.status) << r.out;
    std::vector<Entry> entries = ReadIndex(Path("rec.nts"), c.hd);
    Bytes hmt = ReadFile(Path("rec.hmt"));

    // One entry per video packet, in stream order, with its time stamps; but
    // not the last one: ffmpeg gives its video PES packets no length, so the
    // end of the last picture does not show in the stream.
    std::vector<realstreams::VideoPacket> packets = realstreams::ProbeVideoPackets(Path(src));
    ASSERT_EQ(packets.size() - 1, entries.size());
    Decoded shown = realstreams::Decode(Path(src));
    ASSERT_TRUE(shown.ran) << shown.complaint;
    std::map<int64_t, char> typeOf;
    for (const realstreams::Picture& p : shown.pictures) typeOf[p.pts] = p.type;
    int counts[3] = {0, 0, 0};
    for (size_t i = 0; i < entries.size(); ++i) {
      const Entry& e = entries[i];
      SCOPED_TRACE("entry " + std::to_string(i));
      EXPECT_EQ(uint32_t(packets[i].pts), e.PESTimeStamp);
      EXPECT_EQ(uint32_t((packets[i].dts - packets[0].dts) / 90), e.playTime);
      const char* types = "?IPB";
      EXPECT_EQ(typeOf[packets[i].pts], types[e.type < 4 ? e.type : 0]);
      EXPECT_EQ(0u, e.position % 192);
      EXPECT_EQ(0u, e.e7);
      if (e.type >= 1 && e.type <= 3) ++counts[e.type - 1];
    }
    EXPECT_EQ(kI, entries[0].type);

    // The header: times from the play time span and the file's date, the
    // file name as title, the PIDs of the tables, the HD mark.
    struct stat st;
    ASSERT_EQ(0, stat(Path(src).c_str(), &st));
    uint32_t seconds = entries.back().playTime / 1000;
    EXPECT_EQ(uint32_t(st.st_mtime), Le32(hmt, hmt::kStartTime));
    EXPECT_EQ(uint32_t(st.st_mtime) + seconds, Le32(hmt, hmt::kEndTime));
    EXPECT_EQ(seconds, Le32(hmt, hmt::kDuration));
    std::string name = src.substr(0, src.rfind('.'));
    EXPECT_EQ(name, std::string(reinterpret_cast<const char*>(&hmt[hmt::kTitle])));
    EXPECT_EQ(0u, Le16(hmt, hmt::kBookmarkCount));
    realstreams::StreamIds ids = realstreams::ProbeIds(Path(src));
    EXPECT_EQ(ids.programNumber, Le16(hmt, hmt::kSID));
    EXPECT_EQ(ids.pmtPid, Le16(hmt, hmt::kPMTPID));
    EXPECT_EQ(ids.videoPid, Le16(hmt, hmt::kVideoPID));
    EXPECT_EQ(ids.audioPid, Le16(hmt, hmt::kAudioPID));
    EXPECT_EQ(c.hd ? kHDMark : 0, hmt[hmt::kHDFlag]);

    // The stream is the input's, chunk for chunk, without its null packets
    // and without the video of the last picture, whose end does not show;
    // 188-byte packets get a zero prefix. ffmpeg's streams have what the
    // recorder's own have, so nothing is added.
    Bytes in = ReadFile(Path(src)), out = ReadFile(Path("rec.ts"));
    const bool packets188 = std::string(c.source).find("188") != std::string::npos;
    const size_t packetSize = packets188 ? 188 : 192, sync = packets188 ? 0 : 4;
    const size_t lastPicture = realstreams::LastPictureChunks(Path(src), unsigned(ids.videoPid), packetSize);
    ASSERT_GT(lastPicture, 0u);
    size_t videoLeft = 0;  // video packets still to come
    for (size_t k = 0; k * packetSize + packetSize <= in.size(); ++k) {
      const uint8_t* p = in.data() + k * packetSize + sync;
      videoLeft += ((p[1] & 0x1F) << 8 | p[2]) == unsigned(ids.videoPid);
    }
    Bytes kept;
    for (size_t k = 0; k * packetSize + packetSize <= in.size(); ++k) {
      const uint8_t* p = in.data() + k * packetSize + sync;
      unsigned pid = (p[1] & 0x1F) << 8 | p[2];
      if (pid == 0x1FFF) continue;
      if (pid == unsigned(ids.videoPid) && videoLeft-- <= lastPicture) continue;
      if (packets188) kept.insert(kept.end(), 4, 0);
      kept.insert(kept.end(), in.begin() + k * packetSize, in.begin() + k * packetSize + packetSize);
    }
    EXPECT_TRUE(SameBytes(kept, out));
    EXPECT_EQ(std::string::npos, r.out.find("Added for the recorder"));
    // The last entry runs to the stream's end, so that a copy keeps the
    // sound behind the last picture.
    EXPECT_EQ(out.size() - 4, entries.back().position + entries.back().size);

    std::string summary = "Left out the last frame: its end is not in " + src + "\n" +
                          "Imported rec: " + std::to_string(entries.size()) + " frames (I " +
                          std::to_string(counts[0]) + ", P " + std::to_string(counts[1]) + ", B " +
                          std::to_string(counts[2]) + "), " + c.codec + " video PID " +
                          std::to_string(ids.videoPid) + ", " + (c.hd ? "HD" : "SD") + ", " +
                          std::to_string(seconds) + " s; " +
                          std::to_string(in.size() / packetSize - out.size() / 192 - lastPicture) +
                          " packets outside programme " + std::to_string(ids.programNumber) + " left out\n";
    EXPECT_EQ(summary, r.out);
    ExpectConsistent("rec");
  }
}

TEST_F(RealStreams, ImportOptionsSetTheHeaderAndTheEntrySize) {
  std::string src = Source("hd.m2ts");
  RunResult r = Import({src, "rec", "-title", "Evening news", "-start", "1700000000", "-bookmark", "2",
                        "-bookmark", "5", "-sd", "-program", "1"});
  ASSERT_EQ(0, r.status) << r.out;
  Bytes hmt = ReadFile(Path("rec.hmt"));
  EXPECT_EQ("Evening news", std::string(reinterpret_cast<const char*>(&hmt[hmt::kTitle])));
  EXPECT_EQ(1700000000u, Le32(hmt, hmt::kStartTime));
  EXPECT_EQ(2u, Le16(hmt, hmt::kBookmarkCount));
  // Bookmarks are stored in the order given, as consecutive four-byte values in seconds.
  EXPECT_EQ(2u, Le32(hmt, hmt::kBookmarks));
  EXPECT_EQ(5u, Le32(hmt, hmt::kBookmarks + 4));
  EXPECT_EQ(0, hmt[hmt::kHDFlag]) << "-sd gives SD entries whatever the codec";
  std::vector<realstreams::VideoPacket> packets = realstreams::ProbeVideoPackets(Path(src));
  EXPECT_EQ((packets.size() - 1) * 32, FileSize(Path("rec.nts"))) << "32-byte entries, the unended last frame left out";
  ExpectConsistent("rec");

  // The bookmarks are trimwell's to cut by: the stretch from 2 s to 5 s is kept.
  RunResult cut = Run({"-in", "rec", "-out", "kept", "-cutBookMarks"});
  ASSERT_EQ(0, cut.status) << cut.out;
  ExpectConsistent("kept");
}

// ---- cutting -------------------------------------------------------------

// What trimwell keeps, worked out from the input index by the model: times to
// frames, each cut end moved onto the nearest I-frame.
using model::AlignIn;
using model::AlignOut;
using model::FrameFromTime;
bool IsI(const std::vector<Entry>& e, int i) { return e[size_t(i)].type == kI; }

// A half-open range: out is the first frame removed and in the first one kept again, so {40, 100}
// removes 40 to 99 before alignment. An in far past the end, such as 100000, cuts to the end of
// the recording.
struct Cut {
  int out, in;
  bool times;  // tenths of a second
};

struct Kept {
  std::vector<int> frames, sectionStarts;
};
// Converts times to frame numbers first, since alignment works on index entries, then keeps each
// frame that lies in none of the aligned ranges. With aligned ranges 24-60 and 120-144, frames
// 0-23, 60-119 and 144 onwards remain. Ranges may overlap or come in any order, and one whose ends
// meet after alignment removes nothing.
Kept KeptFrames(const std::vector<Entry>& e, const std::vector<Cut>& cuts) {
  std::vector<std::pair<int, int>> ranges;
  for (const Cut& c : cuts) {
    int out = c.times ? FrameFromTime(e, c.out) : c.out;
    int in = c.times ? FrameFromTime(e, c.in) : c.in;
    ranges.push_back({AlignOut(e, out), AlignIn(e, in)});
  }
  Kept k;
  bool previousKept = false;
  for (int i = 0; i < int(e.size()); ++i) {
    bool cut = std::any_of(ranges.begin(), ranges.end(), [&](auto r) { return r.first <= i && i < r.second; });
    if (!cut) {
      if (!previousKept) k.sectionStarts.push_back(i);
      k.frames.push_back(i);
    }
    previousKept = !cut;
  }
  return k;
}

// The output's play length: the frames it shows. (ffprobe's own duration is
// the span of the time stamps, which a cut does not shorten.)
void ExpectLengthMatchesHeader(const std::string& hmtPath, const Decoded& d) {
  const std::string& base = hmtPath;
  Bytes hmt = ReadFile(hmtPath);
  double shown = d.pictures.size() * kFrameSeconds;
  // The header holds whole seconds, so dropping the fraction can cost nearly one second. The extra
  // frame allows for a length measured to the start of the last frame, as the importer does,
  // instead of to its end.
  EXPECT_LE(std::fabs(shown - Le32(hmt, hmt::kDuration)), 1.0 + kFrameSeconds)
      << base << ": " << d.pictures.size() << " frames shown, header " << Le32(hmt, hmt::kDuration) << " s";
}

TEST_F(RealStreams, CutsShowExactlyTheKeptFrames) {
  struct Case {
    const char* name;
    const char* source;
    bool hd;
    std::vector<Cut> cuts;
    // Stripping is what trimwell does by default; a case with false here passes -noStripEPG and
    // expects EPG chunks to survive.
    bool stripEpg;
  } cases[] = {
      {"SD frames cut from the middle", "sd.m2ts", false, {{40, 100, false}}, true},
      {"SD times cut from the middle", "sd.m2ts", false, {{25, 52, true}}, true},
      {"SD cut from the start", "sd.m2ts", false, {{0, 30, true}}, true},
      {"SD two cuts, EPG kept", "sd.m2ts", false, {{30, 60, false}, {120, 150, false}}, false},
      {"SD cut to the end", "sd.m2ts", false, {{150, 100000, false}}, true},
      {"HD frames cut from the middle", "hd.m2ts", true, {{50, 100, false}}, true},
      {"HD cut from the start", "hd.m2ts", true, {{0, 38, true}}, true},
      {"HD times cut from the middle", "hd.m2ts", true, {{30, 62, true}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Entry> input = Imported(c.source, "rec", c.hd);
    // The latest cut in the table starts at frame 150, so that frame has to exist.
    ASSERT_GT(input.size(), 150u);
    // Without EPG in the input, finding none in the output would prove nothing about stripping.
    ASSERT_GT(realstreams::CountPidChunks(Path("rec.ts"), kEpgPid), 0u);
    std::vector<std::string> args = {"-in", "rec", "-out", "cut"};
    for (const Cut& cut : c.cuts) {
      // -cut takes tenths of a second and -cutframes takes frame numbers, so the numbers are
      // passed on unconverted and trimwell does its own conversion, to be compared with the
      // model's.
      args.insert(args.end(), {cut.times ? "-cut" : "-cutframes", std::to_string(cut.out), std::to_string(cut.in)});
    }
    if (!c.stripEpg) args.push_back("-noStripEPG");
    RunResult r = Run(args);
    ASSERT_EQ(0, r.status) << r.out;
    ExpectConsistent("cut");

    // Worked out from the input index alone, independently of what trimwell wrote.
    Kept kept = KeptFrames(input, c.cuts);
    std::vector<Entry> output = ReadIndex(Path("cut.nts"), c.hd);
    EXPECT_EQ(kept.frames.size(), output.size());
    Decoded d = realstreams::Decode(Path("cut.ts"));
    EXPECT_TRUE(d.ran) << d.complaint;
    EXPECT_EQ("", realstreams::CompareShownFrames(input, kept.frames, {kept.frames.front()}, d));
    ExpectLengthMatchesHeader(Path("cut.hmt"), d);
    size_t epg = realstreams::CountPidChunks(Path("cut.ts"), kEpgPid);
    if (c.stripEpg) {
      EXPECT_EQ(0u, epg);
    } else {
      EXPECT_GT(epg, 0u);
    }
  }
}

TEST_F(RealStreams, TheTwoHalvesOfARecordingJoinIntoTheWhole) {
  std::vector<Entry> input = Imported("sd.m2ts", "rec", false);
  // Moves the middle forward to an I-frame, so that alignment leaves the cut where it is in both
  // runs. With 250 entries and an I-frame every 12, the search goes from 125 to 132. Otherwise the
  // halves could overlap or miss frames between them.
  int half = int(input.size()) / 2;
  while (!IsI(input, half)) ++half;
  // Keeps frames 0 to half - 1; the end of the cut lies far beyond the recording.
  ASSERT_EQ(0, Run({"-in", "rec", "-out", "first", "-cutframes", std::to_string(half), "100000"}).status);
  // Keeps the rest, from half on, so every input frame is in exactly one of the two files.
  ASSERT_EQ(0, Run({"-in", "rec", "-out", "second", "-cutframes", "0", std::to_string(half)}).status);
  ExpectConsistent("first");
  ExpectConsistent("second");
  RunResult r = Run({"-in", "first", "-in", "second", "-out", "whole"});
  ASSERT_EQ(0, r.status) << r.out;
  ExpectConsistent("whole");

  std::vector<Entry> output = ReadIndex(Path("whole.nts"), false);
  EXPECT_EQ(input.size(), output.size());
  std::vector<int> all;
  // Nothing may be lost at the seam, so the expected list is every frame of the input.
  for (int i = 0; i < int(input.size()); ++i) all.push_back(i);
  Decoded d = realstreams::Decode(Path("whole.ts"));
  EXPECT_TRUE(d.ran) << d.complaint;
  EXPECT_EQ("", realstreams::CompareShownFrames(input, all, {0, half}, d));
  ExpectLengthMatchesHeader(Path("whole.hmt"), d);
  // The runs that made the halves stripped the EPG already, and joining must not bring any back.
  EXPECT_EQ(0u, realstreams::CountPidChunks(Path("whole.ts"), kEpgPid));
}

// ---- bad input -----------------------------------------------------------

TEST_F(RealStreams, BadInputGetsOneLineAndStatusOne) {
  std::string sd = Source("sd.m2ts");
  // Read from the intact stream, because the damaged copies below lack the tables it is found by.
  int pmtPid = realstreams::ProbeIds(Path(sd)).pmtPid;
  // Holds no 0x47, the byte that starts every transport packet.
  WriteFile(Path("notes.txt"), Bytes(5000, 'x'));
  // PID 0 carries the PAT. Without it the importer cannot even learn which programmes exist.
  realstreams::DropPids(Path(sd), Path("notables.m2ts"), {0, unsigned(pmtPid)});
  // Here the PAT stays, so the importer gets one step further: it knows programme 1 and where its
  // PMT should be, but never meets that table.
  realstreams::DropPids(Path(sd), Path("nopmt.m2ts"), {unsigned(pmtPid)});
  // Called for the copy it puts into the test's directory; the name is written out in the table.
  Source("mpeg4.ts");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {"no arguments", {},
       "Usage: trimwell-import INPUT OUTBASE [-program NUMBER] [-sd|-hd] [-start SECONDS] [-title TEXT] "
       "[-bookmark SECONDS]...\n"},
      {"missing file", {"missing.ts", "out"}, "Can't open missing.ts\n"},
      {"not a stream", {"notes.txt", "out"}, "Not a transport stream: notes.txt\n"},
      {"no tables", {"notables.m2ts", "out"}, "No programme association table (PAT) in notables.m2ts\n"},
      {"no PMT", {"nopmt.m2ts", "out"}, "No programme map table (PMT) for programme 1 in nopmt.m2ts\n"},
      {"unknown codec", {"mpeg4.ts", "out"},
       "Programme 1: video of stream type 0x10 is neither MPEG-2 nor H.264\n"},
      {"programme not there", {"sd.m2ts", "out", "-program", "77"}, "Programme 77 is not in the PAT of sd.m2ts\n"},
      {"bad number", {"sd.m2ts", "out", "-start", "soon"}, "Bad number for -start: soon\n"},
      {"unknown option", {"sd.m2ts", "out", "-fast"}, "Unknown option -fast\n"},
      {"input as output", {"sd.m2ts", "sd"}, "sd.ts is the input itself\n"},
  };
  // The last case needs the input under the output's stream name.
  symlink("sd.m2ts", Path("sd.ts").c_str());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Import(c.args);
    EXPECT_EQ(1, r.status);
    // Compares the whole output, so an additional line would fail the case too.
    EXPECT_EQ(c.line, r.out);
    // A refused import must leave none of the three output files behind. The cases share one
    // directory, so a leftover would show up in the following ones as well.
    for (const char* ext : {".ts", ".nts", ".hmt"}) EXPECT_FALSE(FileExists(Path(std::string("out") + ext)));
  }
}

TEST_F(RealStreams, AStreamCutOffInsideAPacketKeepsItsWholeFrames) {
  std::vector<Entry> whole = Imported("sd.m2ts", "whole", false);
  Bytes stream = ReadFile(Path("sd.m2ts"));
  stream.resize(stream.size() - 100);
  WriteFile(Path("cutoff.m2ts"), stream);
  RunResult r = Import({"cutoff.m2ts", "rec"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("cutoff.m2ts ends inside a packet: the last 92 bytes and the frame they belong to are left out",
            r.out.substr(0, r.out.find('\n')));
  // The last picture, whose end the whole stream does not show either, is
  // the one left out.
  std::vector<Entry> entries = ReadIndex(Path("rec.nts"), false);
  EXPECT_TRUE(SameEntries(whole, entries));
  // The stream keeps every chunk of the input but the null packets and the
  // video of that picture.
  WriteFile(Path("cutoff-whole.m2ts"), Bytes(stream.begin(), stream.begin() + stream.size() / 192 * 192));
  size_t nulls = realstreams::CountPidChunks(Path("cutoff-whole.m2ts"), 0x1FFF);
  size_t lastPicture = realstreams::LastPictureChunks(Path("cutoff-whole.m2ts"), 0x1011);
  EXPECT_EQ((stream.size() / 192 - nulls - lastPicture) * 192, FileSize(Path("rec.ts")));
  ExpectConsistent("rec");
}

// ---- streams from elsewhere ---------------------------------------------------

// The start codes (the byte behind each prefix) of the video PES packet that
// begins at byte at of a 192-byte stream, in order, up to the next PES
// packet; empty when no PES packet of pid begins there or its stream does not
// open with a start code.
std::vector<uint8_t> PesStartCodes(const Bytes& ts, uint64_t at, unsigned pid) {
  auto pidOf = [&ts](uint64_t c) { return unsigned((ts[c + 5] & 0x1F) << 8 | ts[c + 6]); };
  if (at + 192 > ts.size() || pidOf(at) != pid || !(ts[at + 5] & 0x40)) return {};
  Bytes es;
  for (uint64_t c = at; c + 192 <= ts.size(); c += 192) {
    const uint8_t* p = ts.data() + c + 4;
    if (pidOf(c) != pid || !(p[3] & 0x10)) continue;
    if (c != at && (p[1] & 0x40)) break;
    size_t a = 4 + ((p[3] & 0x20) ? 1 + p[4] : 0);
    if (c == at) a += 9 + p[a + 8];
    es.insert(es.end(), p + std::min<size_t>(a, 188), p + 188);
  }
  size_t zeros = 0;
  while (zeros < es.size() && es[zeros] == 0) ++zeros;
  if (zeros < 2 || zeros >= es.size() || es[zeros] != 1) return {};
  std::vector<uint8_t> codes;
  for (size_t i = 0; i + 3 < es.size(); ++i) {
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) codes.push_back(es[i + 3]);
  }
  return codes;
}

// Whether the start codes of an I-frame's access unit bring, ahead of its
// picture, the sequence header (MPEG-2) or an SPS and a PPS (H.264).
bool BringsHeaders(const std::vector<uint8_t>& codes, bool h264) {
  bool sequence = false, parameters = !h264;
  for (uint8_t code : codes) {
    if (h264) {
      unsigned type = code & 0x1F;
      if (type == 1 || type == 5) break;
      sequence |= type == 7;
      parameters |= type == 8;
    } else {
      if (code == 0x00) break;
      sequence |= code == 0xB3;
    }
  }
  return sequence && parameters;
}

// The kinds of stream that other encoders and muxers write (see the support
// file), each made small.
struct Elsewhere {
  const char* name;
  std::function<std::string(const std::string&)> make;
  bool h264;
};
realstreams::Clip SmallClip(bool h264) {
  realstreams::Clip clip;
  clip.h264 = h264;
  clip.seconds = 4;
  clip.gop = h264 ? 25 : 12;
  return clip;
}
const Elsewhere kElsewhere[] = {
    {"MPEG2TablesAndSequenceHeaderOnce",
     [](const std::string& p) { return realstreams::MakeTablesOnce(SmallClip(false), p); }, false},
    {"H264TablesAndParameterSetsOnce",
     [](const std::string& p) { return realstreams::MakeTablesOnce(SmallClip(true), p); }, true},
    {"H264AtALowBitrate", [](const std::string& p) { return realstreams::MakeLowBitrate(p); }, true},
    {"MPEG2PicturesStraddlingPesPackets",
     [](const std::string& p) { return realstreams::MakeStraddling(SmallClip(false), p, 2000); }, false},
    {"H264PicturesStraddlingPesPackets",
     [](const std::string& p) { return realstreams::MakeStraddling(SmallClip(true), p, 1500); }, true},
    {"MPEG2OfOtherPids", [](const std::string& p) { return realstreams::MakeWithPids(SmallClip(false), p, 65, 66); },
     false},
};

class StreamsFromElsewhere : public RealStreams, public ::testing::WithParamInterface<size_t> {};

// Pictures shown by PTS (low 32 bits) and their checksums.
std::map<int64_t, std::string> ShownPictures(const std::string& path) {
  std::map<int64_t, std::string> shown;
  for (const realstreams::Shown& s : realstreams::DecodeChecksums(path)) shown[s.pts] = s.checksum;
  return shown;
}

// Entries whose picture is not shown as the source shows it; with from, only
// entries whose PTS is not below that (leading B-pictures of an open GOP
// refer to a picture before a cut).
int PicturesDiffering(const std::vector<Entry>& entries, const std::map<int64_t, std::string>& shown,
                      const std::map<int64_t, std::string>& source, int64_t from = -1) {
  int differ = 0;
  for (const Entry& e : entries) {
    int64_t pts = e.PESTimeStamp;
    if (pts < from) continue;
    differ += !shown.count(pts) || !source.count(pts) || shown.at(pts) != source.at(pts);
  }
  return differ;
}

TEST_P(StreamsFromElsewhere, ImportAsTheRecorderRecordsThatCopiesAndCutsDecodeAsTheSource) {
  const Elsewhere& kind = kElsewhere[GetParam()];
  ASSERT_EQ("", kind.make(Path("src.m2ts")));
  RunResult r = Import({"src.m2ts", "Imp"});
  ASSERT_EQ(0, r.status) << r.out;
  ExpectConsistent("Imp");
  const std::vector<Entry> entries = ReadIndex(Path("Imp.nts"), kind.h264);
  ASSERT_GT(entries.size(), 60u);
  const Bytes ts = ReadFile(Path("Imp.ts")), hmt = ReadFile(Path("Imp.hmt"));
  const unsigned video = Le16(hmt, hmt::kVideoPID), pmt = Le16(hmt, hmt::kPMTPID);

  // What the recorder's own recordings have: each entry at the chunk where
  // its picture's PES packet begins, with the picture from its first byte;
  // each I-frame with its headers and the tables ahead of it; the tables at
  // least every 0.5 s; the last entry reaching the stream's end.
  std::vector<uint64_t> tables;  // chunks of the PAT
  for (uint64_t c = 0; c + 192 <= ts.size(); c += 192) {
    if (((ts[c + 5] & 0x1F) << 8 | ts[c + 6]) == 0) tables.push_back(c);
  }
  int notAtPes = 0, iWithoutHeaders = 0, iWithoutTables = 0, late = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    std::vector<uint8_t> codes = PesStartCodes(ts, entries[i].position, video);
    notAtPes += codes.empty();
    if (entries[i].type != kI) continue;
    iWithoutHeaders += !BringsHeaders(codes, kind.h264);
    uint64_t from = i == 0 ? 0 : entries[i - 1].position;
    bool pat = false, map = false;
    for (uint64_t c = from; c < entries[i].position; c += 192) {
      unsigned pid = (ts[c + 5] & 0x1F) << 8 | ts[c + 6];
      pat |= pid == 0;
      map |= pid == pmt;
    }
    iWithoutTables += !(pat && map);
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    // The first entry behind the last PAT ahead of this one.
    auto t = std::lower_bound(tables.begin(), tables.end(), entries[i].position);
    if (t == tables.begin()) {
      ++late;
      continue;
    }
    size_t k = 0;
    while (k < i && entries[k].position < *(t - 1)) ++k;
    late += entries[i].playTime - entries[k].playTime >= 500;
  }
  EXPECT_EQ(0, notAtPes);
  EXPECT_EQ(0, iWithoutHeaders);
  EXPECT_EQ(0, iWithoutTables);
  EXPECT_EQ(0, late);
  EXPECT_EQ(ts.size() - 4, entries.back().position + entries.back().size);

  // The pictures are the source's, in the import, in a plain copy, and
  // after a cut on an I-frame from its first picture on.
  const std::map<int64_t, std::string> source = ShownPictures(Path("src.m2ts"));
  ASSERT_FALSE(source.empty());
  std::map<int64_t, std::string> shown = ShownPictures(Path("Imp.ts"));
  EXPECT_EQ(0, PicturesDiffering(entries, shown, source));
  for (const auto& [pts, sum] : shown) EXPECT_EQ(source.count(pts) ? source.at(pts) : "", sum) << "PTS " << pts;

  RunResult copy = Run({"-in", "Imp", "-out", "Copy"});
  ASSERT_EQ(0, copy.status) << copy.out;
  ExpectConsistent("Copy");
  // The copy keeps every chunk of the last picture (its sound may lose the
  // audio that plays only after the last picture: nothing is shown with it).
  auto videoChunks = [&](const std::string& name) {
    Bytes ts = ReadFile(Path(name));
    Bytes imp = ReadFile(Path("Imp.ts"));
    const size_t at = size_t(entries.back().position / 192 * 192);
    const int pid = (imp[at + 5] & 0x1F) << 8 | imp[at + 6];
    int count = 0;
    for (size_t c = 0; c + 192 <= ts.size(); c += 192) count += ((ts[c + 5] & 0x1F) << 8 | ts[c + 6]) == pid;
    return count;
  };
  EXPECT_EQ(videoChunks("Imp.ts"), videoChunks("Copy.ts")) << "the copy keeps the last picture's chunks";
  EXPECT_EQ(0, PicturesDiffering(ReadIndex(Path("Copy.nts"), kind.h264), ShownPictures(Path("Copy.ts")), source));

  size_t cutTo = 1;
  while (cutTo < entries.size() && (entries[cutTo].type != kI || entries[cutTo].playTime < 900)) ++cutTo;
  ASSERT_LT(cutTo, entries.size());
  RunResult cut = Run({"-in", "Imp", "-out", "Cut", "-cutframes", "0", std::to_string(cutTo)});
  ASSERT_EQ(0, cut.status) << cut.out;
  ExpectConsistent("Cut");
  std::vector<Entry> kept = ReadIndex(Path("Cut.nts"), kind.h264);
  ASSERT_EQ(entries.size() - cutTo, kept.size());
  ASSERT_EQ(entries[cutTo].PESTimeStamp, kept[0].PESTimeStamp);
  std::map<int64_t, std::string> cutShown = ShownPictures(Path("Cut.ts"));
  EXPECT_EQ(0, PicturesDiffering({kept[0]}, cutShown, source)) << "the first picture after the cut";
  EXPECT_EQ(0, PicturesDiffering(kept, cutShown, source, kept[0].PESTimeStamp));
}

INSTANTIATE_TEST_SUITE_P(Kinds, StreamsFromElsewhere, ::testing::Range(size_t(0), std::size(kElsewhere)),
                         [](const ::testing::TestParamInfo<size_t>& info) { return kElsewhere[info.param].name; });

TEST_F(RealStreams, TheImportTakesAnOutputNameLikeTrimwell) {
  std::string src = Source("sd188.ts");
  struct Case {
    const char* typed;
    const char* base;
  } cases[] = {{"Imp.ts", "Imp"}, {"Imp.TS", "Imp"},        {"Imp.nts", "Imp"},       {"Imp.Hmt", "Imp"},
               {"Imp", "Imp"},    {"Imp.ts.ts", "Imp.ts"},  {"Imp.m2ts", "Imp.m2ts"}};
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    // Each in a directory of its own, which then holds the recording alone.
    const std::string dir = "case" + std::to_string(k++) + "/";
    ASSERT_EQ(0, mkdir(Path(dir).c_str(), 0755));
    RunResult r = Import({src, dir + c.typed});
    ASSERT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Imported " + dir + c.base + ": ")) << r.out;
    RunResult listing = fixture::RunProgram({"ls", "-A", Path(dir)});
    EXPECT_EQ(std::string(c.base) + ".hmt\n" + c.base + ".nts\n" + c.base + ".ts\n", listing.out);
    // trimwell takes the same word for the same recording.
    RunResult copy = Run({"-in", dir + c.typed, "-out", dir + "Copy"});
    EXPECT_EQ(0, copy.status) << copy.out;
  }
}

// ---- verify --------------------------------------------------------------

TEST_F(RealStreams, VerifyNamesTheFirstDamageOfARecording) {
  std::vector<Entry> good = Imported("sd.m2ts", "rec", false);
  ASSERT_GT(good.size(), 120u);
  const Bytes ts = ReadFile(Path("rec.ts")), hmt = ReadFile(Path("rec.hmt"));
  const long long tsSize = (long long)ts.size();
  auto pos = [&](size_t i) { return std::to_string(good[i].position); };
  // A chunk of another PID inside a frame from 40 on, close behind its start.
  size_t other = 0, moved = 40;
  for (; moved + 1 < good.size() && !other; ++moved) {
    for (uint64_t p = good[moved].position + 192; p < good[moved + 1].position && p < good[moved].position + 6144;
         p += 192) {
      if (((ts[p + 5] & 0x1F) << 8 | ts[p + 6]) != Le16(hmt, hmt::kVideoPID)) {
        other = p;
        break;
      }
    }
  }
  --moved;
  ASSERT_NE(0u, other);
  ASSERT_LT(moved, 100u);
  unsigned otherPid = (ts[other + 5] & 0x1F) << 8 | ts[other + 6];
  // The chunk behind entry 0's continues its frame.
  const uint64_t second = good[0].position + 192;
  ASSERT_EQ(Le16(hmt, hmt::kVideoPID), (ts[second + 5] & 0x1F) << 8 | ts[second + 6]);
  ASSERT_EQ(0, ts[second + 5] & 0x40);
  // Frame 60 is larger than a lead-in, so that a size of 0 leaves too much behind it.
  ASSERT_GT(good[61].position - good[60].position, 6144u + 2 * 192);

  struct Files {
    std::vector<Entry> entries;
    Bytes ts, hmt;
    bool dropIndexTail = false, noStream = false;
  };
  // What a player starting at the stream's start reads before entry 0's
  // frame: the tables (their chunks), the sequence header (its start code);
  // and an audio chunk to give a PID of no programme.
  const unsigned pmtPid = Le16(hmt, hmt::kPMTPID), audioPid = Le16(hmt, hmt::kAudioPID);
  auto pidAt = [&ts](uint64_t chunk) { return unsigned((ts[chunk + 5] & 0x1F) << 8 | ts[chunk + 6]); };
  auto setPid = [](Bytes& b, uint64_t chunk, unsigned pid) {
    b[chunk + 5] = uint8_t((b[chunk + 5] & 0xE0) | pid >> 8);
    b[chunk + 6] = uint8_t(pid);
  };
  auto blank = [pidAt, setPid, &good](unsigned pid) {
    return [pid, pidAt, setPid, &good](Files& f) {
      for (uint64_t c = 0; c < good[0].position; c += 192) {
        if (pidAt(c) == pid) setPid(f.ts, c, 0x1FFF);  // a null packet in its place
      }
    };
  };
  ASSERT_EQ(0u, pidAt(good[0].position - 2 * 192)) << "the PAT two chunks ahead of the first frame";
  ASSERT_EQ(pmtPid, pidAt(good[0].position - 192));
  size_t sequenceHeader = good[0].position;
  while (!(ts[sequenceHeader] == 0 && ts[sequenceHeader + 1] == 0 && ts[sequenceHeader + 2] == 1 &&
           ts[sequenceHeader + 3] == 0xB3)) {
    ++sequenceHeader;
  }
  ASSERT_LT(sequenceHeader, good[0].position + 192);
  uint64_t audio = good[5].position;
  while (pidAt(audio) != audioPid) audio += 192;
  const std::string firstAt = " before its frame at " + pos(0);
  struct Case {
    const char* name;
    std::function<void(Files&)> damage;
    std::string line;
  } cases[] = {
      {"index cut inside an entry", [](Files& f) { f.dropIndexTail = true; },
       "not consistent: index d.nts ends inside an entry (27 bytes over)"},
      {"first entry not an I-frame", [](Files& f) { f.entries[0].type = kP; }, "not consistent: entry 0: not an I-frame"},
      {"first entry a chunk into its frame", [](Files& f) { f.entries[0].position += 192; },
       "not consistent: entry 0: lies 1 chunks into its frame, which begins at " + pos(0)},
      {"position off the chunk grid", [](Files& f) { f.entries[20].position += 1; },
       "not consistent: entry 20: position " + std::to_string(good[20].position + 1) +
           " is not on a chunk boundary"},
      {"position stepping back", [](Files& f) { f.entries[31].position = f.entries[30].position - 192; },
       "not consistent: entry 31: position " + std::to_string(good[30].position - 192) +
           " is before the previous entry's " + pos(30)},
      {"position on another PID", [other, moved](Files& f) { f.entries[moved].position = other; },
       "not consistent: entry " + std::to_string(moved) + ": the chunk at " + std::to_string(other) + " holds PID " +
           std::to_string(otherPid) + ", not the video PID " + std::to_string(Le16(hmt, hmt::kVideoPID))},
      {"position past the stream", [tsSize](Files& f) { f.entries.back().position = uint64_t(tsSize) + 192 * 10; },
       "not consistent: entry " + std::to_string(good.size() - 1) + ": position " +
           std::to_string(tsSize + 192 * 10) + " is beyond the end of the stream (" + std::to_string(tsSize) +
           " bytes)"},
      {"size into the next frame", [](Files& f) { f.entries[50].size += 1000; },
       "not consistent: entry 50: size " + std::to_string(good[50].size + 1000) + " runs past the next frame at " +
           pos(51)},
      {"size far short of the next frame", [](Files& f) { f.entries[60].size = 0; },
       "not consistent: entry 60: size 0 ends short of the next frame at " + pos(61)},
      {"play time running back", [](Files& f) { f.entries[70].playTime = f.entries[69].playTime - 40; },
       "not consistent: entry 70: play time " + std::to_string(good[69].playTime - 40) +
           " ms is before the previous entry's " + std::to_string(good[69].playTime) + " ms"},
      {"last frame past the stream", [tsSize](Files& f) {
         f.entries.back().size = uint32_t(uint64_t(tsSize) - f.entries.back().position + 1);
       },
       "not consistent: entry " + std::to_string(good.size() - 1) + ": size " +
           std::to_string(uint64_t(tsSize) - good.back().position + 1) + " runs past the end of the stream (" +
           std::to_string(tsSize) + " bytes)"},
      {"stream cut inside a chunk", [](Files& f) { f.ts.resize(f.ts.size() - 142); },
       "not consistent: stream d.ts ends inside a chunk (50 bytes over)"},
      {"stream cut short", [&good](Files& f) { f.ts.resize(good[100].position); },
       "not consistent: entry 100: position " + pos(100) + " is beyond the end of the stream (" + pos(100) +
           " bytes)"},
      {"header too short", [](Files& f) { f.hmt.resize(100); }, "not consistent: header d.hmt is too short (100 bytes)"},
      {"no stream", [](Files& f) { f.noStream = true; }, "not consistent: can't open d.ts"},
      {"empty index", [](Files& f) { f.entries.clear(); }, "not consistent: index d.nts has no entries"},
      {"no PAT before the first frame", blank(0),
       "not consistent: entry 0: no programme association table (PAT)" + firstAt},
      {"no PMT before the first frame", blank(pmtPid), "not consistent: entry 0: no programme map table (PMT)" + firstAt},
      {"no sequence header before the first picture", [sequenceHeader](Files& f) { f.ts[sequenceHeader + 3] = 0xB2; },
       "not consistent: entry 0: no sequence header before its picture at " + pos(0)},
      {"a chunk of another programme", [audio, setPid](Files& f) { setPid(f.ts, audio, 0x777); },
       "not consistent: chunk at " + std::to_string(audio) + " carries PID 1911, which is not of the programme "
       "the header names"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Files f{good, ts, hmt};
    c.damage(f);
    Bytes index = EncodeIndex(f.entries, false);
    if (f.dropIndexTail) index.resize(index.size() - 5);
    WriteFile(Path("d.nts"), index);
    WriteFile(Path("d.hmt"), f.hmt);
    unlink(Path("d.ts").c_str());
    if (!f.noStream) WriteFile(Path("d.ts"), f.ts);
    RunResult r = Verify("d");
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(c.line, LastLine(r.out));
  }
}

}  // namespace
}  // namespace fixture
