#include "timeline.h"

#include <cstdio>

#include "base.h"
#include "cuts.h"
#include "format.h"
#include "header.h"

// The job's timeline: the frames placed on it, the play time removed by the
// cuts so far, the output's first play time, and the last output play time
// of the finished inputs. Set by StartTimeline.
struct Timeline {
  int outFrames;
  uint32_t removedPlayTime;
  uint32_t startPlaytime;
  uint32_t prevFileOutPlaytime;
};
static Timeline s_line;

// The input in hand, set by StartTimelineInput: its number, its first entry
// and the previous entry's play time, whether a frame of it is on the output
// and the output timeline's play time of its last one (valid once anyOut),
// whether a later input stepped across a gap (a preview's), and its base name.
struct TimelineInput {
  int inputFile;
  Frame firstFrameIn;
  uint32_t prevPlayTimeIn;
  bool anyOut;
  uint32_t lastOutPlayTime;
  bool steppedAcross;
  char name[kMaxPath];
};
static TimelineInput s_in;

// A plan's kept stretch in hand: its first and last frame, their play times
// since the input's entry 0 and on the output's timeline since its start.
struct Stretch {
  bool open;
  int first, last;
  uint32_t inFirst, inLast, outFirst, outLast;
};
static Stretch s_stretch;

// The bookmarks the output header carries, followed while the first input is
// copied: each one's position in seconds, and what settles it (a play time
// since entry 0 in milliseconds, or with cut ends a frame), whether it landed
// and where.
struct CarriedMark {
  uint32_t seconds;
  uint32_t due;
  bool settled;
  bool landed;
  uint32_t landing;
};
struct CarriedMarks {
  CarriedMark mark[kMaxBookMarks];
  int count;
  bool atCutEnds;
  bool anyPending;
};
static CarriedMarks s_marks;

uint32_t PlayTimeOf(const Frame* frame) { return GetFrameField(frame, kPlayTime); }

uint32_t SinceOutputStart(uint32_t playTime) { return playTime - s_line.startPlaytime; }

void StartTimeline() {
  s_line = Timeline{};
  s_marks = CarriedMarks{};
}

// At the first input's start: the bookmarks the header carries, each pending
// until the frame that settles it is handled.
static void TakeUpBookMarks(bool atCutEnds) {
  uint32_t seconds[kMaxBookMarks];
  s_marks.count = BookMarksToCarry(seconds);
  s_marks.atCutEnds = atCutEnds;
  for (int k = 0; k < s_marks.count; k++) {
    CarriedMark& mark = s_marks.mark[k];
    mark = CarriedMark{};
    mark.seconds = seconds[k];
    // The picture of a bookmark is the first frame whose play time since entry
    // 0 has reached it, as when it is turned into a cut.
    int end = atCutEnds ? BookMarkCutEnd(k) : 0;
    mark.due = atCutEnds ? static_cast<uint32_t>(end < 0 ? 0 : end)
                         : seconds[k] * kTenthsPerSecond * kMsPerTenth;
  }
  s_marks.anyPending = s_marks.count > 0;
}

// Whether a mark before mark k in the table landed on the same second.
static bool LandedBefore(int k) {
  for (int j = 0; j < k; j++)
    if (s_marks.mark[j].landed && s_marks.mark[j].landing == s_marks.mark[k].landing) return true;
  return false;
}

// The header's table: the marks landed so far, in table order, each second once.
static void SetCarriedMarks() {
  uint32_t carried[kMaxBookMarks];
  int count = 0;
  for (int k = 0; k < s_marks.count; k++)
    if (s_marks.mark[k].landed && !LandedBefore(k)) carried[count++] = s_marks.mark[k].landing;
  SetBookMarks(carried, count);
}

// Frame i of the first input was handled: kept (outPlayTime its play time on
// the output timeline) or cut. The marks it settles land or are left out.
static void FollowBookMarks(int i, const Frame& frameIn, bool kept, uint32_t outPlayTime) {
  if (!s_marks.anyPending || s_in.inputFile != 0) return;
  if (s_marks.atCutEnds && !kept) return;
  uint32_t reached = s_marks.atCutEnds ? static_cast<uint32_t>(i)
                                       : PlayTimeOf(&frameIn) - PlayTimeOf(&s_in.firstFrameIn);
  uint32_t since = SinceOutputStart(outPlayTime);
  bool settled = false;
  s_marks.anyPending = false;
  for (int k = 0; k < s_marks.count; k++) {
    CarriedMark& mark = s_marks.mark[k];
    if (mark.settled) continue;
    if (mark.due > reached) {
      s_marks.anyPending = true;
      continue;
    }
    settled = mark.settled = true;
    mark.landed = kept;
    // A bookmark ahead of its picture lands as far ahead of it, never before
    // the output's start.
    uint32_t ahead = s_marks.atCutEnds ? 0 : reached - mark.due;
    mark.landing = (since > ahead ? since - ahead : 0) / kMsPerSecond;
  }
  if (settled) SetCarriedMarks();
}

// The end of the first input: marks at cut ends still pending land at its
// part's end; any other mark still pending lies past it and is left out.
static void SettleBookMarks() {
  if (!s_marks.anyPending) return;
  uint32_t end = s_in.anyOut ? SinceOutputStart(s_in.lastOutPlayTime) / kMsPerSecond : 0;
  for (int k = 0; k < s_marks.count; k++) {
    CarriedMark& mark = s_marks.mark[k];
    if (mark.settled) continue;
    mark.settled = true;
    mark.landed = s_marks.atCutEnds;
    mark.landing = end;
  }
  s_marks.anyPending = false;
  SetCarriedMarks();
}

void StartTimelineInput(int number, const Frame& firstFrame, const char* name, bool bookMarkCuts) {
  s_in = TimelineInput{};
  s_in.inputFile = number;
  s_in.firstFrameIn = firstFrame;
  s_in.prevPlayTimeIn = PlayTimeOf(&firstFrame);
  snprintf(s_in.name, sizeof s_in.name, "%s", name);
  s_stretch.open = false;
  if (number == 0) TakeUpBookMarks(bookMarkCuts);
}

void SetRemovedPlayTime(int i, bool timeslipped) {
  if (i > 0) {
    uint32_t before = s_in.prevPlayTimeIn;
    s_line.removedPlayTime = s_in.anyOut ? before - s_in.lastOutPlayTime : before;
    // A later input's section after its first (only a preview leaves gaps in
    // one) steps across the gap as the first input's sections do.
    if (s_in.anyOut) s_in.steppedAcross = true;
  } else if (timeslipped) {
    s_line.removedPlayTime = PlayTimeOf(&s_in.firstFrameIn);
  }
}

uint32_t TimelinePlayTime(const Frame& frameIn) {
  uint32_t playTime = PlayTimeOf(&frameIn);
  if (s_in.inputFile > 0 && !s_in.steppedAcross)
    return playTime + s_line.prevFileOutPlaytime - PlayTimeOf(&s_in.firstFrameIn);
  playTime -= s_line.removedPlayTime;
  if (s_line.outFrames == 0) s_line.startPlaytime = playTime;
  return playTime;
}

// Prints text, then the play time ms as h:mm:ss.t.
__attribute__((noinline)) static void PrintClock(const char* text, uint32_t ms) {
  printf("%s%s", text, ClockText(ms / kMsPerClockTenth));
}

void EndStretch() {
  if (!s_stretch.open) return;
  s_stretch.open = false;
  printf("Keep %s frames %d to %d", s_in.name, s_stretch.first, s_stretch.last);
  PrintClock(", ", s_stretch.inFirst);
  PrintClock(" to ", s_stretch.inLast);
  PrintClock(", output ", s_stretch.outFirst);
  PrintClock(" to ", s_stretch.outLast);
  printf("\n");
}

void ExtendStretch(int i, const Frame& frameIn, uint32_t playTime) {
  uint32_t inTime = PlayTimeOf(&frameIn) - PlayTimeOf(&s_in.firstFrameIn);
  uint32_t outTime = SinceOutputStart(playTime);
  if (!s_stretch.open) {
    s_stretch.open = true;
    s_stretch.first = i;
    s_stretch.inFirst = inTime;
    s_stretch.outFirst = outTime;
  }
  s_stretch.last = i;
  s_stretch.inLast = inTime;
  s_stretch.outLast = outTime;
}

void FrameKept(int i, const Frame& frameIn, uint32_t playTime) {
  s_line.outFrames++;
  s_in.anyOut = true;
  s_in.lastOutPlayTime = playTime;
  FollowBookMarks(i, frameIn, true, playTime);
}

void FrameCut(int i, const Frame& frameIn) {
  EndStretch();
  FollowBookMarks(i, frameIn, false, 0);
}

void FramePassed(const Frame& frameIn) { s_in.prevPlayTimeIn = PlayTimeOf(&frameIn); }

int OutputFrames() { return s_line.outFrames; }

bool AnyOut() { return s_in.anyOut; }

uint32_t LastOutPlayTime() { return s_in.lastOutPlayTime; }

void FinishTimelineInput() {
  if (s_in.anyOut) s_line.prevFileOutPlaytime = s_in.lastOutPlayTime;
  if (s_in.inputFile == 0) SettleBookMarks();
}

uint32_t OutputLength() { return s_line.prevFileOutPlaytime - s_line.startPlaytime; }

void FinishPlan() {
  PrintClock("Output length ", OutputLength());
  printf("\n");
  for (int k = 0; k < s_marks.count; k++) {
    const CarriedMark& mark = s_marks.mark[k];
    if (mark.landed && !LandedBefore(k)) {
      printf("Bookmark %u lands at %u\n", mark.seconds, mark.landing);
    } else {
      printf("Bookmark %u left out\n", mark.seconds);
    }
  }
}
