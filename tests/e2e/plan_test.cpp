// Plans ("-plan") against the jobs they describe: the kept stretches, the
// output's length and the bookmarks a plan prints are what the job then
// writes; a plan opens no output file; and it fails exactly where the job
// would, with the job's line and status.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e.h"
#include "fixture.h"
#include "lines.h"

namespace {

namespace fs = std::filesystem;
using fixture::Bytes;
using fixture::Entry;
using fixture::Format;
using fixture::LinesStarting;
using fixture::Recording;
using fixture::RegularPlan;

// Play time as the plan prints it: h:mm:ss.t, tenths rounded down.
std::string Clock(uint32_t ms) {
  uint32_t t = ms / 100;
  return Format("%u:%02u:%02u.%u", t / 36000, t % 36000 / 600, t % 600 / 10, t % 10);
}

std::string LastLine(const std::string& text) {
  size_t end = text.size() > 0 && text.back() == '\n' ? text.size() - 1 : text.size();
  size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
  return text.substr(start == std::string::npos || start >= end ? 0 : start + 1);
}

// The inputs of a case: every input's frames carry time stamps of their own,
// so that each output entry tells which input frame it is.
RegularPlan Input(int frames, uint32_t seed, const std::function<void(RegularPlan&)>& tweak = {}) {
  RegularPlan plan;
  plan.frames = frames;
  plan.seed = seed;
  plan.streamTag = uint8_t(seed);
  plan.epgEvery = 9;
  plan.firstPES = 0x100000 * seed;
  if (tweak) tweak(plan);
  return plan;
}

class Plan : public fixture::E2E {
 protected:
  // What the plan must print for the job that wrote out.*: the kept
  // stretches found in the output index, the output's length, and with
  // bookmarks each carried one where the output header has it.
  std::string PlanOfOutput(const std::vector<Recording>& recs, const std::vector<std::string>& names, bool hd) {
    std::map<uint32_t, std::pair<int, int>> origin;  // PES -> input, frame
    for (int k = 0; k < int(recs.size()); ++k)
      for (int f = 0; f < int(recs[size_t(k)].entries.size()); ++f)
        origin[recs[size_t(k)].entries[size_t(f)].PESTimeStamp] = {k, f};
    std::vector<Entry> out = fixture::ReadIndex(Path("out.nts"), hd);
    std::string want;
    for (size_t j = 0; j < out.size();) {
      auto [input, first] = origin.at(out[j].PESTimeStamp);
      size_t end = j + 1;
      while (end < out.size() && origin.at(out[end].PESTimeStamp) == std::make_pair(input, first + int(end - j)))
        ++end;
      const std::vector<Entry>& in = recs[size_t(input)].entries;
      int last = first + int(end - j) - 1;
      want += Format("Keep %s frames %d to %d, %s to %s, output %s to %s\n", names[size_t(input)].c_str(), first,
                     last, Clock(in[size_t(first)].playTime - in[0].playTime).c_str(),
                     Clock(in[size_t(last)].playTime - in[0].playTime).c_str(),
                     Clock(out[j].playTime - out[0].playTime).c_str(),
                     Clock(out[end - 1].playTime - out[0].playTime).c_str());
      j = end;
    }
    want += "Output length " + Clock(out.empty() ? 0 : out.back().playTime - out[0].playTime) + "\n";
    Bytes hmt = fixture::ReadFile(Path("out.hmt"));
    std::vector<uint32_t> carried;
    for (int k = 0; k < fixture::Le16(hmt, fixture::hmt::kBookmarkCount); ++k)
      carried.push_back(fixture::Le32(hmt, fixture::hmt::kBookmarks + 4 * size_t(k)));
    // The landings the plan names are the header's, in its order.
    for (uint32_t c : carried) want += Format("Bookmark lands at %u\n", c);
    return want;
  }

  // The plan's lines in the form PlanOfOutput gives them.
  static std::string PlanLines(const std::string& out) {
    std::string lines = LinesStarting(out, "Keep ") + LinesStarting(out, "Output length ");
    std::string marks = LinesStarting(out, "Bookmark ");
    size_t at = 0;
    while (at < marks.size()) {
      size_t end = marks.find('\n', at) + 1;
      std::string line = marks.substr(at, end - at);
      size_t lands = line.find(" lands at ");
      if (lands != std::string::npos) lines += "Bookmark" + line.substr(lands);
      at = end;
    }
    return lines;
  }
};

struct PlanCase {
  const char* name;
  std::vector<RegularPlan> inputs;
  std::vector<std::string> args;
  // The first input's stream ends 100 bytes into this frame, its index
  // going on (-1: whole).
  int streamEndsIn = -1;
  // The job would keep no frame: the plan refuses it as the job does.
  bool refused = false;
};

void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class Plans : public Plan, public ::testing::WithParamInterface<PlanCase> {};

TEST_P(Plans, KeepWhatTheJobThenWrites) {
  const PlanCase& c = GetParam();
  std::vector<Recording> recs;
  std::vector<std::string> names, args;
  for (size_t k = 0; k < c.inputs.size(); ++k) {
    recs.push_back(fixture::MakeRegular(c.inputs[k]));
    names.push_back("in" + std::to_string(k));
    recs.back().Write(Path(names.back()));
    args.insert(args.end(), {"-in", names.back()});
  }
  if (c.streamEndsIn >= 0) {
    const Recording& first = recs[0];
    uint64_t end = first.entries[size_t(c.streamEndsIn)].position + 100;
    fixture::WriteFile(Path("in0.ts"), first.StreamBytes(first.streamBase, end));
  }
  args.insert(args.end(), c.args.begin(), c.args.end());
  std::vector<std::string> planArgs = args;
  planArgs.push_back("-plan");
  fixture::RunResult plan = Run(planArgs);
  if (c.refused) {
    // The same line and status as the job's, and no file from either.
    args.insert(args.end(), {"-out", "out"});
    fixture::RunResult job = Run(args);
    EXPECT_EQ(1, plan.status) << plan.out;
    EXPECT_EQ(1, job.status) << job.out;
    EXPECT_EQ(job.out, plan.out);
    EXPECT_NE(std::string::npos, plan.out.find("\nNothing left to keep: ")) << plan.out;
    EXPECT_FALSE(fixture::FileExists(Path("out.ts")) || fixture::FileExists(Path("out.nts")) ||
                 fixture::FileExists(Path("out.hmt")));
    return;
  }
  ASSERT_EQ(0, plan.status) << plan.out;
  EXPECT_FALSE(fixture::FileExists(Path("out.ts")) || fixture::FileExists(Path("out.nts")) ||
               fixture::FileExists(Path("out.hmt")));
  args.insert(args.end(), {"-out", "out"});
  fixture::RunResult job = Run(args);
  ASSERT_EQ(0, job.status) << job.out;
  EXPECT_EQ(PlanOfOutput(recs, names, recs[0].hd), PlanLines(plan.out)) << plan.out;
  // A stream shorter than its index stops the plan where it stops the job,
  // with the job's line.
  EXPECT_EQ(LinesStarting(job.out, "Read failure"), LinesStarting(plan.out, "Read failure"));
  // The lines of the setups come first, as the job prints them.
  std::string setup = plan.out.substr(0, plan.out.find("Keep "));
  if (plan.out.find("Keep ") != std::string::npos) {
    EXPECT_EQ(setup, job.out.substr(0, setup.size()));
  }
  // A plan with "-out" says the same as one without.
  planArgs.insert(planArgs.end(), {"-out", "other"});
  EXPECT_EQ(plan.out, Run(planArgs).out);
  EXPECT_FALSE(fixture::FileExists(Path("other.ts")));
}

// I-frames every 12 frames unless said otherwise; 40 ms a frame.
const PlanCase kPlanCases[] = {
    {"Whole", {Input(250, 1)}, {}},
    {"FrameCuts", {Input(250, 2)}, {"-cutframes", "30", "60", "-cutframes", "100", "130"}},
    {"TimeCuts", {Input(250, 3)}, {"-cut", "20", "45", "-cut", "80", "95"}},
    {"NegativeCuts", {Input(250, 4)}, {"-cutframes", "-100", "-1"}},
    {"BeginsWithACut", {Input(250, 5)}, {"-cutframes", "0", "40"}},
    {"EverythingCut", {Input(120, 6)}, {"-cutframes", "0", "1000"}, -1, true},
    {"BookmarkCuts", {Input(250, 7, [](RegularPlan& p) { p.bookmarks = {2, 4, 7}; })}, {"-cutBookMarks"}},
    {"BookmarkCutsCarried", {Input(250, 8, [](RegularPlan& p) { p.bookmarks = {1, 3, 5, 8}; })},
     {"-cutBookMarks", "-addBookMark", "9"}},
    {"CarriedBookmarks", {Input(250, 9, [](RegularPlan& p) { p.bookmarks = {1, 3}; })},
     {"-cutframes", "50", "100", "-addBookMark", "6", "-addBookMark", "30"}},
    {"Join", {Input(100, 10), Input(150, 11), Input(80, 12)}, {"-cutframes", "20", "50"}},
    {"JoinHd", {Input(100, 13, [](RegularPlan& p) { p.hd = true; }), Input(90, 14, [](RegularPlan& p) { p.hd = true; })},
     {"-cut", "10", "20"}},
    {"AlignmentFarFromAnIFrame", {Input(300, 15, [](RegularPlan& p) { p.gop = fixture::GopPattern(120); })},
     {"-cutframes", "170", "190"}},
    {"NotAligned", {Input(250, 16)}, {"-noAlignCuts", "-cutframes", "31", "62", "-cut", "71", "72"}},
    {"KeepingEPG", {Input(250, 17)}, {"-noStripEPG", "-cutframes", "40", "90"}},
    {"StreamShorterThanItsIndex", {Input(250, 18)}, {"-cutframes", "40", "90"}, 200},
    {"StreamShorterThanItsIndexInAJoin", {Input(250, 19), Input(80, 20)}, {"-cutframes", "40", "90"}, 150},
    // Nothing of the span after the cut is there: the job stops without a line.
    {"StreamEndingInsideACut", {Input(250, 32)}, {"-cutframes", "100", "200"}, 150},
};
INSTANTIATE_TEST_SUITE_P(Table, Plans, ::testing::ValuesIn(kPlanCases),
                         [](const ::testing::TestParamInfo<PlanCase>& info) { return std::string(info.param.name); });

// No lone picture at the end: a cut that ends on, near or past the last frame
// of a recording whose last frame is an I-frame runs to the end; the plan
// says so, and the job keeps what the plan shows. 2989 frames of 40 ms
// (1:59.5), an I-frame every 12, the last (2988) one of them.
TEST_F(Plan, ACutEndingAtTheEndLeavesNoLonePictureBehind) {
  struct Case {
    const char* what;
    std::vector<std::string> cut;
    std::string lines;  // the end's line and the plan's stretches
  };
  const std::string lone =
      "Cut runs to the end: frames 2988 to 2988 (0:01:59.5 to 0:01:59.5) are under a second after it\n";
  const Case cases[] = {
      {"a time past the end", {"-cut", "1:00", "9:00"},
       lone + "Keep in0 frames 0 to 1499, 0:00:00.0 to 0:00:59.9, output 0:00:00.0 to 0:00:59.9\n"},
      {"a time counted back from the end", {"-cut", "-1:00", "-1"},
       lone + "Keep in0 frames 0 to 1487, 0:00:00.0 to 0:00:59.4, output 0:00:00.0 to 0:00:59.4\n"},
      {"the last frame", {"-cutframes", "-250", "-1"},
       lone + "Keep in0 frames 0 to 2735, 0:00:00.0 to 0:01:49.4, output 0:00:00.0 to 0:01:49.4\n"},
      {"near the end: 25 frames from the I-frame it is aligned to",
       {"-cutframes", "2000", "2962"},
       "Cut runs to the end: frames 2964 to 2988 (0:01:58.5 to 0:01:59.5) are under a second after it\n"
       "Keep in0 frames 0 to 2003, 0:00:00.0 to 0:01:20.1, output 0:00:00.0 to 0:01:20.1\n"},
      {"a second and more after the cut stays", {"-cutframes", "2000", "2950"},
       "Keep in0 frames 0 to 2003, 0:00:00.0 to 0:01:20.1, output 0:00:00.0 to 0:01:20.1\n"
       "Keep in0 frames 2952 to 2988, 0:01:58.0 to 0:01:59.5, output 0:01:20.1 to 0:01:21.6\n"},
      {"without alignment too", {"-noAlignCuts", "-cutframes", "2000", "2980"},
       "Cut runs to the end: frames 2980 to 2988 (0:01:59.2 to 0:01:59.5) are under a second after it\n"
       "Keep in0 frames 0 to 1999, 0:00:00.0 to 0:01:19.9, output 0:00:00.0 to 0:01:19.9\n"},
  };
  Recording rec = fixture::MakeRegular(Input(2989, 31, [](RegularPlan& p) {
    p.minFrameSize = 192;
    p.maxFrameSize = 400;
  }));
  rec.Write(Path("in0"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = fixture::Concat({"-in", "in0"}, c.cut);
    fixture::RunResult plan = Run(fixture::Concat(args, {"-plan"}));
    ASSERT_EQ(0, plan.status) << plan.out;
    EXPECT_EQ(c.lines, LinesStarting(plan.out, "Cut runs ") + LinesStarting(plan.out, "Keep ")) << plan.out;
    fixture::RunResult job = Run(fixture::Concat(args, {"-out", "out"}));
    ASSERT_EQ(0, job.status) << job.out;
    EXPECT_EQ(LinesStarting(plan.out, "Cut runs "), LinesStarting(job.out, "Cut runs "));
    EXPECT_EQ(PlanOfOutput({rec}, {"in0"}, false), PlanLines(plan.out));
  }
}

// A timeslip recording's chosen section: the plan keeps what the job keeps.
TEST_F(Plan, OfATimeslipSection) {
  Recording rec = fixture::TwoSections(400, 199);
  rec.Write(Path("in0"));
  fixture::RunResult plan = Run({"-in", "in0", "-TSR", "1", "-plan"});
  ASSERT_EQ(0, plan.status) << plan.out;
  fixture::RunResult job = Run({"-in", "in0", "-TSR", "1", "-out", "out"});
  ASSERT_EQ(0, job.status) << job.out;
  EXPECT_EQ(PlanOfOutput({rec}, {"in0"}, false), PlanLines(plan.out));
  EXPECT_NE(std::string::npos, plan.out.find("Keep in0 frames 3")) << plan.out;
}

// A plan creates, empties and locks nothing: an earlier output stays as it
// was, down to its times, and without "-out" no file appears.
TEST_F(Plan, WritesNothing) {
  fixture::MakeRegular(Input(200, 20)).Write(Path("in"));
  ASSERT_EQ(0, Run({"-in", "in", "-out", "out", "-cutframes", "10", "50"}).status);
  std::map<std::string, Bytes> before;
  std::map<std::string, fs::file_time_type> times;
  for (const auto& entry : fs::directory_iterator(Dir())) {
    before[entry.path().filename()] = fixture::ReadFile(entry.path());
    times[entry.path().filename()] = fs::last_write_time(entry.path());
  }
  fixture::RunResult plan = Run({"-in", "in", "-out", "out", "-cutframes", "60", "100", "-plan"});
  EXPECT_EQ(0, plan.status);
  plan = Run({"-in", "in", "-cutframes", "60", "100", "-plan", "-addBookMark", "3"});
  EXPECT_EQ(0, plan.status);
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(Dir())) {
    std::string name = entry.path().filename();
    ++files;
    ASSERT_TRUE(before.count(name)) << name << " appeared";
    EXPECT_TRUE(fixture::SameBytes(before[name], fixture::ReadFile(entry.path()))) << name;
    EXPECT_TRUE(times[name] == fs::last_write_time(entry.path())) << name;
  }
  EXPECT_EQ(before.size(), files);
}

// The plan fails where the job fails, with the job's last line and status,
// before any file is written; with "-stdin" it is refused.
TEST_F(Plan, FailsAsTheJobWould) {
  struct Case {
    const char* what;
    std::function<void()> make;
    std::vector<std::string> args;
  };
  auto regular = [this](const char* name, RegularPlan p) {
    return [=] { fixture::MakeRegular(p).Write(Path(name)); };
  };
  const Case cases[] = {
      {"a later input without its stream",
       [&] {
         regular("a", Input(50, 21))();
         regular("b", Input(50, 22))();
         fs::remove(Path("b.ts"));
       },
       {"-in", "a", "-in", "b"}},
      {"a later input of the other definition",
       [&] {
         regular("a", Input(50, 23))();
         regular("b", Input(50, 24, [](RegularPlan& p) { p.hd = true; }))();
       },
       {"-in", "a", "-in", "b"}},
      {"too many bookmarks", regular("a", Input(50, 25, [](RegularPlan& p) { p.bookmarks = std::vector<uint32_t>(31, 1); })),
       {"-in", "a", "-addBookMark", "1", "-addBookMark", "2"}},
      {"bookmark cuts without bookmarks", regular("a", Input(50, 26)), {"-in", "a", "-cutBookMarks"}},
      {"a cut that ends before it starts", regular("a", Input(50, 29)), {"-in", "a", "-cutframes", "30", "20"}},
      {"too many cuts with the timeslip cuts",
       regular("a", Input(50, 27)), fixture::Concat(fixture::Cuts(32), {"-in", "a", "-TSR", "0"})},
      {"the first input without its index",
       [&] {
         regular("a", Input(50, 28))();
         fs::remove(Path("a.nts"));
       },
       {"-in", "a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(Dir());
    fs::create_directories(Dir());
    c.make();
    std::vector<std::string> job = c.args;
    job.insert(job.end(), {"-out", "out"});
    std::vector<std::string> plan = job;
    plan.push_back("-plan");
    fixture::RunResult planned = Run(plan);
    EXPECT_FALSE(fixture::FileExists(Path("out.ts")));
    fixture::RunResult ran = Run(job);
    EXPECT_EQ(1, ran.status) << ran.out;
    EXPECT_EQ(ran.status, planned.status);
    EXPECT_EQ(ran.out, planned.out);
  }
  // The job refuses an output that is one of its inputs; so does its plan.
  fixture::RunResult same = Run({"-in", "a", "-out", "a", "-plan"});
  EXPECT_EQ(1, same.status);
  EXPECT_EQ("Output would overwrite input a.ts\n", LastLine(same.out));
  fixture::RunResult live = Run({"-in", "a", "-plan", "-stdin"});
  EXPECT_EQ(1, live.status);
  EXPECT_EQ("-plan can't follow standard input\n", live.out);
}

}  // namespace
