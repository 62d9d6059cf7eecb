// The recording header: the header images, the bookmarks to add, the HD flag,
// reading a header, preparing the output header and writing it. Never touches
// the stream or the cut list.
#pragma once

#include <cstdint>
#include <cstdio>

#include "base.h"

// Largest header image read or written, in bytes.
enum { kMaxHeaderSize = 40960 };
// Bookmarks the header's table holds.
enum { kMaxBookMarks = 32 };
// Bytes of one bookmark in the table at kHeaderBookMark.
enum { kBookMarkSize = 4 };
// Tenths of a second per second: bookmarks and header times count seconds,
// cut times tenths.
enum { kTenthsPerSecond = 10 };

// Field offsets of the .hmt file, in bytes from its start; all little-endian.
enum {
  kHeaderStartTime = 640,      // 32 bits, seconds
  kHeaderEndTime = 644,        // 32 bits, seconds
  kHeaderDuration = 648,       // 32 bits, seconds
  kFlags1 = 652,               // 8 bits
  kFlags2 = 653,               // 8 bits
  kFlags3 = 654,               // 8 bits
  kResumePosition = 660,       // 32 bits
  kHeaderBookMarkCount = 664,  // 16 bits
  kTitle = 666,                // kTitleLen bytes of text
  kHeaderBookMark = 796,       // 32 bits per bookmark, seconds
  k_SID = 1160,                // 16 bits
  k_TSID = 1162,               // 16 bits
  k_ONID = 1164,               // 16 bits
  kPMTPID = 1166,              // 16 bits
  kVideoPID = 1168,            // 16 bits
  kHDFlag = 1176,              // 8 bits
  kAudioPID = 1180,            // 16 bits
  kAltTitle = 1303,            // text
  kShrunk = 1853,              // 8 bits
};
enum { kTitleLen = 48 };
// An SD header's alternative title starts two bytes later and fills two bytes
// less of the title.
enum { kAltTitleSDSkip = 2 };
// Flag bits.
enum {
  kFlags1Corupt = 1,
  kFlags1NotTSR = 2,
  kFlags2Locked = 4,
  kFlags2Watched = 8,
  kFlags3Encrypted = 1,
  kFlags3NotTSR = 2,
};
// The value of kHDFlag that marks a high-definition recording.
enum { kHDMark = 2 };
// The kShrunk byte of an output header: EPG stripped, or kept.
enum { kShrunkStripped = 'E', kShrunkKept = 'e' };

// The first input's header, edited into the output header; the scratch image
// for the later inputs' headers; the bytes read of the first header file.
extern unsigned char g_header[kMaxHeaderSize];
extern unsigned char g_tempheader[kMaxHeaderSize];
extern int g_headerSize;
// The bookmark count of the header read last, plus the bookmarks added.
extern int g_bookmarkCount;
// Bookmarks to add ("-addBookMark"), in command-line order. The option scan
// stores at most kMaxBookMarks and counts every one in g_newBookmarkCount.
extern uint32_t g_newBookmark[kMaxBookMarks];
extern int g_newBookmarkCount;
// The header read last carries the HD mark.
extern bool g_bHD;
// The first input's programme length as read from its header (end time less
// start time, times 10, 32-bit): the base of negative "-cut" times.
extern uint32_t g_firstLengthTenths;
// The output header file and its name, opened by the driver.
extern FILE* g_fhOutHMT;
extern char g_outHmtName[kMaxPath];

// Reads name.hmt (up to kMaxHeaderSize bytes) into buffer, prints its bookmark
// lines and its length line (and with "-DebugOutput" its PIDs), and sets
// g_bookmarkCount, g_bHD and, for HD, g_frameDataSize; reading into g_header
// also sets g_firstLengthTenths. Returns the bytes read. Ends the run with
// "Can't open %s\n" when the file can't be opened.
int ReadHeader(const char* name, unsigned char* buffer);

// Appends g_newBookmark behind the bookmarks of g_header and counts them. Ends
// the run with "Exceeded max bookmarks" (no line end) when the total would
// exceed kMaxBookMarks.
void AddNewBookMarks();

// Prepares g_header as the output header: resume position 0, bookmarks counted
// only when some were added, the not-timeslip flags set, an empty title filled
// from the alternative title.
void initHeader();

// Sets end time = start time + length and duration = length (seconds) in
// g_header and writes its first g_headerSize bytes at the start of fh, flushed.
// Returns the bytes written. Ends the run with "Write failure on %s\n" when the
// write or the flush fails.
int WriteHeader(FILE* fh, uint32_t length);
