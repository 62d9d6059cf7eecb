#include "commands.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

#include "copier.h"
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

// What a command waits for: the index holding every entry before frame, or
// by time the first entry from the slice's start whose play time has reached
// time (its frame found once it has); with alignCut an I-frame at or after
// it; and the stream every byte before it. The entries looked at so far for the
// time and for the I-frame, so that no look reads them again.
// A cut's goal also has the cut's start, by frame or by time (its frame
// found, from the slice's start, once an entry has reached it), and the last
// I-frame counted at or before it, which an aligned start never goes below.
struct Goal {
  bool byTime;
  uint32_t time;
  int frame;
  bool alignCut;
  int timeScanned;
  int iFrameScanned;
  bool cut;
  bool startByTime;
  uint32_t startTime;
  int start;
  int startScanned;
  int lastIFrame;
  int lastIScanned;
};

static Goal FrameGoal(int frame, bool alignCut) {
  Goal goal = {};
  goal.frame = frame;
  goal.alignCut = alignCut;
  goal.iFrameScanned = frame;
  return goal;
}

static Goal TimeGoal(int time, bool alignCut, const Slice& slice) {
  Goal goal = {};
  goal.byTime = true;
  goal.time = static_cast<uint32_t>(time);
  goal.frame = -1;
  goal.alignCut = alignCut;
  goal.timeScanned = slice.startFrame;
  return goal;
}

// The goal of a cut from frame from; I-frames are looked for from the
// slice's start, as none before it matters.
static Goal CutGoal(Goal goal, int from, const Slice& slice) {
  goal.cut = true;
  goal.start = from;
  goal.lastIFrame = -1;
  goal.lastIScanned = slice.startFrame;
  return goal;
}

// The goal of a cut from time from (tenths), found from the slice's start.
static Goal TimeCutGoal(Goal goal, uint32_t from, const Slice& slice) {
  goal = CutGoal(goal, -1, slice);
  goal.startByTime = true;
  goal.startTime = from;
  goal.startScanned = slice.startFrame;
  return goal;
}

static long long StreamSize(FILE* stream) {
  struct stat st;
  return fstat(fileno(stream), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// Whether the entries counted hold an I-frame at or after goal.frame.
static bool IFrameFollows(Goal& goal) {
  for (; goal.iFrameScanned < InputEntryCount(); goal.iFrameScanned++)
    if (GetFrameType(GetFrameDataIn(goal.iFrameScanned)) == kFrameTypeI) return true;
  return false;
}

// Whether the recording, as far as counted, has reached goal.
static bool Reached(Goal& goal, FILE* stream) {
  if (goal.byTime && goal.frame < 0) {
    goal.frame = FrameReachingTime(goal.time, goal.timeScanned);
    if (goal.frame < 0) {
      if (InputEntryCount() > goal.timeScanned) goal.timeScanned = InputEntryCount();
      return false;
    }
    goal.iFrameScanned = goal.frame;
  }
  // Nothing lies before a negative frame.
  if (goal.frame < 0) return true;
  if (InputEntryCount() < goal.frame) return false;
  if (goal.alignCut && !IFrameFollows(goal)) return false;
  return StreamSize(stream) >= StreamBytesBefore(goal.frame);
}

// The first frame a cut surely leaves alone, as far as counted: its start,
// or every entry counted while no entry has reached a start time; with
// alignment the last I-frame counted at or before that (none: entry 0).
static int CutSurelyStartsAt(Goal& goal) {
  if (goal.startByTime && goal.start < 0) {
    goal.start = FrameReachingTime(goal.startTime, goal.startScanned);
    if (goal.start < 0 && InputEntryCount() > goal.startScanned) goal.startScanned = InputEntryCount();
  }
  int start = goal.start >= 0 ? goal.start : InputEntryCount();
  if (!goal.alignCut) return start;
  for (; goal.lastIScanned <= start && goal.lastIScanned < InputEntryCount(); goal.lastIScanned++)
    if (GetFrameType(GetFrameDataIn(goal.lastIScanned)) == kFrameTypeI) goal.lastIFrame = goal.lastIScanned;
  return goal.lastIFrame < 0 ? 0 : goal.lastIFrame;
}

// The frame below which the command surely keeps every frame of the slice,
// as far as counted: its end, or every entry counted while no entry has
// reached an end time; for a cut, below the frame before the first one it
// surely leaves alone, as the copy of a kept frame asks whether the next is
// cut.
static int SurelyKeptBelow(Goal& goal) {
  int below = goal.frame >= 0 ? goal.frame : InputEntryCount();
  if (!goal.cut) return below;
  int start = CutSurelyStartsAt(goal) - 1;
  return start < below ? start : below;
}

// Copies what the command surely keeps of the slice and the recording holds.
static void CopyAhead(Goal& goal, Slice& slice, FILE* stream) {
  int below = SurelyKeptBelow(goal);
  if (below > slice.copiedTo) slice.copiedTo = CopyHeldFrames(stream, slice.copiedTo, below);
}

// Whether the recording may still grow: somebody has its index or its
// stream open for writing, or the kernel can't tell.
static bool MayGrow(FILE* stream) {
  return InputIndexWriters() != kNoWriters || FileWriters(fileno(stream)) != kNoWriters;
}

// A pause between two looks at the recording; a stopping signal ends it and
// the run.
static void PauseFollowing() {
  struct timespec pause = {0, static_cast<long>(kFollowPollMs) * kNanosecondsPerMs};
  nanosleep(&pause, nullptr);
  StopIfSignalled();
}

// The index counted afresh without its diagnostic lines: a wait counts it
// every kFollowPollMs.
static void RecountQuietly() {
  bool debug = g_bDebugOutput;
  g_bDebugOutput = false;
  Recount();
  g_bDebugOutput = debug;
}

// Waits until the recording reaches goal: true when it has, false when it
// stopped growing first; meanwhile, after each count, copies what the
// command surely keeps of slice (CopyAhead). Who writes is asked before each
// count, so that what a writer wrote before it closed the files is counted.
static bool Follow(Goal& goal, Slice& slice, FILE* stream) {
  if (Reached(goal, stream)) return true;
  // Pauses since the recording last grew: the first look comes at once.
  int quiet = -1;
  int count = InputEntryCount();
  long long size = StreamSize(stream);
  for (;;) {
    StopIfSignalled();
    bool mayGrow = MayGrow(stream);
    RecountQuietly();
    if (Reached(goal, stream)) return true;
    if (!mayGrow) return false;
    CopyAhead(goal, slice, stream);
    bool grown = InputEntryCount() != count || StreamSize(stream) != size;
    count = InputEntryCount();
    size = StreamSize(stream);
    quiet = grown ? 0 : quiet + 1;
    if (quiet >= kFollowStallPolls) return false;
    PauseFollowing();
  }
}

// Follow, saying so when the recording stopped short of the command's end.
static void FollowOrSay(Goal& goal, Slice& slice, FILE* stream) {
  if (Follow(goal, slice, stream)) return;
  bool stoppedShort = goal.byTime ? goal.frame < 0 : InputEntryCount() < goal.frame;
  if (!stoppedShort) return;
  printf("\nRecording stopped growing at frame %d (%s): %s\n", InputEntryCount(),
         ClockText(PlayTimeSpanTenths()), s_commandLine);
}

// The frame a waited-for time stands for: the one that reached it, or the end
// of the entries counted when the recording stopped short of it.
static int FrameOfGoal(const Goal& goal) { return goal.frame >= 0 ? goal.frame : InputEntryCount(); }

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

// The frames of a time cut whose end the recording has reached, or stopped
// short of: both times found in one scan from the slice's start; a time not
// reached stands for the end of the entries counted.
static void FramesOfTimes(const uint32_t* times, const Slice& slice, int* frames) {
  uint32_t found[2];
  FramesFromTimesX(times, 2, slice.startFrame, found);
  for (int k = 0; k < 2; k++) {
    frames[k] = static_cast<int>(found[k]);
    if (FrameReachingTime(times[k], frames[k] < 0 ? 0 : frames[k]) != frames[k]) frames[k] = InputEntryCount();
  }
}

// A cut the list has no room for is refused before its command waits.
static void RefuseCutIfFull() {
  if (CutCount() >= kMaxCuts) Fatal("Too many cut points\n");
}

// Carries out the command word cmd with the numbers that follow it on slice,
// waiting for the recording (stream) to reach the end of a cut or an end
// command. A cut whose end lies before its start refuses the line before it
// changes anything.
static void CarryOut(const char* cmd, Slice& slice, FILE* stream) {
  if (SameWord(cmd, "-cutFrames")) {
    int from = FrameWord();
    int to = FrameWord();
    if (to < from) RefuseCommand();
    slice.endFrame = to;
    if (InputEntryCount() < static_cast<long long>(to) + kMaxAdjustment) Recount();
    RefuseCutIfFull();
    Goal goal = CutGoal(FrameGoal(to, s_alignCuts), from, slice);
    FollowOrSay(goal, slice, stream);
    AppendCut(from, to, false, s_alignCuts);
  } else if (SameWord(cmd, "-chkptFrame")) {
    slice.endFrame = FrameWord();
    if (InputEntryCount() < slice.endFrame) Recount();
  } else if (SameWord(cmd, "-endFrame")) {
    int to = FrameWord();
    s_pending = false;
    slice.endFrame = to;
    Recount();
    Goal goal = FrameGoal(to, false);
    FollowOrSay(goal, slice, stream);
    PrintEndCommand(cmd, slice);
  } else if (SameWord(cmd, "-cut")) {
    Recount();
    uint32_t times[2];
    times[0] = static_cast<uint32_t>(TimeWord());
    times[1] = static_cast<uint32_t>(TimeWord());
    if (times[1] < times[0]) RefuseCommand();
    RefuseCutIfFull();
    Goal goal = TimeCutGoal(TimeGoal(static_cast<int>(times[1]), s_alignCuts, slice), times[0], slice);
    FollowOrSay(goal, slice, stream);
    int frames[2];
    FramesOfTimes(times, slice, frames);
    slice.endFrame = frames[1];
    AppendCut(frames[0], frames[1], false, s_alignCuts);
  } else if (SameWord(cmd, "-chkpt")) {
    Recount();
    slice.endFrame = FrameOfTime(TimeWord(), slice);
  } else if (SameWord(cmd, "-end")) {
    Recount();
    Goal goal = TimeGoal(TimeWord(), false, slice);
    FollowOrSay(goal, slice, stream);
    s_pending = false;
    slice.endFrame = FrameOfGoal(goal);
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

void ReadCommand(Slice& slice, FILE* stream) {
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
    CarryOut(cmd, slice, stream);
    break;
  }
  if (slice.endFrame > InputEntryCount()) {
    Debug("End frame: %d exceeds nts frame count: %d by %d\n", slice.endFrame,
          InputEntryCount(), slice.endFrame - InputEntryCount());
    slice.endFrame = InputEntryCount();
  }
}
