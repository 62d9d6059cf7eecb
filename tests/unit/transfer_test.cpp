// Moving stream bytes from file to file inside the kernel: every way ends with
// the same bytes at the output's file position, and a refusal by the output or
// an input too short is a failure, not a silent loss.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "checks.h"
#include "fixture.h"
#include "transfer.h"

namespace {

using fixture::Bytes;

class TransferTest : public fixture::TempDirTest {
 protected:
  void SetUp() override {
    StartTransfers();
    for (size_t k = 0; k < input_.size(); k++) input_[k] = static_cast<unsigned char>(k * 7 + k / 251);
    fixture::WriteFile(Path("in.ts"), input_);
    in_ = open(Path("in.ts").c_str(), O_RDONLY);
    ASSERT_GE(in_, 0);
  }
  void TearDown() override {
    close(in_);
    fixture::TempDirTest::TearDown();
  }
  Bytes Part(size_t from, size_t length) const {
    return Bytes(input_.begin() + long(from), input_.begin() + long(from + length));
  }
  Bytes input_ = Bytes(700000);
  int in_ = -1;
};

TEST_F(TransferTest, StretchesLandBehindEachOtherInARegularFile) {
  int out = open(Path("out.ts").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(out, 0);
  ASSERT_EQ(5, write(out, "head:", 5));
  EXPECT_EQ(kMoveDone, MoveFileBytes(in_, 1000, out, 300000));
  EXPECT_EQ(kMoveDone, MoveFileBytes(in_, 5, out, 7));
  EXPECT_EQ(kMoveDone, MoveFileBytes(in_, 400000, out, 300000));
  close(out);
  Bytes want = {'h', 'e', 'a', 'd', ':'};
  for (const Bytes& part : {Part(1000, 300000), Part(5, 7), Part(400000, 300000)})
    want.insert(want.end(), part.begin(), part.end());
  EXPECT_TRUE(fixture::SameBytes(want, fixture::ReadFile(Path("out.ts"))));
}

// A pipe as the output: spliced from pipe to pipe.
TEST_F(TransferTest, APipeGetsTheBytesToo) {
  int pipeFds[2];
  ASSERT_EQ(0, pipe(pipeFds));
  fcntl(pipeFds[1], F_SETPIPE_SZ, 1 << 20);
  EXPECT_EQ(kMoveDone, MoveFileBytes(in_, 123, pipeFds[1], 200000));
  close(pipeFds[1]);
  Bytes got;
  unsigned char buffer[65536];
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) got.insert(got.end(), buffer, buffer + n);
  close(pipeFds[0]);
  EXPECT_TRUE(fixture::SameBytes(Part(123, 200000), got));
}

TEST_F(TransferTest, ARefusingOutputOrAShortInputIsAFailureOfThatSide) {
  int full = open("/dev/full", O_WRONLY);
  if (full < 0) GTEST_SKIP() << "this machine has no /dev/full";
  EXPECT_EQ(kMoveOutputRefused, MoveFileBytes(in_, 0, full, 1000));
  EXPECT_EQ(kMoveOutputRefused, MoveFileBytes(in_, 0, full, 1000));  // the next ways refuse too
  close(full);
  // Nothing of the refused bytes is left over for the next job.
  StartTransfers();
  int out = open(Path("out.ts").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(out, 0);
  // The input ends 1000 bytes into the stretch: the input's failure.
  EXPECT_EQ(kMoveInputFailed, MoveFileBytes(in_, 699000, out, 2000));
  EXPECT_EQ(kMoveDone, MoveFileBytes(in_, 10, out, 20));
  close(out);
  Bytes want = Part(699000, 1000);
  for (unsigned char c : Part(10, 20)) want.push_back(c);
  EXPECT_TRUE(fixture::SameBytes(want, fixture::ReadFile(Path("out.ts"))));
}

}  // namespace
