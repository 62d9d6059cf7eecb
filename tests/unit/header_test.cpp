// The recording header: reading and reporting it, adding bookmarks, preparing
// the output image and writing it back.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "checks.h"
#include "fixture.h"
#include "header.h"
#include "index.h"

namespace {

using fixture::Bytes;
using fixture::Header;
namespace hmt = fixture::hmt;

// The code under test keeps the header image, the bookmark queue and the marks in globals, so
// SetUp must run before each case. Table-driven tests therefore call SetUp themselves inside their
// loops. It does not call the base's SetUp, so such a call resets the globals and leaves the
// directory of the test in place.
class HeaderTest : public fixture::TempDirTest {
 protected:
  void SetUp() override {
    g_bDebugOutput = false;
    ResetIndex();
    ResetHeader();
  }

  // Writes the header as base.hmt in the test's directory; returns the base.
  std::string Put(const Header& header, const std::string& name = "in") {
    // Callers get the path without ".hmt", because ReadFirstHeader and ReadLaterHeader append the
    // suffix themselves.
    fixture::WriteHeader(Path(name + ".hmt"), header);
    return Path(name);
  }

  // Reads base.hmt as the first or a later input's header; what it printed
  // goes to *out.
  static int ReadFirst(const std::string& base, std::string* out) {
    int count = 0;
    *out = fixture::CaptureStdout([&] { count = ReadFirstHeader(base.c_str()); });
    return count;
  }
  static int ReadLater(const std::string& base, std::string* out) {
    int count = 0;
    *out = fixture::CaptureStdout([&] { count = ReadLaterHeader(base.c_str()); });
    return count;
  }

  // Reads an image as the first header from a file that holds just it.
  void Load(const Bytes& image) {
    // Cleared first so that no byte of an earlier image stays behind a shorter one. After Load({})
    // the image is all zeros, which the empty-header test relies on.
    memset(g_header, 0, sizeof g_header);
    fixture::WriteFile(Path("loaded.hmt"), image);
    std::string out;
    ReadFirst(Path("loaded"), &out);
  }

  // Takes the whole buffer and not just the bytes read, so a comparison also notices a change
  // behind the end of the file's data.
  static Bytes Image() { return Bytes(g_header, g_header + kMaxHeaderSize); }

  // The image as the test expects it: the loaded one, padded like g_header.
  static Bytes Padded(Bytes image) {
    // g_header is zero behind the bytes read, so an image of 1800 bytes has to be filled up with
    // zeros before it equals Image().
    image.resize(kMaxHeaderSize, 0);
    return image;
  }

  static void SetNewBookmarks(const std::vector<uint32_t>& marks) {
    // Queueing leaves the header's table as it is; the marks enter it when AddNewBookMarks runs.
    for (uint32_t mark : marks) QueueBookMark(mark);
  }
};

// One header and what reading it must print and leave in the globals.
struct ReadCase {
  const char* what;
  std::function<void(Header&)> make;  // changes from the fixture's defaults
  std::string out;                    // everything printed
  // The value of the count field, not the number of bookmarks printed: {100, 0, 300} prints one
  // line and still counts 3.
  int bookmarkCount;
  bool hd;
};

// A count above 32 prints the first bookmark and then the complaint, which has no line break, so
// "progLen" follows on the same line. With a zero in the first slot the scan stops before it can
// complain. Times are subtracted in 32 bits and printed signed: 0x100 - 0xFFFFFF00 gives 512, and
// 400 - 1000 gives -600. A file cut inside the count field supplies just the low byte, so 0x0203
// reads as 3.
TEST_F(HeaderTest, ReportsBookmarksLengthAndDefinition) {
  // The fixture's default start and end times lie 3600 seconds apart; cases that change the times
  // or empty the file spell out their own length.
  const std::string len = "progLen = 3600s, ";
  const std::vector<ReadCase> cases = {
      {"no bookmarks", [](Header&) {}, len + "0 bookmarks, HD = 0\n", 0, false},
      {"zero stops the scan, count stays", [](Header& h) { h.bookmarks = {100, 0, 300}; },
       "Found bookmark at - 100\n" + len + "3 bookmarks, HD = 0\n", 3, false},
      {"only counted bookmarks", [](Header& h) { h.bookmarks = {11, 22, 33, 44}; h.bookmarkCount = 2; },
       "Found bookmark at - 11\nFound bookmark at - 22\n" + len + "2 bookmarks, HD = 0\n", 2, false},
      {"count beyond the table, first set",
       [](Header& h) { h.bookmarks = {50, 60}; h.bookmarkCount = 40; },
       "Found bookmark at - 50\nExceeded max bookmarks" + len + "40 bookmarks, HD = 0\n", 40, false},
      {"one more than the table", [](Header& h) { h.bookmarks = std::vector<uint32_t>(33, 5); },
       "Found bookmark at - 5\nExceeded max bookmarks" + len + "33 bookmarks, HD = 0\n", 33, false},
      {"count beyond the table, first zero",
       [](Header& h) { h.bookmarks = {0, 60}; h.bookmarkCount = 40; },
       len + "40 bookmarks, HD = 0\n", 40, false},
      {"huge count", [](Header& h) { h.bookmarks = {7}; h.bookmarkCount = 0xFFFF; },
       "Found bookmark at - 7\nExceeded max bookmarks" + len + "65535 bookmarks, HD = 0\n", 65535, false},
      {"bookmark printed signed", [](Header& h) { h.bookmarks = {0x80000000u}; },
       "Found bookmark at - -2147483648\n" + len + "1 bookmarks, HD = 0\n", 1, false},
      {"HD mark", [](Header& h) { h.hdMark = 2; }, len + "0 bookmarks, HD = 1\n", 0, true},
      {"other marks are SD", [](Header& h) { h.hdMark = 1; }, len + "0 bookmarks, HD = 0\n", 0, false},
      {"mark 0x82 is SD", [](Header& h) { h.hdMark = 0x82; }, len + "0 bookmarks, HD = 0\n", 0, false},
      {"end before start", [](Header& h) { h.startTime = 1000; h.endTime = 400; },
       "progLen = -600s, 0 bookmarks, HD = 0\n", 0, false},
      {"difference taken in 32 bits", [](Header& h) { h.startTime = 0xFFFFFF00u; h.endTime = 0x100; },
       "progLen = 512s, 0 bookmarks, HD = 0\n", 0, false},
      {"empty file", [](Header& h) { h.size = 0; }, "progLen = 0s, 0 bookmarks, HD = 0\n", 0, false},
      {"file ends inside the count field",
       [](Header& h) { h.size = hmt::kBookmarkCount + 1; h.bookmarkCount = 0x0203; },
       "progLen = 3600s, 3 bookmarks, HD = 0\n", 3, false},
      {"file ends before the HD mark", [](Header& h) { h.size = 1176; h.hdMark = 2; },
       len + "0 bookmarks, HD = 0\n", 0, false},
  };
  for (const ReadCase& c : cases) {
    // Without the reset, the count and HD mark of the case before could satisfy this one's checks.
    SetUp();
    Header h;
    c.make(h);
    std::string out;
    int count = ReadFirst(Put(h), &out);
    EXPECT_EQ(out, c.out) << c.what;
    EXPECT_EQ(count, int(h.size)) << c.what;
    EXPECT_EQ(BookmarkCount(), c.bookmarkCount) << c.what;
    EXPECT_EQ(HeaderIsHD(), c.hd) << c.what;
    // The entry size is the driver's to set from the HD mark.
    EXPECT_EQ(FrameDataSize(), uint32_t(kFrameDataSizeSD)) << c.what;
  }
}

TEST_F(HeaderTest, PrintsThirtyTwoBookmarksWithoutComplaint) {
  Header h;
  // 32 is the most the table holds; 33 already draws the complaint in the test above. The values
  // start at 60 because a zero would end the scan.
  for (uint32_t i = 1; i <= 32; i++) h.bookmarks.push_back(i * 60);
  std::string want;
  for (uint32_t b : h.bookmarks) want += "Found bookmark at - " + std::to_string(b) + "\n";
  want += "progLen = 3600s, 32 bookmarks, HD = 0\n";
  std::string out;
  ReadFirst(Put(h), &out);
  EXPECT_EQ(out, want);
}

TEST_F(HeaderTest, DebugOutputAddsPathSizeAndServiceIdentifiers) {
  g_bDebugOutput = true;
  Header h;
  h.size = 2000;
  // Each identifier is printed as four upper-case hex digits, so 0x0064 has to appear as 0064 and
  // not as 64.
  h.videoPid = 0x01FF, h.audioPid = 0x0A0B, h.pmtPid = 0x0064;
  h.sid = 0x2B66, h.tsid = 0x0402, h.onid = 0xE33A;
  h.bookmarks = {9};
  std::string base = Put(h);
  std::string out;
  ReadFirst(base, &out);
  EXPECT_EQ(out, "Read header " + base + ".hmt (2000 bytes)\n"
                 "PID=01FF\nAID=0A0B\nPMTID=0064\nSID=2B66\nTSID=0402\nONID=E33A\n"
                 "Found bookmark at - 9\n"
                 "progLen = 3600s, 1 bookmarks, HD = 0\n");
}

// A file larger than the image buffer is read up to kMaxHeaderSize and the rest ignored: 50000
// bytes in the file still return kMaxHeaderSize.
TEST_F(HeaderTest, ReadsTheFileUpToTheImageSize) {
  struct {
    size_t size;
    int read;
  } const cases[] = {{1800, 1800}, {kMaxHeaderSize, kMaxHeaderSize}, {50000, kMaxHeaderSize}};
  for (const auto& c : cases) {
    SetUp();
    Header h;
    h.size = c.size;
    Bytes file = fixture::EncodeHeader(h);
    std::string out;
    EXPECT_EQ(ReadFirst(Put(h), &out), c.read) << c.size;
    // Cuts the reference to the bytes that were read; Padded then adds the zeros expected behind
    // them.
    file.resize(size_t(c.read));
    EXPECT_TRUE(fixture::SameBytes(Padded(file), Image())) << c.size;
  }
}

// A later header goes to an image of its own and leaves g_header alone, while BookmarkCount and
// HeaderIsHD answer for the header read last.
TEST_F(HeaderTest, ReadingALaterHeaderLeavesTheFirstAlone) {
  Header first;
  first.bookmarks = {100, 200};
  Header later;
  later.hdMark = 2;
  later.bookmarks = {5, 6, 7};
  // 70 - 10 gives the 60s expected below, which differs from the default 3600s and so shows whose
  // times were reported.
  later.startTime = 10, later.endTime = 70;
  std::string out;
  ReadFirst(Put(first, "first"), &out);
  // Must be taken between the two reads, as it is the reference for what the second read may not
  // change.
  Bytes firstImage = Image();
  int count = ReadLater(Put(later, "later"), &out);
  EXPECT_EQ(out, "Found bookmark at - 5\nFound bookmark at - 6\nFound bookmark at - 7\n"
                 "progLen = 60s, 3 bookmarks, HD = 1\n");
  EXPECT_EQ(count, int(later.size));
  EXPECT_TRUE(fixture::SameBytes(firstImage, Image()));
  EXPECT_EQ(BookmarkCount(), 3);
  EXPECT_TRUE(HeaderIsHD());
  // The output header keeps the first header's size.
  FILE* fh = fopen(Path("out.hmt").c_str(), "wb");
  ASSERT_NE(fh, nullptr);
  StartOutputHeader(fh, "out.hmt");
  EXPECT_EQ(WriteHeader(0), int(first.size));
  CloseOutputHeader();
}

TEST_F(HeaderTest, ReadingAHeaderLeavesTheEntrySizeAlone) {
  // Puts the HD entry size in force before an SD header is read. The read clears the HD mark but
  // must not switch the entry size back, since that would change how an index already in use is
  // split into entries.
  UseHDEntries();
  std::string out;
  ReadLater(Put(Header{}), &out);
  EXPECT_FALSE(HeaderIsHD());
  EXPECT_EQ(FrameDataSize(), uint32_t(kFrameDataSizeHD));
}

TEST_F(HeaderTest, MissingHeaderEndsTheRun) {
  // EXPECT_EXIT runs the statement in a child process, so the exit with code 1 does not end the
  // test program. The empty pattern accepts whatever is written to stderr.
  EXPECT_EXIT(ReadFirstHeader(Path("absent").c_str()), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(ReadLaterHeader(Path("absent").c_str()), ::testing::ExitedWithCode(1), "");
}

TEST_F(HeaderTest, AHeaderThatIsNoRegularFileEndsTheRun) {
  // A directory bearing the header's name exists and may even open for reading on POSIX systems,
  // so finding or opening the path is not enough to accept it.
  ASSERT_TRUE(std::filesystem::create_directory(Path("dir.hmt")));
  EXPECT_EXIT(ReadFirstHeader(Path("dir").c_str()), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(ReadLaterHeader(Path("dir").c_str()), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(LaterHeaderIsHD(Path("dir").c_str()), ::testing::ExitedWithCode(1), "");
}

// The image for later headers is used again for each file. If it were not cleared first, the
// 650-byte file would appear to hold the three bookmarks and the HD mark of the longer one.
TEST_F(HeaderTest, AShortLaterHeaderShowsNoByteOfTheOneReadBefore) {
  Header longer;
  longer.hdMark = 2;
  longer.bookmarks = {5, 6, 7};
  Header shorter;
  shorter.size = 650;  // start and end time, no bookmark count, no HD mark
  std::string out;
  ReadLater(Put(longer, "longer"), &out);
  ReadLater(Put(shorter, "shorter"), &out);
  EXPECT_EQ("progLen = 3600s, 0 bookmarks, HD = 0\n", out);
  EXPECT_FALSE(HeaderIsHD());
  // The silent check sees the same bytes, prints nothing and changes nothing
  // but the scratch image.
  bool hd = false;
  out = fixture::CaptureStdout([&] { hd = LaterHeaderIsHD(Path("longer").c_str()); });
  EXPECT_TRUE(hd);
  EXPECT_EQ("", out);
  // LaterHeaderIsHD has just answered true for the longer file, yet the mark and count of the last
  // reported read, that of the shorter file, stay in force.
  EXPECT_FALSE(HeaderIsHD());
  EXPECT_EQ(0, BookmarkCount());
  // The scratch image now holds the longer file's HD mark, so a false answer proves that the
  // silent check clears it as well.
  out = fixture::CaptureStdout([&] { hd = LaterHeaderIsHD(Path("shorter").c_str()); });
  EXPECT_FALSE(hd);
}

// --- Adding bookmarks ---------------------------------------------------------

struct AddCase {
  const char* what;
  std::vector<uint32_t> existing;
  std::vector<uint32_t> added;
  // The counted table starts with the existing bookmarks in their old order, followed by the added
  // ones in the order they were queued.
  std::vector<uint32_t> table;  // the counted table afterwards
};

TEST_F(HeaderTest, AddedBookmarksFollowTheExistingOnesUnsorted) {
  std::vector<uint32_t> thirty(30, 77);
  // 30 existing and 2 added make exactly 32, the largest sum that is accepted.
  std::vector<uint32_t> thirtyTwo = thirty;
  thirtyTwo.insert(thirtyTwo.end(), {1, 2});
  const std::vector<AddCase> cases = {
      {"two to two", {100, 300}, {500, 200}, {100, 300, 500, 200}},
      {"to none", {}, {42}, {42}},
      {"none added", {100, 300}, {}, {100, 300}},
      {"up to the limit", thirty, {1, 2}, thirtyTwo},
  };
  for (const AddCase& c : cases) {
    SetUp();
    Header h;
    h.bookmarks = c.existing;
    Load(fixture::EncodeHeader(h));
    // The expectation starts from the loaded image and changes just the count and the counted
    // slots, so a write anywhere else in the header fails the comparison.
    Bytes want = Image();
    fixture::PutLe16(want, hmt::kBookmarkCount, uint16_t(c.table.size()));
    for (size_t i = 0; i < c.table.size(); i++) fixture::PutLe32(want, hmt::kBookmarks + 4 * i, c.table[i]);
    SetNewBookmarks(c.added);
    AddNewBookMarks();
    EXPECT_EQ(BookmarkCount(), int(c.table.size())) << c.what;
    EXPECT_TRUE(fixture::SameBytes(want, Image())) << c.what;
  }
}

// The sum of the count field and the queued marks decides: 31 + 2 = 33 is one too many. Queueing
// itself does not end the run, not even for 40 marks, because it happens here outside the child
// process.
TEST_F(HeaderTest, TooManyBookmarksEndTheRun) {
  struct {
    const char* what;
    int existing;
    int added;
  } const cases[] = {
      {"31 and 2", 31, 2},
      {"none and 33", 0, 33},
      {"none and 40 given, 32 kept", 0, 40},
      {"header counting 40, one added", 40, 1},
      {"header counting 65535, one added", 65535, 1},
  };
  for (const auto& c : cases) {
    SetUp();
    Header h;
    // Sets the count field alone and leaves the slots empty, so the field and not the table's
    // contents must lead to the exit.
    h.bookmarkCount = uint16_t(c.existing);
    Load(fixture::EncodeHeader(h));
    std::vector<uint32_t> added(size_t(c.added), 9);
    SetNewBookmarks(added);
    EXPECT_EXIT(AddNewBookMarks(), ::testing::ExitedWithCode(1), "") << c.what;
  }
}

// Counterpart of the cases above: the same count of 40 is let through, and the image stays
// unchanged, as long as the queue is empty.
TEST_F(HeaderTest, AHeaderBeyondTheLimitPassesWhenNothingIsAdded) {
  Header h;
  h.bookmarks = {5};
  h.bookmarkCount = 40;
  Load(fixture::EncodeHeader(h));
  Bytes before = Image();
  AddNewBookMarks();
  EXPECT_EQ(BookmarkCount(), 40);
  EXPECT_TRUE(fixture::SameBytes(before, Image()));
}

// --- Preparing the output header ----------------------------------------------

struct InitCase {
  const char* what;
  std::function<void(Header&)> make;
  std::vector<uint32_t> added;                      // bookmarks added before
  // Runs last on the expected image, after the fixed changes that the test applies to each case.
  std::function<void(Bytes&)> expect;               // changes to the image besides the fixed ones
};

// An empty title is filled from the alternative one. For HD the copy is 48 bytes from its start;
// for SD it is 46 bytes from its third character, so "News" arrives as "ws". A title that is
// already set stays.
TEST_F(HeaderTest, InitHeaderPreparesTheOutputImage) {
  // The alternative title region: the text, then a zero, then filler bytes.
  const std::string four = "News";
  const std::string long60(60, 'L');
  auto fillTitle = [](Bytes& image, const std::string& text, size_t length) {
    // Writes the text and pads with zeros up to length. A text of at least that length leaves no
    // terminator, as with the 60-character title.
    for (size_t i = 0; i < length; i++) image[hmt::kTitle + i] = i < text.size() ? uint8_t(text[i]) : 0;
  };
  const std::vector<InitCase> cases = {
      {"title kept", [](Header& h) { h.title = "Film"; h.altTitle = "Other"; }, {}, [](Bytes&) {}},
      {"HD fill", [&](Header& h) { h.hdMark = 2; h.altTitle = four; }, {},
       [&](Bytes& i) { fillTitle(i, four, 48); }},
      {"SD fill starts two bytes later", [&](Header& h) { h.altTitle = four; }, {},
       [&](Bytes& i) { fillTitle(i, "ws", 46); }},
      // An empty title whose other bytes are not zero: the fill clears them.
      {"HD fill over old bytes",
       [&](Header& h) {
         h.hdMark = 2;
         h.altTitle = four;
         // Starts one byte into the title, so the first byte stays zero and the title still counts
         // as empty.
         h.patches = {{hmt::kTitle + 1, Bytes(47, 0xC7)}};
       },
       {}, [&](Bytes& i) { fillTitle(i, four, 48); }},
      {"SD fill over old bytes",
       [&](Header& h) {
         h.altTitle = four;
         h.patches = {{hmt::kTitle + 1, Bytes(47, 0xC7)}};
       },
       {}, [&](Bytes& i) { fillTitle(i, "ws", 46); }},
      {"HD fill without terminator", [&](Header& h) { h.hdMark = 2; h.altTitle = long60; }, {},
       [&](Bytes& i) { fillTitle(i, long60, 48); }},
      {"SD fill leaves the last two title bytes",
       [&](Header& h) {
         h.altTitle = long60;
         // The SD fill covers bytes 0 to 45 of the title, so these two, at 46 and 47, must survive
         // it.
         h.patches = {{hmt::kTitle + 46, {0xC1, 0xC2}}};
       },
       {}, [&](Bytes& i) { fillTitle(i, long60, 46); }},
      {"flag bits added to the others",
       [](Header& h) { h.flags1 = 0x81; h.flags2 = 0x0C; h.flags3 = 0x41; h.title = "x"; }, {},
       [](Bytes&) {}},
      {"flags already set", [](Header& h) { h.flags1 = 0xFF; h.flags3 = 0xFF; h.title = "x"; }, {},
       [](Bytes&) {}},
      // The copier counts the bookmarks it carries as their pictures land.
      {"added bookmarks in the table, none counted yet",
       [](Header& h) { h.bookmarks = {100, 300}; h.title = "x"; }, {500},
       [](Bytes& i) { fixture::PutLe32(i, hmt::kBookmarks + 8, 500); }},
  };
  for (const InitCase& c : cases) {
    // Both marks of the EPG stripping, case by case.
    const unsigned char mark = (&c - &cases[0]) % 2 ? kShrunkKept : kShrunkStripped;
    SetUp();
    Header h;
    // Set to a non-zero value so that the clearing of the resume position is visible.
    h.resume = 0x12345678;
    h.bookmarks = {10, 20};
    c.make(h);
    Load(fixture::EncodeHeader(h));
    SetNewBookmarks(c.added);
    AddNewBookMarks();
    // Encoded from the header as made, without the queued bookmarks; the case that adds one writes
    // its slot in its own expect step.
    Bytes want = Padded(fixture::EncodeHeader(h));
    fixture::PutLe32(want, hmt::kResume, 0);
    fixture::PutLe16(want, hmt::kBookmarkCount, 0);  // the table's bytes stay
    // The bit is added to whatever is there: 0x81 becomes 0x83, and 0x41 in the third flag byte
    // becomes 0x43.
    want[hmt::kFlags1] |= 2;
    want[hmt::kFlags3] |= 2;
    want[hmt::kShrunk] = mark;
    c.expect(want);
    initHeader(mark);
    EXPECT_TRUE(fixture::SameBytes(want, Image())) << c.what;
  }
}

// The bookmarks to carry are the table's only when some were added; the
// carried ones replace the table's first slots and its count.
TEST_F(HeaderTest, BookMarksToCarryAndTheCarriedTable) {
  struct Case {
    const char* what;
    std::vector<uint32_t> own, added, carry;
  };
  const Case cases[] = {
      {"none added: none carried", {100, 300}, {}, {}},
      {"own and added, in table order", {100, 300}, {500, 200}, {100, 300, 500, 200}},
      {"added to none", {}, {7}, {7}},
  };
  for (const Case& c : cases) {
    SetUp();
    Header h;
    h.bookmarks = c.own;
    Load(fixture::EncodeHeader(h));
    SetNewBookmarks(c.added);
    AddNewBookMarks();
    // BookMarksToCarry is given no length, so the buffer must have room for a full table.
    uint32_t marks[kMaxBookMarks];
    int count = BookMarksToCarry(marks);
    EXPECT_EQ(c.carry, std::vector<uint32_t>(marks, marks + count)) << c.what;
  }
  // The last case left the single bookmark 7 in the table. The two carried marks overwrite that
  // slot and the next, keep their unsorted order and set the count to 2.
  const uint32_t carried[] = {40, 2};
  SetBookMarks(carried, 2);
  Bytes image = Image();
  EXPECT_EQ(2, fixture::Le16(image, hmt::kBookmarkCount));
  EXPECT_EQ(40u, fixture::Le32(image, hmt::kBookmarks));
  EXPECT_EQ(2u, fixture::Le32(image, hmt::kBookmarks + 4));
}

// --- Writing the output header ------------------------------------------------

class WriteHeaderTest : public HeaderTest {
 protected:
  void SetUp() override {
    // The globals are reset before the output starts. Tests of this class do not call SetUp again,
    // as that would open out.hmt a second time while the first is still in use.
    HeaderTest::SetUp();
    file_ = fopen(Path("out.hmt").c_str(), "wb");
    ASSERT_NE(file_, nullptr);
    StartOutputHeader(file_, "out.hmt");
  }
  void TearDown() override {
    // file_ is null when fopen failed in SetUp, and then there is no output to close.
    if (file_) CloseOutputHeader();
    HeaderTest::TearDown();
  }
  Bytes Written() const { return fixture::ReadFile(Path("out.hmt")); }
  FILE* file_ = nullptr;
};

// All cases write to the same open file, so each write must start again at offset 0; appending
// would leave 3800 bytes after the second. The third case wraps: 0xFFFFFF00 + 0x200 gives 0x100.
TEST_F(WriteHeaderTest, StoresEndTimeAndDurationAndWritesTheImageRead) {
  struct {
    uint32_t start, length, end;
  } const cases[] = {
      {1000000, 3600, 1003600},
      {1000000, 0, 1000000},
      {0xFFFFFF00u, 0x200, 0x100},  // 32-bit sum
  };
  Header h;
  h.size = 1900;
  for (const auto& c : cases) {
    h.startTime = c.start;
    Load(fixture::EncodeHeader(h));
    Bytes want = fixture::EncodeHeader(h);
    fixture::PutLe32(want, hmt::kEndTime, c.end);
    fixture::PutLe32(want, hmt::kDuration, c.length);
    EXPECT_EQ(WriteHeader(c.length), 1900);
    // Flushed: the file holds the image without closing it.
    EXPECT_TRUE(fixture::SameBytes(want, Written())) << c.start << " + " << c.length;
  }
}

TEST_F(WriteHeaderTest, WritesOnlyTheBytesReadAndReplacesThemEachTime) {
  Header h;
  h.size = 1800;  // ends before the kShrunk byte
  Load(fixture::EncodeHeader(h));
  // This byte lies behind the 1800 bytes read. It changes the image in memory but must not
  // lengthen the file.
  g_header[hmt::kShrunk] = 'E';
  WriteHeader(5000);
  // The second write replaces the first, so the duration of 60 is what remains in the file and
  // nothing is left of 5000.
  WriteHeader(60);
  Bytes want = fixture::EncodeHeader(h);
  fixture::PutLe32(want, hmt::kEndTime, h.startTime + 60);
  fixture::PutLe32(want, hmt::kDuration, 60);
  EXPECT_TRUE(fixture::SameBytes(want, Written()));
}

TEST_F(WriteHeaderTest, AnEmptyFirstHeaderGivesAnEmptyOutputHeader) {
  Load({});
  EXPECT_EQ(WriteHeader(3600), 0);
  EXPECT_EQ(fixture::FileSize(Path("out.hmt")), 0u);
  // The image is updated even though no byte is written: a start time of zero plus 3600 gives the
  // end time.
  EXPECT_EQ(fixture::Le32(Image(), hmt::kEndTime), 3600u);
}

}  // namespace
