// GoogleTest side of the fixtures: comparisons that say where two files part,
// readable printing of entries, and a test fixture with a fresh directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fixture.h"
#include "runner.h"

namespace fixture {

// EXPECT_TRUE(SameBytes(want, got)) fails with the first difference.
inline ::testing::AssertionResult SameBytes(const Bytes& expected, const Bytes& actual) {
  std::string diff = FirstDifference(expected, actual);
  if (diff.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << diff;
}

// As SameBytes, naming the chunk and the serials where two streams part.
inline ::testing::AssertionResult SameStream(const Bytes& expected, const Bytes& actual) {
  std::string diff = FirstStreamDifference(expected, actual);
  if (diff.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << diff;
}

// Names the first differing entry and each of its differing fields.
inline ::testing::AssertionResult SameEntries(const std::vector<Entry>& expected,
                                              const std::vector<Entry>& actual) {
  std::string diff = FirstDifference(expected, actual);
  if (diff.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << diff;
}

// What a job that ended early must leave in base.ts, .nts and .hmt: every
// indexed frame within the stream, the stream whole chunks (not after a kill
// -9: wholeChunks false), and a header that claims no more than the index
// (its length at most the last entry's play time past the first's, in whole
// seconds). Names the first broken promise.
inline ::testing::AssertionResult StoppedConsistently(const std::string& base, bool hd,
                                                      bool wholeChunks = true) {
  const uint64_t stream = FileSize(base + ".ts");
  const std::vector<Entry> entries = ReadIndex(base + ".nts", hd);
  if (wholeChunks && stream % 192 != 0) return ::testing::AssertionFailure() << "stream of " << stream << " bytes ends inside a chunk";
  for (size_t k = 0; k < entries.size(); k++)
    if (entries[k].position + entries[k].size > stream)
      return ::testing::AssertionFailure() << "entry " << k << " of " << entries.size() << " ends at "
                                           << entries[k].position + entries[k].size << ", past the stream's "
                                           << stream << " bytes";
  const uint32_t claimed = Le32(ReadFile(base + ".hmt"), hmt::kDuration);
  const uint32_t indexed = entries.empty() ? 0 : (entries.back().playTime - entries.front().playTime) / 1000;
  if (claimed > indexed)
    return ::testing::AssertionFailure() << "header claims " << claimed << " s, the index " << indexed << " s";
  return ::testing::AssertionSuccess() << entries.size() << " entries in " << stream << " bytes";
}

// A test with a fresh directory of its own, removed afterwards. Set
// TRIMWELL_KEEP_TEST_DIRS to keep the directories of failed tests.
class TempDirTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure() && std::getenv("TRIMWELL_KEEP_TEST_DIRS")) {
      dir_.Keep();
      std::fprintf(stderr, "test files kept in %s\n", dir_.path().c_str());
    }
  }
  // name inside the test's directory.
  std::string Path(const std::string& name) const { return dir_ / name; }
  const std::string& Dir() const { return dir_.path(); }

  TempDir dir_;
};

}  // namespace fixture
