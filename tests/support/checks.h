// GoogleTest side of the fixtures: comparisons that say where two files part,
// readable printing of entries, and a test fixture with a fresh directory.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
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

// What a job that ended early must leave in base.ts, .nts and .hmt, held
// against the same job finished undisturbed (its outputs named reference):
// no output file at all, or an index of whole entries that is a prefix of the
// finished job's, every indexed frame's bytes in the stream equal to the
// finished job's at the same place, and a header (empty only beside an empty
// index) equal to the finished job's but for its length (end time and
// duration) and its bookmarks: its length is what the index spans (the last
// entry's play time past the first's, in whole seconds; 0 without entries)
// and no bookmark lies past it. hd: the entry size. With headerFailed (the
// job's own write of its header failed) the header may be cut short anywhere
// past its length fields. Names the first broken promise.
inline ::testing::AssertionResult LeftAsAStoppedJob(const std::string& base, const std::string& reference,
                                                    bool hd, bool headerFailed = false) {
  const bool any = FileExists(base + ".ts") || FileExists(base + ".nts") || FileExists(base + ".hmt");
  if (!any) return ::testing::AssertionSuccess() << "no output";
  const Bytes index = ReadFile(base + ".nts"), finishedIndex = ReadFile(reference + ".nts");
  const size_t entrySize = hd ? kEntrySizeHD : kEntrySizeSD;
  if (index.size() % entrySize != 0)
    return ::testing::AssertionFailure() << "index of " << index.size() << " bytes: not whole entries";
  if (index.size() > finishedIndex.size() || !std::equal(index.begin(), index.end(), finishedIndex.begin()))
    return ::testing::AssertionFailure() << "index of " << index.size() / entrySize
                                         << " entries is no prefix of the finished job's: "
                                         << FirstDifference(Bytes(finishedIndex.begin(), finishedIndex.begin() +
                                                                  long(std::min(index.size(), finishedIndex.size()))),
                                                            index);
  const std::vector<Entry> entries = DecodeIndex(index, hd);
  const Bytes stream = ReadFile(base + ".ts"), finishedStream = ReadFile(reference + ".ts");
  for (size_t k = 0; k < entries.size(); k++) {
    const uint64_t begin = entries[k].position, end = begin + entries[k].size;
    if (end > stream.size() || end > finishedStream.size())
      return ::testing::AssertionFailure() << "entry " << k << " ends at " << end << ", past the stream's "
                                           << stream.size() << " bytes";
    if (!std::equal(stream.begin() + long(begin), stream.begin() + long(end), finishedStream.begin() + long(begin)))
      return ::testing::AssertionFailure() << "the bytes of entry " << k << " (" << begin << " to " << end
                                           << ") differ from the finished job's";
  }
  const Bytes header = ReadFile(base + ".hmt"), finishedHeader = ReadFile(reference + ".hmt");
  if (header.empty()) {
    if (entries.empty()) return ::testing::AssertionSuccess() << "no entries, no header";
    return ::testing::AssertionFailure() << "an empty header beside " << entries.size() << " entries";
  }
  const bool cutShort = headerFailed && header.size() >= hmt::kDuration + 4 && header.size() < finishedHeader.size();
  if (header.size() != finishedHeader.size() && !cutShort)
    return ::testing::AssertionFailure() << "header of " << header.size() << " bytes, the finished job's "
                                         << finishedHeader.size();
  const uint32_t spanned = entries.empty() ? 0 : (entries.back().playTime - entries.front().playTime) / 1000;
  const uint32_t claimed = Le32(header, hmt::kDuration);
  if (claimed != spanned || Le32(header, hmt::kEndTime) != Le32(header, hmt::kStartTime) + spanned)
    return ::testing::AssertionFailure() << "header claims " << claimed << " s, the index spans " << spanned << " s";
  const size_t marks = header.size() < hmt::kBookmarks + 4 * 32 ? 0 : std::min<size_t>(Le16(header, hmt::kBookmarkCount), 32);
  for (size_t m = 0; m < marks; m++)
    if (Le32(header, hmt::kBookmarks + 4 * m) > claimed)
      return ::testing::AssertionFailure() << "bookmark " << m << " at " << Le32(header, hmt::kBookmarks + 4 * m)
                                           << " s lies past the header's " << claimed << " s";
  for (size_t at = 0; at < header.size(); at++) {
    const bool length = at >= hmt::kEndTime && at < hmt::kDuration + 4;
    const bool bookmarks = (at >= hmt::kBookmarkCount && at < hmt::kBookmarkCount + 2) ||
                           (at >= hmt::kBookmarks && at < hmt::kBookmarks + 4 * 32);
    if (!length && !bookmarks && header[at] != finishedHeader[at])
      return ::testing::AssertionFailure() << "header byte " << at << " is " << int(header[at]) << ", the finished job's "
                                           << int(finishedHeader[at]);
  }
  return ::testing::AssertionSuccess() << entries.size() << " entries in " << stream.size() << " bytes";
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
