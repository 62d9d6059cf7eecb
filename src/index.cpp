#include "index.h"

#include <cstring>
#include <sys/stat.h>

// The entry size in force and the entries of the current input in use; see
// FrameDataSize and InputEntryCount.
static uint32_t g_frameDataSize = kFrameDataSizeSD;
static int g_numFrameEntriesIn = 0;

uint32_t FrameDataSize() { return g_frameDataSize; }

void UseHDEntries() { g_frameDataSize = kFrameDataSizeHD; }

int InputEntryCount() { return g_numFrameEntriesIn; }

void SetInputEntryCount(int count) { g_numFrameEntriesIn = count; }

// The input index open now, or null, its name for failure lines, and the
// window onto it: entries g_frameBufferInStart .. + g_frameBufferInCnt - 1, in
// g_frameDataInBuffer.
static FILE* g_indexFramesFh = nullptr;
static char s_inNtsName[kMaxPath];
static unsigned char g_frameDataInBuffer[kFrameBufferSize];
static int g_frameBufferInStart = kFrameBufferInEmpty;
static int g_frameBufferInCnt = 0;

// The output index: its file and name, the staging buffer and its first entry
// number, the entries of that block already written, the entries made so far
// (the number of the next), and the entries the writes handed to the file.
static FILE* g_fhOutNts = nullptr;
static char g_outNtsName[kMaxPath];
static unsigned char g_frameDataOutBuffer[kFrameBufferSize];
static int g_frameBufferOutStart = 0;
static int s_blockWritten = 0;
static int g_numFrameEntriesOut = 0;
static uint32_t g_OutNtsCount = 0;

// What a request past the end of the index reads: no entry at all.
static Frame s_noFrame;

uint32_t GetFrameField(const Frame* frame, FrameField field) {
  return GetLE32(frame->bytes + field);
}

void SetFrameField(Frame* frame, FrameField field, uint32_t value) {
  PutLE32(frame->bytes + field, value);
}

uint32_t GetFrameType(const Frame* frame) {
  return GetFrameField(frame, kFrameInfo) & kFrameTypeMask;
}

uint32_t GetSeqHeaderOffset(const Frame* frame) {
  return GetFrameField(frame, kFrameInfo) & kSeqHeaderOffsetMask;
}

off_t GetFramePosition(const Frame* frame) {
  uint64_t high = GetFrameField(frame, kPositionH);
  return static_cast<off_t>((high << 32) | GetFrameField(frame, kPositionL));
}

void SetFramePosition(Frame* frame, off_t pos) {
  uint64_t value = static_cast<uint64_t>(pos);
  SetFrameField(frame, kPositionL, static_cast<uint32_t>(value));
  SetFrameField(frame, kPositionH, static_cast<uint32_t>(value >> 32));
}

off_t WrappedSum(off_t pos, uint64_t bytes) {
  return static_cast<off_t>(static_cast<uint64_t>(pos) + bytes);
}

static void ResetInputWindow() {
  g_frameBufferInStart = kFrameBufferInEmpty;
  g_frameBufferInCnt = 0;
}

void OpenInputIndex(const char* path) {
  g_indexFramesFh = OpenInputFile(path);
  snprintf(s_inNtsName, sizeof s_inNtsName, "%s", path);
  setvbuf(g_indexFramesFh, nullptr, _IONBF, 0);
  ResetInputWindow();
}

void CloseInputIndex() {
  if (g_indexFramesFh != nullptr) fclose(g_indexFramesFh);
  g_indexFramesFh = nullptr;
}

static bool InWindow(int i) {
  // In 64 bits: the empty window starts far below 0, where i - start overflows.
  long long slot = static_cast<long long>(i) - g_frameBufferInStart;
  return slot >= 0 && slot < g_frameBufferInCnt;
}

static Frame* WindowFrame(int i) {
  size_t offset = static_cast<size_t>(i - g_frameBufferInStart) * g_frameDataSize;
  return reinterpret_cast<Frame*>(g_frameDataInBuffer + offset);
}

// GetFrameDataIn for an entry outside the window: moves the window there.
// Kept out of line so that the common case, an entry in the window, stays
// small enough to be inlined into the copy loop.
[[gnu::noinline]] static Frame* FetchFrameDataIn(int i) {
  if (i < 0 || g_indexFramesFh == nullptr)
    Fatal("GetFrameDataIn called with invalid data\n");
  if (!InWindow(i)) {
    Debug("%d Exceeded buffer - fetching - ", i);
    g_frameBufferInStart = i - kFrameFetchBack < 0 ? 0 : i - kFrameFetchBack;
    g_frameBufferInCnt = ReadIndexFrames(g_frameDataInBuffer, g_frameBufferInStart,
                                         kFrameBufferFrames);
    Debug("read %d frames\n", g_frameBufferInCnt);
    // An entry the count promised that is no longer there (the index shrank
    // under the job) is lost, not empty.
    if (!InWindow(i) && i < g_numFrameEntriesIn) Fatal("Read failure on %s\n", s_inNtsName);
    if (!InWindow(i)) return &s_noFrame;
  }
  return WindowFrame(i);
}

Frame* GetFrameDataIn(int i) {
  if (i >= 0 && g_indexFramesFh != nullptr && InWindow(i)) return WindowFrame(i);
  return FetchFrameDataIn(i);
}

int ReadIndexFrames(void* frameDataBuffer, int startFrame, int maxSize) {
  FILE* fh = g_indexFramesFh;
  if (fh == nullptr) return -1;
  // The offset is formed in 32 bits, as the recorder's own index reader does.
  // An entry whose offset does not fit them lies past the end of any index and
  // reads as nothing, as does one the file can't be positioned at: never the
  // entries at a wrapped offset or at the position of the previous read.
  int64_t offset = static_cast<int64_t>(startFrame) * g_frameDataSize +
                   (g_bTSR ? kNTSHeaderSizeTSR : 0);
  int32_t seek = static_cast<int32_t>(static_cast<uint32_t>(offset));
  int n = 0;
  if (offset == seek && fseeko(fh, static_cast<off_t>(seek), SEEK_SET) == 0)
    n = static_cast<int>(fread(frameDataBuffer, g_frameDataSize,
                               static_cast<size_t>(maxSize), fh));
  if (ferror(fh)) Fatal("Read failure on %s\n", s_inNtsName);
  Debug("Read %d to %d entries (seek = %d)\n", startFrame, startFrame + n, seek);
  return n;
}

int CountIndexFrames() {
  struct stat st;
  uint32_t size = 0;
  if (fstat(fileno(g_indexFramesFh), &st) == 0) size = static_cast<uint32_t>(st.st_size);
  Debug("nts file size %d\n", static_cast<int>(size));
  if (g_bTSR) size = size < kNTSHeaderSizeTSR ? 0 : size - kNTSHeaderSizeTSR;
  int count = static_cast<int>(size / g_frameDataSize);
  Debug("Read %d entries from nts\n", count);
  return count;
}

Writers InputIndexWriters() {
  return g_indexFramesFh == nullptr ? kWritersUnknown : FileWriters(fileno(g_indexFramesFh));
}

static void PrintListingHeading(bool hd) {
  printf("Idx\tType\tAddress\t\tFrame Size\tSeq cnt\tSeq offset\tTime stamp\tFlags\t%s\n",
         hd ? " HeaderEndSize\tExt Dist" : "");
  char rule[kRuleSD + kRuleHDExtra + 1];
  int length = kRuleSD + (hd ? kRuleHDExtra : 0);
  memset(rule, '-', static_cast<size_t>(length));
  rule[length] = '\0';
  printf("%s\n", rule);
}

static void PrintFrameType(const Frame* frame) {
  uint32_t type = GetFrameType(frame);
  if (type == kFrameTypeI)
    printf("I\t");
  else if (type == kFrameTypeP)
    printf("P\t");
  else if (type == kFrameTypeB)
    printf("B\t");
  else
    printf("%u\t", type >> 24);
}

static void PrintListingRow(int i, const Frame* frame, bool hd) {
  printf("%d:\t", i);
  PrintFrameType(frame);
  printf("%012llX\t%08X\t%u\t%08X\t%u\t%08X\t",
         static_cast<unsigned long long>(GetFramePosition(frame)),
         GetFrameField(frame, kFrameSize), frame->bytes[kPicSeqCount],
         GetSeqHeaderOffset(frame), GetFrameField(frame, kPlayTime),
         GetFrameField(frame, kE7));
  if (hd)
    printf("%u\t%u\t", GetFrameField(frame, kHeaderEndSize),
           GetFrameField(frame, kExtDistance));
  printf("\n");
}

int ListIndexFrames() {
  bool hd = g_frameDataSize == kFrameDataSizeHD;
  int total = 0;
  int read;
  do {
    read = ReadIndexFrames(g_frameDataInBuffer, total, kFrameBufferFrames);
    if (read < 0) read = 0;
    g_frameBufferInStart = total;
    g_frameBufferInCnt = read;
    if (total == 0) PrintListingHeading(hd);
    for (int i = total; i < total + read; i++)
      PrintListingRow(i, GetFrameDataIn(i), hd);
    total += read;
  } while (read == kFrameBufferFrames);
  printf("Read %d entries from nts\n", total);
  return total;
}

// Writes the staged entries of the block up to slot end that are not written
// yet; the debug line counts all entries of the block written so far.
static void WriteOutputEntries(int end, bool debugLine) {
  int count = end - s_blockWritten;
  size_t written = fwrite(g_frameDataOutBuffer + static_cast<size_t>(s_blockWritten) * g_frameDataSize,
                          g_frameDataSize, static_cast<size_t>(count), g_fhOutNts);
  if (debugLine)
    Debug("Wrote %u entries\n", static_cast<unsigned>(written) + static_cast<unsigned>(s_blockWritten));
  g_OutNtsCount += static_cast<uint32_t>(written);
  s_blockWritten = end;
  // Flushed at once: entries that only reached the stream's buffer are not
  // written, and the summary must not count them.
  if (written != static_cast<size_t>(count) || fflush(g_fhOutNts) != 0)
    Fatal("Write failure on %s\n", g_outNtsName);
}

void StartOutputIndex(FILE* fh, const char* name) {
  g_fhOutNts = fh;
  snprintf(g_outNtsName, sizeof g_outNtsName, "%s", name);
  g_frameBufferOutStart = 0;
  s_blockWritten = 0;
  g_numFrameEntriesOut = 0;
  g_OutNtsCount = 0;
}

Frame* NewFrameDataOut() {
  int i = g_numFrameEntriesOut++;
  if (i - g_frameBufferOutStart == kFrameBufferFrames) {
    Debug("%d Left previous buffer (top %d) - saving - ", i,
          g_frameBufferOutStart + kFrameBufferFrames);
    if (g_fhOutNts != nullptr) WriteOutputEntries(kFrameBufferFrames, true);
    g_frameBufferOutStart = i;
    s_blockWritten = 0;
  }
  size_t offset = static_cast<size_t>(i - g_frameBufferOutStart) * g_frameDataSize;
  return reinterpret_cast<Frame*>(g_frameDataOutBuffer + offset);
}

int OutputEntryCount() { return g_numFrameEntriesOut; }

uint32_t OutputEntriesWritten() { return g_OutNtsCount; }

void FlushFrameDataOut() {
  if (g_fhOutNts == nullptr) return;
  WriteOutputEntries(g_numFrameEntriesOut - g_frameBufferOutStart, false);
}

bool OutputBlockFull() {
  return g_numFrameEntriesOut - g_frameBufferOutStart == kFrameBufferFrames;
}

// Whether the staged entry in slot lies within the first streamEnd bytes.
static bool StagedWithin(int slot, off_t streamEnd) {
  const Frame* frame = reinterpret_cast<const Frame*>(
      g_frameDataOutBuffer + static_cast<size_t>(slot) * g_frameDataSize);
  off_t position = GetFramePosition(frame);
  return position >= 0 && position <= streamEnd &&
         GetFrameField(frame, kFrameSize) <= static_cast<uint64_t>(streamEnd - position);
}

const Frame* KeepOutputEntriesWithin(off_t streamEnd) {
  if (g_fhOutNts == nullptr) return nullptr;
  int end = s_blockWritten;
  while (end < g_numFrameEntriesOut - g_frameBufferOutStart && StagedWithin(end, streamEnd)) end++;
  int count = end - s_blockWritten;
  if (count == 0) return nullptr;
  size_t written = fwrite(g_frameDataOutBuffer + static_cast<size_t>(s_blockWritten) * g_frameDataSize,
                          g_frameDataSize, static_cast<size_t>(count), g_fhOutNts);
  if (written != static_cast<size_t>(count) || fflush(g_fhOutNts) != 0) return nullptr;
  s_blockWritten = end;
  return reinterpret_cast<const Frame*>(g_frameDataOutBuffer +
                                        static_cast<size_t>(end - 1) * g_frameDataSize);
}

void CloseOutputIndex() {
  FILE* fh = g_fhOutNts;
  g_fhOutNts = nullptr;
  bool synced = SyncedToDisk(fh);
  if (fclose(fh) != 0 || !synced) Fatal("Write failure on %s\n", g_outNtsName);
}

void ResetIndex() {
  g_frameDataSize = kFrameDataSizeSD;
  g_numFrameEntriesIn = 0;
  g_indexFramesFh = nullptr;
  memset(g_frameDataInBuffer, 0, sizeof g_frameDataInBuffer);
  ResetInputWindow();
  memset(g_frameDataOutBuffer, 0, sizeof g_frameDataOutBuffer);
  StartOutputIndex(nullptr, "");
}
