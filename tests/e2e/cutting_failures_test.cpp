// Cutting jobs that must stop: output files that refuse writes, a join of HD
// and SD recordings, an output that would overwrite an input, and the cut
// list's own stops. The line printed, the status and what the files hold then.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "e2e.h"
#include "fixture.h"
#include "lines.h"
#include "model.h"

namespace {

using fixture::Bytes;
using fixture::Recording;
using fixture::RegularPlan;

// Bytes of the output stream's own buffer: a refused write shows when the
// buffer has to be emptied, at the latest after this many bytes.
constexpr uint64_t kStreamBuffer = 262144;

// Recordings with an EPG chunk every 11 chunks.
const fixture::Plans Plan{11};

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}
bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

class CuttingFailure : public fixture::E2E {
 protected:

  void WriteInputs(const model::Job& job) {
    for (const model::Input& in : job.inputs) in.rec->Write(Path(in.name));
  }
  // Writes the job's inputs, removes the output files an earlier round left
  // and makes the output file `refusing` refuse every write (/dev/full);
  // returns what the model says of the job.
  model::Expected Refused(const model::Job& job, const std::string& refusing) {
    WriteInputs(job);
    for (const char* name : {"out.ts", "out.nts", "out.hmt"}) ::unlink(Path(name).c_str());
    EXPECT_EQ(0, ::symlink("/dev/full", Path(refusing).c_str())) << refusing;
    return model::Expect(job);
  }
  // The output stream as far as the model says it was written.
  Bytes StreamUpTo(const model::Expected& want, const model::Job& job, uint64_t end) {
    Bytes all = want.TsBytes(job);
    all.resize(std::min<uint64_t>(end, all.size()));
    return all;
  }
};

// ---- writes refused by the output files ----

TEST_F(CuttingFailure, ARefusedHeaderWriteStopsBeforeAnyInput) {
  // A header of 1800 bytes fits the file's buffer: only the flush shows the refusal.
  for (size_t headerSize : {4096u, 1800u}) {
    SCOPED_TRACE(headerSize);
    std::vector<Recording> recs = {fixture::MakeRegular(Plan(100, 70))};
    recs[0].header.size = headerSize;
    model::Job job = model::JobOf(recs);
    model::Expected want = Refused(job, "out.hmt");
    fixture::RunResult got = Run(job.Args());
    EXPECT_EQ(1, got.status);
    EXPECT_EQ(want.outBeforeJob + "Write failure on out.hmt\n", got.out);
    EXPECT_TRUE(fixture::FileExists(Path("out.ts")));
    EXPECT_EQ(0u, fixture::FileSize(Path("out.ts")));
    EXPECT_EQ(0u, fixture::FileSize(Path("out.nts")));
  }
}

TEST_F(CuttingFailure, ARefusedIndexWriteStopsTheJob) {
  // 60 and 300 entries are written at the end of the job (a "+" mark commits
  // only once 128 MiB of stream went out); of 5000, the first block of 4096
  // is written when the entry after it is made, once the stream is synced.
  for (int frames : {60, 300, 5000}) {
    SCOPED_TRACE(frames);
    std::vector<Recording> recs = {fixture::MakeRegular(Plan(frames, 71, [](RegularPlan& p) {
      p.minFrameSize = 200;
      p.maxFrameSize = 400;
    }))};
    model::Job job = model::JobOf(recs);
    job.cuts = {{20, 40, false}};
    model::Expected want = Refused(job, "out.nts");
    fixture::RunResult got = Run(job.Args());
    EXPECT_EQ(1, got.status);
    const std::string line = "Write failure on out.nts\n";
    if (frames < 4096) {
      EXPECT_EQ(want.outBeforeFinish + line, got.out);
      EXPECT_TRUE(fixture::SameStream(want.TsBytes(job), fixture::ReadFile(Path("out.ts"))));
      // No mark committed: the header keeps the length of 0 it was started with.
      if (frames < 80) {
        EXPECT_TRUE(fixture::SameBytes(want.hmtBeforeFinish, fixture::ReadFile(Path("out.hmt"))));
      }
      EXPECT_EQ(0u, fixture::Le32(fixture::ReadFile(Path("out.hmt")), fixture::hmt::kDuration));
    } else {
      // The run stops at the frame of entry 4096, after the marks before it;
      // the header keeps its length of 0, and the stream holds the frames up
      // to that one, made up to whole chunks with zero bytes.
      ASSERT_LT(size_t{4096}, want.copies.size());
      const model::FrameCopy& block = want.copies[4096];
      const size_t marks = size_t(block.frame / (frames / 80));
      EXPECT_EQ(want.out.substr(0, want.outBeforeJob.size() + marks) + line, got.out);
      const Bytes stream = fixture::ReadFile(Path("out.ts"));
      Bytes expected = StreamUpTo(want, job, block.outEnd);
      expected.resize((expected.size() + 191) / 192 * 192, 0);
      EXPECT_TRUE(fixture::SameStream(expected, stream));
      EXPECT_EQ(0u, fixture::Le32(fixture::ReadFile(Path("out.hmt")), fixture::hmt::kDuration));
    }
  }
}

TEST_F(CuttingFailure, ARefusedStreamFlushOrCloseStopsTheJob) {
  // Everything fits the output stream's buffer: the refusal shows when the
  // stream is flushed, at the end of the first input at the earliest and when
  // it is closed at the latest.
  std::vector<Recording> recs = {fixture::MakeRegular(Plan(40, 72)), fixture::MakeRegular(Plan(30, 88))};
  model::Job job = model::JobOf(recs);
  model::Expected want = Refused(job, "out.ts");
  ASSERT_LT(want.tsSize, kStreamBuffer);
  fixture::RunResult got = Run(job.Args());
  EXPECT_EQ(1, got.status);
  const std::string line = "Write failure on out.ts\n";
  ASSERT_TRUE(EndsWith(got.out, line)) << got.out;
  const std::string before = got.out.substr(0, got.out.size() - line.size());
  EXPECT_TRUE(StartsWith(want.out, before)) << before;
  EXPECT_GE(before.size(), (want.outBeforeJob + "\n").size());
  if (before == want.out) {  // at the close: the index and header are complete
    EXPECT_TRUE(fixture::SameEntries(want.ntsEntries, fixture::ReadIndex(Path("out.nts"), false)));
    EXPECT_TRUE(fixture::SameBytes(want.hmt, fixture::ReadFile(Path("out.hmt"))));
  } else {
    EXPECT_TRUE(StartsWith(want.outBeforeFinish, before)) << before;
    EXPECT_EQ(0u, fixture::FileSize(Path("out.nts")));
    EXPECT_TRUE(fixture::SameBytes(want.hmtBeforeFinish, fixture::ReadFile(Path("out.hmt"))));
  }
}

TEST_F(CuttingFailure, ARefusedStreamWriteNamesTheFrame) {
  std::vector<Recording> recs = {fixture::MakeRegular(Plan(60, 73, [](RegularPlan& p) {
    p.minFrameSize = 6000;
    p.maxFrameSize = 9000;
  }))};
  model::Job job = model::JobOf(recs);
  model::Expected want = Refused(job, "out.ts");
  fixture::RunResult got = Run(job.Args());
  EXPECT_EQ(1, got.status);
  // The frame whose write no longer fits the buffer (allowing for a C library
  // that keeps 8 of its bytes for itself).
  auto frameCrossing = [&](uint64_t limit) {
    for (const model::FrameCopy& c : want.copies)
      if (c.outEnd > limit) return c.frame;
    return -1;
  };
  const int glibc = frameCrossing(kStreamBuffer), other = frameCrossing(kStreamBuffer - 8);
  ASSERT_NE(-1, glibc);
  const std::string line = fixture::Format("Write failure at frame %d\n", glibc);
  const std::string otherLine = fixture::Format("Write failure at frame %d\n", other);
  const bool endsWithLine = got.out.size() > line.size() && got.out.substr(got.out.size() - line.size()) == line;
  const bool endsWithOther = got.out.size() > otherLine.size() && got.out.substr(got.out.size() - otherLine.size()) == otherLine;
  EXPECT_TRUE(endsWithLine || endsWithOther) << got.out;
  EXPECT_TRUE(StartsWith(want.out, got.out.substr(0, got.out.size() - (endsWithLine ? line : otherLine).size())));
  EXPECT_EQ(0u, fixture::FileSize(Path("out.nts")));
}

TEST_F(CuttingFailure, ARefusedPaddingByteStopsTheJob) {
  // Input 0's stream ends 10 bytes into a frame that lies 44 bytes past a chunk
  // boundary, when 262124 bytes have been handed over: the 148 bytes of padding
  // are the first write, as fewer than 80 frames make no progress mark.
  const uint64_t wanted = kStreamBuffer - 20;
  std::vector<Recording> recs;
  int frame = -1;
  for (uint32_t seed = 1; seed < 100 && frame < 0; ++seed) {
    RegularPlan plan = Plan(79, seed, [](RegularPlan& p) {
      p.minFrameSize = 3300;
      p.maxFrameSize = 3700;
      p.epgEvery = 0;
    });
    Recording probe = fixture::MakeRegular(plan);
    // With frame 0 at 6144 + x the lead-in starts at 0 and frame k lands at
    // 6144 + x + (its distance from frame 0).
    for (size_t k = 1; k < probe.entries.size() && frame < 0; ++k) {
      const int64_t x = int64_t(wanted) - 6144 - int64_t(probe.entries[k].position - probe.entries[0].position);
      if (x < 0 || x >= 192) continue;
      plan.firstPosition = 6144 + uint64_t(x);
      recs = {fixture::MakeRegular(plan)};
      frame = int(k);
    }
  }
  ASSERT_GE(frame, 0);
  Recording& rec = recs[0];
  ASSERT_EQ(wanted, rec.entries[size_t(frame)].position);
  rec.stream.resize(wanted + 10);
  model::Job job = model::JobOf(recs);
  model::Expected want = Refused(job, "out.ts");
  ASSERT_EQ(wanted + 148, want.tsSize);
  fixture::RunResult got = Run(job.Args());
  EXPECT_EQ(1, got.status);
  EXPECT_EQ(want.outBeforeFinish + "Write failure on out.ts\n", got.out);
  EXPECT_NE(std::string::npos, got.out.find(fixture::Format("Read failure/EOF at frame %d ", frame)));
  EXPECT_TRUE(fixture::SameBytes(want.hmtBeforeFinish, fixture::ReadFile(Path("out.hmt"))));
}

// ---- jobs the program refuses ----

TEST_F(CuttingFailure, HDAndSDRecordingsAreNotJoined) {
  for (bool firstHD : {false, true}) {
    SCOPED_TRACE(firstHD ? "HD, then SD" : "SD, then HD");
    std::vector<Recording> recs = {fixture::MakeRegular(Plan(120, 74, [&](RegularPlan& p) { p.hd = firstHD; })),
                                   fixture::MakeRegular(Plan(100, 75, [&](RegularPlan& p) { p.hd = !firstHD; })),
                                   fixture::MakeRegular(Plan(100, 76, [&](RegularPlan& p) { p.hd = firstHD; }))};
    model::Job job = model::JobOf(recs);
    job.cuts = {{10, 20, false}};
    WriteInputs(job);
    model::Expected want = model::Expect(job);
    fixture::RunResult got = Run(job.Args());
    EXPECT_EQ(1, got.status);
    EXPECT_EQ(want.out, got.out);
    // Right after the first header's lines: refused before any output file
    // exists, the later header read without a line.
    EXPECT_EQ(want.outBeforeJob + "Can't join HD and SD recordings\n", got.out);
    EXPECT_FALSE(want.filesCreated);
    EXPECT_EQ("", model::CompareFiles(want, job, Path("out"), firstHD));
  }
}

TEST_F(CuttingFailure, AnOutputNamingAnInputFileIsRefusedBeforeAnythingIsOpened) {
  enum Link { kNoLink, kIndexSymlink, kHeaderHardLink };
  struct Case {
    const char* name;
    int inputs;
    std::string outName;
    Link link;
    std::string named;  // the input file the line names
  };
  const Case cases[] = {
      {"same base name", 1, "in0", kNoLink, "in0.ts"},
      {"the second input's base name", 2, "in1", kNoLink, "in1.ts"},
      {"index a symbolic link to an input's index", 2, "out", kIndexSymlink, "in0.nts"},
      {"header a hard link to an input's header", 2, "out", kHeaderHardLink, "in1.hmt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::TempDir dir;  // each case in a directory of its own
    std::vector<Recording> recs;
    for (int k = 0; k < c.inputs; ++k) recs.push_back(fixture::MakeRegular(Plan(50, uint32_t(77 + k))));
    model::Job job = model::JobOf(recs);
    job.outName = c.outName;
    for (const model::Input& in : job.inputs) in.rec->Write(dir / in.name);
    if (c.link == kIndexSymlink) {
      ASSERT_EQ(0, ::symlink("in0.nts", (dir / "out.nts").c_str()));
    }
    if (c.link == kHeaderHardLink) {
      ASSERT_EQ(0, ::link((dir / "in1.hmt").c_str(), (dir / "out.hmt").c_str()));
    }
    model::Expected want = model::Expect(job);
    fixture::RunResult got = fixture::RunTrimwell(job.Args(), "", dir.path());
    EXPECT_EQ(1, got.status);
    EXPECT_EQ(want.outBeforeJob + "Output would overwrite input " + c.named + "\n", got.out);
    for (size_t k = 0; k < recs.size(); ++k) {
      fixture::RecordingFiles in = fixture::ReadRecording(dir / ("in" + std::to_string(k)), false);
      EXPECT_TRUE(fixture::SameStream(recs[k].stream, in.stream)) << k;
      EXPECT_TRUE(fixture::SameBytes(fixture::EncodeIndex(recs[k].entries, false), in.index)) << k;
      EXPECT_TRUE(fixture::SameBytes(fixture::EncodeHeader(recs[k].header), in.header)) << k;
    }
    if (c.outName == "out") {
      EXPECT_FALSE(fixture::FileExists(dir / "out.ts"));
    }
  }
}

// Stops that the model foresees: the whole output and what the files hold.
TEST_F(CuttingFailure, StopsOfTheCutList) {
  struct Case {
    const char* name;
    std::vector<RegularPlan> inputs;
    std::function<void(model::Job&)> options;
    int status = 1;
  };
  std::vector<uint32_t> thirtyOne;
  for (uint32_t b = 1; b <= 31; ++b) thirtyOne.push_back(b);
  const Case cases[] = {
      {"bookmark cuts without bookmarks", {Plan(100, 80)}, [](model::Job& j) { j.bookmarkCuts = true; }},
      // Only the first input is cut, by its own bookmarks: a later one
      // without bookmarks is no stop.
      {"bookmark cuts at an input after one without bookmarks",
       {Plan(200, 81, [](RegularPlan& p) { p.bookmarks = {2, 5}; }), Plan(100, 82), Plan(100, 83)},
       [](model::Job& j) { j.bookmarkCuts = true; }, 0},
      {"more than 32 bookmarks after adding", {Plan(1000, 84, [&](RegularPlan& p) { p.bookmarks = thirtyOne; })},
       [](model::Job& j) { j.addBookmarks = {33, 34}; }},
      {"a time cut on an empty index", {Plan(0, 85), Plan(100, 86)}, [](model::Job& j) { j.cuts = {{20, 40, true}}; }},
      {"a negative frame cut larger than the index", {Plan(100, 87)}, [](model::Job& j) { j.cuts = {{-500, -300, false}}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::TempDir fresh;
    std::vector<Recording> recs;
    for (const RegularPlan& plan : c.inputs) recs.push_back(fixture::MakeRegular(plan));
    model::Job job = model::JobOf(recs);
    c.options(job);
    for (const model::Input& in : job.inputs) in.rec->Write(fresh / in.name);
    model::Expected want = model::Expect(job);
    fixture::RunResult got = fixture::RunTrimwell(job.Args(), "", fresh.path());
    EXPECT_EQ(c.status, want.status);
    EXPECT_EQ(c.status, got.status);
    EXPECT_EQ(want.out, got.out);
    EXPECT_EQ("", model::CompareFiles(want, job, fresh / "out", false));
  }
}

}  // namespace
