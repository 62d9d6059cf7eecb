#include "cutlist.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base.h"
#include "index.h"

// --- Words and numbers of a line ---------------------------------------------

// Words of a line looked at; a marks file's comment may have any number more.
enum { kMaxListWords = 8 };

static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
static bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// Splits a copy of line at blanks and tabs: its first kMaxListWords words
// into words. Returns the count of all its words. The words stay valid until
// the next call.
static int SplitWords(const char* line, char** words) {
  static char copy[kMaxCutListLine];
  snprintf(copy, sizeof copy, "%s", line);
  int count = 0;
  char* at = copy;
  for (;;) {
    while (IsSpace(*at)) at++;
    if (*at == '\0') return count;
    if (count < kMaxListWords) words[count] = at;
    count++;
    while (*at != '\0' && !IsSpace(*at)) at++;
    if (*at == '\0') return count;
    *at++ = '\0';
  }
}

static bool IsBlankLine(const char* line) {
  while (IsSpace(*line)) line++;
  return *line == '\0';
}

// A whole number from 0 as the command line reads one.
static bool ReadWhole(const char* word, int* value) { return ReadInteger(word, false, value); }

// Exactly count digits at *at into *value, moving past them.
static bool ReadFixedDigits(const char** at, int count, uint32_t* value) {
  *value = 0;
  for (int k = 0; k < count; k++, ++*at) {
    if (!IsDigit(**at)) return false;
    *value = *value * 10 + static_cast<uint32_t>(**at - '0');
  }
  return true;
}

// One or more digits at *at into *value, moving past them, the value held at
// cap (below UINT32_MAX / 10).
static bool ReadDigitRun(const char** at, uint32_t cap, uint32_t* value) {
  if (!IsDigit(**at)) return false;
  *value = 0;
  for (; IsDigit(**at); ++*at) {
    *value = *value * 10 + static_cast<uint32_t>(**at - '0');
    if (*value > cap) *value = cap;
  }
  return true;
}

// tenths, or the latest list time when it lies beyond.
static uint32_t ListTime(uint64_t tenths) {
  uint64_t latest = kMaxCutListTenths;
  return static_cast<uint32_t>(tenths > latest ? latest : tenths);
}

bool ReadSecondsWord(const char* word, uint32_t* tenths) {
  uint32_t whole;
  if (!ReadDigitRun(&word, kMaxCutListTenths, &whole)) return false;
  uint32_t tenth = 0;
  if (*word == '.') {
    word++;
    if (!IsDigit(*word)) return false;
    tenth = static_cast<uint32_t>(*word - '0');
    while (IsDigit(*word)) word++;
  }
  if (*word != '\0') return false;
  *tenths = ListTime(uint64_t{whole} * kTenthsPerSecond + tenth);
  return true;
}

// Hours beyond which a mark lies past the latest list time.
enum { kMaxMarkHours = kMaxCutListTenths / kTenthsPerSecond / kSecondsPerMinute / kMinutesPerHour + 1 };

// H:MM:SS with an optional .F or .FF: the seconds (held at the latest list
// time) and the frame (0 when left out).
static bool ReadMarkTime(const char* word, uint32_t* seconds, uint32_t* frame) {
  uint32_t hours, minutes, secs;
  if (!ReadDigitRun(&word, kMaxMarkHours, &hours)) return false;
  if (*word++ != ':' || !ReadFixedDigits(&word, 2, &minutes) || minutes >= kMinutesPerHour) return false;
  if (*word++ != ':' || !ReadFixedDigits(&word, 2, &secs) || secs >= kSecondsPerMinute) return false;
  uint32_t frames = 0;
  if (*word == '.') {
    word++;
    if (!ReadFixedDigits(&word, 1, &frames)) return false;
    uint32_t second;
    if (IsDigit(*word) && ReadFixedDigits(&word, 1, &second)) frames = frames * 10 + second;
  }
  if (*word != '\0') return false;
  uint32_t total = (hours * kMinutesPerHour + minutes) * kSecondsPerMinute + secs;
  uint32_t cap = kMaxCutListTenths / kTenthsPerSecond;
  *seconds = total > cap ? cap : total;
  *frame = frames;
  return true;
}

// --- The formats' lines ----------------------------------------------------------

static const char* const kFrameListHeading[] = {"FILE", "PROCESSING", "COMPLETE"};
enum { kHeadingWords = 7, kHeadingFrames = 3, kHeadingFramesWord = 4, kHeadingAt = 5,
       kHeadingRate = 6 };

static bool StartsFrameList(char** words, int count) {
  if (count < 3) return false;
  for (int k = 0; k < 3; k++)
    if (!SameWord(words[k], kFrameListHeading[k])) return false;
  return true;
}

CutListFormat TextFormatOf(const char* line) {
  char* words[kMaxListWords];
  int count = SplitWords(line, words);
  if (count == 0) return kNotACutList;
  if (StartsFrameList(words, count)) return kFrameList;
  uint32_t seconds, frame, tenths;
  if (ReadMarkTime(words[0], &seconds, &frame)) return kMarks;
  if (ReadSecondsWord(words[0], &tenths)) return kEdl;
  return kNotACutList;
}

bool LooksLikeCueSheet(const unsigned char* head, unsigned long size) {
  return size >= kCueRecordSize && head[kCueTypeAt] == 0 && head[kCueTypeAt + 1] == 0 &&
         head[kCueTypeAt + 2] == 0;
}

bool ReadEdlLine(const char* line, uint32_t* start, uint32_t* end, int* action) {
  char* words[kMaxListWords];
  if (SplitWords(line, words) != 3) return false;
  uint32_t from, to;
  int kind;
  if (!ReadSecondsWord(words[0], &from) || !ReadSecondsWord(words[1], &to)) return false;
  if (!ReadWhole(words[2], &kind) || kind > kEdlBreak) return false;
  *start = from;
  *end = to;
  *action = kind;
  return true;
}

bool ReadFrameListHeading(const char* line) {
  char* words[kMaxListWords];
  int value;
  return SplitWords(line, words) == kHeadingWords && StartsFrameList(words, kHeadingWords) &&
         ReadWhole(words[kHeadingFrames], &value) && SameWord(words[kHeadingFramesWord], "FRAMES") &&
         SameWord(words[kHeadingAt], "AT") && ReadWhole(words[kHeadingRate], &value);
}

bool IsDashLine(const char* line) {
  while (IsSpace(*line)) line++;
  if (*line != '-') return false;
  while (*line == '-') line++;
  return IsBlankLine(line);
}

bool ReadFramePair(const char* line, int* start, int* end) {
  char* words[kMaxListWords];
  int from, to;
  if (SplitWords(line, words) != 2 || !ReadWhole(words[0], &from) || !ReadWhole(words[1], &to))
    return false;
  *start = from;
  *end = to;
  return true;
}

bool ReadMarkLine(const char* line, uint32_t* seconds, uint32_t* frame) {
  char* words[kMaxListWords];
  return SplitWords(line, words) > 0 && ReadMarkTime(words[0], seconds, frame);
}

static uint32_t GetBE32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void ReadCueRecord(const unsigned char* record, uint64_t* stamp, uint32_t* type) {
  *stamp = static_cast<uint64_t>(GetBE32(record)) << 32 | GetBE32(record + 4);
  *type = GetBE32(record + kCueTypeAt);
}

bool ChunkVideoPts(const unsigned char* chunk, int videoPID, uint64_t* pts) {
  const unsigned char* packet = chunk + kChunkPrefixSize;
  if (packet[0] != kSyncByte || (chunk[kChunkPIDHigh] & kChunkUnitStartMask) == 0) return false;
  int pid = (chunk[kChunkPIDHigh] & kPIDHighMask) << 8 | chunk[kChunkPIDLow];
  if (videoPID != 0 && pid != videoPID) return false;
  unsigned char control = chunk[kChunkControlAt];
  if ((control & kChunkPayloadBit) == 0) return false;
  size_t at = kChunkPayloadAt;
  if (control & kChunkAdaptationBit) at += 1 + chunk[kChunkPayloadAt];
  if (at + kPesPtsAt + kPesPtsSize > kTSChunkSize) return false;
  const unsigned char* pes = chunk + at;
  if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1) return false;
  if (pes[kPesPrefixSize] < kPesVideoFirst || pes[kPesPrefixSize] > kPesVideoLast) return false;
  if ((pes[kPesFlagsAt] & kPesHasPts) == 0 || pes[kPesHeaderLengthAt] < kPesPtsSize) return false;
  const unsigned char* p = pes + kPesPtsAt;
  // Each part of the time stamp ends in a marker bit that is always set.
  if ((p[0] & 1) == 0 || (p[2] & 1) == 0 || (p[4] & 1) == 0) return false;
  *pts = static_cast<uint64_t>(p[0] >> 1 & 7) << 30 | static_cast<uint64_t>(p[1]) << 22 |
         static_cast<uint64_t>(p[2] >> 1) << 15 | static_cast<uint64_t>(p[3]) << 7 | p[4] >> 1;
  return true;
}

uint32_t CueTenths(uint64_t stamp, uint64_t firstPts) {
  uint64_t since = (stamp - firstPts) & kPtsMask;
  // A stamp in the half of the clock's circle before the first frame lies
  // before the recording (no recording spans 13 hours): its start.
  if (since > kPtsMask / 2) return 0;
  return static_cast<uint32_t>(since / kPtsTicksPerTenth);
}

// --- The frames' length and time ----------------------------------------------

static uint32_t PlayTimeOf(int i) { return GetFrameField(GetFrameDataIn(i), kPlayTime); }

// The play time the first frames of the open index span, and how many frame
// lengths that is (0 for fewer than two entries).
static void FrameSpan(int entries, uint32_t* spanMs, int* frames) {
  *frames = entries - 1 < kFrameRateEntries ? entries - 1 : kFrameRateEntries;
  if (*frames < 0) *frames = 0;
  *spanMs = *frames > 0 ? PlayTimeOf(*frames) - PlayTimeOf(0) : 0;
}

// --- Reading a list ---------------------------------------------------------------

// The list being read: its file, its name and what it refers to, the line in
// hand and its number, and for each cut it appended the line it came from.
static FILE* s_list = nullptr;
static const char* s_listName = "";
static const char* s_streamName = "";
static int s_videoPID = 0;
static char s_listBuffer[kCutListFileBuffer];
static char s_line[kMaxCutListLine];
static int s_lineNumber = 0;
static int s_cutLine[kMaxCuts];

int CutListLine(int i) { return i >= 0 && i < kMaxCuts ? s_cutLine[i] : 0; }

[[noreturn]] static void RefuseLine(int line, const char* what) {
  Fatal("Bad cut list %s line %d: %s\n", s_listName, line, what);
}

static void StopIfListFailed() {
  if (ferror(s_list)) Fatal("Read failure on %s\n", s_listName);
}

// The next line of the list into s_line, without its line feed and a
// carriage return before it; false at the end of the list.
static bool NextLine() {
  size_t length = 0;
  bool any = false;
  int c;
  while ((c = getc(s_list)) != EOF) {
    any = true;
    if (c == '\n') break;
    if (c == '\0') RefuseLine(s_lineNumber + 1, "not text (a NUL byte)");
    if (length + 1 >= kMaxCutListLine)
      Fatal("Bad cut list %s line %d: longer than %d characters\n", s_listName, s_lineNumber + 1,
            kMaxCutListLine - 1);
    s_line[length++] = static_cast<char>(c);
  }
  StopIfListFailed();
  if (!any) return false;
  s_lineNumber++;
  if (length > 0 && s_line[length - 1] == '\r') length--;
  s_line[length] = '\0';
  return true;
}

// The mark a text editor may put ahead of a file's first line.
static const char kByteOrderMark[] = "\xEF\xBB\xBF";

static void SkipByteOrderMark() {
  size_t size = sizeof kByteOrderMark - 1;
  if (strncmp(s_line, kByteOrderMark, size) == 0) memmove(s_line, s_line + size, strlen(s_line) - size + 1);
}

// Appends a cut of the list, noting its line.
static void AppendListCut(uint32_t out, uint32_t in, bool seconds, int line) {
  if (CutCount() < kMaxCuts) s_cutLine[CutCount()] = line;
  AppendCut(static_cast<int>(out), static_cast<int>(in), seconds, false);
}

// The keep formats' stretches: whether an in or out came yet, whether the
// list keeps since the last one, where the cut in hand started and its line,
// and the time of the last in or out.
struct KeepState {
  bool decided;
  bool keeping;
  uint32_t cutFrom;
  int cutLine;
  uint32_t last;
};
static KeepState s_keep;

static void CheckOrder(uint32_t tenths, int line, const char* what) {
  if (tenths < s_keep.last) RefuseLine(line, what);
  s_keep.last = tenths;
}

// A kept stretch starts at tenths: the cut in hand ends there (one from the
// start when none came before). An in while the list keeps changes nothing.
static void KeepFrom(uint32_t tenths, int line) {
  if (s_keep.decided && s_keep.keeping) return;
  uint32_t from = s_keep.decided ? s_keep.cutFrom : 0;
  if (from < tenths) AppendListCut(from, tenths, true, s_keep.decided ? s_keep.cutLine : line);
  s_keep.decided = true;
  s_keep.keeping = true;
}

// A kept stretch ends at tenths: a cut starts there. An out while the list
// cuts changes nothing.
static void KeepUpTo(uint32_t tenths, int line) {
  if (s_keep.decided && !s_keep.keeping) return;
  s_keep.decided = true;
  s_keep.keeping = false;
  s_keep.cutFrom = tenths;
  s_keep.cutLine = line;
}

// The list has ended: a cut in hand runs to the end.
static void EndKeeping() {
  if (s_keep.decided && !s_keep.keeping)
    AppendListCut(s_keep.cutFrom, kMaxCutListTenths, true, s_keep.cutLine);
}

// A marks file's frames: the length of the first input's frames, found at
// the first mark that names a frame past the second's first.
static bool s_frameSpanKnown = false;
static uint32_t s_frameSpanMs = 0;
static int s_frameSpanFrames = 0;

static uint32_t MarkTenths(uint32_t seconds, uint32_t frame) {
  uint64_t ms = static_cast<uint64_t>(seconds) * kEdlMsPerSecond;
  if (frame > 1) {
    if (!s_frameSpanKnown) FrameSpan(InputEntryCount(), &s_frameSpanMs, &s_frameSpanFrames);
    s_frameSpanKnown = true;
    if (s_frameSpanFrames > 0) ms += uint64_t{frame - 1} * s_frameSpanMs / static_cast<uint64_t>(s_frameSpanFrames);
  }
  return ListTime(ms / kMsPerTenth);
}

// One line of a text list of format (not its first, for a frame list) that
// holds a word; *marks counts a marks file's marks, *dashes whether a frame
// list's line of dashes came.
static void TakeTextLine(CutListFormat format, int* marks, bool* dashes) {
  int line = s_lineNumber;
  if (format == kEdl) {
    uint32_t start, end;
    int action;
    if (!ReadEdlLine(s_line, &start, &end, &action))
      RefuseLine(line, "not START END ACTION (seconds, action 0 to 3)");
    if (action == kEdlCut || action == kEdlBreak) AppendListCut(start, end, true, line);
  } else if (format == kFrameList && !*dashes) {
    if (!IsDashLine(s_line)) RefuseLine(line, "not the line of dashes under the heading");
    *dashes = true;
  } else if (format == kFrameList) {
    int start, end;
    if (!ReadFramePair(s_line, &start, &end)) RefuseLine(line, "not START END (frame numbers)");
    AppendListCut(static_cast<uint32_t>(start), static_cast<uint32_t>(end), false, line);
  } else {
    uint32_t seconds, frame;
    if (!ReadMarkLine(s_line, &seconds, &frame)) RefuseLine(line, "not a mark H:MM:SS.FF");
    uint32_t tenths = MarkTenths(seconds, frame);
    CheckOrder(tenths, line, "earlier than the mark before it");
    if (++*marks % 2 == 1) {
      KeepFrom(tenths, line);
    } else {
      KeepUpTo(tenths, line);
    }
  }
}

static void ReadTextList() {
  CutListFormat format = kNotACutList;
  int marks = 0;
  bool dashes = false;
  while (NextLine()) {
    if (s_lineNumber == 1) SkipByteOrderMark();
    if (IsBlankLine(s_line)) continue;
    if (format != kNotACutList) {
      TakeTextLine(format, &marks, &dashes);
      continue;
    }
    format = TextFormatOf(s_line);
    if (format == kNotACutList)
      RefuseLine(s_lineNumber, "none of the formats read (edit decision list, frame list, marks, cue sheet)");
    if (format != kFrameList) {
      TakeTextLine(format, &marks, &dashes);
    } else if (!ReadFrameListHeading(s_line)) {
      RefuseLine(s_lineNumber, "not FILE PROCESSING COMPLETE N FRAMES AT R");
    }
  }
  if (format == kMarks) EndKeeping();
}

// A cue sheet's zero: the PTS of the first input's first frame, read once.
static bool s_firstPtsKnown = false;
static uint64_t s_firstPts = 0;
static unsigned char s_chunks[kPtsScanChunks * kTSChunkSize];

static uint64_t FirstFramePts(int record) {
  if (s_firstPtsKnown) return s_firstPts;
  off_t at = GetFramePosition(GetFrameDataIn(0));
  FILE* fh = OpenInputFile(s_streamName);
  setvbuf(fh, nullptr, _IONBF, 0);
  size_t got = 0;
  if (at >= 0 && fseeko(fh, at / kTSChunkSize * kTSChunkSize, SEEK_SET) == 0)
    got = fread(s_chunks, 1, sizeof s_chunks, fh);
  bool failed = ferror(fh) != 0;
  fclose(fh);
  if (failed) Fatal("Read failure on %s\n", s_streamName);
  for (size_t c = 0; c + kTSChunkSize <= got; c += kTSChunkSize) {
    if (!ChunkVideoPts(s_chunks + c, s_videoPID, &s_firstPts)) continue;
    s_firstPtsKnown = true;
    return s_firstPts;
  }
  Fatal("Bad cut list %s line %d: no time stamp at the first frame of %s to count from\n", s_listName,
        record, s_streamName);
}

static void ReadCueSheet() {
  unsigned char record[kCueRecordSize];
  for (int number = 1;; number++) {
    size_t got = fread(record, 1, sizeof record, s_list);
    StopIfListFailed();
    if (got == 0) break;
    if (got < sizeof record) RefuseLine(number, "a cue sheet record cut short");
    uint64_t stamp;
    uint32_t type;
    ReadCueRecord(record, &stamp, &type);
    if (type > kCueLastPosition) RefuseLine(number, "not a cue sheet record (type above 3)");
    if (stamp > kPtsMask) RefuseLine(number, "a time stamp beyond 33 bits");
    if (type != kCueIn && type != kCueOut) continue;
    uint32_t tenths = CueTenths(stamp, FirstFramePts(number));
    CheckOrder(tenths, number, "earlier than the in or out before it");
    if (type == kCueIn) {
      KeepFrom(tenths, number);
    } else {
      KeepUpTo(tenths, number);
    }
  }
  EndKeeping();
}

void ReadCutList(const char* path, const char* streamName, int videoPID) {
  s_listName = path;
  s_streamName = streamName;
  s_videoPID = videoPID;
  s_lineNumber = 0;
  s_keep = KeepState{};
  s_firstPtsKnown = false;
  s_frameSpanKnown = false;
  memset(s_cutLine, 0, sizeof s_cutLine);
  s_list = OpenInputFile(path);
  setvbuf(s_list, s_listBuffer, _IOFBF, sizeof s_listBuffer);
  unsigned char head[kCueRecordSize];
  size_t got = fread(head, 1, sizeof head, s_list);
  StopIfListFailed();
  rewind(s_list);
  if (LooksLikeCueSheet(head, got)) {
    ReadCueSheet();
  } else {
    ReadTextList();
  }
  fclose(s_list);
  s_list = nullptr;
}

// --- The stretches a job cuts, written out ----------------------------------------

// A frame's time for a stretch: its play time since entry 0's, or past the
// last of the held entries (at least one), that one's plus length, a frame's.
static uint32_t StretchTime(int frame, int held, uint32_t length) {
  if (frame < held) return PlayTimeOf(frame) - PlayTimeOf(0);
  return PlayTimeOf(held - 1) - PlayTimeOf(0) + length;
}

// Adds the frames [from, to) to the sorted, merged stretches in frames.
static void AddFrames(int from, int to, int (*frames)[2], int* count) {
  int k = *count;
  for (; k > 0 && frames[k - 1][0] > from; k--) {
    frames[k][0] = frames[k - 1][0];
    frames[k][1] = frames[k - 1][1];
  }
  frames[k][0] = from;
  frames[k][1] = to;
  (*count)++;
}

int CutStretches(CutStretch* stretches) {
  static int frames[kMaxCutStretches][2];
  int entries = InputEntryCount();
  int held = CountIndexFrames();
  if (held <= 0) return 0;
  int count = 0;
  for (int i = 0; i < CutCount() && count < kMaxCuts; i++) {
    const Cut& cut = CutAt(i);
    int from = cut.out < 0 ? 0 : cut.out;
    int to = cut.in > entries ? entries : cut.in;
    if (!cut.seconds && from < to) AddFrames(from, to, frames, &count);
  }
  if (held > entries && entries >= 0) AddFrames(entries, held, frames, &count);
  int merged = 0;
  for (int k = 0; k < count; k++) {
    if (merged > 0 && frames[k][0] <= frames[merged - 1][1]) {
      if (frames[k][1] > frames[merged - 1][1]) frames[merged - 1][1] = frames[k][1];
      continue;
    }
    frames[merged][0] = frames[k][0];
    frames[merged][1] = frames[k][1];
    merged++;
  }
  uint32_t spanMs;
  int spanFrames;
  FrameSpan(held, &spanMs, &spanFrames);
  uint32_t length = spanFrames > 0 ? spanMs / static_cast<uint32_t>(spanFrames) : 0;
  for (int k = 0; k < merged; k++) {
    stretches[k].fromMs = StretchTime(frames[k][0], held, length);
    stretches[k].toMs = StretchTime(frames[k][1], held, length);
  }
  return merged;
}

static char s_writeBuffer[kCutListFileBuffer];

void WriteCutList(const char* path, const CutStretch* stretches, int count) {
  int fd = open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd < 0) Fatal("Can't open %s\n", path);
  struct stat st;
  bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  FILE* fh = !regular || ftruncate(fd, 0) == 0 ? fdopen(fd, "w") : nullptr;
  if (fh == nullptr) {
    close(fd);
    Fatal("Can't open %s\n", path);
  }
  setvbuf(fh, s_writeBuffer, _IOFBF, sizeof s_writeBuffer);
  bool written = true;
  for (int k = 0; k < count && written; k++) {
    const CutStretch& s = stretches[k];
    written = fprintf(fh, "%u.%03u\t%u.%03u\t%d\n", s.fromMs / kEdlMsPerSecond, s.fromMs % kEdlMsPerSecond,
                      s.toMs / kEdlMsPerSecond, s.toMs % kEdlMsPerSecond, kEdlBreak) > 0;
  }
  written = SyncedToDisk(fh) && written;
  if (fclose(fh) != 0 || !written) Fatal("Write failure on %s\n", path);
  printf("Wrote %d cuts to %s\n", count, path);
}
