// Incremental mode: with "-stdin" the first input is copied in slices whose
// ends come from command lines on standard input. The recordings here are
// regular: 40 ms frames, an I-frame every 12 frames, frame 0 at byte 7000
// (its lead-in starts at byte 768), play times from 100000 ms.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "e2e.h"
#include "feeder.h"
#include "fixture.h"
#include "lines.h"
#include "model.h"

namespace fixture {
namespace {

constexpr int kFrameMs = 40;
constexpr int kWaitMs = 30000;

uint64_t RoundDown(uint64_t value) { return value / kChunkSize * kChunkSize; }

const Plans Plan{0, 200, 3000};

// A cut as it stands once aligned, and the first frame it acts on: a cut
// that a command appends leaves the frames already copied as they are.
struct CutInForce {
  int out, in;
  int from = 0;
};

// The job "-in in -out out -stdin" that copied rec in these slices with these
// cuts in force, and what the model says it printed and wrote.
struct Expected {
  model::Job job;
  model::Expected want;
};

Expected ExpectedCopy(const Recording& rec, const std::vector<model::Slice>& slices,
                      const std::vector<CutInForce>& cuts = {}) {
  Expected x;
  x.job = model::JobOf(rec);
  x.job.inputs[0].name = "in";
  x.job.slices = slices;
  x.job.align = false;
  for (const CutInForce& c : cuts) x.job.cuts.push_back({c.out, c.in, false, c.from});
  x.want = model::Expect(x.job);
  return x;
}

void AppendFile(const std::string& path, const Bytes& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::app);
  file.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

Bytes BytesBetween(const Bytes& bytes, size_t begin, size_t end) {
  return Bytes(bytes.begin() + long(begin), bytes.begin() + long(end));
}

struct CommandCase {
  const char* name;
  std::string stdinText;
  std::vector<std::string> extraArgs;
  int end;                       // frames copied: those before end
  std::vector<CutInForce> cuts;  // as aligned
  std::string stoppedShort = {}; // a command that asked for more than the recording holds
};

class Incremental : public E2E {
 protected:
  const Recording& Make(int frames) {
    rec_ = MakeRegular(Plan(frames));
    rec_.Write(Path("in"));
    return rec_;
  }

  RunResult RunStdin(const std::string& stdinText, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"-in", "in", "-out", "out", "-stdin"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args, stdinText);
  }

  // A conversation that ran to its end: the header line, the marks and the
  // summary, status 0, and an output holding exactly the frames expected.
  void ExpectCompleted(const RunResult& r, const Expected& x) {
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(x.want.out, r.out);
    EXPECT_EQ(0, x.want.status);
    EXPECT_EQ(0, r.status);
    ExpectOutput(x);
  }

  // Runs every case on a 300-frame recording: each completes with the header
  // line and the summary, and its output holds exactly the frames it names.
  void ExpectCopies(const std::vector<CommandCase>& cases) {
    const Recording& rec = Make(300);
    for (const CommandCase& c : cases) {
      SCOPED_TRACE(c.name);
      RunResult r = RunStdin(c.stdinText, c.extraArgs);
      // The recording's 300 frames, the last at 11.96 s: complete, written by
      // nobody.
      model::Slice slice = {c.end, 300};
      if (!c.stoppedShort.empty()) slice.note = model::StoppedShort(300, 299 * kFrameMs, c.stoppedShort);
      ExpectCompleted(r, ExpectedCopy(rec, {slice}, c.cuts));
    }
  }

  void ExpectOutput(const Expected& x) {
    EXPECT_EQ("", model::CompareFiles(x.want, x.job, Path("out"), rec_.hd));
  }

  // trimwell in conversation with the test, printing into files of the
  // test's directory.
  std::unique_ptr<Conversation> Converse(const std::vector<std::string>& args,
                                         int stdinFd = -1) {
    return std::make_unique<Conversation>(EmulatedCommand(ProgramPath(), args), Dir(),
                                          Path("stdout.txt"), Path("stderr.txt"), stdinFd);
  }

  Recording rec_;
};

// An empty line is passed over: once the program has taken one, it has
// carried out every line sent before it (and copied its slice) and waits for
// the next line.
bool Settle(Conversation& program, const Deadline& deadline) {
  return program.WaitTaken(deadline) && program.Send("\n", deadline) &&
         program.WaitTaken(deadline);
}

// ---- commands and the end of input ----


// A 600-character line read as a line of 511 characters and one of 89: the
// second command starts right at character 511, and the first line's last
// character is a word of its own.
std::string LongLine() {
  std::string first = "-chkptFrame 100";
  first.resize(510, ' ');
  first += 'x';
  std::string second = "-endFrame 200";
  second.resize(88, ' ');
  second += '\n';
  return first + second;
}

TEST_F(Incremental, CommandsSetTheEndOfEachSliceAndAppendCuts) {
  const std::vector<CommandCase> cases = {
      {"an end frame ends the input", "-endFrame 200\n", {}, 200, {}},
      {"end of input before any command copies everything", "", {}, 300, {}},
      {"end of input after a checkpoint copies the rest", "-chkptFrame 100\n", {}, 300, {}},
      {"a checkpoint beyond the index ends at its last entry, the next slice starts there",
       "-chkptFrame 700\n-endFrame 300\n", {}, 300, {}},
      {"a frame cut is aligned: 96 and 204 are the nearest I-frames",
       "-cutFrames 100 200\n-endFrame 250\n", {}, 250, {{96, 204}}},
      {"a frame cut without alignment", "-cutFrames 100 200\n-endFrame 250\n",
       {"-noAlignCuts"}, 250, {{100, 200}}},
      {"command words in any case, numbers split by commas",
       "-CUTFRAMES 100,200\n-ENDframe,,250\n", {}, 250, {{96, 204}}},
      {"a time cut: 4.1 s is frame 103, 7.9 s frame 198", "-cut 41 79\n-endFrame 250\n",
       {"-noAlignCuts"}, 250, {{103, 198}}},
      {"a time cut aligned: out goes up to 108 (nearer), in up to 204 (a tie)",
       "-cut 41 79\n-endFrame 250\n", {}, 250, {{108, 204}}},
      {"a frame cut's slice ends where the command says, not where the cut was aligned to",
       "-cutFrames 100 205\n-end 1\n", {}, 205, {{96, 204}}},
      {"a time cut's slice ends at the unaligned frame: 8.2 s is frame 205, aligned to 204",
       "-cut 41 82\n-end 1\n", {}, 205, {{108, 204}}},
      {"a cut acts only on the frames copied after it",
       "-chkptFrame 150\n-cutFrames 100 200\n-endFrame 250\n", {}, 250, {{96, 204, 150}}},
      {"time cuts the copy has passed convert to where it stands and remove nothing",
       "-chkptFrame 150\n-cut 40 50\n-endFrame 250\n", {"-noAlignCuts"}, 250, {}},
      {"a checkpoint time: 4.1 s is frame 103, then a cut from there",
       "-chkpt 41\n-cutFrames 0 250\n-endFrame 260\n", {}, 260, {{0, 252, 103}}},
      {"an end time: 4.1 s is frame 103", "-end 41\n", {}, 103, {}},
      {"an end time past the last frame of a recording nobody writes: all of it, and a line",
       "-end 999\n", {}, 300, {}, "-end 999"},
      {"an end frame past it", "-endFrame 500\n", {}, 300, {}, "-endFrame 500"},
      {"an end frame at its end is no shortfall", "-endFrame 300\n", {}, 300, {}},
      {"a frame cut past it runs to its end", "-cutFrames 250 400\n-endFrame 300\n", {}, 300,
       {{252, 400}}, "-cutFrames 250 400"},
      {"a time cut past it runs to its end", "-cut 100 200\n", {}, 300, {{252, 300}},
       "-cut 100 200"},
      {"words after the numbers are ignored", "-endFrame 200 junk\n", {}, 200, {}},
      {"a last line without line feed is not carried out", "-endFrame 200", {}, 300, {}},
      {"a last line without line feed is not even looked at", "-chkptFrame 100\n-stop", {}, 300,
       {}},
      {"a number stops at a carriage return", "-endFrame 200\r\n", {}, 200, {}},
      {"lines without any word are passed over", "\n   \n, ,,\n-endFrame 200\n", {}, 200, {}},
      {"lines after an end command are never read", "-endFrame 200\n-stop\n", {}, 200, {}},
      {"a 600-character line is two lines of 511 and 89", LongLine(), {}, 200, {}},
  };
  ExpectCopies(cases);
}

// A time whose frame lies behind the copy (past the last entry, when every
// entry is copied already, converts to the last entry) gives an empty slice;
// the next slice starts where the copy stands, so no frame is copied twice.
TEST_F(Incremental, AnEndBehindTheCopyGivesAnEmptySlice) {
  const std::vector<CommandCase> cases = {
      {"checkpoint time", "-chkptFrame 300\n-chkpt 999\n-endFrame 300\n", {}, 300, {}},
      {"end time", "-chkptFrame 300\n-end 999\n", {}, 300, {}, "-end 999"},
      {"cut times", "-chkptFrame 300\n-cut 990 999\n-endFrame 300\n", {}, 300, {}, "-cut 990 999"},
      {"a checkpoint time the copy has passed", "-chkptFrame 150\n-chkpt 10\n-endFrame 300\n",
       {}, 300, {}},
  };
  ExpectCopies(cases);
}

// The same with the index growing after the end behind the copy: the frames
// counted later follow the last one copied, each once.
TEST_F(Incremental, AfterAnEndBehindTheCopyTheNextSliceGoesOnFromIt) {
  const Recording& rec = Make(300);
  const Bytes index = EncodeIndex(rec.entries, false);
  WriteFile(Path("in.nts"), BytesBetween(index, 0, 100 * kEntrySizeSD));
  Deadline deadline(kWaitMs);
  auto program = Converse({"-in", "in", "-out", "out", "-stdin"});
  ASSERT_TRUE(program->Send("-chkptFrame 100\n", deadline));
  ASSERT_TRUE(program->WaitTaken(deadline));
  ASSERT_TRUE(program->Send("-chkpt 999\n", deadline));
  ASSERT_TRUE(Settle(*program, deadline));
  AppendFile(Path("in.nts"), BytesBetween(index, 100 * kEntrySizeSD, index.size()));
  ASSERT_TRUE(program->Send("-endFrame 200\n", deadline));
  RunResult r = program->Finish(deadline);
  // Frame 99 was the last entry counted when its slice was copied.
  Expected x = ExpectedCopy(rec, {{100, 100}, {99, 100}, {200, 300}});
  ExpectCompleted(r, x);
}

// ---- failures ----

struct FailureCase {
  const char* name;
  std::string stdinText;
  int commandLineCuts;  // "-cutframes 400 400" given this often, a cut of nothing
  std::string line;     // the last line printed
};

TEST_F(Incremental, RefusedCommandsEndTheRunWithTheirLine) {
  // The line refused, named in the failure line without its line end.
  auto invalid = [](const std::string& line) { return "Invalid input on STDIN: " + line + "\n"; };
  const std::vector<FailureCase> cases = {
      {"a word that is no command", "-stop\n", 0, invalid("-stop")},
      {"a refused line after a slice", "-chkptFrame 100\n-stop\n", 0, invalid("-stop")},
      {"an end frame without its number", "-endFrame\n", 0, invalid("-endFrame")},
      {"an end time without its number", "-end\n", 0, invalid("-end")},
      {"a checkpoint frame without its number", "-chkptFrame \n", 0, invalid("-chkptFrame ")},
      {"a checkpoint time without its number", "-chkpt\n", 0, invalid("-chkpt")},
      {"a frame cut with one number", "-cutFrames 100\n", 0, invalid("-cutFrames 100")},
      {"a time cut with one number", "-cut 40\n", 0, invalid("-cut 40")},
      {"a carriage return ending the line is no part of a word", "-end\r\n", 0, invalid("-end")},
      {"a carriage return does not split words", "-endFrame\r200\n", 0, invalid("-endFrame\r200")},
      {"a tab is no delimiter", "-endFrame\t200\n", 0, invalid("-endFrame\t200")},
      {"a tab before the word", "\t-endFrame 200\n", 0, invalid("\t-endFrame 200")},
      {"a frame with letters", "-endFrame 200x\n", 0, invalid("-endFrame 200x")},
      {"a frame as a time", "-chkptFrame 1:00\n", 0, invalid("-chkptFrame 1:00")},
      {"a time with a unit", "-cut 1:7x 2:00\n", 0, invalid("-cut 1:7x 2:00")},
      {"a fraction of a plain number", "-chkpt 1.5\n", 0, invalid("-chkpt 1.5")},
      {"a negative time, never counted back here", "-end -10\n", 0, invalid("-end -10")},
      {"a reversed time cut", "-cut 900 600\n", 0, invalid("-cut 900 600")},
      {"a reversed time cut in time words", "-cut 1:30 1:00.5\n", 0, invalid("-cut 1:30 1:00.5")},
      {"a reversed frame cut", "-cutFrames 200 100\n", 0, invalid("-cutFrames 200 100")},
      {"a reversed cut after a slice", "-chkptFrame 50\n-cutFrames 200 100\n", 0,
       invalid("-cutFrames 200 100")},
      {"a negative cut end is not counted back: the cut is reversed", "-cutFrames 10 -1\n", 0,
       invalid("-cutFrames 10 -1")},
      {"the 33rd cut from a frame cut", "-cutFrames 10 20\n", 32, "Too many cut points\n"},
      {"the 33rd cut from a time cut", "-cut 10 20\n", 32, "Too many cut points\n"},
      {"the 33rd cut counts the cuts of the commands", "-cutFrames 10 20\n-cut 50 60\n", 31,
       "Too many cut points\n"},
      {"a negative end is not counted back: aligning it reads entry -1", "-cutFrames -5 -1\n", 0, "GetFrameDataIn called with invalid data\n"},
  };
  const Recording& rec = Make(300);
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> extra;
    for (int i = 0; i < c.commandLineCuts; ++i)
      extra.insert(extra.end(), {"-cutframes", "400", "400"});
    RunResult r = RunStdin(c.stdinText, extra);
    EXPECT_EQ(HeaderLines(rec) + c.line, r.out);
    EXPECT_EQ(1, r.status);
    // The job stopped before its end: the index holds the frames the stream holds.
    EXPECT_TRUE(StoppedConsistently(Path("out"), false));
  }
}

TEST_F(Incremental, AReadErrorOnStandardInputEndsTheRun) {
  const Recording& rec = Make(300);
  // Reading a directory fails with an error, not with the end of input.
  int directory = ::open(Dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  auto program = Converse({"-in", "in", "-out", "out", "-stdin"}, directory);
  ::close(directory);
  RunResult r = program->Finish(Deadline(kWaitMs));
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(HeaderLines(rec) + "Read failure on STDIN\n", r.out);
  EXPECT_EQ(1, r.status);
}

// A connection whose other end resets it fails the next read with an error.
// The line read before is not carried out again: with 31 cuts on the command
// line its cut is the 32nd, and a second one would be refused as the 33rd.
TEST_F(Incremental, AReadErrorAfterALineDoesNotCarryItOutAgain) {
  Make(300);
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
  ASSERT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
  ASSERT_EQ(0, ::listen(listener, 1));
  int sender = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(0, ::connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address));
  int receiver = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  ASSERT_GE(receiver, 0);

  std::vector<std::string> args = {"-in", "in", "-out", "out", "-stdin", "-DebugOutput"};
  for (int i = 0; i < 31; ++i) args.insert(args.end(), {"-cutframes", "400", "400"});
  Deadline deadline(kWaitMs);
  auto program = Converse(args, receiver);
  ::close(receiver);
  const std::string command = "-cutFrames 10 20\n";
  ASSERT_EQ(ssize_t(command.size()), ::write(sender, command.data(), command.size()));
  EXPECT_TRUE(program->WaitForOutput("stdin line: " + command, 0, deadline));
  linger reset = {1, 0};  // closing sends a reset
  ASSERT_EQ(0, ::setsockopt(sender, SOL_SOCKET, SO_LINGER, &reset, sizeof reset));
  ::close(sender);
  RunResult r = program->Finish(deadline);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(std::string::npos, r.out.find("Too many cut points"));
  const std::string last = "Read failure on STDIN\n";
  ASSERT_GE(r.out.size(), last.size());
  EXPECT_EQ(last, r.out.substr(r.out.size() - last.size()));
  EXPECT_EQ(1, r.status);
}

// ---- diagnostic lines ----

struct DiagnosticCase {
  const char* name;
  int frames;
  std::string stdinText;
  std::vector<std::string> lines;  // printed in this order, each in one piece
};

TEST_F(Incremental, DiagnosticLinesShowTheCommandsAndTheClamp) {
  std::string longLine = LongLine();
  const std::vector<DiagnosticCase> cases = {
      {"an end frame within the index", 900, "-endFrame 600\n",
       {"stdin line: -endFrame 600\n", "cmd: -endFrame to: 600 nts frame count: 900\n"}},
      {"an end frame beyond the index is cut back", 300, "-endFrame 500\n",
       {"cmd: -endFrame to: 500 nts frame count: 300\n"
        "End frame: 500 exceeds nts frame count: 300 by 200\n"}},
      {"an end time shows the frame it converts to, with the word as read", 300, "-End 41\n",
       {"cmd: -End to: 103 nts frame count: 300\n"}},
      {"an end time the copy has passed converts to the frame where it stands", 300,
       "-chkptFrame 150\n-end 10\n", {"cmd: -end to: 150 nts frame count: 300\n"}},
      {"a checkpoint beyond the index, then the end of input", 400, "-chkptFrame 700\n",
       {"stdin line: -chkptFrame 700\n", "End frame: 700 exceeds nts frame count: 400 by 300\n",
        "EOF stdin \n"}},
      {"a last line without line feed is shown, then the end of input", 300, "-endFrame 500",
       {"stdin line: -endFrame 500EOF stdin \n"}},
      {"a long line is shown as the two lines it is read as", 300, longLine,
       {"stdin line: " + longLine.substr(0, 511), "stdin line: " + longLine.substr(511)}},
  };
  for (const DiagnosticCase& c : cases) {
    SCOPED_TRACE(c.name);
    Make(c.frames);
    RunResult r = RunStdin(c.stdinText, {"-DebugOutput"});
    EXPECT_EQ(0, r.status);
    size_t at = 0;
    for (const std::string& line : c.lines) {
      size_t found = r.out.find(line, at);
      EXPECT_NE(std::string::npos, found) << "missing, or out of order: " << line;
      if (found != std::string::npos) at = found + line.size();
    }
  }
}

// ---- re-counts of a growing index ----

// The index holds 100 of the 300 entries when the program starts and its
// first command, -chkptFrame 10, is read; then the rest is appended. Each
// command re-counts the entries by its own rule.
struct RecountCase {
  const char* name;
  std::string commands;  // after -chkptFrame 10
  std::vector<model::Slice> slices;
  std::vector<CutInForce> cuts;
};

TEST_F(Incremental, CommandsRecountTheGrowingIndexByTheirRules) {
  const std::vector<RecountCase> cases = {
      {"a checkpoint beyond the count re-counts", "-chkptFrame 150\n-end 0\n",
       {{10, 100}, {150, 300}}, {}},
      {"a checkpoint at the count does not: its last frame ends on a chunk boundary, the next "
       "starts at its own position",
       "-chkptFrame 100\n-endFrame 200\n", {{10, 100}, {100, 100}, {200, 300}}, {}},
      {"a frame cut re-counts when the count is below its end + 50",
       "-cutFrames 60 90\n-chkptFrame 100\n-endFrame 200\n",
       {{10, 100}, {90, 300}, {100, 300}, {200, 300}}, {{60, 96, 10}}},
      {"a frame cut whose end + 50 is within the count does not",
       "-cutFrames 20 40\n-chkptFrame 100\n-endFrame 200\n",
       {{10, 100}, {40, 100}, {100, 100}, {200, 300}}, {{24, 36, 10}}},
      {"a frame cut aligns with the new count: its end 130 moves to 132",
       "-cutFrames 90 130\n-endFrame 200\n", {{10, 100}, {130, 300}, {200, 300}},
       {{84, 132, 10}}},
      {"a checkpoint time re-counts: 6.0 s is frame 150", "-chkpt 60\n-end 0\n",
       {{10, 100}, {150, 300}}, {}},
      {"a time cut re-counts: 4.0 s and 6.0 s are frames 100 and 150",
       "-cut 40 60\n-end 0\n", {{10, 100}, {150, 300}}, {{96, 156, 10}}},
      {"an end time re-counts", "-end 60\n", {{10, 100}, {150, 300}}, {}},
      {"an end frame re-counts", "-endFrame 250\n", {{10, 100}, {250, 300}}, {}},
      {"the end of input re-counts", "", {{10, 100}, {300, 300}}, {}},
  };
  const Recording& rec = Make(300);
  const Bytes index = EncodeIndex(rec.entries, false);
  for (const RecountCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Path("in.nts"), BytesBetween(index, 0, 100 * kEntrySizeSD));
    Deadline deadline(kWaitMs);
    auto program = Converse({"-in", "in", "-out", "out", "-stdin"});
    ASSERT_TRUE(program->Send("-chkptFrame 10\n", deadline));
    ASSERT_TRUE(program->WaitTaken(deadline));
    AppendFile(Path("in.nts"), BytesBetween(index, 100 * kEntrySizeSD, index.size()));
    ASSERT_TRUE(program->Send(c.commands, deadline));
    RunResult r = program->Finish(deadline);
    Expected x = ExpectedCopy(rec, c.slices, c.cuts);
    ExpectCompleted(r, x);
  }
}

// A partly written entry at the end of the index is not counted: the slice
// stops before it, and once it is whole the next slice takes it.
TEST_F(Incremental, AnEntryStillBeingWrittenIsNotCounted) {
  const Recording& rec = Make(300);
  const Bytes index = EncodeIndex(rec.entries, false);
  const size_t written = 100 * kEntrySizeSD + kEntrySizeSD / 2;
  WriteFile(Path("in.nts"), BytesBetween(index, 0, written));
  Deadline deadline(kWaitMs);
  auto program = Converse({"-in", "in", "-out", "out", "-stdin"});
  ASSERT_TRUE(program->Send("-chkptFrame 150\n", deadline));
  ASSERT_TRUE(Settle(*program, deadline));
  AppendFile(Path("in.nts"), BytesBetween(index, written, index.size()));
  ASSERT_TRUE(program->Send("-endFrame 200\n", deadline));
  RunResult r = program->Finish(deadline);
  Expected x = ExpectedCopy(rec, {{100, 100}, {200, 300}});
  ExpectCompleted(r, x);
}

// The recorder has written the stream just up to the end of the last indexed
// frame's span when the slice is copied; then stream and index grow. The next
// slice reads on where the stream ended before, without a read failure.
TEST_F(Incremental, AStreamThatGrowsWithItsIndexIsReadOnFromWhereItEnded) {
  const Recording& rec = Make(300);
  const Bytes index = EncodeIndex(rec.entries, false);
  const Entry& last = rec.entries[99];
  const uint64_t streamEnd = RoundDown(last.position + last.size) + kChunkSize;
  WriteFile(Path("in.nts"), BytesBetween(index, 0, 100 * kEntrySizeSD));
  WriteFile(Path("in.ts"), rec.StreamBytes(0, streamEnd));
  Deadline deadline(kWaitMs);
  auto program = Converse({"-in", "in", "-out", "out", "-stdin"});
  ASSERT_TRUE(program->Send("-chkptFrame 100\n", deadline));
  ASSERT_TRUE(Settle(*program, deadline));
  AppendFile(Path("in.ts"), rec.StreamBytes(streamEnd, rec.stream.size()));
  AppendFile(Path("in.nts"), BytesBetween(index, 100 * kEntrySizeSD, index.size()));
  ASSERT_TRUE(program->Send("-endFrame 200\n", deadline));
  RunResult r = program->Finish(deadline);
  Expected x = ExpectedCopy(rec, {{100, 100}, {200, 300}});
  ExpectCompleted(r, x);
}

// ---- a stream that lags behind its index ----

// The stream is written up to some byte inside frame f when -chkptFrame 200
// arrives: the slice ends at f, which gets no entry. Once the stream is
// complete, -endFrame 200 copies f again from its start, behind whatever of
// it was already written.
struct LagCase {
  const char* name;
  bool afterCut;  // f follows a cut given on the command line (starts a section)
  bool firstPieceMissing;  // the stream ends where f begins, inside a chunk
};

TEST_F(Incremental, AFrameWhoseStreamIsIncompleteIsCopiedAgainByTheNextSlice) {
  const std::vector<LagCase> cases = {
      {"within a section, the stream ends inside the frame's span", false, false},
      {"within a section, the stream ends where the frame begins", false, true},
      {"at a section start, nothing of the span can be read", true, false},
  };
  const Recording& rec = Make(300);
  for (const LagCase& c : cases) {
    SCOPED_TRACE(c.name);
    // f: an I-frame from 120 on that shares its first chunk with the frame
    // before, and whose span reaches past the chunk after its first.
    int f = 120;
    auto pos = [&](int i) { return rec.entries[size_t(i)].position; };
    while (pos(f) % kChunkSize == 0 || pos(f + 1) <= RoundDown(pos(f)) + 2 * kChunkSize) f += 12;
    // Whole chunks up to the one holding f's first byte; or a chunk written
    // only in part, up to that byte.
    const uint64_t written = c.firstPieceMissing ? pos(f) : RoundDown(pos(f)) + kChunkSize;
    WriteFile(Path("in.ts"), rec.StreamBytes(0, written));
    std::vector<std::string> args = {"-in", "in", "-out", "out", "-stdin"};
    std::vector<CutInForce> cuts;
    if (c.afterCut) {
      args.insert(args.end(), {"-cutframes", std::to_string(f - 24), std::to_string(f)});
      cuts.push_back({f - 24, f});
    }

    Deadline deadline(kWaitMs);
    auto program = Converse(args);
    ASSERT_TRUE(program->Send("-chkptFrame 200\n", deadline));
    ASSERT_TRUE(Settle(*program, deadline));
    AppendFile(Path("in.ts"), rec.StreamBytes(written, rec.streamBase + rec.stream.size()));
    ASSERT_TRUE(program->Send("-endFrame 200\n", deadline));
    RunResult r = program->Finish(deadline);

    // The first slice ends at f, leaving in the output the piece of f up to
    // the chunk grid, which was read and written before the read that failed;
    // the second copies f again, whole.
    Expected x = ExpectedCopy(rec, {{200, 300, written}, {200, 300}}, cuts);
    std::string failure;
    if (c.afterCut) {
      failure = "";  // the span starts on the grid: nothing read, nothing said
    } else if (c.firstPieceMissing) {
      failure = Format("\nRead failure/EOF at frame %d skipping rest of file (endframe %d)\n", f, 200);
    } else {
      const uint64_t leftOver = RoundDown(pos(f) + kChunkSize - 1) - pos(f);
      const long long frameSize = (long long)(pos(f + 1) - pos(f));
      failure = Format("\nRead failure/EOF within frame %d, readPosition %lld Fsize %lld, ", f,
                       (long long)pos(f), (long long)written) +
                Format("chunk 0, frameSize %lld, towrite %lld, skipping rest of file\n", frameSize,
                       frameSize - (long long)leftOver);
    }
    EXPECT_EQ(HeaderLines(rec) + failure + "\n" +
                  Summary(x.want.entries.size(), 0, x.want.length),
              x.want.out);
    ExpectCompleted(r, x);
  }
}

// ---- progress marks and later inputs ----

// While commands come from standard input the marks come every 1500 frames;
// a later input is copied whole, without commands, with a mark every 1/80 of
// its entries.
struct MarksCase {
  const char* name;
  std::string stdinText;
  std::vector<std::string> extraArgs;
  CutInForce cut;     // as aligned
  std::string marks;  // the first input's
};

TEST_F(Incremental, MarksEvery1500FramesAndLaterInputsCopiedWhole) {
  RegularPlan first = Plan(3200);
  first.minFrameSize = 200;
  first.maxFrameSize = 400;
  const Recording in0 = MakeRegular(first);
  in0.Write(Path("in"));
  RegularPlan second = Plan(800);
  second.streamTag = 1;
  second.seed = 2;
  const Recording in1 = MakeRegular(second);
  in1.Write(Path("second"));
  const std::vector<MarksCase> cases = {
      {"cut [96, 204): the mark after frame 1499 covers cut frames, the one after 2999 not",
       "-cutFrames 100 200\n-endFrame 3100\n-stop\n", {}, {96, 204}, "-+"},
      {"frame 1499 alone cut: the first mark's stretch ends with it",
       "-cutFrames 1499 1500\n-endFrame 3100\n", {"-noAlignCuts"}, {1499, 1500}, "-+"},
  };
  for (const MarksCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-in", "in", "-in", "second", "-out", "out", "-stdin"};
    args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
    RunResult r = Run(args, c.stdinText);
    const int entries = c.cut.out + (3100 - c.cut.in) + 800;
    // One timeline of 40 ms steps; the second input's first entry repeats the
    // play time of the entry before it.
    const uint32_t length = uint32_t(entries - 2) * kFrameMs / 1000;
    EXPECT_EQ(HeaderLines(in0) + c.marks + "\n" + HeaderLines(in1) + std::string(80, '+') + "\n" +
                  Summary(size_t(entries), 0, length),
              r.out);
    EXPECT_EQ(0, r.status);
    // The second input's entries end the output index, all of them; every
    // byte as the model has it.
    Expected x = ExpectedCopy(in0, {{3100, 3200}}, {c.cut});
    x.job.inputs.push_back(x.job.inputs[0]);
    x.job.inputs[1].name = "second";
    x.job.inputs[1].rec = &in1;
    x.want = model::Expect(x.job);
    ExpectCompleted(r, x);
    std::vector<Entry> out = ReadIndex(Path("out.nts"), false);
    ASSERT_EQ(size_t(entries), out.size());
    for (int k = 0; k < 800; ++k)
      EXPECT_EQ(in1.entries[size_t(k)].PESTimeStamp, out[size_t(entries - 800 + k)].PESTimeStamp)
          << "second input, entry " << k;
  }
}

}  // namespace
}  // namespace fixture
