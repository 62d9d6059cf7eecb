// The frame index: the entry accessors, counting an index from its size, the
// input window with its refill rule, block reads, and the listing.
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "checks.h"
#include "fixture.h"
#include "header.h"
#include "index.h"

namespace {

using fixture::Bytes;
using fixture::Entry;

// Entry k of the test indexes: every field non-zero and different from entry
// to entry, types running through I, P, B and three values that are none.
Entry MakeEntry(int k) {
  // The types repeat every six entries; the last three are neither I, P nor B and show how other
  // values pass through.
  static const uint8_t kTypes[] = {1, 2, 3, 4, 0, 0xFF};
  uint32_t n = uint32_t(k) + 1;
  Entry e;
  e.type = kTypes[k % 6];
  // Limited to 24 bits because the offset shares a 32-bit word with the type, which takes the top
  // byte.
  e.seqHeaderOffset = (n * 0x1357) & 0xFFFFFF;
  e.sdFlag = uint8_t(n * 3);
  e.picSeqCount = uint8_t(n * 7);
  e.seqheaderOffsetFirstFrame = uint16_t(n * 11);
  // Each fifth entry gets a position above 32 bits, so a lost high word shows. The positions
  // therefore jump back and forth, which makes these entries fit for window and listing tests but
  // not for counting, where the order of positions matters.
  e.position = uint64_t(n) * 0x12345 + (k % 5 == 0 ? 0x123400000000ull : 0);
  e.PESTimeStamp = 0x10000 + 3600 * n;
  e.size = 1000 + n;
  e.playTime = 100000 + 40 * n;
  e.e7 = n * 0x01010101u;
  e.headerEndSize = n * 13;
  e.extDistance = n * 17;
  e.e10 = n, e.e11 = n + 1, e.e12 = n + 2, e.e13 = n + 3, e.e14 = n + 4, e.e15 = n + 5;
  return e;
}

std::vector<Entry> MakeEntries(int count) {
  std::vector<Entry> entries;
  for (int k = 0; k < count; k++) entries.push_back(MakeEntry(k));
  return entries;
}

// An entry of all zero bytes.
Entry ZeroEntry() {
  Entry e;
  // Cleared explicitly so that the encoded entry is zero in its type byte too.
  e.type = 0;
  return e;
}

// A recording's index: entry k as MakeEntry(k) makes it, but stored in stream
// order, each frame starting where the one before ends.
std::vector<Entry> MakeRecordingEntries(int count) {
  // Sizes are 1001, 1002 and so on, so the first positions are 7000, 8001 and 9003. Counting
  // accepts this sequence from end to end, and a test can then damage one entry and know that
  // nothing else ends the count.
  std::vector<Entry> entries;
  uint64_t position = 7000;
  for (int k = 0; k < count; k++) {
    Entry e = MakeEntry(k);
    e.position = position;
    position += e.size;
    entries.push_back(e);
  }
  return entries;
}

// The listing as the recorder's tools print it, built from the fixture's fields.
std::string Heading(bool hd) {
  // HD listings have two more columns and a longer rule of 139 dashes instead of 112.
  std::string text = "Idx\tType\tAddress\t\tFrame Size\tSeq cnt\tSeq offset\tTime stamp\tFlags\t";
  if (hd) text += " HeaderEndSize\tExt Dist";
  return text + "\n" + std::string(hd ? 139 : 112, '-') + "\n";
}

std::string Row(int i, const Entry& e, bool hd) {
  // I, P and B stand for types 1 to 3; another type is shown as its number.
  std::string type = e.type == 1 ? "I" : e.type == 2 ? "P" : e.type == 3 ? "B" : std::to_string(e.type);
  char text[256];
  // The position has at least twelve hex digits and the size eight, both padded with zeros. Each
  // column, the last one included, is followed by a tab.
  snprintf(text, sizeof text, "%d:\t%s\t%012llX\t%08X\t%u\t%08X\t%u\t%08X\t", i, type.c_str(),
           static_cast<unsigned long long>(e.position), e.size, unsigned(e.picSeqCount),
           e.seqHeaderOffset, e.playTime, e.e7);
  std::string row = text;
  if (hd) row += std::to_string(e.headerEndSize) + "\t" + std::to_string(e.extDistance) + "\t";
  return row + "\n";
}

std::string Rows(const std::vector<Entry>& entries, int from, int to, bool hd) {
  std::string text;
  for (int i = from; i < to; i++) text += Row(i, entries[size_t(i)], hd);
  return text;
}

// Index, window, entry size and the two flags are global state. Tests go through Open, which
// writes a file and selects how it is to be read, and then through Fetch, Count or List, which
// capture what is printed. With g_bDebugOutput set, that output reveals whether the window was
// refilled.
class IndexTest : public fixture::TempDirTest {
 protected:
  void SetUp() override {
    ResetIndex();
    g_bTSR = false;
    g_bDebugOutput = false;
  }
  void TearDown() override {
    // The index is closed before the base class's TearDown runs, while its file is still in use by
    // this test alone.
    Close();
    fixture::TempDirTest::TearDown();
  }

  // Writes the index (and trailing bytes) as name.nts, opens it for reading
  // as the input index and puts its entry size in force.
  void Open(const std::vector<Entry>& entries, bool hd, bool tsr = false, const Bytes& tail = {},
            const std::string& name = "in") {
    // Ends the use of an earlier index, so a test may call Open twice to change from one file to
    // another.
    Close();
    Bytes file = fixture::EncodeIndex(entries, hd, tsr);
    file.insert(file.end(), tail.begin(), tail.end());
    fixture::WriteFile(Path(name + ".nts"), file);
    OpenFile(name, hd, tsr);
  }
  void OpenFile(const std::string& name, bool hd, bool tsr) {
    OpenInputIndex(Path(name + ".nts").c_str());
    // There is no switch back to SD here: the SD size comes from the reset in SetUp, so a test
    // that mixes sizes has to call SetUp between them.
    if (hd) UseHDEntries();
    g_bTSR = tsr;
  }
  void Close() {
    CloseInputIndex();
  }

  // The bytes GetFrameDataIn(i) offers (a whole 64-byte record) and what it printed.
  static Bytes Fetch(int i, std::string* out = nullptr) {
    const Frame* frame = nullptr;
    std::string text = fixture::CaptureStdout([&] { frame = GetFrameDataIn(i); });
    if (out) *out = text;
    // The bytes are copied out at once, since a later request may refill the window behind the
    // pointer. With SD entries the second 32 bytes lie outside the entry asked for; FetchEntry
    // cuts them off.
    return Bytes(frame->bytes, frame->bytes + kFrameDataSizeHD);
  }
  static Bytes Encoded(const Entry& e, bool hd) {
    Bytes b = fixture::EncodeEntry(e, hd);
    b.resize(hd ? kFrameDataSizeHD : kFrameDataSizeSD);
    return b;
  }
  // The first entry-size bytes of what GetFrameDataIn(i) offers.
  static Bytes FetchEntry(int i, bool hd, std::string* out = nullptr) {
    Bytes b = Fetch(i, out);
    b.resize(hd ? kFrameDataSizeHD : kFrameDataSizeSD);
    return b;
  }

  static int Count(std::string* out) {
    int count = 0;
    *out = fixture::CaptureStdout([&] { count = CountIndexFrames(); });
    return count;
  }
  static int List(std::string* out) {
    int count = 0;
    *out = fixture::CaptureStdout([&] { count = ListIndexFrames(); });
    return count;
  }
  // What a fetch of entry request prints with "-DebugOutput": a window of
  // count entries from start.
  static std::string FetchLines(int request, int start, int count, int entrySize = 32) {
    // The seek offset leaves out a timeslip header, so this serves plain indexes. For request 5000
    // with 32-byte entries the start is 4980 and the seek 159360.
    return std::to_string(request) + " Exceeded buffer - fetching - Read " +
           std::to_string(start) + " to " + std::to_string(start + count) +
           " entries (seek = " + std::to_string(start * entrySize) + ")\nread " +
           std::to_string(count) + " frames\n";
  }
};

// --- Entry fields -------------------------------------------------------------

TEST_F(IndexTest, AccessorsDecodeTheEntryFields) {
  Entry e = MakeEntry(7);
  // Splits into a high word of 1 and a low word of 0x10, the values expected for kPositionH and
  // kPositionL below.
  e.position = 0x100000010ull;
  Bytes bytes = fixture::EncodeEntry(e, true);
  Frame frame;
  memcpy(frame.bytes, bytes.data(), sizeof frame.bytes);
  EXPECT_EQ(GetFramePosition(&frame), off_t(0x100000010ll));
  // GetFrameType leaves the type in the top byte of the word instead of shifting it down: type 2
  // is returned as 0x02000000.
  EXPECT_EQ(GetFrameType(&frame), uint32_t(e.type) << 24);
  EXPECT_EQ(GetSeqHeaderOffset(&frame), e.seqHeaderOffset);
  struct {
    FrameField field;
    uint32_t value;
  } const fields[] = {
      {kFrameInfo, e.frameInfo()}, {kPositionH, 1},          {kPositionL, 0x10},
      {kPESTimeStamp, e.PESTimeStamp}, {kFrameSize, e.size}, {kPlayTime, e.playTime},
      {kE7, e.e7},                 {kHeaderEndSize, e.headerEndSize}, {kExtDistance, e.extDistance},
  };
  for (const auto& f : fields) EXPECT_EQ(GetFrameField(&frame, f.field), f.value) << f.field;
  EXPECT_EQ(frame.bytes[kPicSeqCount], e.picSeqCount);
}

// The top byte is the type and the lower 24 bits are the offset. Types beyond B pass unchanged,
// and 0xFF in the top byte must not spill into the offset as a sign.
TEST_F(IndexTest, FrameInfoSplitsIntoTypeAndSequenceHeaderOffset) {
  struct {
    uint32_t info, type, offset;
  } const cases[] = {
      {0x02000123, kFrameTypeP, 0x123},
      {0x01FFFFFF, kFrameTypeI, 0xFFFFFF},
      {0x03000000, kFrameTypeB, 0},
      {0x04000010, 0x04000000, 0x10},
      {0x00ABCDEF, 0, 0xABCDEF},
      {0xFF000001, 0xFF000000, 1},
  };
  for (const auto& c : cases) {
    Frame frame{};
    SetFrameField(&frame, kFrameInfo, c.info);
    EXPECT_EQ(GetFrameType(&frame), c.type) << std::hex << c.info;
    EXPECT_EQ(GetSeqHeaderOffset(&frame), c.offset) << std::hex << c.info;
  }
}

TEST_F(IndexTest, SetFramePositionWritesBothWordsOnly) {
  struct {
    off_t position;
    // High word first, each word in little-endian order: 0x123456789AB has the high word 0x123,
    // stored as 23 01 00 00, and the low word 0x456789AB, stored as AB 89 67 45.
    Bytes words;  // bytes 8 to 15
  } const cases[] = {
      {0x100000010ll, {0x01, 0, 0, 0, 0x10, 0, 0, 0}},
      {0x123456789ABll, {0x23, 0x01, 0, 0, 0xAB, 0x89, 0x67, 0x45}},
      {0xFFFFFFFFll, {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
      {0, {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    Frame frame;
    // The pattern fills the whole record, so a write outside bytes 8 to 15 shows up in the
    // comparison.
    memset(frame.bytes, 0x5A, sizeof frame.bytes);
    SetFramePosition(&frame, c.position);
    Bytes want(kFrameDataSizeHD, 0x5A);
    std::copy(c.words.begin(), c.words.end(), want.begin() + 8);
    EXPECT_TRUE(fixture::SameBytes(want, Bytes(frame.bytes, frame.bytes + sizeof frame.bytes)));
    EXPECT_EQ(GetFramePosition(&frame), c.position);
  }
}

// --- Counting -----------------------------------------------------------------

TEST_F(IndexTest, CountsWholeEntriesFromTheFileSize) {
  // The timeslip header of 1056 bytes is taken off first, then the rest is divided by the entry
  // size and rounded down: 1056 + 3 * 64 + 10 gives 3. A file shorter than that header must give 0
  // and not a negative count.
  struct {
    const char* what;
    bool hd, tsr;
    size_t bytes;
    int count;
  } const cases[] = {
      {"SD with a partial entry", false, false, 100 * 32 + 5, 100},
      {"SD one entry", false, false, 32, 1},
      {"SD shorter than an entry", false, false, 31, 0},
      {"empty", false, false, 0, 0},
      {"HD with a partial entry", true, false, 10 * 64 + 63, 10},
      {"HD shorter than an entry", true, false, 63, 0},
      {"HD timeslip", true, true, 1056 + 3 * 64 + 10, 3},
      {"SD timeslip", false, true, 1056 + 32, 1},
      {"timeslip header only", false, true, 1056, 0},
      {"shorter than the timeslip header", false, true, 1055, 0},
      {"much shorter than the timeslip header", true, true, 100, 0},
      {"empty timeslip", false, true, 0, 0},
  };
  for (const auto& c : cases) {
    SetUp();
    // Entries in stream order are needed here, as entries out of order would end the count before
    // the file size does.
    Bytes file = fixture::EncodeIndex(MakeRecordingEntries(200), c.hd, c.tsr);
    file.resize(c.bytes);
    fixture::WriteFile(Path("in.nts"), file);
    OpenFile("in", c.hd, c.tsr);
    std::string out;
    EXPECT_EQ(Count(&out), c.count) << c.what;
    EXPECT_EQ(out, "") << c.what;
    // The count is repeated with debug output, which must add the two lines but not change the
    // result.
    g_bDebugOutput = true;
    EXPECT_EQ(Count(&out), c.count) << c.what;
    EXPECT_EQ(out, "nts file size " + std::to_string(c.bytes) + "\nRead " + std::to_string(c.count) +
                       " entries from nts\n")
        << c.what;
    Close();
  }
}

TEST_F(IndexTest, CountingAgainSeesAGrowingIndexWithoutTouchingTheWindow) {
  std::vector<Entry> entries = MakeRecordingEntries(15);
  Open({entries.begin(), entries.begin() + 10}, false);
  // Loads the window while the index holds ten entries; the last check depends on this window
  // staying in place.
  Fetch(3);
  std::string out;
  EXPECT_EQ(Count(&out), 10);
  FILE* writer = fopen(Path("in.nts").c_str(), "ab");
  ASSERT_NE(writer, nullptr);
  Bytes more = fixture::EncodeIndex({entries.begin() + 10, entries.end()}, false);
  // Leaves out the last 7 bytes, so four of the five new entries are whole and the count is 14.
  // The missing bytes then bring it to 15.
  fwrite(more.data(), 1, more.size() - 7, writer);  // the last entry still partial
  fflush(writer);
  EXPECT_EQ(Count(&out), 14);
  fwrite(more.data() + more.size() - 7, 1, 7, writer);
  fclose(writer);
  EXPECT_EQ(Count(&out), 15);
  // The window still holds the first ten entries: nothing is fetched again.
  g_bDebugOutput = true;
  Fetch(9, &out);
  // Empty output means the entry came from the window already loaded, as a refill would have
  // printed its lines.
  EXPECT_EQ(out, "");
}

// The count ends at the first entry that is no frame of the recording: how
// each kind of damage at entry `at` of a recording's index ends it there.
TEST_F(IndexTest, TheCountEndsAtTheFirstEntryThatIsNoFrame) {
  struct Case {
    const char* what;
    bool hd, tsr;
    // Applied to 300 sound entries before they are written.
    std::function<void(std::vector<Entry>&)> damage;
    int count;
  };
  // An entry must start at or after the end of the one before. An entry moved far up is itself
  // accepted, and the next one fails: damage at 30 gives a count of 31. The same holds for a size
  // that runs past the largest position. In timeslip indexes positions may go back, but an
  // all-zero entry still ends the count. The zero tails fill 4096 bytes: 128 SD entries leave 172,
  // and 64 HD entries leave 236.
  const Case cases[] = {
      {"sound", false, false, [](std::vector<Entry>&) {}, 300},
      {"sound HD", true, false, [](std::vector<Entry>&) {}, 300},
      {"a zero tail of 4 KiB", false, false,
       [](std::vector<Entry>& e) { for (size_t k = 172; k < e.size(); k++) e[k] = ZeroEntry(); }, 172},
      {"a zero tail of HD entries", true, false,
       [](std::vector<Entry>& e) { for (size_t k = 236; k < e.size(); k++) e[k] = ZeroEntry(); }, 236},
      {"a zero entry inside", false, false, [](std::vector<Entry>& e) { e[100] = ZeroEntry(); }, 100},
      {"a zero first entry", false, false, [](std::vector<Entry>& e) { e[0] = ZeroEntry(); }, 0},
      {"an SD entry zero but for a byte past 32", true, false,
       [](std::vector<Entry>& e) { e[50] = ZeroEntry(); e[50].e15 = 1; e[50].position = e[49].position + e[49].size; }, 300},
      {"stored at the previous frame's place", false, false,
       [](std::vector<Entry>& e) { e[80].position = e[79].position; }, 80},
      {"stored inside the previous frame", false, false,
       [](std::vector<Entry>& e) { e[80].position = e[79].position + e[79].size - 1; }, 80},
      {"the previous frame running into it", false, false, [](std::vector<Entry>& e) { e[79].size += 1; }, 80},
      {"stored right at the previous frame's end", false, false,
       [](std::vector<Entry>& e) { e[80].position = e[79].position + e[79].size; }, 300},
      {"stored far below", false, false, [](std::vector<Entry>& e) { e[200].position = 0; }, 200},
      {"stored at a negative position", false, false,
       [](std::vector<Entry>& e) { e[20].position |= uint64_t(1) << 63; }, 20},
      {"stored far above, then back in place", false, false,
       [](std::vector<Entry>& e) { e[30].position += uint64_t(1) << 40; }, 31},
      {"a size running past the top of the positions", false, false,
       [](std::vector<Entry>& e) { e[10].position = INT64_MAX - 10; e[10].size = 100; }, 11},
      {"timeslip sections that go back", false, true,
       [](std::vector<Entry>& e) { for (size_t k = 150; k < e.size(); k++) e[k].position -= 100000; }, 300},
      {"timeslip with a zero tail", false, true,
       [](std::vector<Entry>& e) { for (size_t k = 250; k < e.size(); k++) e[k] = ZeroEntry(); }, 250},
  };
  for (const Case& c : cases) {
    SetUp();
    std::vector<Entry> entries = MakeRecordingEntries(300);
    c.damage(entries);
    Open(entries, c.hd, c.tsr);
    std::string out;
    EXPECT_EQ(Count(&out), c.count) << c.what;
    EXPECT_EQ(out, "") << c.what;
    g_bDebugOutput = true;
    // The index is opened anew, so the debug lines describe a count that starts at the first entry
    // and not one continued from the count above.
    Close();
    OpenFile("in", c.hd, c.tsr);
    const size_t bytes = fixture::FileSize(Path("in.nts"));
    // The extra line appears when an entry stopped the count, and not when the count reached the
    // end of the file.
    const std::string ends = c.count < 300 ? "Entry " + std::to_string(c.count) + " ends the index\n" : "";
    EXPECT_EQ(Count(&out), c.count) << c.what;
    EXPECT_EQ(out, "nts file size " + std::to_string(bytes) + "\n" + ends + "Read " + std::to_string(c.count) +
                       " entries from nts\n")
        << c.what;
    Close();
  }
}

TEST_F(IndexTest, AnIndexSparseToAGibibyteCountsTheEntriesBeforeItsHole) {
  const std::vector<Entry> entries = MakeRecordingEntries(500);
  Bytes file = fixture::EncodeIndex(entries, false);
  fixture::WriteFile(Path("in.nts"), file);
  // truncate extends the file with a hole that reads as zeros. By size there would be 33554432
  // entries, but entry 500 is the first all-zero one and ends the count.
  ASSERT_EQ(0, ::truncate(Path("in.nts").c_str(), off_t(1) << 30));
  OpenFile("in", false, false);
  std::string out;
  EXPECT_EQ(Count(&out), 500);
}

// A repeated count resumes behind the entries already found sound, but it may do so only while the
// file has not become shorter.
TEST_F(IndexTest, CountingAgainReadsOnFromTheSoundEntriesOrAfreshWhenTheIndexShrank) {
  const std::vector<Entry> entries = MakeRecordingEntries(40);
  Open({entries.begin(), entries.begin() + 10}, false);
  std::string out;
  EXPECT_EQ(Count(&out), 10);
  // The recorder goes on: ten more entries, the last of them still all zero.
  std::vector<Entry> grown(entries.begin(), entries.begin() + 20);
  // Stands for an entry whose space exists but whose data has not arrived, so 19 of the 20 count.
  grown.back() = ZeroEntry();
  fixture::WriteFile(Path("in.nts"), fixture::EncodeIndex(grown, false));
  EXPECT_EQ(Count(&out), 19);
  // Filled in, and more behind it: counted on.
  fixture::WriteFile(Path("in.nts"), fixture::EncodeIndex(entries, false));
  EXPECT_EQ(Count(&out), 40);
  // Cut down and rewritten with an entry stored below the one before it: read
  // again from the start.
  std::vector<Entry> rewritten(entries.begin(), entries.begin() + 30);
  // The damage lies within the entries accepted earlier. A count that resumed would miss it; the
  // drop from 40 to 30 entries forces a fresh read, which stops at 5.
  rewritten[5].position = 0;
  fixture::WriteFile(Path("in.nts"), fixture::EncodeIndex(rewritten, false));
  EXPECT_EQ(Count(&out), 5);
}

// --- The input window ---------------------------------------------------------

TEST_F(IndexTest, WindowRefillsFromTwentyEntriesBeforeARequestOutsideIt) {
  const std::vector<Entry> entries = MakeEntries(10000);
  Open(entries, false);
  // The steps build on each other, as each request meets the window left by the one before. The
  // window covers 4096 entries from start, so 9075 is the last one inside 4980 and 9076 causes a
  // refill. Going back one entry, from 4096 to 4075 with a window at 4076, refills too, again from
  // 20 entries earlier. A start below zero becomes 0, as for request 10.
  struct {
    int request;
    bool fetch;
    int start, count;
  } const steps[] = {
      {5000, true, 4980, 4096}, {4990, false, 4980, 4096}, {4980, false, 4980, 4096},
      {9075, false, 4980, 4096}, {9076, true, 9056, 944},  {9999, false, 9056, 944},
      {10, true, 0, 4096},       {0, false, 0, 4096},       {4095, false, 0, 4096},
      {4096, true, 4076, 4096},  {4075, true, 4055, 4096},  {19, true, 0, 4096},
  };
  g_bDebugOutput = true;
  for (const auto& s : steps) {
    std::string out;
    EXPECT_TRUE(fixture::SameBytes(Encoded(entries[size_t(s.request)], false),
                                   FetchEntry(s.request, false, &out)))
        << s.request;
    // A request inside the window must print nothing, which is how the test tells a hit from a
    // refill.
    EXPECT_EQ(out, s.fetch ? FetchLines(s.request, s.start, s.count) : "") << s.request;
  }
}

TEST_F(IndexTest, AFetchReportsItselfWithDebugOutput) {
  Open(MakeEntries(10000), false);
  g_bDebugOutput = true;
  std::string out;
  Fetch(5000, &out);
  EXPECT_EQ(out, "5000 Exceeded buffer - fetching - Read 4980 to 9076 entries (seek = 159360)\n"
                 "read 4096 frames\n");
  // The refill starts at 9970 and reaches the end of the index after 30 entries, so the reported
  // range stops at 10000.
  Fetch(9990, &out);
  EXPECT_EQ(out, "9990 Exceeded buffer - fetching - Read 9970 to 10000 entries (seek = 319040)\n"
                 "read 30 frames\n");
  g_bDebugOutput = false;
  // This request lies outside the window from 9970 and does refill it; with the flag off it must
  // do so silently.
  Fetch(10, &out);
  EXPECT_EQ(out, "");
}

TEST_F(IndexTest, FirstRequestsOfAShortIndexFetchFromEntryZero) {
  // 20 entries before requests 0, 15 and 19 would lie below zero, so the window starts at entry 0
  // in each case and holds at most 4096 entries.
  struct {
    int entries, request, count;
  } const cases[] = {{100, 0, 100}, {100, 15, 100}, {5000, 0, 4096}, {20, 19, 20}};
  for (const auto& c : cases) {
    SetUp();
    std::vector<Entry> entries = MakeEntries(c.entries);
    Open(entries, false);
    g_bDebugOutput = true;
    std::string out;
    EXPECT_TRUE(fixture::SameBytes(Encoded(entries[size_t(c.request)], false),
                                   FetchEntry(c.request, false, &out)));
    EXPECT_EQ(out, FetchLines(c.request, 0, c.count));
  }
}

TEST_F(IndexTest, ARefillNearTheEndDeliversWhatIsLeft) {
  std::vector<Entry> entries = MakeEntries(5000);
  Open(entries, false);
  // Loads entries 0 to 4095, which puts request 4500 outside. Its refill starts at 4480 and finds
  // 5000 - 4480 = 520 entries.
  Fetch(0);
  g_bDebugOutput = true;
  std::string out;
  EXPECT_TRUE(fixture::SameBytes(Encoded(entries[4500], false), FetchEntry(4500, false, &out)));
  EXPECT_EQ(out, FetchLines(4500, 4480, 520));
}

TEST_F(IndexTest, EntriesAreReadAtTheirOffsetForEachSizeAndTimeslipHeader) {
  struct {
    bool hd, tsr;
    const char* debugLine;
  } const cases[] = {
      {false, false, "Read 0 to 10 entries (seek = 0)\n"},
      {true, false, "Read 0 to 10 entries (seek = 0)\n"},
      {false, true, "Read 0 to 10 entries (seek = 1056)\n"},
      {true, true, "Read 0 to 10 entries (seek = 1056)\n"},
  };
  for (const auto& c : cases) {
    SetUp();
    std::vector<Entry> entries = MakeEntries(10);
    Open(entries, c.hd, c.tsr);
    Bytes file = fixture::ReadFile(Path("in.nts"));
    // An entry lies at the header's length plus its number times the entry size. The expected
    // bytes are cut from the file itself at that offset.
    size_t size = c.hd ? 64 : 32, first = c.tsr ? 1056 : 0;
    g_bDebugOutput = true;
    std::string out;
    // Entry 3 comes first and loads the window from entry 0; the other two are then served from
    // it.
    for (int i : {3, 0, 9}) {
      Bytes want(file.begin() + long(first + i * size), file.begin() + long(first + (i + 1) * size));
      EXPECT_TRUE(fixture::SameBytes(want, FetchEntry(i, c.hd, &out))) << c.hd << c.tsr << i;
      if (i == 3) {
        EXPECT_EQ(out, std::string("3 Exceeded buffer - fetching - ") + c.debugLine + "read 10 frames\n");
      }
    }
  }
}

struct PastEndCase {
  const char* what;
  int entries;
  bool hd;
  // These requests fill the window with real entries, so an answer made of leftovers would differ
  // from zeros.
  std::vector<int> before;  // requests made first
  int request;
};

// Zero bytes must come back even where the window holds older data: with 30 entries, request 40
// reads from 20, gets ten entries and looks at slot 20, which held entry 20 before. The large
// numbers aim at offsets: 67108884 - 20 is 2^26, times 32 gives 2^31, negative in 32 bits;
// 134217748 - 20 is 2^27, times 32 wraps to 0. For INT_MAX the window's end no longer fits an int.
TEST_F(IndexTest, AnEntryAtOrPastTheEndReadsAsZeroBytes) {
  const std::vector<PastEndCase> cases = {
      {"first request of an empty index", 0, false, {}, 0},
      {"right after the last", 100, false, {}, 100},
      {"after a window that held entries", 100, false, {0}, 150},
      {"short refill, slot held an older entry", 30, false, {0}, 40},
      {"HD, short refill", 30, true, {5}, 45},
      {"far past, offset negative in 32 bits", 5000, false, {0}, 67108884},
      {"far past, offset wraps to the start", 5000, false, {0}, 134217748},
      {"HD far past, offset negative in 32 bits", 5000, true, {0}, 33554452},
      {"largest entry number, empty window", 100, false, {}, INT_MAX},
      {"largest entry number, after a window", 5000, false, {4000}, INT_MAX},
  };
  // The whole 64-byte record has to be zero, for SD entries as well.
  const Bytes zeros(kFrameDataSizeHD, 0);
  for (const PastEndCase& c : cases) {
    SetUp();
    std::vector<Entry> entries = MakeEntries(c.entries);
    Open(entries, c.hd);
    for (int i : c.before) Fetch(i);
    EXPECT_TRUE(fixture::SameBytes(zeros, Fetch(c.request))) << c.what;
    // The window recovers for entries that exist.
    if (c.entries > 0) {
      // A request past the end must not leave the window in a state that spoils the next valid
      // request.
      int last = c.entries - 1;
      EXPECT_TRUE(fixture::SameBytes(Encoded(entries[size_t(last)], c.hd), FetchEntry(last, c.hd)))
          << c.what;
    }
  }
}

TEST_F(IndexTest, AnEntryBelowTheCountThatAShrunkIndexNoLongerHoldsEndsTheRun) {
  // The count in force says 100 entries; a writer cuts the index to 50.
  std::vector<Entry> entries = MakeEntries(100);
  Open(entries, false);
  // With the count known, a missing entry below it is treated as lost data and ends the run, while
  // one at or above it still reads as zeros.
  SetInputEntryCount(100);
  ASSERT_EQ(0, ::truncate(Path("in.nts").c_str(), 50 * 32));
  // Entry 49 is the last one left in the shortened file and must still be delivered.
  EXPECT_TRUE(fixture::SameBytes(Encoded(entries[49], false), FetchEntry(49, false)));
  EXPECT_EXIT(GetFrameDataIn(50), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(GetFrameDataIn(99), ::testing::ExitedWithCode(1), "");
  // Past the count there is no entry to lose: zero bytes, as ever.
  EXPECT_TRUE(fixture::SameBytes(Bytes(kFrameDataSizeHD, 0), Fetch(100)));
}

TEST_F(IndexTest, AFreshWindowNeverOffersTheEntriesOfThePreviousIndex) {
  std::vector<Entry> first = MakeEntries(100);
  std::vector<Entry> second = MakeEntries(130);
  // Leaves entries 100 to 129 of the series, which all differ from those in the first index, so a
  // leftover cannot pass for the right answer.
  second.erase(second.begin(), second.begin() + 100);  // 30 others
  Open(first, false, false, {}, "first");
  Fetch(50);
  Open(second, false, false, {}, "second");
  EXPECT_TRUE(fixture::SameBytes(Encoded(second[0], false), FetchEntry(0, false)));
  EXPECT_TRUE(fixture::SameBytes(Encoded(second[29], false), FetchEntry(29, false)));
  // The first index had an entry 50, the second has 30 entries; a window not cleared on the change
  // could still offer the old one.
  EXPECT_TRUE(fixture::SameBytes(Bytes(kFrameDataSizeHD, 0), Fetch(50)));
}

TEST_F(IndexTest, InvalidRequestsEndTheRun) {
  Open(MakeEntries(10), false);
  EXPECT_EXIT(GetFrameDataIn(-1), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(GetFrameDataIn(INT_MIN), ::testing::ExitedWithCode(1), "");
  Close();
  // With no index open even entry 0 is an invalid request and ends the run, whereas
  // ReadIndexFrames returns -1 in that state.
  EXPECT_EXIT(GetFrameDataIn(0), ::testing::ExitedWithCode(1), "");
}

// --- Block reads ----------------------------------------------------------------

TEST_F(IndexTest, BlockReadsCountWholeEntriesOnly) {
  // A start at or behind the end gives 0 entries and a range that is empty, such as 3 to 3. The
  // ten trailing bytes never count as an entry. With a timeslip header entry 2 lies at 1056 + 64 =
  // 1120.
  struct {
    bool tsr;
    int start, max, read;
    const char* debugLine;
  } const cases[] = {
      {false, 0, 4096, 3, "Read 0 to 3 entries (seek = 0)\n"},
      {false, 2, 4096, 1, "Read 2 to 3 entries (seek = 64)\n"},
      {false, 3, 4096, 0, "Read 3 to 3 entries (seek = 96)\n"},
      {false, 10, 4096, 0, "Read 10 to 10 entries (seek = 320)\n"},
      {false, 1, 1, 1, "Read 1 to 2 entries (seek = 32)\n"},
      {true, 2, 4096, 1, "Read 2 to 3 entries (seek = 1120)\n"},
      {true, 0, 2, 2, "Read 0 to 2 entries (seek = 1056)\n"},
  };
  std::vector<Entry> entries = MakeEntries(3);
  for (const auto& c : cases) {
    SetUp();
    Open(entries, false, c.tsr, Bytes(10, 0xEE));
    // The pattern marks bytes that the read did not touch; the check below looks at the first byte
    // behind the entries asked for.
    std::vector<uint8_t> buffer(kFrameBufferSize, 0x77);
    int read = 0;
    g_bDebugOutput = true;
    std::string out = fixture::CaptureStdout(
        [&] { read = ReadIndexFrames(buffer.data(), c.start, c.max); });
    EXPECT_EQ(read, c.read) << c.start;
    EXPECT_EQ(out, c.debugLine);
    for (int k = 0; k < read; k++)
      EXPECT_TRUE(fixture::SameBytes(Encoded(entries[size_t(c.start + k)], false),
                                     Bytes(buffer.begin() + 32 * k, buffer.begin() + 32 * (k + 1))));
    // Nothing is stored behind the entries asked for.
    if (c.max < 4096) {
      EXPECT_EQ(buffer[size_t(32 * c.max)], 0x77);
    }
  }
}

TEST_F(IndexTest, BlockReadWithoutAnOpenIndexGivesMinusOneSilently) {
  g_bDebugOutput = true;
  unsigned char buffer[64];
  int read = 0;
  std::string out = fixture::CaptureStdout([&] { read = ReadIndexFrames(buffer, 0, 1); });
  // -1 sets this state apart from an open index with nothing to read at the given start, which
  // returns 0.
  EXPECT_EQ(read, -1);
  EXPECT_EQ(out, "");
}

// --- The listing ----------------------------------------------------------------

TEST_F(IndexTest, ListingShowsEveryEntryInBlocksAndLeavesTheLastBlockAsWindow) {
  // The sizes cover an empty index, one partial block, exactly one and two full blocks of 4096,
  // and full blocks followed by a rest.
  struct {
    int entries;
    bool hd, tsr;
  } const cases[] = {
      {0, false, false}, {0, true, false}, {7, false, false}, {7, true, false}, {3, false, true},
      {3, true, true},   {4096, false, false}, {10000, false, false}, {8192, true, false},
  };
  for (const auto& c : cases) {
    SetUp();
    std::vector<Entry> entries = MakeEntries(c.entries);
    // One byte less than a whole entry, the longest tail that must still be left out of the
    // listing.
    Open(entries, c.hd, c.tsr, Bytes(c.hd ? 63 : 31, 0xEE));  // a partial entry at the end
    std::string out;
    EXPECT_EQ(List(&out), c.entries);
    std::string want = Heading(c.hd) + Rows(entries, 0, c.entries, c.hd) + "Read " +
                       std::to_string(c.entries) + " entries from nts\n";
    EXPECT_EQ(out, want) << c.entries << " hd " << c.hd << " tsr " << c.tsr;
    // The window holds the last block listed (empty after a full block), and
    // the index's entries for the requests that follow.
    if (c.entries > 0) {
      g_bDebugOutput = true;
      Fetch(c.entries - 1, &out);
      g_bDebugOutput = false;
      // After 10000 entries the window holds the last 1808, so fetching the last entry prints
      // nothing. After 4096 or 8192 the final read finds no entries and leaves the window empty,
      // so the fetch has to read again and says so.
      EXPECT_EQ(out.empty(), c.entries % 4096 != 0) << c.entries;
      // Entry 0 may lie outside the last block, so this also covers a refill after a listing.
      for (int i : {c.entries - 1, 0}) {
        EXPECT_TRUE(fixture::SameBytes(Encoded(entries[size_t(i)], c.hd), FetchEntry(i, c.hd)))
            << c.entries << " entry " << i;
      }
    }
  }
}

TEST_F(IndexTest, ListingRowsShowEachColumnInItsFormat) {
  Entry e;
  // A type without a letter, shown as its number.
  e.type = 4;
  e.position = 0x123456789ABull;
  e.size = 0xBEEF;
  e.picSeqCount = 200;
  e.seqHeaderOffset = 0xABC;
  // Larger than a signed 32-bit number can hold, so a signed format would print a negative value
  // here; headerEndSize below does the same for its column.
  e.playTime = 4000000000u;
  e.e7 = 0xFEDCBA98u;
  e.headerEndSize = 3000000000u;
  e.extDistance = 12;
  // An all-zero entry gets a row like the others, although the same entry would end a count.
  Entry zero;
  zero.type = 0;
  std::vector<Entry> entries = {e, zero};
  struct {
    bool hd;
    std::string rows;
  } const cases[] = {
      {false, "0:\t4\t0123456789AB\t0000BEEF\t200\t00000ABC\t4000000000\tFEDCBA98\t\n"
              "1:\t0\t000000000000\t00000000\t0\t00000000\t0\t00000000\t\n"},
      {true, "0:\t4\t0123456789AB\t0000BEEF\t200\t00000ABC\t4000000000\tFEDCBA98\t3000000000\t12\t\n"
             "1:\t0\t000000000000\t00000000\t0\t00000000\t0\t00000000\t0\t0\t\n"},
  };
  for (const auto& c : cases) {
    SetUp();
    Open(entries, c.hd);
    std::string out;
    List(&out);
    EXPECT_EQ(out, Heading(c.hd) + c.rows + "Read 2 entries from nts\n");
  }
}

TEST_F(IndexTest, ListingWithDebugOutputShowsEachBlockRead) {
  std::vector<Entry> entries = MakeEntries(4100);
  Open(entries, false);
  g_bDebugOutput = true;
  std::string out;
  EXPECT_EQ(List(&out), 4100);
  // The first block is read before the heading is printed, so its debug line comes first. The
  // second starts at 4096 * 32 = 131072 and holds the remaining 4 entries.
  EXPECT_EQ(out, "Read 0 to 4096 entries (seek = 0)\n" + Heading(false) + Rows(entries, 0, 4096, false) +
                     "Read 4096 to 4100 entries (seek = 131072)\n" + Rows(entries, 4096, 4100, false) +
                     "Read 4100 entries from nts\n");
}

TEST_F(IndexTest, ListingTakesItsEntriesFromTheIndexWhateverTheWindowHeld) {
  std::vector<Entry> first = MakeEntries(50);
  Open(first, false, false, {}, "first");
  // Puts a window of the first index in place, which the listing of the second must neither print
  // nor keep.
  Fetch(10);
  std::vector<Entry> second = MakeEntries(60);
  // Leaves entries 40 to 59 of the series, so entry 5 of the new index is number 45 and differs
  // from entry 5 of the old one.
  second.erase(second.begin(), second.begin() + 40);  // 20 others
  Open(second, false, false, {}, "second");
  std::string out;
  EXPECT_EQ(List(&out), 20);
  EXPECT_EQ(out, Heading(false) + Rows(second, 0, 20, false) + "Read 20 entries from nts\n");
  EXPECT_TRUE(fixture::SameBytes(Encoded(second[5], false), FetchEntry(5, false)));
}

// --- The output index -----------------------------------------------------------

TEST_F(IndexTest, StagedOutputEntriesWrittenAtAnyMomentMakeTheSameFile) {
  // Written after these entries (as before a header rewrite), in between the
  // block writes and right at them.
  const std::set<int> flushAfter = {0, 1, 4094, 4095, 4096, 6000, 8191, 8192};
  std::vector<Entry> entries = MakeEntries(9000);
  FILE* fh = fopen(Path("out.nts").c_str(), "wb");
  ASSERT_NE(nullptr, fh);
  StartOutputIndex(fh, "out.nts");
  for (int k = 0; k < int(entries.size()); k++) {
    Bytes entry = Encoded(entries[size_t(k)], false);
    // NewFrameDataOut hands out the place for the next entry, and the caller fills it. Just the 32
    // bytes of an SD entry are copied.
    memcpy(NewFrameDataOut()->bytes, entry.data(), entry.size());
    if (flushAfter.count(k) == 0) continue;
    FlushFrameDataOut();
    // Read while the output is still open: a flush must bring each entry staged so far into the
    // file, once and without gaps, so after entry k there are k + 1 of them.
    EXPECT_EQ(uint64_t(k + 1) * 32, fixture::FileSize(Path("out.nts"))) << k;
  }
  // The last flush in the loop came after entry 8192, so the 807 entries behind it are still
  // staged here and are written before the index is closed.
  FlushFrameDataOut();
  CloseOutputIndex();
  EXPECT_EQ(9000u, OutputEntriesWritten());
  EXPECT_TRUE(fixture::SameBytes(fixture::EncodeIndex(entries, false), fixture::ReadFile(Path("out.nts"))));
}

}  // namespace
