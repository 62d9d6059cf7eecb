// Write failures: each output file of a cutting job in turn is a link to
// /dev/full, whose every write fails for want of space, and the output goes
// to small file systems of every size up to one that holds it. A run whose
// write fails ends with status 1 and its failure line as the last output,
// and reports nothing as written: no summary line, no program length. The
// inputs stay as they were.
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "e2e.h"
#include "fixture.h"
#include "lines.h"

namespace fixture {
namespace {

namespace fs = std::filesystem;

std::map<std::string, Bytes> Snapshot(const std::string& dir) {
  std::map<std::string, Bytes> files;
  for (const auto& entry : fs::directory_iterator(dir))
    if (!entry.is_symlink() && entry.is_regular_file())
      files[entry.path().filename().string()] = ReadFile(entry.path().string());
  return files;
}

// A regular recording without EPG chunks. Frames of 500 to 6000 bytes unless
// small: 192 to 250 bytes.
Recording Regular(int frames, bool small, uint32_t seed = 1) {
  RegularPlan plan;
  plan.frames = frames;
  plan.seed = seed;
  if (small) {
    plan.minFrameSize = 192;
    plan.maxFrameSize = 250;
  }
  return MakeRegular(plan);
}

// Standard output ends with text.
::testing::AssertionResult EndsWith(const std::string& out, const std::string& text) {
  if (out.size() >= text.size() && out.compare(out.size() - text.size(), text.size(), text) == 0)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "expected the output to end with:\n"
                                       << text << "\nwhole output:\n" << out;
}

// Nothing in the output claims that the job wrote its files.
::testing::AssertionResult NothingReportedWritten(const std::string& out) {
  if (out.find("Wrote ") == std::string::npos && out.find("New Program Length") == std::string::npos)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "a failed job reports success:\n" << out;
}

struct Case {
  const char* name;
  std::string full;  // the output file that links to /dev/full
  // Writes the inputs; returns the command line's words, and sets stdinText
  // and the output's expected last part (tail), or its start of the last line
  // when lastLine is set.
  std::function<std::vector<std::string>(const std::string& dir, std::string* stdinText,
                                         std::string* tail, bool* lastLine)>
      make;
};

// Test listings name a case by its name rather than by its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A job of 50 frames (about 150 KiB of stream): every write reaches the files
// at the end of the input (stream) or of the job (index), except the header's,
// which is written and flushed first.
std::vector<std::string> SmallJob(const std::string& dir, std::string* tail, const char* file,
                                  bool marksLine) {
  Recording rec = Regular(50, false);
  rec.Write(dir + "/a");
  *tail = HeaderLines(rec) + (marksLine ? "\n" : "") + "Write failure on out." + file + "\n";
  return {"-in", "a", "-out", "out"};
}

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"StreamOfASmallJob", "out.ts",
       [](const std::string& dir, std::string*, std::string* tail, bool*) {
         return SmallJob(dir, tail, "ts", true);
       }},
      {"IndexOfASmallJob", "out.nts",
       [](const std::string& dir, std::string*, std::string* tail, bool*) {
         return SmallJob(dir, tail, "nts", true);
       }},
      {"HeaderOfASmallJob", "out.hmt",
       [](const std::string& dir, std::string*, std::string* tail, bool*) {
         return SmallJob(dir, tail, "hmt", false);
       }},
      {"StreamWhileCopying", "out.ts",
       [](const std::string& dir, std::string*, std::string* tail, bool* lastLine) {
         // About 500 KiB of stream: the output stream's buffer fills and its
         // write fails while a frame is copied.
         Regular(150, false).Write(dir + "/a");
         *tail = "";
         *lastLine = true;
         return std::vector<std::string>{"-in", "a", "-out", "out"};
       }},
      {"IndexWhileCopying", "out.nts",
       [](const std::string& dir, std::string*, std::string* tail, bool*) {
         // 5000 entries: those made by the first progress mark are written
         // while copying, before the header is rewritten there.
         Regular(5000, true).Write(dir + "/a");
         *tail = "Write failure on out.nts\n";
         return std::vector<std::string>{"-in", "a", "-out", "out"};
       }},
      {"StreamAtTheEndOfTheFirstOfTwoInputs", "out.ts",
       [](const std::string& dir, std::string*, std::string* tail, bool*) {
         Recording a = Regular(50, false);
         a.Write(dir + "/a");
         Regular(30, false, 2).Write(dir + "/b");
         *tail = HeaderLines(a) + "\nWrite failure on out.ts\n";
         return std::vector<std::string>{"-in", "a", "-in", "b", "-out", "out"};
       }},
      {"StreamOfAnIncrementalJob", "out.ts",
       [](const std::string& dir, std::string* stdinText, std::string* tail, bool*) {
         Recording a = Regular(50, false);
         a.Write(dir + "/a");
         *stdinText = "-chkptFrame 20\n-cutFrames 25 30\n-endFrame 50\n";
         *tail = HeaderLines(a) + "\nWrite failure on out.ts\n";
         return std::vector<std::string>{"-in", "a", "-out", "out", "-stdin"};
       }},
      {"IndexOfAnIncrementalJob", "out.nts",
       [](const std::string& dir, std::string* stdinText, std::string* tail, bool*) {
         Recording a = Regular(50, false);
         a.Write(dir + "/a");
         *stdinText = "-chkptFrame 20\n";
         *tail = HeaderLines(a) + "\nWrite failure on out.nts\n";
         return std::vector<std::string>{"-in", "a", "-out", "out", "-stdin"};
       }},
  };
  return cases;
}

class DevFull : public E2E, public ::testing::WithParamInterface<Case> {};

TEST_P(DevFull, EndsWithTheFailureLineAndReportsNothingWritten) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "this machine has no /dev/full";
  const Case& c = GetParam();
  std::string stdinText, tail;
  bool lastLine = false;
  std::vector<std::string> args = c.make(Dir(), &stdinText, &tail, &lastLine);
  fs::create_symlink("/dev/full", Path(c.full));
  const std::map<std::string, Bytes> inputs = Snapshot(Dir());

  RunResult r = Run(args, stdinText);

  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.err);
  if (lastLine) {
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ('\n', r.out.back());
    EXPECT_NE(std::string::npos, r.out.find("Write failure at frame ")) << r.out;
    EXPECT_EQ(r.out.size() - 1, r.out.find('\n', r.out.find("Write failure at frame "))) << r.out;
  } else {
    EXPECT_TRUE(EndsWith(r.out, tail));
  }
  EXPECT_TRUE(NothingReportedWritten(r.out));
  for (const auto& [name, bytes] : inputs) EXPECT_TRUE(SameBytes(bytes, ReadFile(Path(name)))) << name;
  for (const char* name : {"out.ts", "out.nts", "out.hmt"})
    EXPECT_TRUE(fs::exists(fs::symlink_status(Path(name)))) << name;
}

INSTANTIATE_TEST_SUITE_P(EachOutput, DevFull, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// A header file of 0 bytes is written as 0 bytes, which even a full device
// takes: the job completes.
TEST_F(DevFull, EmptyHeaderIsNoFailedWrite) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "this machine has no /dev/full";
  Regular(50, false).Write(Path("a"));
  WriteFile(Path("a.hmt"), {});
  fs::create_symlink("/dev/full", Path("out.hmt"));
  RunResult r = Run({"-in", "a", "-out", "out"});
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_TRUE(EndsWith(r.out, "Wrote 50 entries to out. Stripped 0 packets (0k) of EPG data\n"
                              "New Program Length = 1s\n"));
}

// ---- Small file systems ----------------------------------------------------

// A tmpfs of `pages` pages mounted on dir while the object lives; mounted()
// is false where the machine does not allow it.
class SmallDisk {
 public:
  SmallDisk(const std::string& dir, int pages) : dir_(dir) {
    fs::create_directory(dir);
    std::string options = "size=" + std::to_string(pages * 4096) + ",nr_inodes=16";
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

using SmallFileSystem = E2E;

// The output goes to file systems of 1, 2, 3, ... pages until one holds it:
// every smaller one ends the run with a write failure and no report of
// success, and the one that holds it gets the same files as a run with room
// to spare.
TEST_F(SmallFileSystem, EverySizeFailsCleanlyUntilTheOutputFits) {
  // A header of three pages, so that the smallest file systems cannot take
  // even the header.
  Recording rec = Regular(40, false);
  rec.header.size = 9000;
  rec.Write(Path("a"));
  const std::vector<std::string> cut = {"-cutframes", "10", "20"};
  std::vector<std::string> args = {"-in", "a", "-out", "roomy/out"};
  args.insert(args.end(), cut.begin(), cut.end());
  fs::create_directory(Path("roomy"));
  RunResult roomy = Run(args);
  ASSERT_EQ(0, roomy.status) << roomy.out;
  const std::map<std::string, Bytes> inputs = Snapshot(Dir());
  const std::map<std::string, Bytes> wanted = Snapshot(Path("roomy"));

  std::vector<std::string> failures;
  bool fitted = false;
  for (int pages = 1; pages <= 64 && !fitted; pages++) {
    SCOPED_TRACE("file system of " + std::to_string(pages) + " pages");
    SmallDisk disk(Path("disk"), pages);
    if (!disk.mounted()) GTEST_SKIP() << "this machine does not let the test mount a file system";
    args[3] = "disk/out";
    RunResult r = Run(args);
    EXPECT_EQ("", r.err);
    if (r.status == 0) {
      fitted = true;
      EXPECT_EQ(wanted, Snapshot(Path("disk")));
      continue;
    }
    EXPECT_EQ(1, r.status);
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ('\n', r.out.back());
    size_t lineStart = r.out.rfind('\n', r.out.size() - 2) + 1;
    std::string last = r.out.substr(lineStart);
    EXPECT_NE(std::string::npos, last.find("Write failure")) << r.out;
    EXPECT_TRUE(NothingReportedWritten(r.out));
    failures.push_back(last.substr(last.find("Write failure")));
  }
  EXPECT_TRUE(fitted);
  // The sizes passed through every file's failure on the way.
  for (const char* line : {"Write failure on disk/out.hmt\n", "Write failure on disk/out.ts\n",
                           "Write failure on disk/out.nts\n"})
    EXPECT_NE(failures.end(), std::find(failures.begin(), failures.end(), line)) << line;
  for (const auto& [name, bytes] : inputs) EXPECT_TRUE(SameBytes(bytes, ReadFile(Path(name)))) << name;
}

}  // namespace
}  // namespace fixture
