// The staging ring: the pieces handed over, the writes that come out of them
// (in whole loads, at the moment a byte beyond a load comes), the bytes a
// window takes as they are or reads again, and what is left waiting when the
// output fails; through the ring and the direct way (bytes moved by the
// kernel from the input file).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "checks.h"
#include "fixture.h"
#include "base.h"
#include "ring.h"

namespace {

using fixture::Bytes;

// Bytes of the input stream: enough for loads that wrap the ring.
constexpr size_t kStreamSize = 4 * 1024 * 1024;

// Stream byte at position: differs from chunk to chunk and within a chunk.
uint8_t StreamByte(size_t position) {
  return static_cast<uint8_t>(position * 7 + position / kTSChunkSize);
}

enum class Op { kSeek, kFill, kHand, kTake, kFlush, kScribble };

// One call on the ring (kScribble: the input file's bytes all overwritten,
// while the model keeps the old ones). a and b: the position (kSeek), the count (kFill,
// kTake), the offset and length (kHand), the tail's length (kFlush). ok: what
// kFill, kHand and kFlush return. written: the bytes in the output file
// afterwards, or -1 when the output is not a file. waiting: the bytes waiting
// afterwards, or -1 when not checked.
struct Step {
  Op op;
  long long a, b;
  bool ok;
  long long written;
  long long waiting;
};

constexpr long long kLoad = kOutStreamBufferSize;
constexpr long long kBlock = kCopyBufferSize;

Step Seek(long long position) { return {Op::kSeek, position, 0, true, -1, -1}; }
Step Fill(long long count, bool ok = true) { return {Op::kFill, count, 0, ok, -1, -1}; }
Step Hand(long long offset, long long length, long long written, long long waiting = -1,
          bool ok = true) {
  return {Op::kHand, offset, length, ok, written, waiting};
}
Step Take(long long count) { return {Op::kTake, count, 0, true, -1, -1}; }
Step Flush(long long tail, long long written, bool ok = true) {
  return {Op::kFlush, tail, 0, ok, written, 0};
}
Step Scribble() { return {Op::kScribble, 0, 0, true, -1, -1}; }

struct RingCase {
  const char* what;
  bool fullDisk;          // the output is /dev/full
  size_t streamSize;      // bytes of the input stream
  std::vector<Step> steps;
};

class RingTest : public fixture::TempDirTest {
 protected:
  void SetUp() override {
    stream_ = Bytes(kStreamSize);
    for (size_t i = 0; i < kStreamSize; i++) stream_[i] = StreamByte(i);
  }
  void TearDown() override {
    Stop();
    fixture::TempDirTest::TearDown();
  }

  // Starts the ring on an input of size bytes and an output file (or
  // /dev/full), the direct way or through the ring; the model of what the
  // output must hold starts empty.
  void Start(size_t size, bool fullDisk, bool direct) {
    Stop();
    fixture::WriteFile(Path("in.ts"), Bytes(stream_.begin(), stream_.begin() + long(size)));
    in_ = fopen(Path("in.ts").c_str(), "rb");
    ASSERT_NE(in_, nullptr);
    out_ = fopen(fullDisk ? "/dev/full" : Path("out.ts").c_str(), "wb");
    ASSERT_NE(out_, nullptr);
    setvbuf(out_, nullptr, _IONBF, 0);
    StartRing(out_);
    SetDirectWay(direct);
    place_ = 0;
    model_.clear();
  }
  void Stop() {
    if (out_ == nullptr) return;
    CloseRing();
    fclose(out_);
    fclose(in_);
    out_ = in_ = nullptr;
  }

  // Carries out one step on the ring and on the model; checks its result.
  void Do(const Step& s, const std::string& where) {
    bool ok = true;
    switch (s.op) {
      case Op::kSeek:
        SeekWindow(in_, s.a);
        place_ = s.a;
        break;
      case Op::kFill:
        ok = FillWindow(size_t(s.a));
        break;
      case Op::kHand:
        ok = HandOver(size_t(s.a), size_t(s.b));
        if (ok) model_.insert(model_.end(), stream_.begin() + place_ + s.a,
                              stream_.begin() + place_ + s.a + s.b);
        break;
      case Op::kTake:
        TakeWindow(size_t(s.a));
        place_ += s.a;
        break;
      case Op::kScribble: {
        FILE* fh = fopen(Path("in.ts").c_str(), "r+b");
        ASSERT_NE(fh, nullptr);
        Bytes other(fixture::ReadFile(Path("in.ts")).size(), 0xAA);
        fwrite(other.data(), 1, other.size(), fh);
        fclose(fh);
        break;
      }
      case Op::kFlush: {
        Bytes tail(size_t(s.a), 0);
        ok = FlushRing(tail.data(), tail.size());
        model_.insert(model_.end(), tail.begin(), tail.end());
        break;
      }
    }
    EXPECT_EQ(ok, s.ok) << where;
    if (s.waiting >= 0) {
      EXPECT_EQ(static_cast<long long>(WaitingBytes()), s.waiting) << where;
    }
    if (s.written >= 0) {
      Bytes out = fixture::ReadFile(Path("out.ts"));
      ASSERT_EQ(static_cast<long long>(out.size()), s.written) << where;
      EXPECT_TRUE(fixture::SameBytes(Bytes(model_.begin(), model_.begin() + s.written), out))
          << where;
    }
  }

  void Run(const RingCase& c, bool direct) {
    Start(c.streamSize, c.fullDisk, direct);
    for (size_t k = 0; k < c.steps.size(); k++)
      Do(c.steps[k], std::string(c.what) + ", step " + std::to_string(k));
  }

  Bytes stream_;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
  long long place_ = 0;  // stream position of the window's place
  Bytes model_;          // everything handed over, in order
};

const std::vector<RingCase>& LoadCases() {
  static const std::vector<RingCase> cases = {
      {"a full load waits for the next byte",
       false, kStreamSize,
       {Seek(0), Fill(kBlock), Hand(0, kBlock, 0, kBlock), Take(kBlock), Fill(kBlock),
        Hand(0, kLoad - kBlock, 0, kLoad), Hand(kLoad - kBlock, 1, kLoad, 1),
        Take(kBlock), Flush(0, kLoad + 1)}},
      // A write of what waits (at a progress mark) ends anywhere; the next
      // full load ends on the output's grid of kLoad bytes again.
      {"after a write off the grid the next load ends on it",
       false, kStreamSize,
       {Seek(0), Fill(1000), Hand(0, 1000, 0, 1000), Take(1000), Flush(0, 1000), Fill(kBlock),
        Hand(0, kBlock, 1000, kBlock), Take(kBlock), Fill(kBlock),
        Hand(0, kLoad - 1000 - kBlock, 1000, kLoad - 1000), Hand(kLoad - 1000 - kBlock, 1, kLoad, 1),
        Take(kBlock), Flush(0, kLoad + 1)}},
      {"left-out chunks are no part of the write",
       false, kStreamSize,
       {Seek(0), Fill(10 * 192), Hand(0, 192, 0, 192), Hand(2 * 192, 192, 0, 384),
        Hand(5 * 192, 5 * 192, 0, 7 * 192), Take(10 * 192), Flush(100, 7 * 192 + 100)}},
      {"a seek inside what was read takes it as it is",
       false, kStreamSize,
       {Seek(0), Fill(20 * 192), Hand(0, 192, 0), Take(192), Scribble(), Seek(10 * 192 + 50),
        Fill(100),
        Hand(0, 100, 0, 292), Take(100), Flush(0, 292)}},
      {"a seek elsewhere starts a new window on the chunk grid",
       false, kStreamSize,
       {Seek(1000), Fill(500), Hand(0, 500, 0), Take(500), Seek(300000 + 77), Fill(kBlock),
        Hand(0, kBlock, 0, 500 + kBlock), Take(kBlock), Flush(0, 500 + kBlock)}},
      {"a seek back reads again",
       false, kStreamSize,
       {Seek(5000), Fill(1000), Hand(0, 1000, 0), Take(1000), Seek(0), Fill(192),
        Hand(0, 192, 0, 1192), Take(192), Flush(0, 1192)}},
      {"a stream that ends early fills nothing and leaves the waiting bytes alone",
       false, 1000,
       {Seek(0), Fill(500), Hand(0, 500, 0, 500), Take(500), Fill(501, false),
        Seek(500), Fill(500), Hand(0, 500, 0, 1000), Flush(0, 1000)}},
      {"a failed load is not written again: nothing waits behind it",
       true, kStreamSize,
       {Seek(0), Fill(kBlock), Hand(0, kBlock, -1, kBlock), Take(kBlock), Fill(kBlock),
        Hand(0, kLoad - kBlock, -1, kLoad), Hand(kLoad - kBlock, 1, -1, 0, false)}},
      {"a failed flush leaves nothing waiting",
       true, kStreamSize,
       {Seek(0), Fill(1000), Hand(0, 1000, -1, 1000), Take(1000), Flush(100, -1, false)}},
  };
  return cases;
}

TEST_F(RingTest, PiecesLeaveInWholeLoadsWhenAByteBeyondComes) {
  for (const RingCase& c : LoadCases()) Run(c, false);
}

// The direct way (bytes moved by the kernel from the input file) writes the
// same bytes in the same loads, and fails where the ring fails. Only a file
// overwritten after its bytes were read differs (the kernel moves what the
// file holds when the load leaves); a recording is only ever appended to.
TEST_F(RingTest, TheDirectWayWritesTheSameLoads) {
  for (const RingCase& c : LoadCases()) {
    bool scribbles = false;
    for (const Step& s : c.steps) scribbles = scribbles || s.op == Op::kScribble;
    if (!scribbles) Run(c, true);
  }
}

// More scattered stretches than the table of pieces holds, in one load: the
// direct way gathers them into the ring and goes on.
TEST_F(RingTest, TheDirectWayGathersAFullTableOfPieces) {
  Start(kStreamSize, false, true);
  for (long long k = 0; k < 3 * kMaxOutPieces; k++) {
    SCOPED_TRACE(k);
    Do(Seek(k * 1000 + k % 7), "seek");
    Do(Fill(100), "fill");
    Do(Hand(0, 100, -1), "hand");
    Do(Take(100), "take");
  }
  Do(Flush(5, 3 * kMaxOutPieces * 100 + 5), "flush");
}

// A whole stream through the ring in blocks, every third chunk left out: the
// ring wraps many times, the pieces outnumber kMaxOutPieces and are moved
// together, and every write is a whole load until the flush.
TEST_F(RingTest, ALongCopyWrapsTheRingAndKeepsEveryByteInOrder) {
  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct" : "ring");
    Start(kStreamSize, false, direct);
    SeekWindow(in_, 0);
    long long handed = 0;
    for (size_t block = 0; block + kBlock <= kStreamSize; block += kBlock) {
      ASSERT_TRUE(FillWindow(size_t(kBlock)));
      for (size_t chunk = 0; chunk < size_t(kBlock); chunk += kTSChunkSize) {
        if ((block + chunk) / kTSChunkSize % 3 == 2) continue;
        Do(Hand(long(chunk), kTSChunkSize, -1), "block " + std::to_string(block));
        handed += kTSChunkSize;
      }
      TakeWindow(size_t(kBlock));
      place_ += kBlock;
      long long size = static_cast<long long>(fixture::ReadFile(Path("out.ts")).size());
      EXPECT_EQ(size % kLoad, 0) << block;
      EXPECT_EQ(size + static_cast<long long>(WaitingBytes()), handed) << block;
    }
    Do(Flush(0, handed), "flush");
  }
}

TEST_F(RingTest, BytesWaitingAtAFatalStopReachTheFile) {
  Start(kStreamSize, false, false);
  EXPECT_EXIT(
      {
        SeekWindow(in_, 0);
        FillWindow(5000);
        HandOver(0, 5000);
        Fatal("stop\n");
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_TRUE(fixture::SameBytes(Bytes(stream_.begin(), stream_.begin() + 5000),
                                 fixture::ReadFile(Path("out.ts"))));
}

}  // namespace
