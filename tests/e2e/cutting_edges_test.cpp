// Cutting jobs over awkward recordings: streams that end inside a frame (and
// the padding that follows), damaged indexes, a timeslip recording whose
// offset lies beyond some stored positions, an empty input, and an output
// stream larger than 4 GiB.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "e2e.h"
#include "fixture.h"
#include "lines.h"
#include "model.h"
#include "model_test.h"

namespace {

using fixture::Entry;
using fixture::Recording;
using fixture::RegularPlan;
using model::Cut;

const fixture::Plans Plan;

using CuttingEdge = fixture::ModelTest;

// ---- a stream that ends inside a kept frame ----

TEST_F(CuttingEdge, StreamEndingInsideAFrameEndsTheInputAndPadsItToWholeChunks) {
  enum Where { kInFirstPiece, kInFirstBlock, kAtSectionStart };
  for (Where where : {kInFirstPiece, kInFirstBlock, kAtSectionStart}) {
    SCOPED_TRACE(where);
    std::vector<Recording> recs = {fixture::MakeRegular(Plan(200, 60)), fixture::MakeRegular(Plan(90, 61))};
    Recording& rec = recs[0];
    // A frame not on the chunk grid, with room before the next chunk boundary.
    int k = 120;
    while (rec.entries[size_t(k)].position % 192 < 20 || rec.entries[size_t(k)].position % 192 > 150) ++k;
    const uint64_t fp = rec.entries[size_t(k)].position, next = rec.entries[size_t(k) + 1].position;
    const uint64_t up = (fp + 191) / 192 * 192, down = fp / 192 * 192;
    const uint64_t fileSize = where == kInFirstPiece ? fp + 10 : where == kInFirstBlock ? up + 100 : down + 100;
    rec.stream.resize(fileSize);
    model::Job job = model::JobOf(recs);
    job.debug = true;
    job.align = false;
    if (where == kAtSectionStart) job.cuts = {{k - 5, k, false}};
    RunJob(job);

    // Worked out by hand: what was written of input 0 (nothing of the frame
    // the stream ends in) and the line printed.
    const uint64_t beforeCut = rec.entries[size_t(k) - 5].position / 192 * 192 + 192;
    const uint64_t written = where == kAtSectionStart ? beforeCut - 768 : fp - 768;
    const uint64_t padding = (192 - written % 192) % 192;
    const std::string line =
        where == kInFirstPiece
            ? fixture::Format("\nRead failure/EOF at frame %d skipping rest of file (endframe %d)\n", k, 200)
        : where == kInFirstBlock
            ? fixture::Format("\nRead failure/EOF within frame %d, readPosition %lld Fsize %lld, chunk %d, frameSize %lld, "
                            "towrite %lld, skipping rest of file\n",
                            k, (long long)fp, (long long)fileSize, 0, (long long)(next - fp), (long long)(next - up))
            : "";
    // The failure line, and no other (none at all at a section start).
    const size_t at = line.empty() ? 0 : ran_.out.find(line);
    EXPECT_NE(std::string::npos, at);
    EXPECT_EQ(std::string::npos, ran_.out.find("Read failure", at == std::string::npos ? 0 : at + line.size()));
    EXPECT_NE(std::string::npos,
              ran_.out.find(fixture::Format("Wrote %llu bytes from in0.ts to out.ts with %u padding for alignment\n",
                                          (unsigned long long)(written + padding), unsigned(padding))));
    // The next input's part starts on the padded boundary. Its lead-in holds
    // nothing but the video of the frames before its first one, which it
    // leaves out: the part starts with the first frame's chunk.
    std::vector<Entry> got = fixture::ReadIndex(Path("out.nts"), false);
    const int keptOfFirst = where == kAtSectionStart ? k - 5 : k;
    ASSERT_GT(got.size(), size_t(keptOfFirst));
    EXPECT_EQ(written + padding + recs[1].entries[0].position % 192, got[size_t(keptOfFirst)].position);
  }
}

// ---- damaged indexes ----

TEST_F(CuttingEdge, AnEntryStoredBelowTheFrameBeforeItEndsTheRecording) {
  struct Case {
    const char* name;
    std::function<void(std::vector<Entry>&)> damage;
    std::vector<Cut> cuts;
    size_t entries;  // of the output
  };
  const Case cases[] = {
      {"next entry stored lower", [](std::vector<Entry>& e) { e[50].position = e[48].position - 1000; }, {}, 50},
      {"next entry stored at 0", [](std::vector<Entry>& e) { e[60].position = 0; }, {}, 60},
      // Entry 40, kept alone after the cut at the recording's new end, goes
      // with the cut.
      {"section start before a lower entry", [](std::vector<Entry>& e) { e[41].position = e[40].position - 5000; },
       {{30, 40, false}}, 30},
      {"lead-in frame before a lower entry", [](std::vector<Entry>& e) { e[1].position = 100; }, {}, 1},
      {"frame running into the next", [](std::vector<Entry>& e) { e[70].size += 400; }, {}, 71},
      {"entries of all zeros at the end",
       [](std::vector<Entry>& e) {
         for (size_t k = 120; k < e.size(); k++) {
           e[k] = Entry{};
           e[k].type = 0;
         }
       },
       {}, 120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Recording> recs = {fixture::MakeRegular(Plan(150, 62, [](RegularPlan& p) { p.epgEvery = 9; }))};
    c.damage(recs[0].entries);
    model::Job job = model::JobOf(recs);
    job.cuts = c.cuts;
    job.align = false;
    model::Expected want = RunJob(job);
    EXPECT_EQ(0, ran_.status);
    // The kept frames before the damaged entry, each with its entry, and no
    // entry naming bytes beyond its own stream.
    const std::vector<Entry> got = fixture::ReadIndex(Path("out.nts"), false);
    EXPECT_EQ(c.entries, got.size());
    for (const Entry& e : got) EXPECT_LE(e.position + e.size, fixture::FileSize(Path("out.ts")));
  }
}

// A timeslip recording whose frames start on chunk boundaries, so that the
// offset the sync finds is exactly the shift of the stored positions. Every
// entry carries the timeslip mark in e7.
Recording ChunkAlignedTimeslip(int frames, int64_t shift) {
  Recording rec;
  const std::string gop = fixture::GopPattern(12);
  uint64_t chunk = 40;
  std::vector<bool> starts;
  for (int k = 0; k < frames; ++k) {
    const uint64_t chunks = 3 + uint64_t(k * 7 % 11);
    Entry e;
    e.type = gop[size_t(k) % gop.size()] == 'I' ? fixture::kI : gop[size_t(k) % gop.size()] == 'P' ? fixture::kP : fixture::kB;
    e.picSeqCount = uint8_t(k);
    e.position = uint64_t(int64_t(chunk * 192) + shift);
    e.size = uint32_t(chunks * 192 - 10);
    e.playTime = 500000 + 40 * uint32_t(k);
    e.PESTimeStamp = 0x20000 + 3600 * uint32_t(k);
    e.e7 = 0x11;
    rec.entries.push_back(e);
    starts.resize(chunk + chunks + 2, false);
    starts[chunk] = true;
    chunk += chunks;
  }
  for (size_t n = 0; n < starts.size(); ++n) {
    fixture::Bytes c = fixture::MakeChunk(0x0100, 0x7000000u | uint32_t(n), starts[n]);
    rec.stream.insert(rec.stream.end(), c.begin(), c.end());
  }
  rec.header.title = "Timeslip";
  return rec;
}

TEST_F(CuttingEdge, TimeslipOffsetBeyondAStoredPositionReadsFromByteZero) {
  const int64_t shift = 192 * 500;
  const int64_t laterShift = 192 * 300;
  std::vector<Recording> recs = {ChunkAlignedTimeslip(90, shift), fixture::MakeRegular(Plan(0, 63)),
                                 fixture::MakeRegular(Plan(100, 64)), ChunkAlignedTimeslip(70, laterShift)};
  recs[0].entries[0].position = 100;  // stored below the offset: its read position is negative
  model::Job job = model::JobOf(recs);
  job.inputs[0].offset = shift;
  job.inputs[3].offset = laterShift;
  job.cuts = {{60, 70, false}};
  model::Expected want = RunJob(job);
  EXPECT_EQ(0, want.status);
  // The first and the last input are synchronised; the empty input's entry 0
  // reads as zero bytes, so it is not.
  const std::string detected = "Timeslip recording detected - attempting to sync .nts and .ts\n";
  const size_t first = ran_.out.find(detected), second = ran_.out.find(detected, first + 1);
  EXPECT_NE(std::string::npos, ran_.out.find("Offset=17700\n"));
  EXPECT_NE(std::string::npos, ran_.out.find("Offset=e100\n"));
  EXPECT_NE(std::string::npos, second);
  // With a positive offset the output timeline starts at 0.
  std::vector<Entry> got = fixture::ReadIndex(Path("out.nts"), false);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(0u, got[0].playTime);
}

// ---- positions above 4 GiB ----

// A sparse file of `size` bytes, all hole, named by path() while the object
// lives: in /dev/shm where there is one (a hole in memory reads ten times
// faster than one on disk), else under the test directory.
class SparseFile {
 public:
  SparseFile(const std::string& dir, uint64_t size) {
    std::string pattern = (::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : dir) + "/trimwell-sparse-XXXXXX";
    int fd = ::mkstemp(pattern.data());
    if (fd >= 0) {
      ok_ = ::ftruncate(fd, off_t(size)) == 0;
      ::close(fd);
      path_ = pattern;
    }
  }
  ~SparseFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool ok_ = false;
};

TEST_F(CuttingEdge, AnOutputBeyond4GiBKeeps64BitPositions) {
  // Frame 0 of the first input lies at the start of its stream and reaches up
  // to the rest of the recording, above 4 GiB: its span alone is that long. So
  // that no test writes gigabytes, that input's stream is a sparse file (a
  // hole that reads as zero bytes, as long as its last span needs) and the
  // output stream goes to /dev/null; the output index and header are checked.
  std::vector<Recording> recs = {
      fixture::MakeRegular(Plan(100, 65, [&](RegularPlan& p) { p.streamBase = 192ull * 22500000; })),
      fixture::MakeRegular(Plan(120, 66, [](RegularPlan& p) { p.epgEvery = 5; }))};
  Recording& zeros = recs[0];
  zeros.stream.clear();
  // The stream ends on the chunk boundary where the last frame's span ends:
  // every byte the copy reads lies in the hole below it.
  const Entry& last = zeros.entries.back();
  zeros.streamBase = (last.position + last.size) / 192 * 192 + 192;
  Entry& giant = zeros.entries[0];
  giant.position = 7000;
  giant.size = 5000;  // not used: the next entry ends the span
  model::Job job = model::JobOf(recs);
  job.cuts = {{50, 60, false}};
  fixture::WriteIndex(Path("in0.nts"), zeros.entries, false);
  fixture::WriteHeader(Path("in0.hmt"), zeros.header);
  recs[1].Write(Path("in1"));
  SparseFile stream(Dir(), zeros.streamBase);
  ASSERT_TRUE(stream.ok());
  ASSERT_EQ(0, ::symlink(stream.path().c_str(), Path("in0.ts").c_str()));
  ASSERT_EQ(0, ::symlink("/dev/null", Path("out.ts").c_str()));
  model::Expected want = model::Expect(job);
  fixture::RunResult got = Run(job.Args());
  EXPECT_EQ(0, got.status);
  EXPECT_EQ(want.out, got.out);
  std::vector<Entry> entries = fixture::ReadIndex(Path("out.nts"), false);
  EXPECT_TRUE(fixture::SameEntries(want.ntsEntries, entries));
  EXPECT_TRUE(fixture::SameBytes(want.hmt, fixture::ReadFile(Path("out.hmt"))));
  ASSERT_GT(entries.size(), 100u);
  EXPECT_EQ(zeros.entries[1].position - 768, entries[1].position);  // worked out by hand
  EXPECT_GT(entries[1].position, 1ull << 32);
  EXPECT_GT(entries.back().position, 1ull << 32);  // the second input, behind the first
}

}  // namespace
