// The use incremental mode is for: a recording that is still being written.
// A writer process of its own plays the recorder and grows the recording in
// steps, appending stream chunks and index entries (some steps end inside an
// entry, some append the index ahead of its stream), while trimwell -stdin
// follows it with checkpoint commands sent as it grows, and finally an end
// command. Every wait is bounded: a program that stops, hangs or dies fails
// the test instead of holding it up.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "e2e.h"
#include "feeder.h"
#include "fixture.h"
#include "model.h"
#include "lines.h"

namespace fixture {
namespace {

constexpr int kFrames = 2400;
constexpr int kEnd = kFrames - 3;  // the end command's frame
constexpr uint64_t kEntry = kEntrySizeHD;
constexpr int kTimeLimitMs = 90000;

uint64_t RoundDown(uint64_t value) { return value / kChunkSize * kChunkSize; }
uint64_t RoundUp(uint64_t value) { return RoundDown(value + kChunkSize - 1); }

// The recording's files after one step of the writer.
struct Growth {
  uint64_t stream;   // bytes of the .ts
  uint64_t index;    // bytes of the .nts, possibly ending inside an entry
  int whole;         // whole entries in the .nts
  bool indexFirst;   // the step appends the index before the stream
};

// Steps of 1 to 100 frames. The stream mostly reaches the chunk holding the
// end of the last whole entry's frame, sometimes a few chunks more; every
// fourth step or so it lags a few frames behind its index. Half the steps
// leave a partly written entry behind the whole ones. The last step completes
// both files.
std::vector<Growth> PlanGrowth(const Recording& rec, uint32_t seed) {
  std::mt19937 random(seed);
  const std::vector<Entry>& e = rec.entries;
  const uint64_t streamSize = rec.stream.size();
  auto frameEnd = [&](int frame) { return e[size_t(frame)].position + e[size_t(frame)].size; };
  std::vector<Growth> plan = {{RoundUp(frameEnd(19)), 20 * kEntry, 20, false}};
  while (plan.back().whole < kFrames) {
    Growth g = plan.back();
    g.whole = std::min(kFrames, g.whole + 1 + int(random() % 100));
    g.indexFirst = random() % 4 == 0;
    const int lagging = std::max(0, g.whole - 1 - int(random() % 5));
    uint64_t stream = g.indexFirst
                          ? RoundDown(e[size_t(lagging)].position) + kChunkSize
                          : RoundUp(frameEnd(g.whole - 1)) + kChunkSize * (random() % 4);
    g.stream = std::min(streamSize, std::max(g.stream, stream));
    g.index = g.whole * kEntry;
    if (g.whole < kFrames && random() % 2 == 0) g.index += 1 + random() % (kEntry - 1);
    plan.push_back(g);
  }
  plan.back().stream = streamSize;
  return plan;
}

bool Append(const std::string& path, const uint8_t* data, uint64_t length) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  while (length > 0 && ok) {
    ssize_t n = ::write(fd, data, size_t(length));
    ok = n > 0;
    if (ok) data += n, length -= uint64_t(n);
  }
  ::close(fd);
  return ok;
}

// Bytes [from, to) of whole, appended in `pieces` writes with a short pause
// between them, cut at a multiple of `grain`.
bool AppendInPieces(const std::string& path, const Bytes& whole, uint64_t from, uint64_t to,
                    int pieces, uint64_t grain, std::mt19937& random) {
  while (from < to) {
    uint64_t end = to;
    if (--pieces > 0 && to - from > grain) {
      end = from + grain * (1 + random() % ((to - from) / grain));
      end = std::min(end, to);
    }
    if (!Append(path, whole.data() + from, end - from)) return false;
    from = end;
    ::usleep(200);
  }
  return true;
}

// Step `step` of the writer: the files go from plan[step - 1] to plan[step];
// step 0 creates them, the header complete.
bool TakeStep(const std::string& base, const Recording& rec, const Bytes& index,
              const std::vector<Growth>& plan, int step) {
  if (size_t(step) >= plan.size()) return false;
  std::mt19937 random(uint32_t(step) * 7919u + 1);
  Growth before = {0, 0, 0, false};
  if (step == 0) {
    WriteHeader(base + ".hmt", rec.header);
    WriteFile(base + ".ts", {});
    WriteFile(base + ".nts", {});
  } else {
    before = plan[size_t(step) - 1];
  }
  const Growth& after = plan[size_t(step)];
  auto stream = [&] {
    return AppendInPieces(base + ".ts", rec.stream, before.stream, after.stream, 3, kChunkSize,
                          random);
  };
  auto entries = [&] {
    return AppendInPieces(base + ".nts", index, before.index, after.index, 2, 1, random);
  };
  return after.indexFirst ? entries() && stream() : stream() && entries();
}

// An empty line is passed over: once the program has taken one, it has
// carried out every line sent before it (and copied their slices) and waits
// for the next line.
bool Settle(Conversation& program, const Deadline& deadline) {
  return program.WaitTaken(deadline) && program.Send("\n", deadline) &&
         program.WaitTaken(deadline);
}

Bytes Range(const Bytes& bytes, uint64_t begin, uint64_t end) {
  return Bytes(bytes.begin() + long(begin), bytes.begin() + long(end));
}

// Tenths of a second at which frame f plays, counted from frame 0: a time that
// converts to f or a frame shortly before it.
int TenthsOf(int frame) { return frame * 40 / 100; }

// Run with EPG stripping (the stream read into the ring) and with
// "-noStripEPG" (the stream moved by the kernel, its growth found from the
// file's length).
class GrowingRecording : public E2E, public ::testing::WithParamInterface<bool> {};

TEST_P(GrowingRecording, EveryFrameUpToTheEndReachesTheOutputOnce) {
  RegularPlan regular;
  regular.frames = kFrames;
  regular.hd = true;
  regular.minFrameSize = 200;
  regular.maxFrameSize = 3000;
  regular.seed = 11;
  const Recording rec = MakeRegular(regular);
  const Bytes index = EncodeIndex(rec.entries, true);
  const std::vector<Growth> plan = PlanGrowth(rec, 5);
  const std::string base = Path("in");

  Deadline deadline(kTimeLimitMs);
  StepProcess writer([&](int step) { return TakeStep(base, rec, index, plan, step); });
  ASSERT_TRUE(writer.Step(deadline)) << "the writer failed to create the recording";
  std::vector<std::string> args = {"-in", "in", "-out", "out", "-stdin"};
  if (GetParam()) args.push_back("-noStripEPG");
  Conversation program(EmulatedCommand(ProgramPath(), args), Dir(), Path("stdout.txt"),
                       Path("stderr.txt"));

  // The controller: after each step a checkpoint that the recording has
  // reached, in turns beyond its index, within it, at a time, past its last
  // frame's time and at its last whole entry. Frame ends never go back and
  // never pass the end command's frame. On every other step the controller
  // waits until the program has copied its slice before the recording grows
  // on (so it surely meets a partly written entry where the step left one);
  // on the others it goes on at once, and the program copies while the
  // writer writes.
  int asked = 0;
  for (size_t k = 1; k < plan.size(); ++k) {
    ASSERT_TRUE(writer.Step(deadline)) << "the writer failed at step " << k;
    const int whole = plan[k].whole;
    const bool settle = k % 2 == 0;
    auto frame = [&](int end) {
      asked = std::min(kEnd, std::max(asked, end));
      return "-chkptFrame " + std::to_string(asked) + "\n";
    };
    std::string command;
    switch (k % 6) {
      case 0: command = frame(whole + 37); break;
      case 1: command = frame(whole - 9); break;
      case 2:  // past the last frame: converts to the last entry counted
        command = whole - 1 <= kEnd ? "-chkpt 999999\n" : frame(whole);
        break;
      case 3:
        command = "-chkpt " + std::to_string(TenthsOf(std::min(kEnd, whole - 5))) + "\n";
        break;
      default: command = frame(whole); break;
    }
    ASSERT_TRUE(program.Send(command, deadline)) << "the program stopped reading at step " << k;
    if (settle) {
      ASSERT_TRUE(Settle(program, deadline)) << "the program did not go on at step " << k;
    }
  }
  ASSERT_TRUE(program.Send("-endFrame " + std::to_string(kEnd) + "\n", deadline));
  RunResult r = program.Finish(deadline);
  ASSERT_FALSE(r.timedOut) << "killed after the time limit; printed:\n" << r.out;
  ASSERT_EQ(0, r.status) << r.out;

  const std::string summary = "\n" + Summary(kEnd, 0, (kEnd - 1) * 40 / 1000);
  EXPECT_EQ(0u, r.out.find(HeaderLines(rec))) << r.out;
  ASSERT_GE(r.out.size(), summary.size());
  EXPECT_EQ(summary, r.out.substr(r.out.size() - summary.size())) << r.out;

  // Frames 0 to kEnd - 1, each once and in order, each entry whole: as the
  // index has it, e7 cleared, and at a position of the output's own.
  RecordingFiles out = ReadRecording(Path("out"), true);
  std::vector<Entry> expected(rec.entries.begin(), rec.entries.begin() + kEnd);
  for (size_t j = 0; j < expected.size(); ++j) {
    expected[j].e7 = 0;
    expected[j].position = j < out.entries.size() ? out.entries[j].position : 0;
  }
  ASSERT_TRUE(SameEntries(expected, out.entries));

  // Each entry's position points at that frame's bytes in the output stream,
  // behind the frame before it; the lead-in comes first.
  const Entry& first = rec.entries[0];
  const uint64_t leadIn = RoundDown(first.position - model::kLeadIn);
  ASSERT_EQ(first.position - leadIn, out.entries[0].position);
  EXPECT_TRUE(SameStream(rec.StreamBytes(leadIn, first.position),
                         Range(out.stream, 0, out.entries[0].position)));
  for (size_t j = 0; j < out.entries.size(); ++j) {
    const Entry& in = rec.entries[j];
    const uint64_t at = out.entries[j].position;
    ASSERT_LE(at + in.size, out.stream.size()) << "frame " << j;
    if (j > 0) {
      ASSERT_GE(at, out.entries[j - 1].position + rec.entries[j - 1].size) << "frame " << j;
    }
    ASSERT_TRUE(SameStream(rec.StreamBytes(in.position, in.position + in.size),
                           Range(out.stream, at, at + in.size)))
        << "frame " << j << " at output byte " << at;
  }
  EXPECT_EQ(0u, out.stream.size() % kChunkSize);
}

INSTANTIATE_TEST_SUITE_P(EPG, GrowingRecording, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Kept" : "Stripped";
                         });

// ---- commands ahead of the recording ----

namespace ahead {

constexpr int kFrames = 300;  // 40 ms each: the last plays at 11.96 s
constexpr int kWaitMs = 60000;

// A recorder that keeps both files open while it records, as the recorder
// does: step 0 creates them holding the first `steps[0]` frames, step k
// appends up to `steps[k]` frames; once the last step has run the files are
// closed, unless `keepsOpen` (a recorder that hangs). Frame k is there when
// the index holds its entry and the stream the chunk where frame k + 1
// begins.
class Recorder {
 public:
  Recorder(const std::string& base, const Recording& rec, std::vector<int> steps, bool keepsOpen)
      : base_(base), rec_(rec), index_(EncodeIndex(rec.entries, false)), steps_(std::move(steps)),
        keepsOpen_(keepsOpen), process_([this](int step) { return Take(step); }) {}
  // Takes the next step.
  bool Step(const Deadline& deadline) { return process_.Step(deadline); }
  size_t Steps() const { return steps_.size(); }

 private:
  uint64_t StreamEnd(int frames) const {
    if (frames >= int(rec_.entries.size())) return rec_.stream.size();
    return RoundDown(rec_.entries[size_t(frames)].position) + kChunkSize;
  }
  static bool Put(int fd, const uint8_t* data, uint64_t from, uint64_t to) {
    while (from < to) {
      ssize_t n = ::write(fd, data + from, size_t(to - from));
      if (n <= 0) return false;
      from += uint64_t(n);
    }
    return true;
  }
  // In the recorder's own process.
  bool Take(int step) {
    if (size_t(step) >= steps_.size()) return false;
    if (step == 0) {
      WriteHeader(base_ + ".hmt", rec_.header);
      ts_ = ::open((base_ + ".ts").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      nts_ = ::open((base_ + ".nts").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (ts_ < 0 || nts_ < 0) return false;
    }
    const int before = step == 0 ? 0 : steps_[size_t(step) - 1];
    const int after = steps_[size_t(step)];
    bool ok = Put(ts_, rec_.stream.data(), step == 0 ? 0 : StreamEnd(before), StreamEnd(after)) &&
              Put(nts_, index_.data(), uint64_t(before) * kEntrySizeSD, uint64_t(after) * kEntrySizeSD);
    if (size_t(step) + 1 == steps_.size() && !keepsOpen_) {
      ::close(ts_);
      ::close(nts_);
    }
    return ok;
  }

  std::string base_;
  const Recording& rec_;
  Bytes index_;
  std::vector<int> steps_;
  bool keepsOpen_;
  int ts_ = -1, nts_ = -1;
  StepProcess process_;
};

const Recording& Sample() {
  static const Recording rec = [] {
    RegularPlan plan;
    plan.frames = kFrames;
    plan.minFrameSize = 200;
    plan.maxFrameSize = 3000;
    plan.seed = 21;
    return MakeRegular(plan);
  }();
  return rec;
}

// One command sent while the recording holds steps[0] frames; the recorder
// then takes its other steps, 100 ms apart, and closes its files. The job's
// slices and cuts, worked out on the whole recording.
struct AheadCase {
  const char* name;
  std::vector<int> steps;
  std::string commands;
  std::vector<model::Slice> slices;
  std::vector<model::Cut> cuts;  // as aligned on the whole recording
};

int At(uint32_t tenths) { return model::FrameFromTime(Sample().entries, tenths); }
int AlignedOut(int frame) { return model::AlignOut(Sample().entries, frame); }
int AlignedIn(int frame) { return model::AlignIn(Sample().entries, frame); }

std::string NoteAt(int frames, const std::string& command) {
  return model::StoppedShort(frames, Sample().entries[size_t(frames) - 1].playTime - Sample().entries[0].playTime,
                             command);
}

class CommandsAhead : public E2E {
 protected:
  // Runs the case; returns what the program printed and its status.
  RunResult Follow(const std::vector<int>& steps, const std::string& commands, bool keepsOpen,
                   const std::function<void(Conversation&)>& whileWaiting = {},
                   const Recording& rec = Sample()) {
    Deadline deadline(kWaitMs);
    Recorder recorder(Path("in"), rec, steps, keepsOpen);
    EXPECT_TRUE(recorder.Step(deadline));
    Conversation program(EmulatedCommand(ProgramPath(), {"-in", "in", "-out", "out", "-stdin"}), Dir(),
                         Path("stdout.txt"), Path("stderr.txt"));
    EXPECT_TRUE(program.Send(commands, deadline));
    EXPECT_TRUE(program.WaitTaken(deadline));
    // Time for the job to look at the recording before it grows.
    ::usleep(200000);
    if (whileWaiting) whileWaiting(program);
    for (size_t k = 1; k < recorder.Steps(); ++k) {
      EXPECT_TRUE(recorder.Step(deadline)) << "step " << k;
      ::usleep(100000);
    }
    return program.Finish(deadline);
  }
  void ExpectJob(const RunResult& r, const std::vector<model::Slice>& slices, const std::vector<model::Cut>& cuts,
                 const Recording& rec = Sample()) {
    model::Job job = model::JobOf(rec);
    job.inputs[0].name = "in";
    job.slices = slices;
    job.align = false;
    job.cuts = cuts;
    model::Expected want = model::Expect(job);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(want.out, r.out);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", model::CompareFiles(want, job, Path("out"), false));
  }
};

// The recording has reached 6.0 s (frame 150) when the command comes; each
// command's end lies ahead of it. The job copies, cuts and ends as it would
// on the whole recording.
TEST_F(CommandsAhead, WaitForTheRecordingToReachThem) {
  const AheadCase cases[] = {
      {"a time cut: the advert from 5.0 s to 8.0 s goes", {150, 180, 230, 300}, "-cut 50 80\n",
       {{At(80), kFrames}, {kFrames, kFrames}}, {{AlignedOut(At(50)), AlignedIn(At(80))}}},
      {"a frame cut, then an end", {150, 170, 300}, "-cutFrames 140 203\n-endFrame 250\n",
       {{203, kFrames}, {250, kFrames}}, {{AlignedOut(140), AlignedIn(203)}}},
      {"the guide's example: every command sent at the start", {15, 60, 150, 230, 300},
       "-cut 0 20\n-cut 50 80\n-end 110\n", {{At(20), kFrames}, {At(80), kFrames}, {At(110), kFrames}},
       {{AlignedOut(0), AlignedIn(At(20))}, {AlignedOut(At(50)), AlignedIn(At(80))}}},
      {"an end frame", {150, 200, 260, 300}, "-endFrame 250\n", {{250, kFrames}}, {}},
      {"an end time", {150, 240, 300}, "-end 90\n", {{At(90), kFrames}}, {}},
      {"the recording reaches the end frame and stops there: nothing to say", {150, 250}, "-endFrame 250\n",
       {{250, 250}}, {}},
      {"the recording stops short of an end frame: what is there, and a line", {150, 200},
       "-endFrame 250\n", {{200, 200, model::kWholeStream, NoteAt(200, "-endFrame 250")}}, {}},
      {"the recording stops short of a time cut's end: it cuts to the end", {150, 220},
       "-cut 80 100\n", {{220, 220, model::kWholeStream, NoteAt(220, "-cut 80 100")}, {220, 220}},
       {{AlignedOut(At(80)), 220}}},
  };
  for (const AheadCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Follow(c.steps, c.commands, false);
    ExpectJob(r, c.slices, c.cuts);
  }
}

// A stop signal while the job waits ends it as at any other moment.
TEST_F(CommandsAhead, AStopSignalEndsTheWait) {
  RunResult r = Follow({150, 160}, "-endFrame 250\n", true, [](Conversation& program) {
    EXPECT_TRUE(program.Signal(SIGTERM));
    EXPECT_TRUE(program.WaitForOutput("Stopped by SIGTERM\n", 0, Deadline(10000)));
  });
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(HeaderLines(Sample()) + "Stopped by SIGTERM\n", r.out);
  EXPECT_TRUE(StoppedConsistently(Path("out"), false));
}

// A recording of 1700 frames, enough for a "+" mark (every 1500 frames) and
// the commit it makes while following.
const Recording& LongSample() {
  static const Recording rec = [] {
    RegularPlan plan;
    plan.frames = 1700;
    plan.minFrameSize = 200;
    plan.maxFrameSize = 1000;
    plan.seed = 22;
    return MakeRegular(plan);
  }();
  return rec;
}

// While a command waits for the recording, the frames it surely keeps are
// copied as they come: those before an end, and those before a cut's start
// (before the I-frame it could be aligned onto). The recorder holds 1700
// frames and keeps its files open; the output holds the first 1500 frames
// and its header claims them (the "+" at frame 1500 commits) before the stop
// signal ends the job as it ends any wait, no mark shown.
TEST_F(CommandsAhead, TheFramesSurelyKeptAreCopiedWhileWaiting) {
  struct Case {
    const char* name;
    std::string command;
    int keptBelow;  // no frame from here on is copied while waiting
  };
  const Case cases[] = {
      {"an end frame past the recording", "-endFrame 2000\n", 1700},
      {"an end time past the recording", "-end 900\n", 1700},
      {"a frame cut starting ahead of the copy", "-cutFrames 1620 2000\n", 1620},
      {"a time cut starting ahead of the copy", "-cut 648 800\n", 1620},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* ext : {".ts", ".nts", ".hmt"}) ::unlink((Path("out") + ext).c_str());
    RunResult r = Follow({1700, 1710}, c.command, true, [this](Conversation& program) {
      // Well short of the stall interval, after which the job would end.
      Deadline deadline(20000);
      size_t entries = 0;
      uint32_t claimed = 0;
      while (!deadline.Passed() && (entries < 1500 || claimed == 0)) {
        ::usleep(20000);
        entries = ReadIndex(Path("out") + ".nts", false).size();
        const Bytes header = ReadFile(Path("out") + ".hmt");
        claimed = header.size() >= hmt::kDuration + 4 ? Le32(header, hmt::kDuration) : 0;
      }
      EXPECT_GE(entries, 1500u);
      EXPECT_GT(claimed, 0u);
      EXPECT_TRUE(program.Signal(SIGTERM));
      EXPECT_TRUE(program.WaitForOutput("Stopped by SIGTERM\n", 0, Deadline(10000)));
    }, LongSample());
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(HeaderLines(LongSample()) + "Stopped by SIGTERM\n", r.out);
    EXPECT_TRUE(StoppedConsistently(Path("out"), false));
    EXPECT_LT(ReadIndex(Path("out") + ".nts", false).size(), size_t(c.keptBelow));
  }
}

// The marks of frames copied while waiting come where they came when the
// copy waited for the command: behind the line of a recording that stopped
// short.
TEST_F(CommandsAhead, MarksOfFramesCopiedWhileWaitingFollowTheWait) {
  const Recording& rec = LongSample();
  RunResult r = Follow({1600, 1650, 1700}, "-endFrame 2000\n", false, {}, rec);
  const std::string note =
      model::StoppedShort(1700, rec.entries[1699].playTime - rec.entries[0].playTime, "-endFrame 2000");
  ExpectJob(r, {{1700, 1700, model::kWholeStream, note}}, {}, rec);
}

// A recorder that keeps its files open but writes no more: once the
// recording has not grown for the stall interval (30 s), the command is
// carried out on what is there. The interval is the program's own; this
// run takes that long, so the ring variant, which waits the same way, is
// left to the native one.
TEST_F(CommandsAhead, AStalledRecordingIsTakenAsItIs) {
  if (ProgramPath() != TRIMWELL_BINARY) GTEST_SKIP() << "waits 30 s; the native run covers it";
  const auto start = std::chrono::steady_clock::now();
  RunResult r = Follow({150, 180}, "-endFrame 250\n", true);
  const auto waited = std::chrono::steady_clock::now() - start;
  ExpectJob(r, {{180, 180, model::kWholeStream, NoteAt(180, "-endFrame 250")}}, {});
  EXPECT_GE(waited, std::chrono::seconds(29));
}

}  // namespace ahead

}  // namespace
}  // namespace fixture
