// The little-endian field codec, the number and time readers and the whole-word
// option match that every module leans on; the finishers of a fatal stop and
// the input files held for a job.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "base.h"

namespace {

TEST(LittleEndian, FieldsAreDecodedLowByteFirst) {
  // The fifth byte, 0xFF, lies beyond both fields and must not show up in either value.
  const unsigned char bytes[] = {0x78, 0x56, 0x34, 0x12, 0xFF};
  EXPECT_EQ(GetLE16(bytes), 0x5678u);
  EXPECT_EQ(GetLE32(bytes), 0x12345678u);
  // Top bit set: the fields are unsigned, nothing is sign-extended.
  const unsigned char high[] = {0x01, 0x80, 0x00, 0xFE};
  EXPECT_EQ(GetLE16(high), 0x8001u);
  EXPECT_EQ(GetLE32(high), 0xFE008001u);
}

TEST(LittleEndian, FieldsAreStoredLowByteFirstAndTouchNothingElse) {
  unsigned char bytes[8];
  memset(bytes, 0xAA, sizeof bytes);
  // The fields start at odd offsets, so the codec must cope with unaligned addresses. They fill
  // bytes 1 to 4 and 5 to 6; bytes 0 and 7 keep 0xAA and would betray a write outside the field.
  PutLE32(bytes + 1, 0xDEADBEEFu);
  PutLE16(bytes + 5, 0xCAFEu);
  const unsigned char want[] = {0xAA, 0xEF, 0xBE, 0xAD, 0xDE, 0xFE, 0xCA, 0xAA};
  EXPECT_EQ(0, memcmp(bytes, want, sizeof want));
}

// The value read, or nullopt where the text is refused.
struct NumberCase {
  const char* text;
  std::optional<int> value;
};

TEST(ReadInteger, ReadsWholeDecimalIntegersOnly) {
  const NumberCase cases[] = {
      {"123", 123},
      {"007", 7},
      {"  42", 42},
      {"\t\n 9", 9},
      {"-7", -7},
      {"+5", 5},
      {"0", 0},
      {"12abc", std::nullopt},
      {"3.9", std::nullopt},
      {"0x10", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+-3", std::nullopt},  // one sign only
      {"- 3", std::nullopt},  // no blank between sign and digits
      {"1 2", std::nullopt},
      {"7 ", std::nullopt},
      {"1:00", std::nullopt},
      {"2147483647", INT_MAX},
      {"-2147483648", INT_MIN},
      {"-2147483647", -INT_MAX},
      {"214748364", 214748364},
      // Numbers of any size are clamped, never wrapped.
      {"2147483648", INT_MAX},
      {"-2147483649", INT_MIN},
      {"99999999999999999999999999999999", INT_MAX},
      {"-99999999999999999999999999999999", INT_MIN},
      {"4294967296", INT_MAX},
  };
  for (const NumberCase& c : cases) {
    int value = 12345;
    bool read = ReadInteger(c.text, true, &value);
    EXPECT_EQ(read, c.value.has_value()) << '"' << c.text << '"';
    EXPECT_EQ(value, c.value.value_or(12345)) << '"' << c.text << '"';
  }
}

TEST(ReadInteger, RefusesAMinusWhereNoNegativeValueIsAllowed) {
  int value = 0;
  EXPECT_FALSE(ReadInteger("-7", false, &value));
  EXPECT_FALSE(ReadInteger("-0", false, &value));
  EXPECT_TRUE(ReadInteger("+7", false, &value));
  EXPECT_EQ(value, 7);
}

TEST(ReadInteger, ReadsAVeryLongRunOfDigitsWithoutOverflow) {
  int value = 0;
  EXPECT_TRUE(ReadInteger(std::string(5000, '9').c_str(), true, &value));
  EXPECT_EQ(value, INT_MAX);
  EXPECT_TRUE(ReadInteger(("-" + std::string(5000, '9')).c_str(), true, &value));
  EXPECT_EQ(value, INT_MIN);
  EXPECT_TRUE(ReadInteger((std::string(5000, '0') + "17").c_str(), true, &value));
  EXPECT_EQ(value, 17);
}

// A time word against the tenths of a second it stands for (in seconds for
// bookmarks: the third column).
struct TimeCase {
  const char* text;
  std::optional<int> tenths;
  std::optional<int> seconds;
};

TEST(ReadTime, ReadsPlainNumbersInTheirUnitAndColonFormsAsTimes) {
  const std::optional<int> no;
  const TimeCase cases[] = {
      {"600", 600, 600},
      {"+600", 600, 600},
      {" 600", 600, 600},
      {"-300", -300, -300},
      {"0", 0, 0},
      {"1:00", 600, 60},
      {"0:59", 590, 59},
      {"1:00.5", 605, 60},
      {"1:00.59", 605, 60},  // further digits are rounded down
      {"1:00.99999999999", 609, 60},
      {"90:00", 54000, 5400},
      {"1:02:03", 37230, 3723},
      {"00:01:00", 600, 60},
      {"1:02:03.4", 37234, 3723},
      {"-1:00", -600, -60},
      {"-0:00.1", -1, 0},
      {"+2:00", 1200, 120},
      {"100:00:00", 3600000, 360000},
      {"1:7x", no, no},
      {"1:5", no, no},      // two digits after a colon
      {"1:005", no, no},
      {"1:60", no, no},     // below 60
      {"1:60:00", no, no},
      {"1:00:60", no, no},
      {"1:00:00:00", no, no},
      {":30", no, no},
      {"1:", no, no},
      {"1:00.", no, no},
      {"1:00.x", no, no},
      {"1.5", no, no},      // a fraction needs the colon form
      {"60s", no, no},
      {"abc", no, no},
      {"", no, no},
      {"-", no, no},
      {"1:00 ", no, no},
      {"--1:00", no, no},
      // Clamped like plain numbers.
      {"99999999999:00", INT_MAX, INT_MAX},
      {"-99999999999:00", INT_MIN, INT_MIN},
      {"596523:14:07.9", INT_MAX, 2147483647},
      {"-3579139:24.7", -2147483647, -214748364},
      {"-3579139:24.8", INT_MIN, -214748364},
  };
  for (const TimeCase& c : cases) {
    int tenths = 12345, seconds = 12345;
    EXPECT_EQ(ReadTime(c.text, true, false, &tenths), c.tenths.has_value()) << '"' << c.text << '"';
    EXPECT_EQ(tenths, c.tenths.value_or(12345)) << '"' << c.text << '"';
    EXPECT_EQ(ReadTime(c.text, true, true, &seconds), c.seconds.has_value()) << '"' << c.text << '"';
    EXPECT_EQ(seconds, c.seconds.value_or(12345)) << '"' << c.text << '"';
  }
}

TEST(ReadTime, RefusesAMinusWhereNoNegativeValueIsAllowed) {
  int value = 0;
  for (const char* text : {"-1", "-1:00", "-0:00"}) EXPECT_FALSE(ReadTime(text, false, false, &value)) << text;
  EXPECT_TRUE(ReadTime("+1:00", false, false, &value));
  EXPECT_EQ(value, 600);
}

struct WordCase {
  const char* word;
  const char* name;
  bool same;
};

// Prefixes are tried in both directions, "-cut" against "-cutframes" and the reverse, because a
// comparison that stopped at the shorter word would confuse these two options.
TEST(SameWord, MatchesWholeWordsWithoutRegardToCase) {
  const WordCase cases[] = {
      {"-in", "-in", true},
      {"-IN", "-in", true},
      {"-CutFrames", "-cutframes", true},
      {"-debugoutput", "-DebugOutput", true},
      {"-inx", "-in", false},
      {"-i", "-in", false},
      {"in", "-in", false},
      {"-in ", "-in", false},
      {"", "-in", false},
      {"-cut", "-cutframes", false},
      {"-cutframes", "-cut", false},
  };
  for (const WordCase& c : cases)
    EXPECT_EQ(SameWord(c.word, c.name), c.same) << '"' << c.word << "\" vs \"" << c.name << '"';
}

void SayFirst() { fputs("first ", stderr); }
void SaySecond() {
  fputs("second ", stderr);
  // A fatal stop inside a finisher runs the rest, none twice, and ends the run.
  Fatal("again\n");
}
void SayThird() { fputs("third\n", stderr); }

TEST(FatalDeathTest, RunsEachFinisherOnceInTheOrderAdded) {
  EXPECT_EXIT(
      {
        ClearFinishers();
        AddFinisher(SayFirst);
        AddFinisher(SaySecond);
        AddFinisher(SayFirst);
        AddFinisher(SayThird);
        Fatal("stop\n");
      },
      ::testing::ExitedWithCode(1), "first second third");
  EXPECT_EXIT(
      {
        AddFinisher(SayThird);
        ClearFinishers();
        Fatal("stop\n");
      },
      ::testing::ExitedWithCode(1), "^$");
}

TEST(HeldInputFile, IsHandedOverRewoundAfterItsNameIsGone) {
  char name[] = "/tmp/trimwell-held-XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(3, write(fd, "abc", 3));
  close(fd);
  std::string path = std::string(name) + ".nts";
  ASSERT_EQ(0, rename(name, path.c_str()));
  HoldInputFile(name, "nts");
  ASSERT_EQ(0, unlink(path.c_str()));
  FILE* fh = OpenInputFile(path.c_str());
  char got[4] = {};
  EXPECT_EQ(3u, fread(got, 1, 3, fh));
  EXPECT_STREQ("abc", got);
  fclose(fh);
  // Handed over once: the name is gone, so a second open fails.
  EXPECT_EXIT(OpenInputFile(path.c_str()), ::testing::ExitedWithCode(1), "");
  ForgetHeldFiles();
}

TEST(SyncedToDisk, TakesAFileThatCantBeSyncedAsSynced) {
  FILE* fh = fopen("/dev/null", "wb");
  ASSERT_NE(nullptr, fh);
  EXPECT_TRUE(SyncedToDisk(fh));
  fclose(fh);
}

// Only a file that is no regular file and can't be synced at all passes
// without a sync; a descriptor that can't even be looked at fails.
TEST(FileSynced, PassesOverOnlyWhatCantBeSyncedAtAll) {
  char name[] = "/tmp/trimwell-synced-XXXXXX";
  int file = mkstemp(name);
  ASSERT_GE(file, 0);
  ASSERT_EQ(3, write(file, "abc", 3));
  EXPECT_TRUE(FileSynced(file));
  close(file);
  unlink(name);
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  EXPECT_TRUE(FileSynced(fds[1]));
  close(fds[0]);
  close(fds[1]);
  EXPECT_FALSE(FileSynced(fds[1]));
}

// A stop signal makes the named descriptors' writes return at once: a write
// to a full pipe that nobody reads fails instead of waiting; the descriptors
// forgotten, or never named, are left as they are. Exits with the number of
// the first check that fails, or through the stop (status 1).
bool NonBlocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

void UnblockAndStop() {
  int named[2];
  int forgotten[2];
  int other[2];
  if (pipe(named) != 0 || pipe(forgotten) != 0 || pipe(other) != 0) exit(2);
  CatchStopSignals();
  UnblockAtStop(named[1]);
  UnblockAtStop(forgotten[1]);
  ForgetUnblock(forgotten[1]);
  if (StopSignalled()) exit(3);
  raise(SIGTERM);
  if (!StopSignalled()) exit(4);
  if (!NonBlocking(named[1]) || NonBlocking(forgotten[1]) || NonBlocking(other[1])) exit(5);
  static char block[1 << 20];
  if (write(named[1], block, sizeof block) == ssize_t(sizeof block)) exit(6);
  // Named after the signal came: unblocked at once.
  UnblockAtStop(other[1]);
  if (!NonBlocking(other[1])) exit(7);
  StopIfSignalled();
  exit(8);
}

TEST(StopSignalDeathTest, UnblocksTheNamedDescriptorsWrites) {
  EXPECT_EXIT(UnblockAndStop(), ::testing::ExitedWithCode(1), "");
}

// While the finishers of a fatal stop run, a stop signal ends nothing: the
// finishers all run, and the line printed is the first one's.
void StopInAFinisher() {
  StopIfSignalled();
  fputs("finished ", stderr);
}

void StopWithFinishers() {
  CatchStopSignals();
  ClearFinishers();
  AddFinisher(StopInAFinisher);
  AddFinisher(SayThird);
  raise(SIGTERM);
  StopIfSignalled();
}

TEST(StopSignalDeathTest, EndsNothingWhileTheFinishersRun) {
  EXPECT_EXIT(StopWithFinishers(), ::testing::ExitedWithCode(1), "finished third");
}

}  // namespace
