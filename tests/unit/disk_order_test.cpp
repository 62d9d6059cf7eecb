// The order in which the writer puts a consistent moment of a recording on the
// disk (CommitToDisk, SyncRing): the stream synced before the index entries
// that name its frames are written, the index synced before the header that
// counts them is written, whatever the kernel's write-back does meanwhile.
// Traced with strace: the test runs this program again under it, where only
// the writer's part runs (DiskOrder.Writer, skipped in any other run).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "base.h"
#include "checks.h"
#include "fixture.h"
#include "header.h"
#include "index.h"
#include "ring.h"
#include "runner.h"

namespace {

using fixture::Bytes;

// Where the writer's part finds its files, set only for the run under strace.
constexpr char kDirVariable[] = "TRIMWELL_DISK_ORDER_DIR";
// Bytes of stream and entries the writer's part adds before each commit.
constexpr size_t kPartBytes = 300000;
constexpr int kPartEntries = 50;
constexpr int kCommits = 3;

// The writer's part: three times, stream bytes handed over and entries made,
// then a commit; between the second and the third, a full block of entries
// would be written, with the stream synced first (SyncRing).
TEST(DiskOrder, Writer) {
  const char* dir = std::getenv(kDirVariable);
  if (dir == nullptr) GTEST_SKIP() << "the writer's part of DiskOrder.StreamBeforeEntriesBeforeHeader, run under strace";
  const std::string at = dir;
  ResetIndex();
  ResetHeader();
  CatchStopSignals();
  fixture::WriteHeader(at + "/in.hmt", fixture::Header{});
  fixture::WriteFile(at + "/in.ts", Bytes(kCommits * kPartBytes, 0x47));
  ReadFirstHeader((at + "/in").c_str());
  FILE* in = fopen((at + "/in.ts").c_str(), "rb");
  FILE* ts = fopen((at + "/out.ts").c_str(), "wb+");
  FILE* nts = fopen((at + "/out.nts").c_str(), "wb");
  FILE* hmt = fopen((at + "/out.hmt").c_str(), "wb");
  ASSERT_TRUE(in && ts && nts && hmt);
  setvbuf(ts, nullptr, _IONBF, 0);
  setvbuf(nts, nullptr, _IONBF, 0);
  ASSERT_TRUE(StartRing(ts));
  SetDirectWay(false);
  StartOutputIndex(nts, "out.nts");
  StartOutputHeader(hmt, "out.hmt");
  for (int commit = 0; commit < kCommits; commit++) {
    SeekWindow(in, off_t(commit * kPartBytes));
    for (size_t done = 0; done < kPartBytes; done += kCopyBufferSize) {
      size_t step = kPartBytes - done < kCopyBufferSize ? kPartBytes - done : size_t(kCopyBufferSize);
      ASSERT_TRUE(FillWindow(step));
      ASSERT_TRUE(HandOver(0, step));
      TakeWindow(step);
    }
    for (int k = 0; k < kPartEntries; k++) {
      Frame* frame = NewFrameDataOut();
      SetFramePosition(frame, off_t(commit * kPartBytes + size_t(k) * 1000));
      SetFrameField(frame, kFrameSize, 900);
    }
    if (commit == 1) {
      ASSERT_TRUE(SyncRing());
    }
    ASSERT_TRUE(CommitToDisk(uint32_t(commit + 1)));
  }
  EXPECT_TRUE(CloseRing());
  fclose(ts);
  fclose(nts);
  fclose(hmt);
  fclose(in);
}

// The calls on the three outputs, in the order made: "writev out.ts",
// "fdatasync out.nts", ...; descriptors followed through their opening, dup
// and close.
std::vector<std::string> OutputCalls(const std::string& trace) {
  std::vector<std::string> calls;
  std::map<std::string, std::string> fileOf;
  const std::regex opened(R"re(^openat\([^"]*"[^"]*/(out\.(ts|nts|hmt))".* = (\d+)$)re");
  const std::regex duplicated(R"re(^dup\((\d+)\)\s+= (\d+)$)re");
  const std::regex closed(R"re(^close\((\d+)\)\s+= 0$)re");
  const std::regex call(R"re(^(write|writev|pwrite64|fdatasync|fsync)\((\d+)[,)].* = \d+$)re");
  std::ifstream file(trace);
  for (std::string line; std::getline(file, line);) {
    std::smatch m;
    if (std::regex_search(line, m, opened)) {
      fileOf[m[3]] = m[1];
    } else if (std::regex_search(line, m, duplicated)) {
      if (fileOf.count(m[1])) fileOf[m[2]] = fileOf[m[1]];
    } else if (std::regex_search(line, m, closed)) {
      fileOf.erase(m[1]);
    } else if (std::regex_search(line, m, call) && fileOf.count(m[2])) {
      std::string name = m[1];
      if (name == "writev" || name == "pwrite64") name = "write";
      if (name == "fsync") name = "fdatasync";
      calls.push_back(name + " " + fileOf[m[2]]);
    }
  }
  return calls;
}

TEST(DiskOrder, StreamBeforeEntriesBeforeHeader) {
#ifndef TRIMWELL_UNIT_NATIVE
  GTEST_SKIP() << "strace traces this machine's programs only";
#endif
  if (fixture::RunProgram({"sh", "-c", "command -v strace"}).status != 0) GTEST_SKIP() << "this machine has no strace";
  fixture::TempDir dir("trimwell-disk-order");
  char self[4096];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  self[length] = '\0';
  setenv(kDirVariable, dir.path().c_str(), 1);
  // A sanitized build's leak check does not work under a tracer.
  fixture::RunResult r = fixture::RunProgram(
      {"strace", "-o", dir / "trace", "-E", "ASAN_OPTIONS=detect_leaks=0", "-e",
       "trace=openat,dup,close,write,writev,pwrite64,fdatasync,fsync", self, "--gtest_filter=DiskOrder.Writer"});
  unsetenv(kDirVariable);
  ASSERT_EQ(0, r.status) << r.out << r.err;
  ASSERT_NE(std::string::npos, r.out.find("[  PASSED  ] 1 test")) << r.out;
  const std::vector<std::string> calls = OutputCalls(dir / "trace");
  // Stream bytes written and not yet synced, entries written and not yet
  // synced: no entry is written while the stream has such bytes, and no
  // header while the index has such entries.
  bool streamUnsynced = false, indexUnsynced = false;
  int entryWrites = 0, headerWrites = 0;
  std::string seen;
  for (const std::string& c : calls) {
    seen += c + "\n";
    if (c == "write out.ts") streamUnsynced = true;
    if (c == "fdatasync out.ts") streamUnsynced = false;
    if (c == "fdatasync out.nts") indexUnsynced = false;
    if (c == "write out.nts") {
      EXPECT_FALSE(streamUnsynced) << "entries written before the stream's bytes were synced:\n" << seen;
      indexUnsynced = true;
      entryWrites++;
    }
    if (c == "write out.hmt") {
      EXPECT_FALSE(indexUnsynced) << "a header written before its entries were synced:\n" << seen;
      headerWrites++;
    }
  }
  EXPECT_EQ(kCommits, entryWrites) << seen;
  EXPECT_EQ(kCommits, headerWrites) << seen;
}

}  // namespace
