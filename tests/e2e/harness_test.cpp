// The end-to-end harness: the built program runs, its streams come back apart,
// and each test has a directory of its own.
#include <gtest/gtest.h>

#include "e2e.h"
#include "fixture.h"
#include "lines.h"

namespace fixture {
namespace {

using Harness = E2E;

TEST_F(Harness, NoArgumentsPrintsTheUsageLineAndFails) {
  RunResult r = Run({});
  EXPECT_EQ(kUsageLine, r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(1, r.status);
}

// The program finds the fixture's files by relative names in the test's
// directory, and reads the header the fixture wrote.
TEST_F(Harness, ReadsARecordingWrittenInTheTestDirectory) {
  RegularPlan plan;
  plan.bookmarks = {3, 7};
  MakeRegular(plan).Write(Path("in"));
  RunResult r = Run({"-in", "in"});
  EXPECT_EQ("Found bookmark at - 3\nFound bookmark at - 7\nprogLen = 10s, 2 bookmarks, HD = 0\n", r.out);
  EXPECT_EQ(0, r.status);
}

TEST_F(Harness, EachTestStartsWithAnEmptyDirectory) {
  RunResult r = Run({"-in", "in"});
  EXPECT_EQ("Can't open in.hmt\n", r.out);
  EXPECT_EQ(1, r.status);
}

}  // namespace
}  // namespace fixture
