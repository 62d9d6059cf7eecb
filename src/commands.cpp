#include "commands.h"

#include <cstdio>
#include <cstring>

#include "cuts.h"
#include "index.h"

// Whether lines are still to come, and whether the cuts they add are aligned:
// set by StartCommands.
static bool s_pending = false;
static bool s_alignCuts = false;

bool CommandsPending() { return s_pending; }

void StartCommands(bool fromStdin, bool alignCuts) {
  s_pending = fromStdin;
  s_alignCuts = alignCuts;
}

static const char kDelimiters[] = " ,\n";

// The command line in hand as it was read, without its line end, for the
// line that refuses it.
static char s_commandLine[kMaxLine];

// Ends the run on the command line in hand.
[[noreturn]] static void RefuseCommand() { Fatal("Invalid input on STDIN: %s\n", s_commandLine); }

// The next word of the line being split, or null.
static const char* NextWord() { return strtok(nullptr, kDelimiters); }

// The next word as a whole number of frames; refuses the line without one.
static int FrameWord() {
  const char* word = NextWord();
  int value;
  if (word == nullptr || !ReadInteger(word, true, &value)) RefuseCommand();
  return value;
}

// The next word as a time in tenths of a second; refuses the line without
// one. Times here are never counted back from the end, so no minus is taken.
static int TimeWord() {
  const char* word = NextWord();
  int value;
  if (word == nullptr || !ReadTime(word, false, false, &value)) RefuseCommand();
  return value;
}

static void Recount() { SetInputEntryCount(CountIndexFrames()); }

static int FrameOfTime(int time, const Slice& slice) {
  return static_cast<int>(FrameFromTimeX(static_cast<uint32_t>(time), slice.startFrame));
}

static void PrintEndCommand(const char* cmd, const Slice& slice) {
  Debug("cmd: %s to: %d nts frame count: %d\n", cmd, slice.endFrame, InputEntryCount());
}

static void EndOfInput(Slice& slice) {
  Debug("EOF stdin \n");
  s_pending = false;
  Recount();
  slice.endFrame = InputEntryCount();
}

// Carries out the command word cmd with the numbers that follow it on slice.
// A cut whose end lies before its start refuses the line before it changes
// anything.
static void CarryOut(const char* cmd, Slice& slice) {
  if (SameWord(cmd, "-cutFrames")) {
    int from = FrameWord();
    int to = FrameWord();
    if (to < from) RefuseCommand();
    slice.endFrame = to;
    if (InputEntryCount() < static_cast<long long>(to) + kMaxAdjustment) Recount();
    AppendCut(from, to, false, s_alignCuts);
  } else if (SameWord(cmd, "-chkptFrame")) {
    slice.endFrame = FrameWord();
    if (InputEntryCount() < slice.endFrame) Recount();
  } else if (SameWord(cmd, "-endFrame")) {
    int to = FrameWord();
    s_pending = false;
    slice.endFrame = to;
    Recount();
    PrintEndCommand(cmd, slice);
  } else if (SameWord(cmd, "-cut")) {
    Recount();
    // Both times are found in one scan from the slice's start.
    uint32_t times[2];
    times[0] = static_cast<uint32_t>(TimeWord());
    times[1] = static_cast<uint32_t>(TimeWord());
    if (times[1] < times[0]) RefuseCommand();
    uint32_t frames[2];
    FramesFromTimesX(times, 2, slice.startFrame, frames);
    int from = static_cast<int>(frames[0]);
    int to = static_cast<int>(frames[1]);
    slice.endFrame = to;
    AppendCut(from, to, false, s_alignCuts);
  } else if (SameWord(cmd, "-chkpt")) {
    Recount();
    slice.endFrame = FrameOfTime(TimeWord(), slice);
  } else if (SameWord(cmd, "-end")) {
    Recount();
    int to = FrameOfTime(TimeWord(), slice);
    s_pending = false;
    slice.endFrame = to;
    PrintEndCommand(cmd, slice);
  } else {
    RefuseCommand();
  }
}

// Reads one line of standard input into line: up to and including its line
// feed, at most kMaxLine - 1 characters (the rest of a longer line is the
// next line), terminated. Returns its length, 0 at the end of standard input.
// Ends the run with "Read failure on STDIN\n" when the read fails.
static size_t ReadLine(char* line) {
  size_t length = 0;
  while (length + 1 < kMaxLine) {
    int c = getc(stdin);
    if (c == EOF) break;
    line[length++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  line[length] = '\0';
  if (ferror(stdin)) {
    // A stopping signal ends the wait for a line.
    StopIfSignalled();
    Fatal("Read failure on STDIN\n");
  }
  return length;
}

void ReadCommand(Slice& slice) {
  static char inpline[kMaxLine];
  for (;;) {
    size_t length = ReadLine(inpline);
    if (length == 0) {
      EndOfInput(slice);
      break;
    }
    Debug("stdin line: %s", inpline);
    // The line end, a carriage return before the line feed included, is no
    // part of the last word.
    if (length > 0 && inpline[length - 1] == '\n') inpline[--length] = '\0';
    if (length > 0 && inpline[length - 1] == '\r') inpline[--length] = '\0';
    snprintf(s_commandLine, sizeof s_commandLine, "%s", inpline);
    // A NUL byte is no part of a command (standard input on /dev/zero would
    // otherwise give empty lines for ever).
    if (strlen(inpline) != length) RefuseCommand();
    const char* cmd = strtok(inpline, kDelimiters);
    if (feof(stdin)) {
      EndOfInput(slice);
      break;
    }
    if (cmd == nullptr) continue;
    CarryOut(cmd, slice);
    break;
  }
  if (slice.endFrame > InputEntryCount()) {
    Debug("End frame: %d exceeds nts frame count: %d by %d\n", slice.endFrame,
          InputEntryCount(), slice.endFrame - InputEntryCount());
    slice.endFrame = InputEntryCount();
  }
}
