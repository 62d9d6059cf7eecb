#include "preview.h"

#include <cstdint>
#include <sys/stat.h>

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
      // The table has room for a gap in every stretch (kMaxPreviewGaps).
      if (headEnd >= 0 && headEnd < lastI && s_gaps < kMaxPreviewGaps)
        s_gap[s_gaps++] = PreviewGap{headEnd, lastI};
      return;
    }
  }
}

// Whether the job keeps frame i of input number input. One copy serves both
// scans.
[[gnu::noinline]] static bool JobKeeps(int input, int i) { return input > 0 || !Snipped(i); }

// Bytes in the stream file now (0 when it can't be told).
static off_t StreamBytes(FILE* stream) {
  struct stat st;
  return fstat(fileno(stream), &st) == 0 ? st.st_size : 0;
}

// The stream position after kept frame i's span, as the job copies it: where
// the next frame starts, or, at the end of a stretch, the end of the chunk
// that holds the frame's last byte; offset is the input's timeslip offset.
static off_t SpanEnd(int input, int i, off_t offset) {
  const Frame* frame = GetFrameDataIn(i);
  off_t start = WrappedSum(GetFramePosition(frame), 0 - static_cast<uint64_t>(offset));
  uint32_t size = GetFrameField(frame, kFrameSize);
  if (i + 1 < InputEntryCount() && JobKeeps(input, i + 1))
    return WrappedSum(GetFramePosition(GetFrameDataIn(i + 1)), 0 - static_cast<uint64_t>(offset));
  off_t end = WrappedSum(start, size);
  return WrappedSum(end / kTSChunkSize * kTSChunkSize, kTSChunkSize);
}

// Where the job ends input number input: at the first kept frame whose span
// the stream (streamBytes long) does not hold, or after its last entry.
static int JobEnd(int input, off_t streamBytes, off_t offset) {
  int entries = InputEntryCount();
  for (int i = 0; i < entries; i++)
    if (JobKeeps(input, i) && SpanEnd(input, i, offset) > streamBytes) return i;
  return entries;
}

void PreviewInput(int input, int seconds, FILE* stream, off_t timeslipOffset) {
  s_gaps = 0;
  s_lengthMs = MsOf(seconds);
  if (seconds <= 0) return;
  int entries = JobEnd(input, StreamBytes(stream), timeslipOffset);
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
