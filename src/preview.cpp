#include "preview.h"

#include <cstdint>

#include "format.h"
#include "index.h"

// Frames from..to - 1 of the input in hand that the preview leaves out.
struct PreviewGap {
  int from, to;
};

// The gaps of the input in hand, in frame order, and the preview's length in
// milliseconds. Set by PreviewInput.
static PreviewGap s_gap[kMaxPreviewGaps];
static int s_gaps = 0;
static uint32_t s_lengthMs = 0;

static uint32_t PlayTimeAt(int i) { return GetFrameField(GetFrameDataIn(i), kPlayTime); }

// A preview's seconds as milliseconds, the longest one any play time
// difference can't reach.
static uint32_t MsOf(int seconds) {
  const uint32_t most = UINT32_MAX / kPreviewMsPerSecond;
  uint32_t whole = static_cast<uint32_t>(seconds);
  return whole > most ? UINT32_MAX : whole * kPreviewMsPerSecond;
}

// The gap of the stretch of kept frames first..last, if any: one forward
// scan from its first frame that finds where its head ends and, at the first
// frame of its tail, the I-frame its tail starts on.
static void PreviewStretch(int first, int last) {
  uint32_t startTime = PlayTimeAt(first);
  uint32_t endTime = PlayTimeAt(last);
  bool reached = false;  // a frame the preview's length past the start came
  int headEnd = -1;      // the head's end, once found: an I-frame
  int lastI = first;     // the last I-frame so far, or the stretch's start
  for (int i = first; i <= last; i++) {
    const Frame* frame = GetFrameDataIn(i);
    uint32_t playTime = GetFrameField(frame, kPlayTime);
    bool iFrame = i > first && GetFrameType(frame) == kFrameTypeI;
    if (iFrame) lastI = i;
    if (playTime - startTime >= s_lengthMs) reached = true;
    if (headEnd < 0 && reached && iFrame) headEnd = i;
    // The last frame always ends the scan here: it is 0 ms before itself.
    if (endTime - playTime < s_lengthMs) {
      if (headEnd >= 0 && headEnd < lastI) s_gap[s_gaps++] = PreviewGap{headEnd, lastI};
      return;
    }
  }
}

// Whether the job keeps frame i of input number input.
static bool JobKeeps(int input, int i) { return input > 0 || !Snipped(i); }

void PreviewInput(int input, int seconds) {
  s_gaps = 0;
  s_lengthMs = MsOf(seconds);
  if (seconds <= 0) return;
  int entries = InputEntryCount();
  for (int i = 0; i < entries;) {
    if (!JobKeeps(input, i)) {
      i++;
      continue;
    }
    int first = i;
    while (i < entries && JobKeeps(input, i)) i++;
    PreviewStretch(first, i - 1);
  }
}

bool PreviewLeavesOut(int frame) {
  for (int k = 0; k < s_gaps; k++)
    if (s_gap[k].from <= frame && frame < s_gap[k].to) return true;
  return false;
}
