#include "timeslip.h"

#include <cstdint>

#include "base.h"
#include "header.h"
#include "index.h"

// The chunk the offset scan reads last.
static unsigned char s_chunk[kTSChunkSize];

static uint32_t TimeStamp(int i) {
  return GetFrameField(GetFrameDataIn(i), kPESTimeStamp);
}

static off_t Position(int i) { return GetFramePosition(GetFrameDataIn(i)); }

// The number of the last entry of section sectionNumber, or
// InputEntryCount() when the index holds no such boundary; with report, the
// end line is printed.
static int SectionEnd(int sectionNumber, bool report) {
  int sectionCount = 0;
  for (int i = 0; i + 1 < InputEntryCount(); i++) {
    uint32_t before = TimeStamp(i);
    int32_t timedif = static_cast<int32_t>(TimeStamp(i + 1) - before);
    if (timedif <= kTSRBoundary && timedif >= -kTSRBoundary) continue;
    if (sectionCount == sectionNumber) {
      if (report) printf("End of tsr section %d found at frame: %d, %d\n", sectionNumber, i, timedif);
      return i;
    }
    sectionCount++;
  }
  return InputEntryCount();
}

int FindTSREnd(int sectionNumber) { return SectionEnd(sectionNumber, true); }

// The first entry from start on that the recorder has not overwritten: stored
// at or beyond the end of the previous section's last frame. The entry count
// when none is.
static int SkipOverwritten(int start) {
  const Frame* last = GetFrameDataIn(start - 1);
  off_t overwrittingPos = WrappedSum(GetFramePosition(last), GetFrameField(last, kFrameSize));
  while (start < InputEntryCount() && Position(start) < overwrittingPos) start++;
  return start;
}

// FindTSRStart, printing its lines (the previous section's end, the start)
// only with report.
static int SectionStart(int sectionNumber, bool report) {
  int start = 0;
  if (sectionNumber != 0) {
    // A negative section has no section before it in the index (and the
    // lowest one none below it at all).
    int previousEnd = sectionNumber < 0 ? InputEntryCount() : SectionEnd(sectionNumber - 1, report);
    start = InputEntryCount();
    if (previousEnd < InputEntryCount()) {
      start = SkipOverwritten(previousEnd + 1);
      if (start < InputEntryCount()) start += kTSRStartSkip;
    }
  }
  if (report) printf("Start of tsr section %d found at frame: %d\n", sectionNumber, start);
  return start;
}

int FindTSRStart(int sectionNumber) { return SectionStart(sectionNumber, true); }

int TSRSectionFrames(int sectionNumber) {
  int entries = InputEntryCount();
  int end = SectionEnd(sectionNumber, false);
  SetInputEntryCount(end);
  int start = SectionStart(sectionNumber, false);
  SetInputEntryCount(entries);
  return start < end ? end - start : 0;
}

// A chunk in which a packet of the first header's video PID starts a new
// payload; transport error and priority bits are ignored.
static bool IsVideoStart(const unsigned char* chunk) {
  return (chunk[kChunkPIDHigh] & kCandidateHighMask) ==
             (g_header[kVideoPID + 1] | kPayloadUnitStart) &&
         chunk[kChunkPIDLow] == g_header[kVideoPID];
}

// Fills offsets with the byte offsets of the first candidate chunks; returns
// how many were found.
static int ScanCandidates(FILE* fhTSIn, const char* name, uint32_t* offsets) {
  int found = 0;
  uint32_t lastOffset = 0;
  for (int c = 0; c < kMaxPacketsToRead; c++) {
    if (fread(s_chunk, 1, kTSChunkSize, fhTSIn) < kTSChunkSize) {
      if (ferror(fhTSIn)) Fatal("Read failure on %s\n", name);
      Fatal("Failure to read .ts in timeslip offset scan\n");
    }
    if (!IsVideoStart(s_chunk)) continue;
    uint32_t offset = static_cast<uint32_t>(c) * kTSChunkSize;
    offsets[found] = offset;
    printf("frame = %d, Chunk = %d, Offset = %X Span = %X\n", found, c, offset,
           offset - lastOffset);
    found++;
    if (found == kMaxFramesToRead) break;
    lastOffset = offset;
  }
  return found;
}

// Tries the run of kNumMatches distances from index entry ntsIndex and
// candidate i; true when every distance agrees within one chunk, with the
// offset of the last exact agreement (0 when none was exact).
static bool MatchRun(int ntsIndex, int i, const uint32_t* offsets, off_t* offset) {
  *offset = 0;
  for (int j = 0; j < kNumMatches; j++) {
    if (ntsIndex + j + 1 >= InputEntryCount()) return false;
    off_t here = Position(ntsIndex + j);
    uint32_t ntsSpan = static_cast<uint32_t>(Position(ntsIndex + j + 1)) -
                       static_cast<uint32_t>(here);
    uint32_t ntsChunkSpan = ntsSpan / kTSChunkSize;
    uint32_t tsChunkSpan = (offsets[i + j + 1] - offsets[i + j]) / kTSChunkSize;
    printf("%u %u %u - %x:%x\n", ntsIndex, i, j, tsChunkSpan, ntsChunkSpan);
    if (tsChunkSpan != ntsChunkSpan && tsChunkSpan != ntsChunkSpan + 1 &&
        tsChunkSpan != ntsChunkSpan - 1)
      return false;
    if (tsChunkSpan == ntsChunkSpan) {
      *offset = WrappedSum(here, 0 - static_cast<uint64_t>(offsets[i + j]));
      printf("found potential offset: %llx\n", static_cast<unsigned long long>(*offset));
    }
  }
  return true;
}

off_t FindMatchingOffset(FILE* fhTSIn, const char* name) {
  uint32_t tsOffsets[kMaxFramesToRead];
  int found = ScanCandidates(fhTSIn, name, tsOffsets);
  for (int ntsIndex = 0; ntsIndex < kNtsStartsTried; ntsIndex++) {
    for (int i = 0; i < found - (kNumMatches + 1); i++) {
      off_t offset;
      if (MatchRun(ntsIndex, i, tsOffsets, &offset)) {
        printf("Offset=%llx\n", static_cast<unsigned long long>(offset));
        return offset;
      }
    }
  }
  Fatal("Failed to find match between nts and ts for timeslip recording\n");
}
