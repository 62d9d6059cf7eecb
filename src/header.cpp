#include "header.h"

#include <cstring>

#include "index.h"

unsigned char g_header[kMaxHeaderSize];

// The bookmark count of the header read last (plus the bookmarks added), its
// HD mark and its video and audio PIDs.
static int g_bookmarkCount = 0;
static bool g_bHD = false;
static int g_videoPID = 0;
static int g_audioPID = 0;

// The scratch image for the later inputs' headers; the bytes read of the first
// header file, which the output header repeats.
static unsigned char g_tempheader[kMaxHeaderSize];
static int g_headerSize = 0;
// The bookmarks to add, and how many were given (more than are kept when the
// command line names more than kMaxBookMarks).
static uint32_t g_newBookmark[kMaxBookMarks];
static int g_newBookmarkCount = 0;
// The output header file and its name.
static FILE* g_fhOutHMT = nullptr;
static char g_outHmtName[kMaxPath];

int BookmarkCount() { return g_bookmarkCount; }

bool HeaderIsHD() { return g_bHD; }

int HeaderVideoPID() { return g_videoPID; }

int HeaderAudioPID() { return g_audioPID; }

static StreamPIDs PIDsOf(const unsigned char* image) {
  return StreamPIDs{GetLE16(image + kVideoPID), GetLE16(image + kAudioPID)};
}

StreamPIDs FirstHeaderPIDs() { return PIDsOf(g_header); }

static uint32_t Field32(const unsigned char* image, int offset) {
  return GetLE32(image + offset);
}

static void PrintHeaderIds(const unsigned char* image) {
  Debug("PID=%04X\n", GetLE16(image + kVideoPID));
  Debug("AID=%04X\n", GetLE16(image + kAudioPID));
  Debug("PMTID=%04X\n", GetLE16(image + kPMTPID));
  Debug("SID=%04X\n", GetLE16(image + k_SID));
  Debug("TSID=%04X\n", GetLE16(image + k_TSID));
  Debug("ONID=%04X\n", GetLE16(image + k_ONID));
}

// Prints the bookmark lines; a count beyond the table stops after the first.
static void PrintBookMarks(const unsigned char* image) {
  for (int i = 0; i < g_bookmarkCount; i++) {
    uint32_t t = Field32(image, kHeaderBookMark + kBookMarkSize * i);
    if (t == 0) break;
    printf("Found bookmark at - %d\n", static_cast<int>(t));
    if (g_bookmarkCount > kMaxBookMarks) {
      printf("Exceeded max bookmarks");
      break;
    }
  }
}

// Bytes of g_header and of g_tempheader that the last read into each filled;
// the rest of each image is zero bytes.
static int s_headerFilled = 0;
static int s_tempheaderFilled = 0;

// Reads name.hmt (its name left in path) into buffer, whose first filled bytes
// an earlier read left: the image then holds the file's bytes and zero bytes
// beyond them, so that a short header never shows the bytes of one read
// before it. Only what the earlier read filled is zeroed, so the image's
// untouched pages stay out of memory. Returns the bytes read.
static int LoadHeader(const char* name, unsigned char* buffer, int& filled, char (&path)[kMaxPath]) {
  snprintf(path, sizeof path, "%s.hmt", name);
  FILE* fh = OpenInputFile(path);
  int count = static_cast<int>(fread(buffer, 1, kMaxHeaderSize, fh));
  bool failed = ferror(fh) != 0;
  fclose(fh);
  if (count < filled) memset(buffer + count, 0, static_cast<size_t>(filled - count));
  filled = count;
  if (failed) Fatal("Read failure on %s\n", path);
  return count;
}

// Reads name.hmt into buffer and prints what ReadFirstHeader says; returns the
// bytes read.
static int ReadHeader(const char* name, unsigned char* buffer, int& filled) {
  char path[kMaxPath];
  int count = LoadHeader(name, buffer, filled, path);
  Debug("Read header %s (%d bytes)\n", path, count);
  PrintHeaderIds(buffer);
  g_bookmarkCount = GetLE16(buffer + kHeaderBookMarkCount);
  PrintBookMarks(buffer);
  g_bHD = buffer[kHDFlag] == kHDMark;
  g_videoPID = GetLE16(buffer + kVideoPID);
  g_audioPID = GetLE16(buffer + kAudioPID);
  uint32_t length = Field32(buffer, kHeaderEndTime) - Field32(buffer, kHeaderStartTime);
  printf("progLen = %ds, %d bookmarks, HD = %d\n", static_cast<int32_t>(length),
         g_bookmarkCount, g_bHD ? 1 : 0);
  return count;
}

int ReadFirstHeader(const char* name) {
  g_headerSize = ReadHeader(name, g_header, s_headerFilled);
  return g_headerSize;
}

int ReadLaterHeader(const char* name) { return ReadHeader(name, g_tempheader, s_tempheaderFilled); }

bool LaterHeaderIsHD(const char* name) {
  char path[kMaxPath];
  LoadHeader(name, g_tempheader, s_tempheaderFilled, path);
  return g_tempheader[kHDFlag] == kHDMark;
}

StreamPIDs LaterHeaderPIDs(const char* name) {
  char path[kMaxPath];
  LoadHeader(name, g_tempheader, s_tempheaderFilled, path);
  return PIDsOf(g_tempheader);
}

void QueueBookMark(uint32_t seconds) {
  if (g_newBookmarkCount < kMaxBookMarks) g_newBookmark[g_newBookmarkCount] = seconds;
  g_newBookmarkCount++;
}

int QueuedBookMarks(const uint32_t** marks) {
  *marks = g_newBookmark;
  return g_newBookmarkCount;
}

void ForgetOwnBookMarks() {
  g_bookmarkCount = 0;
  PutLE16(g_header + kHeaderBookMarkCount, 0);
}

void AddNewBookMarks() {
  if (g_newBookmarkCount <= 0) return;
  if (g_bookmarkCount + g_newBookmarkCount > kMaxBookMarks)
    Fatal("Exceeded max bookmarks");
  for (int i = 0; i < g_newBookmarkCount; i++)
    PutLE32(g_header + kHeaderBookMark + kBookMarkSize * (g_bookmarkCount + i), g_newBookmark[i]);
  g_bookmarkCount += g_newBookmarkCount;
  PutLE16(g_header + kHeaderBookMarkCount, static_cast<uint16_t>(g_bookmarkCount));
}

// Copies the text at source into the title's first length bytes, zero-filled
// after the text's end and unterminated when the text fills them.
static void FillTitle(int source, int length) {
  int i = 0;
  for (; i < length && g_header[source + i] != 0; i++)
    g_header[kTitle + i] = g_header[source + i];
  for (; i < length; i++) g_header[kTitle + i] = 0;
}

void initHeader(unsigned char shrunkMark) {
  g_header[kShrunk] = shrunkMark;
  PutLE32(g_header + kResumePosition, 0);
  PutLE16(g_header + kHeaderBookMarkCount, 0);
  g_header[kFlags1] |= kFlags1NotTSR;
  g_header[kFlags3] |= kFlags3NotTSR;
  if (g_header[kTitle] != 0) return;
  if (g_bHD)
    FillTitle(kAltTitle, kTitleLen);
  else
    FillTitle(kAltTitle + kAltTitleSDSkip, kTitleLen - kAltTitleSDSkip);
}

int BookMarksToCarry(uint32_t* seconds) {
  if (g_newBookmarkCount == 0) return 0;
  int count = g_bookmarkCount < kMaxBookMarks ? g_bookmarkCount : kMaxBookMarks;
  for (int i = 0; i < count; i++) seconds[i] = Field32(g_header, kHeaderBookMark + kBookMarkSize * i);
  return count;
}

void SetBookMarks(const uint32_t* seconds, int count) {
  for (int i = 0; i < count; i++) PutLE32(g_header + kHeaderBookMark + kBookMarkSize * i, seconds[i]);
  PutLE16(g_header + kHeaderBookMarkCount, static_cast<uint16_t>(count));
}

void StartOutputHeader(FILE* fh, const char* name) {
  g_fhOutHMT = fh;
  snprintf(g_outHmtName, sizeof g_outHmtName, "%s", name);
  if (fh != nullptr) UnblockAtStop(fileno(fh));
}

int HeaderWritten(uint32_t length) {
  FILE* fh = g_fhOutHMT;
  if (fh == nullptr) return -1;
  PutLE32(g_header + kHeaderEndTime, Field32(g_header, kHeaderStartTime) + length);
  PutLE32(g_header + kHeaderDuration, length);
  // Written over the header before it: a file that can't be positioned at its
  // start would get the new header behind the old one.
  if (fseeko(fh, 0, SEEK_SET) != 0) return -1;
  size_t written = fwrite(g_header, 1, static_cast<size_t>(g_headerSize), fh);
  if (written != static_cast<size_t>(g_headerSize) || fflush(fh) != 0) return -1;
  return static_cast<int>(written);
}

int WriteHeader(uint32_t length) {
  int written = HeaderWritten(length);
  if (written >= 0) return written;
  // A write that a stopping signal ended ends the run as the stop.
  StopIfSignalled();
  Fatal("Write failure on %s\n", g_outHmtName);
}

void CloseOutputHeader() {
  FILE* fh = g_fhOutHMT;
  g_fhOutHMT = nullptr;
  ForgetUnblock(fileno(fh));
  bool synced = SyncedToDisk(fh);
  // A failed close is a failed write: some file systems only tell there.
  if (fclose(fh) != 0 || !synced) Fatal("Write failure on %s\n", g_outHmtName);
}

void ResetHeader() {
  memset(g_header, 0, sizeof g_header);
  memset(g_tempheader, 0, sizeof g_tempheader);
  s_headerFilled = 0;
  s_tempheaderFilled = 0;
  g_headerSize = 0;
  g_bookmarkCount = 0;
  memset(g_newBookmark, 0, sizeof g_newBookmark);
  g_newBookmarkCount = 0;
  g_bHD = false;
  g_videoPID = 0;
  g_audioPID = 0;
  g_fhOutHMT = nullptr;
  memset(g_outHmtName, 0, sizeof g_outHmtName);
}
