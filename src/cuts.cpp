#include "cuts.h"

#include <cstdio>
#include <cstring>

#include "base.h"
#include "header.h"
#include "index.h"

// The cut list, in the order the cuts were appended; only the first g_cutPoints
// records count.
static Cut g_cutPoint[kMaxCuts];
static int g_cutPoints = 0;

int CutCount() { return g_cutPoints; }

const Cut& CutAt(int i) { return g_cutPoint[i]; }

void ResetCuts() {
  memset(g_cutPoint, 0, sizeof g_cutPoint);
  g_cutPoints = 0;
}

void AppendCut(int out, int in, bool seconds, bool align) {
  if (g_cutPoints >= kMaxCuts) Fatal("Too many cut points\n");
  Cut& cut = g_cutPoint[g_cutPoints];
  cut.seconds = seconds;
  cut.out = out;
  cut.in = in;
  if (align) AlignCuts(g_cutPoints);
  g_cutPoints++;
}

bool Snipped(int frame) {
  for (int i = 0; i < g_cutPoints; i++)
    if (g_cutPoint[i].out <= frame && frame < g_cutPoint[i].in) return true;
  return false;
}

int FirstCutFrom(int frame) {
  int first = -1;
  for (int i = 0; i < g_cutPoints; i++) {
    int from = g_cutPoint[i].out > frame ? g_cutPoint[i].out : frame;
    if (from < g_cutPoint[i].in && (first < 0 || from < first)) first = from;
  }
  return first;
}

// value + base in 32-bit arithmetic, wrapping as the recorder's integers do.
static int Add32(int value, uint32_t base) {
  return static_cast<int>(static_cast<uint32_t>(value) + base);
}

static uint32_t PlayTime(int i);

uint32_t PlayTimeSpanTenths() {
  if (InputEntryCount() <= 0) return 0;
  return (PlayTime(InputEntryCount() - 1) - PlayTime(0)) / kMsPerTenth;
}

// A cut time as it is converted: a negative one counted back from the play
// time the input's index spans.
static uint32_t ResolvedTime(int time) {
  return static_cast<uint32_t>(time < 0 ? Add32(time, PlayTimeSpanTenths()) : time);
}

void CutPointsToFrames() {
  uint32_t entries = static_cast<uint32_t>(InputEntryCount());
  for (int i = 0; i < g_cutPoints; i++) {
    Cut& cut = g_cutPoint[i];
    if (cut.seconds) {
      uint32_t out = ResolvedTime(cut.out);
      uint32_t in = ResolvedTime(cut.in);
      cut.out = static_cast<int>(FrameFromTime(out));
      cut.in = static_cast<int>(FrameFromTime(in));
      cut.seconds = false;
    } else {
      if (cut.in < 0) cut.in = Add32(cut.in, entries);
      if (cut.out < 0) cut.out = Add32(cut.out, entries);
    }
  }
}

CutFault CheckCut(int i, bool pastEnd) {
  const Cut& cut = g_cutPoint[i];
  int entries = InputEntryCount();
  // Times count back from the span and, still negative, are taken as their
  // unsigned patterns, as the conversion takes them; entry numbers count back
  // from the count.
  uint32_t base = cut.seconds ? PlayTimeSpanTenths() : static_cast<uint32_t>(entries);
  int out = cut.out < 0 ? Add32(cut.out, base) : cut.out;
  int in = cut.in < 0 ? Add32(cut.in, base) : cut.in;
  bool reversed = cut.seconds ? static_cast<uint32_t>(in) < static_cast<uint32_t>(out) : in < out;
  if (reversed) return kCutReversed;
  bool past = cut.seconds ? static_cast<uint32_t>(out) > base : out >= entries;
  return pastEnd && past ? kCutPastEnd : kCutSound;
}

static uint32_t PlayTime(int i) {
  return GetFrameField(GetFrameDataIn(i), kPlayTime);
}

// The first entry from curFrame on whose play time since firstTime has
// reached time, or -1.
static int FirstFrameAtTime(uint32_t time, int curFrame, uint32_t firstTime) {
  uint32_t wanted = time * kMsPerTenth;
  for (int i = curFrame; i < InputEntryCount(); i++)
    if (PlayTime(i) - firstTime >= wanted) return i;
  return -1;
}

// The first entry from curFrame on whose play time since firstTime has
// reached time, or the last entry.
static int FindFrameAtTime(uint32_t time, int curFrame, uint32_t firstTime) {
  int found = FirstFrameAtTime(time, curFrame, firstTime);
  return found >= 0 ? found : InputEntryCount() - 1;
}

// For each of count times (tenths of a second), the first entry from curFrame
// on whose play time since firstTime has reached it, or the last entry, and
// that entry's stored play time: all found in one forward scan. The entry a
// time finds never lies before the one an earlier time finds, so the times
// are taken earliest first and each entry is read once.
static void FindFramesAtTimes(const uint32_t* times, int count, int curFrame,
                              uint32_t firstTime, int* frames, uint32_t* playTimes) {
  static int order[kMaxBatchTimes];
  for (int k = 0; k < count; k++) {
    int j = k;
    for (; j > 0 && times[order[j - 1]] * kMsPerTenth > times[k] * kMsPerTenth; j--)
      order[j] = order[j - 1];
    order[j] = k;
  }
  int next = 0;
  for (int i = curFrame; i < InputEntryCount() && next < count; i++) {
    uint32_t playTime = PlayTime(i);
    for (; next < count && playTime - firstTime >= times[order[next]] * kMsPerTenth; next++) {
      frames[order[next]] = i;
      playTimes[order[next]] = playTime;
    }
  }
  if (next == count) return;
  int last = InputEntryCount() - 1;
  uint32_t lastPlayTime = last >= 0 ? PlayTime(last) : 0;
  for (; next < count; next++) {
    frames[order[next]] = last;
    playTimes[order[next]] = lastPlayTime;
  }
}

// The conversions of an input's setup, found ahead by ConvertSetupTimes: the
// times in the order FrameFromTime is asked for them, their entries and the
// entries' play times, and the next one to hand out.
static uint32_t s_setupTime[kMaxBatchTimes];
static int s_setupFrame[kMaxBatchTimes];
static uint32_t s_setupPlayTime[kMaxBatchTimes];
static int s_setupCount = 0;
static int s_setupNext = 0;

uint32_t FrameFromTime(uint32_t time) {
  bool found = s_setupNext < s_setupCount && s_setupTime[s_setupNext] == time;
  uint32_t firstTime = found ? 0 : PlayTime(0);
  printf("cut at %s seconds =", SecondsText(time));
  int frame;
  uint32_t playTime;
  if (found) {
    frame = s_setupFrame[s_setupNext];
    playTime = s_setupPlayTime[s_setupNext++];
  } else {
    frame = FindFrameAtTime(time, 0, firstTime);
    playTime = PlayTime(frame);
  }
  printf(" frame %u (%u)\n", static_cast<uint32_t>(frame), playTime);
  return static_cast<uint32_t>(frame);
}

uint32_t FrameFromTimeX(uint32_t time, int curFrame) {
  return static_cast<uint32_t>(FindFrameAtTime(time, curFrame, PlayTime(0)));
}

int FrameReachingTime(uint32_t time, int curFrame) {
  if (InputEntryCount() <= 0) return -1;
  return FirstFrameAtTime(time, curFrame, PlayTime(0));
}

void FramesFromTimesX(const uint32_t* times, int count, int curFrame, uint32_t* frames) {
  static int found[kMaxBatchTimes];
  static uint32_t playTimes[kMaxBatchTimes];
  FindFramesAtTimes(times, count, curFrame, PlayTime(0), found, playTimes);
  for (int k = 0; k < count; k++) frames[k] = static_cast<uint32_t>(found[k]);
}

static uint32_t BookMark(int k) {
  return GetLE32(g_header + kHeaderBookMark + kBookMarkSize * k);
}

// A header that counts more bookmarks than its table holds gives cuts from the
// table's bookmarks only.
static int BookMarksUsed() {
  return BookmarkCount() > kMaxBookMarks ? kMaxBookMarks : BookmarkCount();
}

int BookMarkCutEnd(int k) {
  return k % 2 == 0 ? g_cutPoint[k / 2].in : g_cutPoint[(k + 1) / 2].out;
}

int BookMarkCutCount() {
  // One cut before each pair's first bookmark, and one after the last pair.
  return BookmarkCount() == 0 ? 0 : BookMarksUsed() / 2 + 1;
}

void BookMarksToCutPoints() {
  if (BookmarkCount() == 0) Fatal("No bookmarks\n");
  int count = BookMarksUsed();
  g_cutPoints = 0;
  g_cutPoint[0].out = 0;
  for (int k = 0; k < count; k += 2) {
    g_cutPoint[g_cutPoints].in = static_cast<int>(FrameFromTime(BookMark(k) * kTenthsPerSecond));
    g_cutPoints++;
    if (k + 1 == count) break;
    g_cutPoint[g_cutPoints].out = static_cast<int>(FrameFromTime(BookMark(k + 1) * kTenthsPerSecond));
  }
  if (count % 2 == 0) {
    g_cutPoint[g_cutPoints].in = InputEntryCount();
    g_cutPoints++;
  }
}

void ConvertSetupTimes(bool bookmarks) {
  // The times in the order the two conversions below ask for them. An empty
  // index is left to them: its first conversion ends the run.
  s_setupCount = 0;
  s_setupNext = 0;
  if (InputEntryCount() > 0) {
    for (int i = 0; i < g_cutPoints; i++) {
      if (!g_cutPoint[i].seconds) continue;
      s_setupTime[s_setupCount++] = ResolvedTime(g_cutPoint[i].out);
      s_setupTime[s_setupCount++] = ResolvedTime(g_cutPoint[i].in);
    }
    for (int k = 0; bookmarks && k < BookMarksUsed(); k++)
      s_setupTime[s_setupCount++] = BookMark(k) * kTenthsPerSecond;
    FindFramesAtTimes(s_setupTime, s_setupCount, 0, PlayTime(0), s_setupFrame, s_setupPlayTime);
  }
  CutPointsToFrames();
  if (bookmarks) BookMarksToCutPoints();
  s_setupCount = 0;
}

// A candidate entry qualifies as a cut end when it is an I-frame; entries past
// the index are never read.
static bool IsIFrame(long long c) {
  if (c >= InputEntryCount()) return false;
  return GetFrameType(GetFrameDataIn(static_cast<int>(c))) == kFrameTypeI;
}

// The earlier side takes any candidate at or before entry 0; the later side
// any at or past top.
static bool EarlierQualifies(long long c) { return c <= 0 || IsIFrame(c); }
static bool LaterQualifies(long long c, long long top) { return c >= top || IsIFrame(c); }

struct Candidate {
  long long c;
  bool later;
};

// The nearest qualifying candidate around value; at each distance the later
// side is tried first when laterFirst, the earlier side otherwise. The search
// always settles: the earlier side qualifies at entry 0, the later side at
// top. Distances below kMaxAdjustment are tried in turn, alternating sides, as
// they always were; beyond them each side is read on its own in rising entry
// order, so that one fetch of the input window serves thousands of
// candidates, and the earlier side only as far back as the later side's
// candidate lies ahead.
static Candidate Nearest(long long value, bool laterFirst, long long top) {
  for (long long d = 0; d < kMaxAdjustment; d++) {
    if (laterFirst && LaterQualifies(value + d, top)) return {value + d, true};
    if (EarlierQualifies(value - d)) return {value - d, false};
    if (!laterFirst && LaterQualifies(value + d, top)) return {value + d, true};
  }
  long long later = value + kMaxAdjustment;
  while (!LaterQualifies(later, top)) later++;
  // At the same distance the side tried first wins.
  long long lowest = value - (later - value) + (laterFirst ? 1 : 0);
  long long earlier = lowest <= 0 ? 0 : -1;
  for (long long c = lowest < 1 ? 1 : lowest; c <= value - kMaxAdjustment; c++)
    if (IsIFrame(c)) earlier = c;
  if (earlier >= 0) return {earlier, false};
  return {later, true};
}

// Moves cut i's end `name` from *end to the candidate found, printing the move.
static void Settle(int i, int* end, const char* name, Candidate found) {
  Debug("Adjusted cut %d.%s %s from %d to %d\n", i, name, found.later ? "up" : "down", *end,
        static_cast<int>(found.c));
  *end = static_cast<int>(found.c);
}

void AlignCuts(int i) {
  Cut& cut = g_cutPoint[i];
  long long entries = InputEntryCount();
  Settle(i, &cut.out, "out", Nearest(cut.out, false, entries - 1));
  // The last entry is no free target for the end of a cut: left on a B- or
  // P-frame, the section that would start there can't be decoded.
  Settle(i, &cut.in, "in", Nearest(cut.in, true, entries));
}

void CutShortEnd() {
  int entries = InputEntryCount();
  if (entries <= 0 || g_cutPoints == 0) return;
  uint32_t last = PlayTime(entries - 1);
  // The kept frames at the end, walked back as far as a second before the
  // last one.
  int first = entries;
  while (first > 0 && !Snipped(first - 1)) {
    if (last - PlayTime(first - 1) >= kMinEndStretchMs) return;
    first--;
  }
  if (first == 0 || first == entries) return;
  // The cuts that hold the frame before them all end where they start.
  for (int i = 0; i < g_cutPoints; i++)
    if (g_cutPoint[i].out < first && g_cutPoint[i].in == first) g_cutPoint[i].in = entries;
  // Both times go into one line: each ClockText call reuses its buffer.
  char from[kClockTextSize];
  snprintf(from, sizeof from, "%s", ClockText((PlayTime(first) - PlayTime(0)) / kMsPerTenth));
  printf("Cut runs to the end: frames %d to %d (%s to %s) are under a second after it\n", first,
         entries - 1, from, ClockText((last - PlayTime(0)) / kMsPerTenth));
}
