#include "index.h"

#include <cstdint>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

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

// The index counted last, and what its count found sound: its file, the
// entry size and timeslip header it was read with, and the entries checked so
// far with the last of them (see SoundEntries).
struct CountedFile {
  dev_t device;
  ino_t inode;
  uint32_t entrySize;
  bool tsr;
};
struct SoundPrefix {
  int entries;
  off_t lastPosition;
  off_t lastEnd;
};
static CountedFile s_counted;
static SoundPrefix s_sound;
// The highest stream position.
static const off_t kMaxPosition = INT64_MAX;
// The entries a count reads at a time.
static unsigned char s_countBuffer[kCountBlockFrames * kFrameDataSizeHD];

// The count starts again from entry 0 unless the index now open is the one
// counted last, read the same way.
static void KeepSoundPrefixOf(FILE* fh) {
  struct stat st;
  CountedFile file = {};
  if (fstat(fileno(fh), &st) == 0) file = {st.st_dev, st.st_ino, g_frameDataSize, g_bTSR};
  bool same = file.inode != 0 && file.device == s_counted.device && file.inode == s_counted.inode &&
              file.entrySize == s_counted.entrySize && file.tsr == s_counted.tsr;
  if (!same) s_sound = SoundPrefix{};
  s_counted = file;
}

void OpenInputIndex(const char* path) {
  g_indexFramesFh = OpenInputFile(path);
  snprintf(s_inNtsName, sizeof s_inNtsName, "%s", path);
  setvbuf(g_indexFramesFh, nullptr, _IONBF, 0);
  ResetInputWindow();
  KeepSoundPrefixOf(g_indexFramesFh);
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

// ReadIndexFrames without its debug line.
static int ReadEntries(void* frameDataBuffer, int startFrame, int maxSize) {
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
  if (offset == seek) {
    // A file that can't be positioned at an offset it may hold has failed.
    if (fseeko(fh, static_cast<off_t>(seek), SEEK_SET) != 0) Fatal("Read failure on %s\n", s_inNtsName);
    n = static_cast<int>(fread(frameDataBuffer, g_frameDataSize,
                               static_cast<size_t>(maxSize), fh));
  }
  if (ferror(fh)) Fatal("Read failure on %s\n", s_inNtsName);
  return n;
}

int ReadIndexFrames(void* frameDataBuffer, int startFrame, int maxSize) {
  int n = ReadEntries(frameDataBuffer, startFrame, maxSize);
  if (n < 0) return n;
  int64_t offset = static_cast<int64_t>(startFrame) * g_frameDataSize + (g_bTSR ? kNTSHeaderSizeTSR : 0);
  Debug("Read %d to %d entries (seek = %d)\n", startFrame, startFrame + n,
        static_cast<int32_t>(static_cast<uint32_t>(offset)));
  return n;
}

// Whether the entry's bytes are all zero: what a recorder leaves behind its
// last entry when the power goes, never a frame (no type, no size).
static bool IsZeroEntry(const unsigned char* entry) {
  for (uint32_t k = 0; k < g_frameDataSize; k++)
    if (entry[k] != 0) return false;
  return true;
}

// Whether the entry continues the sound entries before it: not all zero, and
// outside "-TSR" (whose sections go back by design) starting past the
// previous frame's start and at or past its end.
static bool ContinuesSound(const unsigned char* entry) {
  if (IsZeroEntry(entry)) return false;
  if (g_bTSR || s_sound.entries == 0) return true;
  off_t position = GetFramePosition(reinterpret_cast<const Frame*>(entry));
  return position > s_sound.lastPosition && position >= s_sound.lastEnd;
}

static void TakeSound(const unsigned char* entry) {
  const Frame* frame = reinterpret_cast<const Frame*>(entry);
  off_t position = GetFramePosition(frame);
  off_t end = WrappedSum(position, GetFrameField(frame, kFrameSize));
  s_sound.lastPosition = position;
  // A frame that runs past the top of the positions leaves no room for a next.
  s_sound.lastEnd = end < position ? kMaxPosition : end;
  s_sound.entries++;
}

// The sound entries among the first stored ones of the open index: those
// before the first that does not continue them. Reads on from the entries
// found sound by the last count of this index (a growing recording's entries
// stay as they are); an index now shorter is read again from its start.
static int SoundEntries(int stored) {
  if (stored < s_sound.entries || s_counted.entrySize != g_frameDataSize || s_counted.tsr != g_bTSR) {
    s_sound = SoundPrefix{};
    s_counted.entrySize = g_frameDataSize;
    s_counted.tsr = g_bTSR;
  }
  while (s_sound.entries < stored) {
    int want = stored - s_sound.entries < kCountBlockFrames ? stored - s_sound.entries : kCountBlockFrames;
    int read = ReadEntries(s_countBuffer, s_sound.entries, want);
    // Entries the size promised and the file no longer holds: the count ends
    // where the file does.
    if (read <= 0) break;
    for (int k = 0; k < read; k++) {
      const unsigned char* entry = s_countBuffer + static_cast<size_t>(k) * g_frameDataSize;
      if (!ContinuesSound(entry)) {
        Debug("Entry %d ends the index\n", s_sound.entries);
        return s_sound.entries;
      }
      TakeSound(entry);
    }
  }
  return s_sound.entries;
}

int CountIndexFrames() {
  struct stat st;
  if (fstat(fileno(g_indexFramesFh), &st) != 0) Fatal("Read failure on %s\n", s_inNtsName);
  uint32_t size = static_cast<uint32_t>(st.st_size);
  Debug("nts file size %d\n", static_cast<int>(size));
  if (g_bTSR) size = size < kNTSHeaderSizeTSR ? 0 : size - kNTSHeaderSizeTSR;
  int count = SoundEntries(static_cast<int>(size / g_frameDataSize));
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

// A write of the output index failed: what the file holds past its whole
// entries is not to be trusted, and nothing more is written to it.
static bool s_outFailed = false;
// The last entry the file holds whole, once it holds one.
static Frame s_lastWritten;

// Writes count staged entries from slot first on; returns how many the file
// took whole, and notes the last of them.
static size_t PutEntries(int first, int count) {
  const unsigned char* from = g_frameDataOutBuffer + static_cast<size_t>(first) * g_frameDataSize;
  size_t written = fwrite(from, g_frameDataSize, static_cast<size_t>(count), g_fhOutNts);
  if (written > 0) memcpy(s_lastWritten.bytes, from + (written - 1) * g_frameDataSize, g_frameDataSize);
  g_OutNtsCount += static_cast<uint32_t>(written);
  s_blockWritten = first + static_cast<int>(written);
  // Flushed at once: entries that only reached the stream's buffer are not
  // written, and the summary must not count them.
  bool whole = written == static_cast<size_t>(count) && fflush(g_fhOutNts) == 0;
  if (!whole) s_outFailed = true;
  return written;
}

// Writes the staged entries of the block up to slot end that are not written
// yet; the debug line counts all entries of the block written so far.
static void WriteOutputEntries(int end, bool debugLine) {
  int first = s_blockWritten;
  size_t written = PutEntries(first, end - first);
  if (debugLine)
    Debug("Wrote %u entries\n", static_cast<unsigned>(written) + static_cast<unsigned>(first));
  if (s_outFailed) {
    // A write that a stopping signal ended ends the run as the stop.
    StopIfSignalled();
    Fatal("Write failure on %s\n", g_outNtsName);
  }
}

void StartOutputIndex(FILE* fh, const char* name) {
  g_fhOutNts = fh;
  snprintf(g_outNtsName, sizeof g_outNtsName, "%s", name);
  g_frameBufferOutStart = 0;
  s_blockWritten = 0;
  g_numFrameEntriesOut = 0;
  g_OutNtsCount = 0;
  s_outFailed = false;
  if (fh != nullptr) UnblockAtStop(fileno(fh));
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

void SyncFrameDataOut() {
  if (g_fhOutNts == nullptr) return;
  FlushFrameDataOut();
  if (!FileSynced(fileno(g_fhOutNts))) Fatal("Write failure on %s\n", g_outNtsName);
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

// After a failed write: the file cut back to the whole entries it took, so
// that no part of an entry follows them.
static void CutToWholeEntries() {
  off_t whole = static_cast<off_t>(g_OutNtsCount) * g_frameDataSize;
  struct stat st;
  if (fstat(fileno(g_fhOutNts), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= whole) return;
  // A file that refuses the cut keeps the part entry: nothing more can be done.
  if (ftruncate(fileno(g_fhOutNts), whole) != 0) return;
}

// Writes the staged entries from the first not yet written on whose frames
// lie within the first streamEnd bytes of the stream.
static void KeepStagedWithin(off_t streamEnd) {
  int end = s_blockWritten;
  while (end < g_numFrameEntriesOut - g_frameBufferOutStart && StagedWithin(end, streamEnd)) end++;
  if (end > s_blockWritten) PutEntries(s_blockWritten, end - s_blockWritten);
}

const Frame* KeepOutputEntriesWithin(off_t streamEnd) {
  // A closed index (its sync or close failed) holds what was written to it.
  if (g_fhOutNts != nullptr) {
    if (!s_outFailed) KeepStagedWithin(streamEnd);
    if (s_outFailed) CutToWholeEntries();
  }
  return g_OutNtsCount > 0 ? &s_lastWritten : nullptr;
}

void CloseOutputIndex() {
  FILE* fh = g_fhOutNts;
  g_fhOutNts = nullptr;
  ForgetUnblock(fileno(fh));
  bool synced = SyncedToDisk(fh);
  // A failed close is a failed write: some file systems only tell there.
  if (fclose(fh) != 0 || !synced) Fatal("Write failure on %s\n", g_outNtsName);
}

void ResetIndex() {
  g_frameDataSize = kFrameDataSizeSD;
  g_numFrameEntriesIn = 0;
  g_indexFramesFh = nullptr;
  memset(g_frameDataInBuffer, 0, sizeof g_frameDataInBuffer);
  ResetInputWindow();
  memset(g_frameDataOutBuffer, 0, sizeof g_frameDataOutBuffer);
  s_counted = CountedFile{};
  s_sound = SoundPrefix{};
  StartOutputIndex(nullptr, "");
}
