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

// value + base in 32-bit arithmetic, wrapping as the recorder's integers do.
static int Add32(int value, uint32_t base) {
  return static_cast<int>(static_cast<uint32_t>(value) + base);
}

void CutPointsToFrames() {
  uint32_t entries = static_cast<uint32_t>(g_numFrameEntriesIn);
  for (int i = 0; i < g_cutPoints; i++) {
    Cut& cut = g_cutPoint[i];
    if (cut.seconds) {
      if (cut.in < 0) cut.in = Add32(cut.in, FirstLengthTenths());
      if (cut.out < 0) cut.out = Add32(cut.out, FirstLengthTenths());
      cut.out = static_cast<int>(FrameFromTime(static_cast<uint32_t>(cut.out)));
      cut.in = static_cast<int>(FrameFromTime(static_cast<uint32_t>(cut.in)));
      cut.seconds = false;
    } else {
      if (cut.in < 0) cut.in = Add32(cut.in, entries);
      if (cut.out < 0) cut.out = Add32(cut.out, entries);
    }
  }
}

static uint32_t PlayTime(int i) {
  return GetFrameField(GetFrameDataIn(i), kPlayTime);
}

// The first entry from curFrame on whose play time since firstTime has
// reached time, or the last entry.
static int FindFrameAtTime(uint32_t time, int curFrame, uint32_t firstTime) {
  uint32_t wanted = time * kMsPerTenth;
  for (int i = curFrame; i < g_numFrameEntriesIn; i++)
    if (PlayTime(i) - firstTime >= wanted) return i;
  return g_numFrameEntriesIn - 1;
}

uint32_t FrameFromTime(uint32_t time) {
  uint32_t firstTime = PlayTime(0);
  printf("cut at %.1f seconds =", static_cast<double>(static_cast<float>(time) / kTenthsPerSecond));
  int frame = FindFrameAtTime(time, 0, firstTime);
  printf(" frame %u (%u)\n", static_cast<uint32_t>(frame), PlayTime(frame));
  return static_cast<uint32_t>(frame);
}

uint32_t FrameFromTimeX(uint32_t time, int curFrame) {
  return static_cast<uint32_t>(FindFrameAtTime(time, curFrame, PlayTime(0)));
}

static uint32_t BookMark(int k) {
  return GetLE32(g_header + kHeaderBookMark + kBookMarkSize * k);
}

void BookMarksToCutPoints() {
  if (BookmarkCount() == 0) Fatal("No bookmarks\n");
  // A header that counts more bookmarks than its table holds gives cuts from
  // the table's bookmarks only.
  int count = BookmarkCount() > kMaxBookMarks ? kMaxBookMarks : BookmarkCount();
  g_cutPoints = 0;
  g_cutPoint[0].out = 0;
  for (int k = 0; k < count; k += 2) {
    g_cutPoint[g_cutPoints].in = static_cast<int>(FrameFromTime(BookMark(k) * kTenthsPerSecond));
    g_cutPoints++;
    if (k + 1 == count) break;
    g_cutPoint[g_cutPoints].out = static_cast<int>(FrameFromTime(BookMark(k + 1) * kTenthsPerSecond));
  }
  if (count % 2 == 0) {
    g_cutPoint[g_cutPoints].in = g_numFrameEntriesIn;
    g_cutPoints++;
  }
}

// A candidate entry qualifies as a cut end when it is an I-frame; entries past
// the index are never read.
static bool IsIFrame(long long c) {
  if (c >= g_numFrameEntriesIn) return false;
  return GetFrameType(GetFrameDataIn(static_cast<int>(c))) == kFrameTypeI;
}

static void AlignOut(int i) {
  Cut& cut = g_cutPoint[i];
  long long last = static_cast<long long>(g_numFrameEntriesIn) - 1;
  for (int adjustment = 0; adjustment < kMaxAdjustment; adjustment++) {
    long long c = static_cast<long long>(cut.out) - adjustment;
    if (c <= 0 || IsIFrame(c)) {
      Debug("Adjusted cut %d.out down from %d to %d\n", i, cut.out, static_cast<int>(c));
      cut.out = static_cast<int>(c);
      return;
    }
    c = static_cast<long long>(cut.out) + adjustment;
    if (c >= last || IsIFrame(c)) {
      Debug("Adjusted cut %d.out up from %d to %d\n", i, cut.out, static_cast<int>(c));
      cut.out = static_cast<int>(c);
      return;
    }
  }
}

static void AlignIn(int i) {
  Cut& cut = g_cutPoint[i];
  long long last = static_cast<long long>(g_numFrameEntriesIn) - 1;
  for (int adjustment = 0; adjustment < kMaxAdjustment; adjustment++) {
    long long c = static_cast<long long>(cut.in) + adjustment;
    if (c >= last || IsIFrame(c)) {
      Debug("Adjusted cut %d.in up from %d to %d\n", i, cut.in, static_cast<int>(c));
      cut.in = static_cast<int>(c);
      return;
    }
    c = static_cast<long long>(cut.in) - adjustment;
    if (c <= 0 || IsIFrame(c)) {
      Debug("Adjusted cut %d.in down from %d to %d\n", i, cut.in, static_cast<int>(c));
      cut.in = static_cast<int>(c);
      return;
    }
  }
}

void AlignCuts(int i) {
  AlignOut(i);
  AlignIn(i);
}
