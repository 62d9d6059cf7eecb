// Cut lists other tools write ("-cutList") and the cuts a plan saves
// ("-saveCuts"): each format read gives the recording that the same cuts
// typed give, byte for byte and line for line; a plan's saved list read back
// gives the recording of the job it was saved from; a list of any kind that
// can't be read, and a saved list that can't be written, is refused with one
// line before any file is created.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e.h"
#include "fixture.h"
#include "lines.h"
#include "real_streams_support.h"

namespace fixture {
namespace {

namespace fs = std::filesystem;

// Film's first frame plays with this PTS, and its frames' time stamps pass
// the 33-bit clock's wrap after 1.4 seconds: cue sheets count from it.
constexpr uint64_t kFirstPts = 0x1FFFE0000ull;
// A PTS has 33 bits, so this is the first value that doesn't fit: CueAt wraps at it, and a cue
// sheet that holds it as a stamp has to be refused.
constexpr uint64_t kPtsTop = uint64_t{1} << 33;
// Film: 3000 frames of 40 ms, I-frames every 12.
constexpr int kFilmFrames = 3000;
// 3000 frames of 40 ms last 120 s, and the last tenth of a second within them starts at 119.9 s.
// The refusals of a cut that lies wrongly in Film end with this text.
const char kFilmLength[] = "(input 0:01:59.9, 3000 frames)";
// The latest time a list gives, as a cut time word: where "to the end" ends.
const char kListEnd[] = "1193:02:47.2";

// The seed is also the stream tag, so recordings made with different small seeds differ in both.
// The first frame gets its PTS only after the recording is made: a recording straight from
// MakeRegular with the default plan has none there, which the Plain case further down depends on.
Recording Regular(int frames, uint32_t seed, bool hd = false) {
  RegularPlan plan;
  plan.frames = frames;
  plan.seed = seed;
  plan.streamTag = uint8_t(seed);
  plan.hd = hd;
  plan.minFrameSize = 200;
  plan.maxFrameSize = 900;
  plan.epgEvery = 7;
  plan.bookmarks = {10, 70};
  Recording rec = MakeRegular(plan);
  // Entry positions count from streamBase, so the difference is an offset into the stream bytes,
  // and the division turns it into the index of the chunk where frame 0 starts.
  SetChunkPts(rec.stream, size_t((rec.entries[0].position - rec.streamBase) / kChunkSize), kFirstPts);
  return rec;
}

// Goes by the string's length and not by a terminator, so a NUL inside the text reaches the list
// file. One of the refusals needs that.
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A cue sheet's record at tenths of a second into Film.
Bytes CueAt(uint64_t tenths, uint32_t type) {
  // A tenth is 9000 ticks of the 90 kHz clock. Film starts 131072 ticks below the top: tenth 10
  // adds 90000 and stays below it, while tenth 20 adds 180000, passes it and becomes stamp 48928.
  // Without the remainder the later cues would be refused as beyond 33 bits.
  return CueRecord((kFirstPts + tenths * 9000) % kPtsTop, type);
}
Bytes Cue(const std::vector<Bytes>& records) { return Concat(records); }

// A snapshot, name to content, of the regular files directly in dir. Comparing one taken before a
// run with one taken after shows what the run created or changed; subfolders are left out.
std::map<std::string, Bytes> Files(const std::string& dir) {
  std::map<std::string, Bytes> files;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.is_regular_file()) files[entry.path().filename().string()] = ReadFile(entry.path().string());
  return files;
}

// The last line of text, without its line feed.
std::string LastLineOf(const std::string& text) {
  size_t end = !text.empty() && text.back() == '\n' ? text.size() - 1 : text.size();
  // With nothing before the line feed, end - 1 would wrap round, so that case skips the search.
  // For "a\nbc\n" end is 4, the search from 3 finds the line feed at 1, and the result is the two
  // characters from 2, "bc".
  size_t start = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
  return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}

class CutList : public E2E {
 protected:
  // Film runs 120 s, Film2 16 s and Hd 40 s, so cuts meant to lie inside Hd must stay below 400
  // tenths. Film2 can be joined behind Film; Hd can't, which the test of failing plans uses.
  void SetUp() override {
    film_ = Regular(kFilmFrames, 3);
    film_.Write(Path("Film"));
    Regular(400, 4).Write(Path("Film2"));
    Regular(1000, 5, true).Write(Path("Hd"));
  }
  // Runs args writing the recording Cut; returns its files and removes them.
  std::map<std::string, Bytes> Job(const std::vector<std::string>& args, RunResult* result) {
    *result = Run(Concat(args, {"-out", "Cut"}));
    std::map<std::string, Bytes> files;
    for (const char* ext : {".ts", ".nts", ".hmt"}) {
      // Two jobs that are compared both write to Cut, so their printed lines can be compared
      // whole. The files go as soon as they are read, so a later job can't pass with what an
      // earlier one left.
      files[ext] = ReadFile(Path(std::string("Cut") + ext));
      fs::remove(Path(std::string("Cut") + ext));
    }
    return files;
  }
  // Kept in memory because the refusals are checked against the header lines computed from it.
  Recording film_;
};

// One list and two command lines that must give the same recording. An empty list here is a real
// file of no bytes, unlike in the table of refusals.
struct SameAsTyped {
  const char* what;
  Bytes list;
  std::vector<std::string> read;   // with -cutList list
  std::vector<std::string> typed;  // the same cuts typed
};

// Marks name where kept stretches start and end, so the cuts are what lies between: marks at 5,
// 40, 60 and 90 s keep 5 to 40 and 60 to 90, which leaves cuts 0 to 50, 400 to 600 and 900 to the
// end in tenths. In a cue sheet type 1 starts a cut and type 0 ends it, while 2 and 3 are passed
// over: out at tenth 100, in at 300 and out at 900 cut 100 to 300 and 900 to the end.
TEST_F(CutList, EachFormatReadCutsAsTheSameCutsTyped) {
  // Typed times without a colon are tenths of a second, and a list's finer digits are expected to
  // be dropped: 20.25 s matches 202 and 50.09 s matches 500. The case without alignment makes that
  // strict, since 20.20 s is the start of frame 505 and 20.25 s already lies in frame 506.
  const std::vector<SameAsTyped> cases = {
      {"an EDL: cuts and breaks cut, muted stretches and scene marks passed over",
       Text("10.5 20.25 3\n30 35 1\n40 45 2\n50.09\t61\t0\n"), {"-in", "Film"},
       {"-in", "Film", "-cut", "105", "202", "-cut", "500", "610"}},
      {"an EDL without alignment", Text("10.5 20.25 3\r\n\r\n50 61 0\r\n"), {"-in", "Film", "-noAlignCuts"},
       {"-in", "Film", "-noAlignCuts", "-cut", "105", "202", "-cut", "500", "610"}},
      {"an EDL with a cut past the end, which runs to the end", Text("100 500 3\n"), {"-in", "Film"},
       {"-in", "Film", "-cut", "1000", "5000"}},
      {"a frame list",
       Text("FILE PROCESSING COMPLETE  3000 FRAMES AT  2500\n-------------------\n0\t250\n1200\t1850\n"),
       {"-in", "Film"}, {"-in", "Film", "-cutframes", "0", "250", "-cutframes", "1200", "1850"}},
      {"marks, an odd count: the last kept to the end",
       Text("0:00:10.13 start\n0:00:40.00 break\n0:01:00.01 after the break\n"), {"-in", "Film"},
       {"-in", "Film", "-cut", "0", "104", "-cut", "400", "600"}},
      {"marks, an even count: cut after the last",
       Text("0:00:05.00\n0:00:40.00\n0:01:00.00\n0:01:30.00\n"), {"-in", "Film"},
       {"-in", "Film", "-cut", "0", "50", "-cut", "400", "600", "-cut", "900", kListEnd}},
      {"a cue sheet",
       Cue({CueAt(0, 2), CueAt(100, 1), CueAt(150, 2), CueAt(300, 0), CueAt(800, 3), CueAt(900, 1)}),
       {"-in", "Film"}, {"-in", "Film", "-cut", "100", "300", "-cut", "900", kListEnd}},
      {"a cue sheet that starts with an in", Cue({CueAt(20, 0), CueAt(1100, 1), CueAt(1150, 0)}),
       {"-in", "Film"}, {"-in", "Film", "-cut", "0", "20", "-cut", "1100", "1150"}},
      {"behind the typed cuts", Text("10 20 3\n"), {"-in", "Film", "-cutframes", "2000", "2400"},
       {"-in", "Film", "-cutframes", "2000", "2400", "-cut", "100", "200"}},
      {"a later -cutList replaces an earlier", Text("10 20 3\n"), {"-in", "Film", "-cutList", "absent"},
       {"-in", "Film", "-cut", "100", "200"}},
      {"an HD recording", Text("5 10.2 3\n30 35 0\n"), {"-in", "Hd"},
       {"-in", "Hd", "-cut", "50", "102", "-cut", "300", "350"}},
      {"a join: the first input cut", Text("5 10.2 3\n"), {"-in", "Film", "-in", "Film2"},
       {"-in", "Film", "-in", "Film2", "-cut", "50", "102"}},
      {"bookmark cuts replace the list's as the typed ones", Text("5 10.2 3\n"), {"-in", "Film", "-cutBookMarks"},
       {"-in", "Film", "-cutBookMarks", "-cut", "50", "102"}},
      {"an empty list cuts nothing", Bytes{}, {"-in", "Film"}, {"-in", "Film"}},
  };
  for (const SameAsTyped& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult typed;
    // The typed job runs first and is the reference. If it fails, the assertion below ends the
    // whole test, because there is nothing to compare the list with.
    std::map<std::string, Bytes> typedFiles = Job(c.typed, &typed);
    ASSERT_EQ(typed.status, 0) << typed.out;
    WriteFile(Path("list"), c.list);
    // The list goes last on the command line. Two cases depend on it: cuts typed earlier must stay
    // ahead of the list's, and an earlier "-cutList absent" must be replaced before the program
    // tries to open it.
    std::vector<std::string> read = Concat(c.read, {"-cutList", "list"});
    RunResult listed;
    std::map<std::string, Bytes> listedFiles = Job(read, &listed);
    ASSERT_EQ(listed.status, 0) << listed.out;
    EXPECT_EQ(listed.out, typed.out);
    // Job fills the same three extensions for both runs, so walking the typed files covers the
    // listed ones too.
    for (const auto& [ext, bytes] : typedFiles) EXPECT_TRUE(SameBytes(bytes, listedFiles[ext])) << ext;
    // Its plan, which reads the list the same way.
    RunResult plan = Run(Concat(read, {"-plan"}));
    RunResult typedPlan = Run(Concat(c.typed, {"-plan"}));
    EXPECT_EQ(plan.out, typedPlan.out);
  }
}

// Each job is run three ways: as a plan that saves its cuts, as itself, and as a job that has only
// the inputs and the saved list. The last two must give equal files, so the list has to carry all
// that the cut options said.
TEST_F(CutList, APlansSavedCutsReadBackGiveItsRecording) {
  // Besides plain cuts the jobs have ranges that overlap (100 to 400 with 300 to 700) or touch (at
  // 700), an end past the last frame, times with a minus sign, a cut of one frame, bookmarks, no
  // cuts at all, and a join.
  const std::vector<std::vector<std::string>> jobs = {
      {"-in", "Film", "-cut", "0:05", "0:20", "-cut", "1:00", "1:10.5"},
      {"-in", "Film", "-cutframes", "100", "400", "-cutframes", "300", "700", "-cutframes", "700", "900"},
      {"-in", "Film", "-cutframes", "0", "250", "-cutframes", "2800", "5000"},
      {"-in", "Film", "-cut", "-0:20", "-0:10", "-cutframes", "13", "14"},
      {"-in", "Film", "-cutBookMarks"},
      {"-in", "Film"},
      {"-in", "Film", "-in", "Film2", "-cut", "0:30", "0:40"},
      {"-in", "Hd", "-cut", "5", "100", "-cut", "300", "-1"},
  };
  for (const std::vector<std::string>& job : jobs) {
    std::string what;
    for (const std::string& word : job) what += word + " ";
    SCOPED_TRACE(what);
    RunResult plan = Run(Concat(job, {"-plan", "-saveCuts", "saved.edl"}));
    ASSERT_EQ(plan.status, 0) << plan.out;
    std::string saved = [&] {
      Bytes bytes = ReadFile(Path("saved.edl"));
      return std::string(bytes.begin(), bytes.end());
    }();
    // Each saved cut is one line ended by a line feed, so counting line feeds gives the number the
    // plan must report. An empty file gives 0 and takes no turn of the loop below.
    int lines = 0;
    for (char c : saved) lines += c == '\n';
    EXPECT_EQ(LastLineOf(plan.out), Format("Wrote %d cuts to saved.edl", lines));
    for (size_t at = 0; at < saved.size();) {
      size_t end = saved.find('\n', at);
      std::string line = saved.substr(at, end - at);
      unsigned fromS, fromMs, toS, toMs;
      char tail;
      // Four is the wanted count: the two times convert, and %c must find nothing left. Anything
      // behind the final 3 would be read into tail and make it five.
      EXPECT_EQ(std::sscanf(line.c_str(), "%u.%3u\t%u.%3u\t3%c", &fromS, &fromMs, &toS, &toMs, &tail), 4) << line;
      // Compared in milliseconds, so 0.480 counts as 480, and a cut of no length fails.
      EXPECT_LT(fromS * 1000 + fromMs, toS * 1000 + toMs) << line;
      at = end + 1;
    }
    RunResult original;
    std::map<std::string, Bytes> originalFiles = Job(job, &original);
    ASSERT_EQ(original.status, 0);
    // The first two words are the first input. Cut options, -cutBookMarks among them, are left
    // behind on purpose; only a second input is taken over, since a join can't be repeated without
    // it.
    std::vector<std::string> reread = {job[0], job[1], "-cutList", "saved.edl"};
    if (job.size() > 2 && job[2] == "-in") reread.insert(reread.end(), {job[2], job[3]});
    RunResult back;
    std::map<std::string, Bytes> backFiles = Job(reread, &back);
    ASSERT_EQ(back.status, 0) << back.out;
    for (const auto& [ext, bytes] : originalFiles) EXPECT_TRUE(SameBytes(bytes, backFiles[ext])) << ext;
    RunResult replan = Run(Concat(reread, {"-plan"}));
    // Only the stretches kept and the total length are compared: the first plan also prints that
    // it wrote the list, which the second doesn't do.
    EXPECT_EQ(LinesStarting(replan.out, "Keep ") + LinesStarting(replan.out, "Output length"),
              LinesStarting(plan.out, "Keep ") + LinesStarting(plan.out, "Output length"));
    // Without this a job whose plan wrote nothing would be checked against the list of the job
    // before.
    fs::remove(Path("saved.edl"));
  }
}

// The args here follow "-in Film". A case names its list itself, because some read it under
// another name or don't read one at all.
struct Refused {
  const char* what;
  Bytes list;                      // written as "list" unless empty and args name another
  std::vector<std::string> args;   // behind -in Film
  std::string line;                // the last line printed
  // False where the command line alone is enough to refuse, so that the line is printed with no
  // header before it.
  bool afterHeader = true;         // printed after Film's header lines
};

TEST_F(CutList, ListsThatCantBeReadAreRefusedBeforeAnyFile) {
  const std::string film = kFilmLength;
  const std::vector<std::string> list = {"-cutList", "list", "-out", "Cut"};
  std::string tooMany;
  // Cuts such as "0 0.5 3" and "32 32.5 3" are each valid and lie inside Film, so only their
  // number, one above the limit of 32, can be the reason for the refusal.
  for (int k = 0; k < 33; k++) tooMany += std::to_string(k) + " " + std::to_string(k) + ".5 3\n";
  const std::vector<Refused> cases = {
      {"a text of none of the formats", Text("\n# cuts of Film\n10 20 3\n"), list,
       "Bad cut list list line 2: none of the formats read (edit decision list, frame list, marks, cue sheet)"},
      {"an EDL's line of two words", Text("10 20 3\n30 40\n"), list,
       "Bad cut list list line 2: not START END ACTION (seconds, action 0 to 3)"},
      {"an EDL's action 4", Text("10 20 4\n"), list,
       "Bad cut list list line 1: not START END ACTION (seconds, action 0 to 3)"},
      {"an EDL's time with a comma", Text("10 20 3\n\n10,5 20 3\n"), list,
       "Bad cut list list line 3: not START END ACTION (seconds, action 0 to 3)"},
      {"a frame list's heading without its rate", Text("FILE PROCESSING COMPLETE 3000 FRAMES\n---\n1 2\n"), list,
       "Bad cut list list line 1: not FILE PROCESSING COMPLETE N FRAMES AT R"},
      {"a frame list without its dashes", Text("FILE PROCESSING COMPLETE 3000 FRAMES AT 2500\n1 2\n"), list,
       "Bad cut list list line 2: not the line of dashes under the heading"},
      {"a frame list's pair in seconds", Text("FILE PROCESSING COMPLETE 3000 FRAMES AT 2500\n---\n1.5 2\n"), list,
       "Bad cut list list line 3: not START END (frame numbers)"},
      {"a marks file's mark of one colon", Text("0:00:10.00 start\n1:30 end\n"), list,
       "Bad cut list list line 2: not a mark H:MM:SS.FF"},
      {"a marks file out of order", Text("0:00:10.00\n0:00:30.00\n0:00:20.00\n"), list,
       "Bad cut list list line 3: earlier than the mark before it"},
      {"a cue sheet cut short", Concat({CueAt(10, 1), CueAt(20, 0), Bytes(5, 0)}), list,
       "Bad cut list list line 3: a cue sheet record cut short"},
      {"a cue sheet's type 4", Cue({CueAt(10, 1), CueAt(20, 4)}), list,
       "Bad cut list list line 2: not a cue sheet record (type above 3)"},
      {"a cue sheet's stamp past 33 bits", Cue({CueRecord(kPtsTop, 1)}), list,
       "Bad cut list list line 1: a time stamp beyond 33 bits"},
      {"a cue sheet out of order", Cue({CueAt(50, 1), CueAt(20, 0)}), list,
       "Bad cut list list line 2: earlier than the in or out before it"},
      {"a NUL byte in a text line", Text(std::string("10 20 3\n30 4\0 3\n", 16)), list,
       "Bad cut list list line 2: not text (a NUL byte)"},
      {"a line too long", Text("10 20 3 " + std::string(600, ' ') + "\n"), list,
       "Bad cut list list line 1: longer than 511 characters"},
      {"a list that isn't there", Bytes{}, {"-cutList", "absent", "-out", "Cut"}, "Can't open absent"},
      {"a folder as the list", Bytes{}, {"-cutList", "folder", "-out", "Cut"}, "Not a regular file: folder"},
      {"a cut of the list that ends before it starts", Text("10 20 3\n\n30 25.5 0\n"), list,
       "Cut ends before it starts: -cutList list line 3 " + film},
      {"a cut of the list after the end", Text("10 20 3\n120 130 3\n"), list,
       "Cut starts after the end: -cutList list line 2 " + film},
      {"a mark after the end", Text("0:00:10.00\n0:02:10.00\n0:02:20.00\n"), list,
       "Cut starts after the end: -cutList list line 2 " + film},
      {"33 cuts in the list", Text(tooMany), list, "Too many cut points"},
      {"the list and the typed cuts together over 32", Text("10 20 3\n30 40 3\n"),
       Concat(Cuts(31), list), "Too many cut points"},
      {"an output file that is the list", Text("10 20 3\n"), {"-cutList", "list.ts", "-out", "list"},
       "Output would overwrite input list.ts"},
      {"a list's name too long for the program", Bytes{}, {"-cutList", std::string(600, 'x'), "-out", "Cut"},
       "Name too long: " + std::string(600, 'x'), false},
      {"a saved list's name too long for its directory", Bytes{}, {"-plan", "-saveCuts", std::string(300, 's')},
       "Name too long: " + std::string(300, 's')},
      {"-saveCuts without -plan", Bytes{}, {"-saveCuts", "saved.edl", "-out", "Cut"}, "-saveCuts needs -plan or -breaks",
       false},
      {"-saveCuts naming an input", Bytes{}, {"-plan", "-saveCuts", "Film.nts"},
       "Output would overwrite input Film.nts"},
      {"-saveCuts naming the list", Text("10 20 3\n"), {"-plan", "-cutList", "list", "-saveCuts", "./list"},
       "Output would overwrite input list"},
  };
  fs::create_directories(Path("folder"));
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.what);
    // What the case before wrote must go first, or a case without a list would run with a stale
    // one beside it.
    fs::remove(Path("list"));
    fs::remove(Path("list.ts"));
    if (!c.list.empty()) WriteFile(Path("list"), c.list);
    // The same bytes under a second name serve the case where "-out list" would write list.ts, the
    // very file being read.
    if (!c.list.empty()) WriteFile(Path("list.ts"), c.list);
    // Taken after the lists are written, so they count as files that were there and must come
    // through the run unchanged.
    const std::map<std::string, Bytes> before = Files(Dir());
    RunResult r = Run(Concat({"-in", "Film"}, c.args));
    EXPECT_EQ(r.status, 1);
    // The whole output is compared and not just its last line, so an extra message or a missing
    // header fails as well.
    EXPECT_EQ(r.out, (c.afterHeader ? HeaderLines(film_) : "") + c.line + "\n");
    EXPECT_EQ(r.err, "");
    const std::map<std::string, Bytes> after = Files(Dir());
    for (const auto& [name, bytes] : after)
      if (before.count(name) == 0) ADD_FAILURE() << "the run created " << name;
    // Inputs and lists must be unchanged byte for byte. If the run removed one, at() throws and
    // the test fails.
    for (const auto& [name, bytes] : before) EXPECT_TRUE(SameBytes(bytes, after.at(name))) << name;
  }
  // A cue sheet needs the time stamp of the first input's first frame.
  Recording plain = MakeRegular(RegularPlan{});
  plain.Write(Path("Plain"));
  // The records themselves are good, so the refusal can only come from the recording, whose first
  // frame has no stamp to count from.
  WriteFile(Path("list"), Cue({CueAt(50, 1), CueAt(80, 0)}));
  RunResult r = Run({"-in", "Plain", "-cutList", "list", "-out", "Cut"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, HeaderLines(plain) +
                       "Bad cut list list line 1: no time stamp at the first frame of Plain.ts to count from\n");
  EXPECT_FALSE(FileExists(Path("Cut.ts")));
}

TEST_F(CutList, SavedCutsAreWrittenOnlyWhenThePlanHasRunToItsEnd) {
  // A plan that fails writes no list.
  RunResult failed = Run({"-in", "Film", "-in", "Hd", "-plan", "-saveCuts", "saved.edl"});
  // Film is SD and Hd is HD, so the join is refused and the plan stops before it has any cuts to
  // save.
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(LastLineOf(failed.out), "Can't join HD and SD recordings");
  EXPECT_FALSE(FileExists(Path("saved.edl")));
  // A list that can't be written fails the plan after its lines.
  RunResult unwritable = Run({"-in", "Film", "-cut", "10", "20", "-plan", "-saveCuts", "absent/saved.edl"});
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_EQ(LastLineOf(unwritable.out), "Can't open absent/saved.edl");
  // The plan's closing line must be there although the run failed: the list is opened only after
  // the plan has been printed.
  EXPECT_NE(unwritable.out.find("Output length "), std::string::npos);
  // An earlier list is replaced whole.
  WriteFile(Path("saved.edl"), Bytes(5000, 'x'));
  // Twelve frames of 40 ms end at 480 ms, hence the single line expected below. The 5000 bytes
  // already in the file are far longer than that line, so any remainder of them would show.
  RunResult plan = Run({"-in", "Film", "-cutframes", "0", "12", "-plan", "-saveCuts", "saved.edl"});
  EXPECT_EQ(plan.status, 0) << plan.out;
  Bytes saved = ReadFile(Path("saved.edl"));
  EXPECT_EQ(std::string(saved.begin(), saved.end()), "0.000\t0.480\t3\n");
}

// The time stamps of a stream that ffmpeg made: the cue sheet counts from its
// first picture's PTS, read behind the adaptation field that carries the PCR.
TEST_F(CutList, ACueSheetCountsFromARealStreamsFirstPicture) {
  std::string missing = realstreams::MissingPrograms();
  if (!missing.empty()) {
    // On a build server a missing program is a failure, so the test can't drop out there
    // unnoticed; elsewhere it is skipped.
    if (std::getenv("CI")) FAIL() << "missing " << missing;
    GTEST_SKIP() << "missing " << missing;
  }
  ASSERT_EQ(realstreams::MakeStream(realstreams::Kind::kSD, Path("sd.m2ts")), "");
  ASSERT_EQ(RunTool("trimwell-import", {"sd.m2ts", "Real"}).status, 0);
  std::vector<Entry> entries = ReadIndex(Path("Real.nts"), false);
  ASSERT_FALSE(entries.empty());
  // Film's fixed first PTS doesn't hold for this stream, so the cues count from the stamp in the
  // index and CueAt can't be used.
  const uint64_t first = entries[0].PESTimeStamp;
  // At 90000 ticks a second the cut runs from 2 s to 4.05 s after the first picture. The odd 4500
  // ticks are half a tenth, which is dropped, so the typed equal is 20 to 40.
  WriteFile(Path("cues"), Cue({CueRecord(first + 2 * 90000, 1), CueRecord(first + 4 * 90000 + 4500, 0)}));
  RunResult typed;
  std::map<std::string, Bytes> typedFiles = Job({"-in", "Real", "-cut", "20", "40"}, &typed);
  ASSERT_EQ(typed.status, 0) << typed.out;
  RunResult listed;
  std::map<std::string, Bytes> listedFiles = Job({"-in", "Real", "-cutList", "cues"}, &listed);
  ASSERT_EQ(listed.status, 0) << listed.out;
  EXPECT_EQ(listed.out, typed.out);
  for (const auto& [ext, bytes] : typedFiles) EXPECT_TRUE(SameBytes(bytes, listedFiles[ext])) << ext;
}

}  // namespace
}  // namespace fixture
