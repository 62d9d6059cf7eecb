// The two copy paths give the same job: where no EPG chunk is dropped the
// kernel moves the kept stream from file to file, and the test variant
// trimwell-ring (TRIMWELL_RING_BINARY) sends the same job through the staging
// ring. Every case runs both programs and must end with the same status, the
// same standard output and the same bytes in every output file, down to the
// frame a refused write names; the plain cases are also held against the
// model. Both programs are the ones compiled in, also where the e2e-ring
// registration runs the rest of the suite on trimwell-ring; a test build for
// another program (TRIMWELL_E2E_PROGRAM) given without its ring variant
// (TRIMWELL_E2E_RING_PROGRAM) skips these tests.
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "e2e.h"
#include "fixture.h"
#include "model.h"
#include "outcome.h"

namespace {

namespace fs = std::filesystem;
using fixture::Bytes;
using fixture::Recording;
using fixture::RegularPlan;

RegularPlan Plan(int frames, uint32_t seed) {
  RegularPlan plan;
  plan.frames = frames;
  plan.seed = seed;
  plan.streamTag = uint8_t(seed);
  plan.epgEvery = 11;
  return plan;
}

// What one run left: its result and every file of its output directory.
struct Outcome {
  fixture::RunResult run;
  std::map<std::string, Bytes> files;
};

// The program that takes the kernel's way, and the one kept on the ring.
const char kDirect[] = TRIMWELL_BINARY;
const char kRing[] = TRIMWELL_RING_BINARY;

class CopyPaths : public fixture::E2E {
 protected:
  void SetUp() override {
    if (kRing[0] == '\0')
      GTEST_SKIP() << "no ring variant of " << kDirect << " given (TRIMWELL_E2E_RING_PROGRAM)";
    fixture::E2E::SetUp();
  }
  // Runs program with args in the test's directory; the output files of base
  // out are read and, with remove, removed.
  Outcome RunWith(const char* program, const std::vector<std::string>& args, const std::string& stdinText,
                  const std::string& out, bool remove) {
    Outcome o{RunAs(program, args, stdinText), {}};
    for (const char* extension : {".ts", ".nts", ".hmt"}) {
      std::string name = Path(out + extension);
      if (!fs::exists(fs::symlink_status(name)) || fs::is_symlink(fs::symlink_status(name))) continue;
      o.files[extension] = fixture::ReadFile(name);
      if (remove) fs::remove(name);
    }
    return o;
  }
  // Runs the job on the ring, then the direct way (whose files stay), and
  // compares; returns the direct way's outcome.
  Outcome BothWays(const std::vector<std::string>& args, const std::string& stdinText = "",
                   const std::string& out = "out") {
    Outcome ring = RunWith(kRing, args, stdinText, out, true);
    Outcome direct = RunWith(kDirect, args, stdinText, out, false);
    EXPECT_EQ(ring.run.status, direct.run.status);
    EXPECT_EQ(ring.run.out, direct.run.out);
    EXPECT_EQ("", direct.run.err);
    EXPECT_EQ(ring.files.size(), direct.files.size());
    for (const auto& [name, bytes] : ring.files)
      EXPECT_TRUE(fixture::SameBytes(bytes, direct.files[name])) << name;
    return direct;
  }
};

// Jobs that complete: the outputs of both ways, and the model's.
struct Case {
  const char* name;
  std::vector<RegularPlan> inputs;
  std::function<void(model::Job&)> shape;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CompleteJob : public CopyPaths, public ::testing::WithParamInterface<Case> {};

TEST_P(CompleteJob, IsTheSameBothWaysAndAsTheModelSays) {
  const Case& c = GetParam();
  std::vector<Recording> recs;
  for (const RegularPlan& plan : c.inputs) recs.push_back(fixture::MakeRegular(plan));
  model::Job job = model::JobOf(recs);
  job.stripEPG = false;
  if (c.shape) c.shape(job);
  for (const model::Input& in : job.inputs) in.rec->Write(Path(in.name));
  model::Expected want = model::Expect(job);
  Outcome got = BothWays(job.Args());
  EXPECT_EQ(want.status, got.run.status);
  EXPECT_EQ(model::Normalize(want.out), model::Normalize(got.run.out));
  EXPECT_EQ("", model::CompareFiles(want, job, Path("out"), recs[0].hd));
}

const Case kCases[] = {
    {"WholeFile", {Plan(300, 1)}, {}},
    {"CutsInFramesAndTimes", {Plan(400, 2)}, [](model::Job& j) {
       j.cuts = {{30, 80, false}, {100, 150, true}, {300, 310, false}};
     }},
    {"NotAligned", {Plan(400, 3)}, [](model::Job& j) {
       j.align = false;
       j.cuts = {{31, 87, false}, {205, 206, false}};
     }},
    {"JoinOfThree", {Plan(150, 4), Plan(120, 5), Plan(90, 6)}, [](model::Job& j) {
       j.cuts = {{10, 40, false}};
     }},
    {"StrippingEPGTakesTheRingAnyway", {Plan(300, 7)}, [](model::Job& j) { j.stripEPG = true; }},
    {"DebugLines", {Plan(200, 8)}, [](model::Job& j) {
       j.debug = true;
       j.cuts = {{50, 60, false}};
     }},
};
INSTANTIATE_TEST_SUITE_P(KeepingEPG, CompleteJob, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// A stream that ends inside a kept frame: the same read-failure line, the same
// bytes up to it.
TEST_F(CopyPaths, AStreamThatEndsInsideAFrameStopsAtTheSameFrame) {
  Recording rec = fixture::MakeRegular(Plan(300, 9));
  rec.Write(Path("in"));
  for (uint64_t keep : {uint64_t{150000}, uint64_t{150000 / 192 * 192}, uint64_t{9000}}) {
    SCOPED_TRACE(keep);
    Bytes ts = fixture::ReadFile(Path("in.ts"));
    ts.resize(keep);
    fixture::WriteFile(Path("short.ts"), ts);
    fs::copy_file(Path("in.nts"), Path("short.nts"), fs::copy_options::overwrite_existing);
    fs::copy_file(Path("in.hmt"), Path("short.hmt"), fs::copy_options::overwrite_existing);
    Outcome got = BothWays({"-in", "short", "-out", "out", "-noStripEPG"});
    EXPECT_EQ(0, got.run.status);
    // The first frame's span reaches beyond 9000 bytes: its first block is
    // short and nothing is said (as when a live recording lags).
    EXPECT_EQ(keep > 9000, got.run.out.find("Read failure/EOF") != std::string::npos) << got.run.out;
  }
}

// An incremental job on a complete recording: slices, a cut from standard
// input and the end command.
TEST_F(CopyPaths, AnIncrementalJobIsTheSameBothWays) {
  fixture::MakeRegular(Plan(400, 10)).Write(Path("in"));
  Outcome got = BothWays({"-in", "in", "-out", "out", "-noStripEPG", "-stdin"},
                         "-chkptFrame 100\n-cutFrames 150 200\n-chkpt 120\n-endFrame 380\n");
  EXPECT_EQ(0, got.run.status);
}

// A refused stream write names the same frame both ways: the kernel's moves
// leave in the same loads as the ring's writes.
TEST_F(CopyPaths, ARefusedWriteNamesTheSameFrame) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "this machine has no /dev/full";
  fixture::MakeRegular(Plan(400, 11)).Write(Path("in"));
  fs::create_symlink("/dev/full", Path("out.ts"));
  Outcome got = BothWays({"-in", "in", "-out", "out", "-noStripEPG"});
  EXPECT_EQ(1, got.run.status);
  EXPECT_NE(std::string::npos, got.run.out.find("Write failure at frame ")) << got.run.out;
}

// The writes of a job's output stream, traced: after a write of what waits
// (before the block of 4096 index entries, anywhere in the file) the next full load
// ends on the 256 KiB grid again, so that no write of the stream ever crosses
// a line of that grid; the ring's writes and the kernel's moves alike. Only
// this machine's programs are traced (an emulator's calls are its own).
TEST(StreamWrites, AfterAMarkTheNextFullWriteEndsOnTheGrid) {
  if (std::string(TRIMWELL_EMULATOR) != "") GTEST_SKIP() << "the program runs under an emulator";
  if (std::system("command -v strace >/dev/null 2>&1") != 0) {
    if (std::getenv("CI")) FAIL() << "no strace";
    GTEST_SKIP() << "this machine has no strace";
  }
  fixture::TempDir dir;
  RegularPlan plan = Plan(5000, 13);
  plan.minFrameSize = 300;
  plan.maxFrameSize = 600;
  fixture::MakeRegular(plan).Write(dir / "in");
  const uint64_t kGrid = 262144;
  struct Way {
    const char* what;
    std::string program;
    std::vector<std::string> args;
  };
  std::vector<Way> ways = {{"the ring", kDirect, {"-in", "in", "-out", "out", "-stdin"}},
                           {"the kernel", kDirect, {"-in", "in", "-out", "out", "-stdin", "-noStripEPG"}}};
  if (kRing[0] != '\0') ways.push_back({"the ring only", kRing, {"-in", "in", "-out", "out", "-stdin", "-noStripEPG"}});
  // A write of the stream: its system call's name and the descriptor that
  // receives (first for write and writev, third for splice and
  // copy_file_range), with its path (strace -y), and the bytes it took.
  const std::regex call(R"(^(write|writev|splice|copy_file_range)\((?:\d+<[^>]*>, [^,]+, )?\d+<([^>]*)>.* = (\d+)$)");
  for (const Way& way : ways) {
    SCOPED_TRACE(way.what);
    // Each way writes a new output: beside an earlier one it would write
    // other names.
    for (const char* name : {"out.ts", "out.nts", "out.hmt"}) std::remove((dir / name).c_str());
    const std::string trace = dir / "trace";
    std::vector<std::string> command = {"strace", "-y", "-o", trace, "-E", "ASAN_OPTIONS=detect_leaks=0", "-e",
                                        "trace=write,writev,splice,copy_file_range", way.program};
    command.insert(command.end(), way.args.begin(), way.args.end());
    fixture::RunResult r = fixture::RunProgram(command, "", dir.path());
    ASSERT_EQ(0, r.status) << r.out << r.err;
    std::ifstream file(trace);
    uint64_t at = 0;
    int marks = 0, gridEnds = 0;
    bool afterMark = false;
    std::string previous;  // the file the last traced write went to
    for (std::string line; std::getline(file, line);) {
      std::smatch m;
      if (!std::regex_match(line, m, call)) continue;
      const std::string path = m[2];
      const bool stream = path.size() >= 7 && path.compare(path.size() - 7, 7, "/out.ts") == 0;
      if (!stream) {
        // The index written behind the stream: a full block, or the end.
        if (previous == "ts" && at % kGrid != 0) afterMark = true, ++marks;
        if (path.size() >= 8 && path.compare(path.size() - 8, 8, "/out.nts") == 0) previous = "nts";
        continue;
      }
      const uint64_t bytes = std::stoull(m[3]);
      EXPECT_EQ(at / kGrid, (at + bytes - 1) / kGrid) << "a write of " << bytes << " bytes at " << at;
      at += bytes;
      if (afterMark && at % kGrid == 0) ++gridEnds, afterMark = false;
      previous = "ts";
    }
    std::remove(trace.c_str());
    EXPECT_EQ(fixture::FileSize(dir / "out.ts"), at);
    EXPECT_LE(2, marks);     // the block of 4096 entries, and the end
    EXPECT_LE(1, gridEnds);  // a full load after the first
  }
}

// A tmpfs of `pages` pages on dir while the object lives.
// Outputs on file systems too small for them (and on one that holds them):
// the same line, status and bytes both ways at every size. The input lies on
// another file system, where the kernel refuses copy_file_range and the
// splice takes over.
TEST_F(CopyPaths, SmallFileSystemsFailAlikeBothWays) {
  fixture::MakeRegular(Plan(200, 12)).Write(Path("in"));
  bool fitted = false;
  for (int pages = 1; pages <= 400 && !fitted; pages += 13) {
    SCOPED_TRACE("file system of " + std::to_string(pages) + " pages");
    Outcome ring, direct;
    {
      fixture::SmallDisk disk(Path("disk"), uint64_t(pages) * 4096);
      if (!disk.mounted()) GTEST_SKIP() << "this machine does not let the test mount a file system";
      ring = RunWith(kRing, {"-in", "in", "-out", "disk/out", "-noStripEPG"}, "", "disk/out", true);
    }
    {
      fixture::SmallDisk disk(Path("disk"), uint64_t(pages) * 4096);
      direct = RunWith(kDirect, {"-in", "in", "-out", "disk/out", "-noStripEPG"}, "", "disk/out", true);
    }
    EXPECT_EQ(ring.run.status, direct.run.status);
    EXPECT_EQ(ring.run.out, direct.run.out);
    for (const auto& [name, bytes] : ring.files)
      EXPECT_TRUE(fixture::SameBytes(bytes, direct.files[name])) << name;
    fitted = direct.run.status == 0;
  }
  EXPECT_TRUE(fitted);
}

}  // namespace
