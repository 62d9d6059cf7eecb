// Previews ("-preview S") against the plan of the whole job: of each stretch
// the job keeps, the preview keeps the first and the last S seconds, widened
// onto I-frames (a stretch too short for a gap whole); the preview job writes
// what its plan and its own lines say, every picture of it the whole job's;
// and the refusals.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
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

// One "Keep" line: the input's name and its first and last frame; the whole
// line as printed.
struct Kept {
  std::string name;
  int first = 0, last = 0;
  std::string line;
  bool operator==(const Kept& o) const { return name == o.name && first == o.first && last == o.last; }
};

std::ostream& operator<<(std::ostream& os, const Kept& k) {
  return os << k.name << " " << k.first << "-" << k.last;
}

std::vector<Kept> KeepLines(const std::string& out) {
  std::vector<Kept> kept;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    end = end == std::string::npos ? out.size() : end + 1;
    std::string line = out.substr(at, end - at);
    char name[64];
    Kept k;
    if (sscanf(line.c_str(), "Keep %63s frames %d to %d,", name, &k.first, &k.last) == 3) {
      k.name = name;
      k.line = line;
      kept.push_back(k);
    }
    at = end;
  }
  return kept;
}

// Play time as a plan prints it: h:mm:ss.t, tenths rounded down.
std::string Clock(uint32_t ms) {
  uint32_t t = ms / 100;
  return Format("%u:%02u:%02u.%u", t / 36000, t % 36000 / 600, t % 600 / 10, t % 10);
}

// What the preview keeps of the whole job's stretches, worked out from the
// inputs' entries: of each stretch, up to the first I-frame at or after the
// first frame S past its start, and from the last I-frame at or before the
// first frame less than S before its end; the whole stretch where they meet.
std::vector<Kept> Windows(const std::vector<Kept>& whole, const std::map<std::string, Recording>& recs,
                          int seconds) {
  const uint32_t s = uint32_t(seconds) * 1000;
  std::vector<Kept> want;
  for (const Kept& k : whole) {
    const std::vector<Entry>& e = recs.at(k.name).entries;
    auto pt = [&](int i) { return e[size_t(i)].playTime; };
    auto isI = [&](int i) { return e[size_t(i)].type == fixture::kI; };
    int head = k.first;
    while (head <= k.last && pt(head) - pt(k.first) < s) ++head;
    while (head <= k.last && !isI(head)) ++head;
    int tail = k.last;
    while (tail > k.first && pt(k.last) - pt(tail - 1) < s) --tail;
    while (tail > k.first && !isI(tail)) --tail;
    if (head >= tail) {
      want.push_back({k.name, k.first, k.last, ""});
    } else {
      want.push_back({k.name, k.first, head - 1, ""});
      want.push_back({k.name, tail, k.last, ""});
    }
  }
  return want;
}

class Preview : public fixture::E2E {
 protected:
  // The plan lines the output out.* must have given: its entries grouped
  // into runs of consecutive input frames, by their PES time stamps (every
  // input's are its own), and the output's length.
  std::string PlanOfOutput(const std::map<std::string, Recording>& recs, bool hd) {
    std::map<uint32_t, std::pair<std::string, int>> origin;
    for (const auto& [name, rec] : recs)
      for (int f = 0; f < int(rec.entries.size()); ++f) origin[rec.entries[size_t(f)].PESTimeStamp] = {name, f};
    std::vector<Entry> out = fixture::ReadIndex(Path("out.nts"), hd);
    std::string lines;
    for (size_t j = 0; j < out.size();) {
      auto [name, first] = origin.at(out[j].PESTimeStamp);
      size_t end = j + 1;
      while (end < out.size() && origin.at(out[end].PESTimeStamp) == std::make_pair(name, first + int(end - j)))
        ++end;
      const std::vector<Entry>& in = recs.at(name).entries;
      int last = first + int(end - j) - 1;
      lines += Format("Keep %s frames %d to %d, %s to %s, output %s to %s\n", name.c_str(), first, last,
                      Clock(in[size_t(first)].playTime - in[0].playTime).c_str(),
                      Clock(in[size_t(last)].playTime - in[0].playTime).c_str(),
                      Clock(out[j].playTime - out[0].playTime).c_str(),
                      Clock(out[end - 1].playTime - out[0].playTime).c_str());
      j = end;
    }
    return lines + "Output length " + Clock(out.empty() ? 0 : out.back().playTime - out[0].playTime) + "\n";
  }

  // Whether the preview's timeline (out.nts) steps across each gap as across
  // a cut: by the distance of the frame after the gap from the one before
  // it in its input, and not at all into the next input. "" or where not.
  std::string TimelineSteps(const std::map<std::string, Recording>& recs, bool hd) {
    std::map<uint32_t, std::pair<std::string, int>> origin;
    for (const auto& [name, rec] : recs)
      for (int f = 0; f < int(rec.entries.size()); ++f) origin[rec.entries[size_t(f)].PESTimeStamp] = {name, f};
    std::vector<Entry> out = fixture::ReadIndex(Path("out.nts"), hd);
    for (size_t k = 1; k < out.size(); ++k) {
      auto [name, f] = origin.at(out[k].PESTimeStamp);
      const std::vector<Entry>& in = recs.at(name).entries;
      uint32_t step = name == origin.at(out[k - 1].PESTimeStamp).first && f > 0
                          ? in[size_t(f)].playTime - in[size_t(f) - 1].playTime
                          : 0;
      if (out[k].playTime - out[k - 1].playTime != step)
        return Format("output entry %zu (%s frame %d) steps by %u ms", k, name.c_str(), f,
                      out[k].playTime - out[k - 1].playTime);
    }
    return "";
  }

  // Whether every picture of the preview (out.*) is the whole job's (whole.*):
  // the entry with the same PES time stamp, of the same type and size, and
  // the same bytes from its position on. "" or what differs.
  std::string PicturesOfTheWholeJob(bool hd) {
    std::vector<Entry> preview = fixture::ReadIndex(Path("out.nts"), hd);
    std::vector<Entry> whole = fixture::ReadIndex(Path("whole.nts"), hd);
    std::map<uint32_t, Entry> byPES;
    for (const Entry& e : whole) byPES[e.PESTimeStamp] = e;
    Bytes previewTs = fixture::ReadFile(Path("out.ts")), wholeTs = fixture::ReadFile(Path("whole.ts"));
    for (size_t k = 0; k < preview.size(); ++k) {
      const Entry& p = preview[k];
      if (!byPES.count(p.PESTimeStamp)) return Format("preview entry %zu is no picture of the job", k);
      const Entry& w = byPES[p.PESTimeStamp];
      if (p.type != w.type || p.size != w.size) return Format("preview entry %zu: another type or size", k);
      if (p.position + p.size > previewTs.size() || w.position + w.size > wholeTs.size())
        return Format("preview entry %zu: past a stream's end", k);
      if (!std::equal(previewTs.begin() + long(p.position), previewTs.begin() + long(p.position + p.size),
                      wholeTs.begin() + long(w.position)))
        return Format("preview entry %zu: other bytes", k);
    }
    return "";
  }
};

struct PreviewCase {
  const char* name;
  std::vector<std::function<Recording()>> inputs;
  std::vector<std::string> args;
  int seconds;
  // The job would keep no frame: its preview is refused as the job is.
  bool refused = false;
};

void PrintTo(const PreviewCase& c, std::ostream* os) { *os << c.name; }

// A regular input whose frames carry time stamps of its own; I-frames every
// 12 frames unless said otherwise, 40 ms a frame.
std::function<Recording()> Input(int frames, uint32_t seed, const std::function<void(RegularPlan&)>& tweak = {}) {
  return [=] {
    RegularPlan plan;
    plan.frames = frames;
    plan.seed = seed;
    plan.streamTag = uint8_t(seed);
    plan.epgEvery = 9;
    plan.firstPES = 0x100000 * seed;
    if (tweak) tweak(plan);
    return fixture::MakeRegular(plan);
  };
}

// The same input with its stream cut short: only the first `share` of its
// bytes (a cut through a chunk), so that the job ends it early.
std::function<Recording()> ShortStream(const std::function<Recording()>& make, double share) {
  return [=] {
    Recording rec = make();
    rec.stream.resize(size_t(double(rec.stream.size()) * share));
    return rec;
  };
}

class Previews : public Preview, public ::testing::WithParamInterface<PreviewCase> {};

TEST_P(Previews, KeepTheSecondsAroundEveryJoinOfTheJob) {
  const PreviewCase& c = GetParam();
  std::map<std::string, Recording> recs;
  std::vector<std::string> args;
  for (size_t k = 0; k < c.inputs.size(); ++k) {
    std::string name = "in" + std::to_string(k);
    recs[name] = c.inputs[k]();
    recs[name].Write(Path(name));
    args.insert(args.end(), {"-in", name});
  }
  const bool hd = recs.begin()->second.hd;
  args.insert(args.end(), c.args.begin(), c.args.end());
  std::vector<std::string> plan = fixture::Concat(args, {"-plan"});
  fixture::RunResult whole = Run(plan);
  std::vector<std::string> preview = fixture::Concat(plan, {"-preview", std::to_string(c.seconds)});
  fixture::RunResult planned = Run(preview);
  if (c.refused) {
    fixture::RunResult job = Run(fixture::Concat(args, {"-out", "out", "-preview", std::to_string(c.seconds)}));
    EXPECT_EQ(1, whole.status) << whole.out;
    EXPECT_EQ(whole.out, planned.out);
    EXPECT_EQ(whole.out, job.out);
    EXPECT_NE(std::string::npos, job.out.find("\nNothing left to keep: ")) << job.out;
    EXPECT_FALSE(fixture::FileExists(Path("out.ts")));
    return;
  }
  ASSERT_EQ(0, whole.status) << whole.out;
  ASSERT_EQ(0, planned.status) << planned.out;
  EXPECT_EQ(Windows(KeepLines(whole.out), recs, c.seconds), KeepLines(planned.out)) << planned.out;
  // A stream that ends early ends its input where the job ends it.
  EXPECT_EQ(LinesStarting(whole.out, "Read failure"), LinesStarting(planned.out, "Read failure"));
  // The lines of the setups are the job's.
  EXPECT_EQ(whole.out.substr(0, whole.out.find("Keep ")), planned.out.substr(0, planned.out.find("Keep ")));

  // The preview job prints the plan's stretch lines and writes them.
  fixture::RunResult job = Run(fixture::Concat(args, {"-out", "out", "-preview", std::to_string(c.seconds)}));
  ASSERT_EQ(0, job.status) << job.out;
  EXPECT_EQ(LinesStarting(planned.out, "Keep "), LinesStarting(job.out, "Keep ")) << job.out;
  EXPECT_EQ(LinesStarting(planned.out, "Keep ") + LinesStarting(planned.out, "Output length "),
            PlanOfOutput(recs, hd));
  EXPECT_EQ(std::string::npos, job.out.find('+')) << "no progress marks";
  EXPECT_EQ("", TimelineSteps(recs, hd));
  // The header: the whole job's with the preview's length, and the
  // bookmarks the plan lands.
  Bytes hmt = fixture::ReadFile(Path("out.hmt"));
  std::string marks;
  for (int k = 0; k < fixture::Le16(hmt, fixture::hmt::kBookmarkCount); ++k)
    marks += Format("at %u\n", fixture::Le32(hmt, fixture::hmt::kBookmarks + 4 * size_t(k)));
  std::string landed;
  for (size_t at = 0; (at = planned.out.find(" lands at ", at)) != std::string::npos; at += 10)
    landed += "at " + planned.out.substr(at + 10, planned.out.find('\n', at) - at - 10) + "\n";
  EXPECT_EQ(landed, marks);

  // Every picture is the one the whole job writes.
  ASSERT_EQ(0, Run(fixture::Concat(args, {"-out", "whole"})).status);
  EXPECT_EQ("", PicturesOfTheWholeJob(hd));
  Bytes wholeHmt = fixture::ReadFile(Path("whole.hmt"));
  ASSERT_EQ(wholeHmt.size(), hmt.size());
  for (size_t at : {fixture::hmt::kEndTime, fixture::hmt::kDuration})
    for (size_t b = 0; b < 4; ++b) wholeHmt[at + b] = hmt[at + b];
  for (size_t b = 0; b < 2; ++b) wholeHmt[fixture::hmt::kBookmarkCount + b] = hmt[fixture::hmt::kBookmarkCount + b];
  for (size_t b = fixture::hmt::kBookmarks; b < fixture::hmt::kBookmarks + 4 * 32; ++b) wholeHmt[b] = hmt[b];
  EXPECT_TRUE(fixture::SameBytes(wholeHmt, hmt)) << "the header differs beyond length and bookmarks";
}

const PreviewCase kPreviewCases[] = {
    {"OneInputWithCuts", {Input(1000, 1)}, {"-cutframes", "300", "400", "-cutframes", "600", "700"}, 2},
    {"TwoInputs", {Input(600, 2), Input(500, 3)}, {"-cutframes", "100", "200"}, 3},
    {"ThreeInputs", {Input(400, 4), Input(300, 5), Input(350, 6)}, {"-cut", "50", "80"}, 1},
    {"JoinsCloserThanTwiceS", {Input(900, 7)}, {"-cutframes", "300", "400", "-cutframes", "460", "520"}, 2},
    {"JoinsOfAShortInput", {Input(500, 8), Input(60, 9), Input(400, 10)}, {}, 2},
    {"LongerThanTheRecording", {Input(300, 11), Input(200, 12)}, {"-cutframes", "100", "150"}, 60},
    {"TimeCutsHd", {Input(800, 13, [](RegularPlan& p) { p.hd = true; })}, {"-cut", "100", "150", "-cut", "-50", "-1"}, 2},
    {"BeginsAndEndsWithCuts", {Input(700, 14)}, {"-cutframes", "0", "100", "-cutframes", "-100", "-1"}, 2},
    {"NotAligned", {Input(800, 15)}, {"-noAlignCuts", "-cutframes", "301", "407"}, 2},
    {"LongGops", {Input(900, 16, [](RegularPlan& p) { p.gop = fixture::GopPattern(120); })}, {"-cutframes", "350", "480"}, 1},
    // I-frames a second apart: the frames exactly S from a stretch's ends.
    {"IFramesOnTheSecond", {Input(500, 23, [](RegularPlan& p) { p.gop = fixture::GopPattern(25); })},
     {"-cutframes", "240", "260"}, 1},
    {"NoIFrameAfterTheFirst", {Input(400, 17, [](RegularPlan& p) { p.gop = "I" + std::string(399, 'P'); })}, {}, 2},
    {"EverythingCut", {Input(200, 18)}, {"-cutframes", "0", "1000"}, 2, true},
    {"BookmarkCutsCarried", {Input(1000, 19, [](RegularPlan& p) { p.bookmarks = {2, 12, 20, 36}; })},
     {"-cutBookMarks", "-addBookMark", "39"}, 2},
    {"CarriedBookmarks", {Input(1000, 20, [](RegularPlan& p) { p.bookmarks = {1, 10, 38}; }), Input(300, 21)},
     {"-cutframes", "200", "300", "-addBookMark", "5"}, 2},
    {"KeepingEPG", {Input(700, 22)}, {"-noStripEPG", "-cutframes", "200", "300"}, 2},
    {"StreamEndingEarly", {ShortStream(Input(1000, 24), 0.6), Input(300, 25)}, {"-cutframes", "200", "300"}, 2},
    {"StreamEndingEarlyInAShortStretch", {ShortStream(Input(1000, 26), 0.5), Input(300, 27)},
     {"-cutframes", "200", "430"}, 2},
};
INSTANTIATE_TEST_SUITE_P(Table, Previews, ::testing::ValuesIn(kPreviewCases),
                         [](const ::testing::TestParamInfo<PreviewCase>& info) { return std::string(info.param.name); });

// A timeslip recording's chosen section: the preview keeps the seconds
// around the section's ends.
TEST_F(Preview, OfATimeslipSection) {
  Recording rec = fixture::TwoSections(600, 199);
  rec.Write(Path("in0"));
  fixture::RunResult whole = Run({"-in", "in0", "-TSR", "1", "-plan"});
  ASSERT_EQ(0, whole.status) << whole.out;
  fixture::RunResult planned = Run({"-in", "in0", "-TSR", "1", "-plan", "-preview", "2"});
  ASSERT_EQ(0, planned.status) << planned.out;
  EXPECT_EQ(Windows(KeepLines(whole.out), {{"in0", rec}}, 2), KeepLines(planned.out)) << planned.out;
  EXPECT_EQ(2u, KeepLines(planned.out).size()) << planned.out;
}

// Longer than every stretch, a preview is the whole job: the same files.
TEST_F(Preview, LongerThanTheRecordingWritesTheWholeJob) {
  Input(400, 30)().Write(Path("a"));
  Input(300, 31, [](RegularPlan& p) { p.bookmarks = {3}; })().Write(Path("b"));
  const std::vector<std::string> args = {"-in", "a", "-in", "b", "-cut", "50", "90", "-addBookMark", "4"};
  fixture::RunResult job = Run(fixture::Concat(args, {"-out", "whole"}));
  ASSERT_EQ(0, job.status) << job.out;
  fixture::RunResult preview = Run(fixture::Concat(args, {"-out", "out", "-preview", "1:00:00"}));
  ASSERT_EQ(0, preview.status) << preview.out;
  for (const char* ext : {".ts", ".nts", ".hmt"})
    EXPECT_TRUE(fixture::SameBytes(fixture::ReadFile(Path(std::string("whole") + ext)),
                                   fixture::ReadFile(Path(std::string("out") + ext))))
        << ext;
  fixture::RunResult plan = Run(fixture::Concat(args, {"-plan"}));
  EXPECT_EQ(LinesStarting(plan.out, "Keep "), LinesStarting(preview.out, "Keep "));
}

// The length's forms, and the preview that is refused before any file.
TEST_F(Preview, TakesSecondsAndIsRefusedWithStandardInputOrWithoutAnOutput) {
  Input(300, 40)().Write(Path("a"));
  const std::vector<std::string> cut = {"-in", "a", "-cutframes", "100", "150", "-plan"};
  fixture::RunResult seconds = Run(fixture::Concat(cut, {"-preview", "2"}));
  ASSERT_EQ(0, seconds.status);
  for (const std::vector<std::string>& same :
       {std::vector<std::string>{"-preview", "0:02"}, {"-preview", "0:00:02.9"}, {"-PREVIEW", "2", "-out", "x"}}) {
    EXPECT_EQ(seconds.out, Run(fixture::Concat(cut, same)).out) << same[1];
  }
  EXPECT_NE(seconds.out, Run(fixture::Concat(cut, {"-preview", "3"})).out);
  struct Refusal {
    std::vector<std::string> args;
    std::string line;
  };
  const Refusal refusals[] = {
      {{"-in", "a", "-out", "out", "-preview", "2", "-stdin"}, "-preview can't follow standard input\n"},
      {{"-in", "a", "-preview", "2"}, "-preview needs -out\n"},
      {{"-in", "a", "-preview", "2", "-dump"}, "-preview needs -out\n"},
      {{"-in", "a", "-plan", "-preview", "2", "-stdin"}, "-plan can't follow standard input\n"},
      {{"-in", "a", "-out", "out", "-preview", "0"}, "Bad time for -preview: 0\n"},
      {{"-in", "a", "-out", "out", "-preview", "0:00"}, "Bad time for -preview: 0:00\n"},
      {{"-in", "a", "-out", "out", "-preview", "2s"}, "Bad time for -preview: 2s\n"},
      {{"-in", "a", "-out", "out", "-preview", "-2"}, "Bad time for -preview: -2\n"},
      {{"-in", "a", "-out", "out", "-preview"}, "Missing argument for -preview\n"},
  };
  for (const Refusal& r : refusals) {
    fixture::RunResult run = Run(r.args, "-end 10\n");
    EXPECT_EQ(1, run.status) << r.line;
    EXPECT_EQ(r.line, run.out);
    EXPECT_FALSE(fixture::FileExists(Path("out.ts")) || fixture::FileExists(Path("out.nts")) ||
                 fixture::FileExists(Path("out.hmt")))
        << r.line;
  }
}

}  // namespace
